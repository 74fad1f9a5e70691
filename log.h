// The log: one line per event on standard error (or another descriptor, for
// tests), each prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ".
//
// Thread safety: Log may be called from any number of threads; each line is
// formatted whole and written with a single write() under a lock, so lines
// of concurrent cycles never mix.
#ifndef ZARIX_LOG_H_
#define ZARIX_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace zarix {

class Logger {
 public:
  // Writes to file descriptor `fd`, which the caller keeps open.
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the current local time prefix and `message`, adding a line feed
  // only when `message` does not already end with one. Write errors are
  // ignored: there is nowhere else to report them.
  void Log(std::string_view message);

  // The line Log would write for `message` at time `when`.
  static std::string FormatLine(std::time_t when, std::string_view message);

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace zarix

#endif  // ZARIX_LOG_H_

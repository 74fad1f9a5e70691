// The log: one line per event on standard error (or another descriptor, for
// tests), each prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ". Also WriteAll, the one way this program writes
// text to a descriptor (the log and the banner).
//
// Thread safety: Log may be called from any number of threads; each line is
// formatted whole and written with WriteAll under a lock, so lines of
// concurrent cycles never mix. WriteAll itself takes no lock.
#ifndef ZARIX_LOG_H_
#define ZARIX_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace zarix {

// Writes every byte of `text` to descriptor `fd`, calling write() again for
// what a full pipe or a signal left unwritten. A write() interrupted before
// it wrote anything (EINTR) is retried; any other error, or a write() that
// returns 0, ends it. Blocks while `fd` is a blocking descriptor that cannot
// take more (a pipe nobody reads). Returns whether every byte was written.
bool WriteAll(int fd, std::string_view text);

class Logger {
 public:
  // Writes to file descriptor `fd`, which the caller keeps open.
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the current local time prefix and `message`, adding a line feed
  // only when `message` does not already end with one. Write errors are
  // ignored: there is nowhere else to report them. While `fd` blocks (a full
  // pipe), the call blocks, and so do the other callers, waiting for the
  // lock.
  void Log(std::string_view message);

  // The line Log would write for `message` at time `when`.
  static std::string FormatLine(std::time_t when, std::string_view message);

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace zarix

#endif  // ZARIX_LOG_H_

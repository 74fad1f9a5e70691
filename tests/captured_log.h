// A Logger writing into a temporary file, for tests that read what was
// logged.
#ifndef ZARIX_TESTS_CAPTURED_LOG_H_
#define ZARIX_TESTS_CAPTURED_LOG_H_

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "e2e.h"

namespace zarix::test {

class CapturedLog {
 public:
  CapturedLog() {
    char path[] = "/tmp/zarix-test-log-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    log_ = std::make_unique<Logger>(fd_);
  }
  ~CapturedLog() {
    close(fd_);
    unlink(path_.c_str());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  Logger& logger() { return *log_; }

  // Everything logged so far, time prefixes included.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The lines logged so far, without their time prefix.
  std::vector<std::string> Lines() const { return LogMessages(Text()); }

 private:
  int fd_;
  std::string path_;
  std::unique_ptr<Logger> log_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_CAPTURED_LOG_H_

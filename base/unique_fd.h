// A file descriptor owned by one object and closed when it goes out of
// scope, unless released to a new owner.
//
// Not thread-safe; move it nowhere (it is neither copyable nor movable).
#ifndef ZARIX_BASE_UNIQUE_FD_H_
#define ZARIX_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace zarix {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, -1 when none.
  int get() const { return fd_; }
  // The descriptor, which the caller now owns; -1 is left here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace zarix

#endif  // ZARIX_BASE_UNIQUE_FD_H_

#include "base/status.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace zarix {

namespace {

// strerror_r comes in two forms: POSIX's returns 0 and fills `buf`; GNU's
// (glibc with _GNU_SOURCE, which g++ always defines) returns the text, which
// may or may not be `buf`. Returns the text, or nullptr when there is none.
template <typename R>
const char* strerrorText(R rc, const char* buf) {
  if constexpr (std::is_same_v<R, int>) {
    return rc == 0 ? buf : nullptr;
  } else {
    return rc;
  }
}

}  // namespace

Status ErrnoStatus(std::string_view context, int err) {
  char buf[256] = "";
  const char* text = strerrorText(strerror_r(err, buf, sizeof buf), buf);
  std::string message(context);
  if (!message.empty()) message += ": ";
  if (text != nullptr && *text != '\0') {
    message += text;
  } else {
    message += "error " + std::to_string(err);
  }
  return Status::Error(std::move(message));
}

void DieReadingFailedResult() {
  static const char kText[] =
      "zarix: internal error: the value of a failed Result was read\n";
  // A single write, safe wherever this is reached; nothing to do if it fails.
  (void)!write(2, kText, sizeof kText - 1);
  std::abort();
}

void PrintTo(const Status& status, std::ostream* os) {
  if (status.ok()) {
    *os << "OK";
  } else {
    *os << "Error(\"" << status.message() << "\")";
  }
}

}  // namespace zarix

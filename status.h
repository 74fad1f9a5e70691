// Status, the program's error value, and Result<T>, a value paired with one.
//
// A Status is either OK (no error) or carries one message text. Operations
// that can fail return one; callers pass it up unchanged with
//   if (!s.ok()) return s;
// Nothing in the program throws across its interfaces. An OK status holds no
// allocation. Both types are plain values: copy and move them freely; a
// single object is not safe to modify from two threads at once.
#ifndef ZARIX_STATUS_H_
#define ZARIX_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace zarix {

class [[nodiscard]] Status {
 public:
  // An OK status.
  Status() = default;

  // A failure carrying `message` (which may be empty: a failure with an empty
  // text is still a failure).
  static Status Error(std::string message) {
    Status s;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return !message_.has_value(); }

  // The failure's text; empty for an OK status.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

 private:
  std::optional<std::string> message_;
};

// A result of type T together with the Status of the operation that made it.
// When `status` is not OK, `value` is T's default and must not be used.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
};

}  // namespace zarix

#endif  // ZARIX_STATUS_H_

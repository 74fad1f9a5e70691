// Status, the program's error value, and Result<T>, a value paired with one.
//
// A Status is either OK (no error) or carries one message text. Operations
// that can fail return one; callers pass it up unchanged with
//   if (!s.ok()) return s;
// Nothing in the program throws across its interfaces. An OK status holds no
// allocation. Both types are plain values: copy and move them freely; a
// single object is not safe to modify from two threads at once.
//
// A function returning Result<T> returns its value or its failure directly;
// a caller reads the value with `*` or value(), only once ok() said so:
//   if (fd < 0) return ErrnoStatus("open " + path, errno);
//   return text;
#ifndef ZARIX_STATUS_H_
#define ZARIX_STATUS_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A failure whose text is `context`, ": " and the system's description of
// the error number `err`, e.g. "open /etc/zarix.ini: No such file or
// directory"; the description alone when `context` is empty. Always a
// failure, whatever `err` is. Safe from any thread (it does not use
// strerror's shared buffer).
Status ErrnoStatus(std::string_view context, int err);

// Ends the process with a message on standard error that names the
// programming error of reading the value of a failed Result (the failure's
// own text is not printed: it is not meant for the log).
[[noreturn]] void DieReadingFailedResult();

// Prints `status` for GoogleTest's failure messages: OK, or Error("TEXT").
// GoogleTest finds it by argument-dependent lookup.
void PrintTo(const Status& status, std::ostream* os);

// A result of type T together with the Status of the operation that made it.
// The value is reached through value(), `*` or `->`, which check that the
// result is OK: reading the value of a failure is a programming error, and
// ends the process (DieReadingFailedResult) rather than hand on a default
// value as if it had been made. T must be default-constructible.
//
//   Result<std::string> text = ReadSomething();
//   if (!text.ok()) return text.status;
//   Use(*text);
template <typename T>
class [[nodiscard]] Result {
 public:
  // The outcome: OK, or the failure. A public member, so that a caller can
  // pass a failure up as `return r.status;`.
  Status status;

  // An OK result holding T's default value.
  Result() = default;

  // An OK result holding `v` (anything T can be implicitly made from), so
  // that `return v;` works in a function returning Result<T>.
  template <typename U = T, typename = std::enable_if_t<
                                std::is_convertible_v<U&&, T> &&
                                !std::is_same_v<std::decay_t<U>, Status> &&
                                !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}

  // A failed result carrying `s`, so that `return s;` passes a failure up.
  // `s` must not be OK: an OK status given here is a programming error, and
  // the result becomes a failure saying so rather than an OK result whose
  // value nobody set.
  Result(Status s) : status(std::move(s)) {
    if (status.ok()) status = Status::Error("Result made from an OK Status");
  }

  bool ok() const { return status.ok(); }

  // The value of an OK result; ends the process for a failure.
  T& value() & {
    check();
    return value_;
  }
  const T& value() const& {
    check();
    return value_;
  }
  T&& value() && {
    check();
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (!status.ok()) DieReadingFailedResult();
  }

  T value_{};
};

// Prints `result` for GoogleTest's failure messages as its status alone (OK,
// or Error("TEXT")): a value need not have a printer.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  PrintTo(result.status, os);
}

}  // namespace zarix

#endif  // ZARIX_STATUS_H_

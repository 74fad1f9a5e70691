#include "json_strict.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zarix {
namespace {

// Whether `name` is one of the names nlohmann gives the tokens it expects.
bool IsTokenName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"true literal",
                                                "false literal",
                                                "null literal",
                                                "string literal",
                                                "number literal",
                                                "'['",
                                                "'{'",
                                                "']'",
                                                "'}'",
                                                "':'",
                                                "','",
                                                "end of input",
                                                "'[', '{', or a literal",
                                                "<uninitialized>",
                                                "<parse error>",
                                                "unknown token"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::string LibraryMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const std::size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  std::string text(what);
  const std::size_t token = what.find("; last read: ");
  if (token != std::string_view::npos) {
    text = what.substr(0, token);
    // What the parser expected follows the quoted token, but the token
    // itself may hold "'; expected ": only a name of the library's own
    // tokens is handed on.
    constexpr std::string_view kExpected = "'; expected ";
    const std::size_t expected = what.rfind(kExpected);
    if (expected != std::string_view::npos && expected > token &&
        IsTokenName(what.substr(expected + kExpected.size()))) {
      text += what.substr(expected + 1);
    }
  }
  if (text.size() > kMaxJsonMessageBytes) {
    text.resize(kMaxJsonMessageBytes);
    text += "...";
  }
  return "json: " + text;
}

Status CheckNoByteOrderMark(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Status::Error(
        "json: invalid byte order mark looking for beginning of value");
  }
  return Status();
}

Status StrictParseResult(std::string_view body, bool parsed,
                         const std::string& error) {
  if (!parsed) {
    return Status::Error(error.empty() ? "json: cannot decode" : error);
  }
  // No value the parser accepts can hold a NUL byte, so a NUL here comes
  // after the value.
  if (body.find('\0') != std::string_view::npos) {
    return Status::Error("json: invalid character NUL after top-level value");
  }
  return Status();
}

}  // namespace zarix

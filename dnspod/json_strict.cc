#include "dnspod/json_strict.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zarix {
namespace {

// Whether `name` is one of the names nlohmann gives the tokens it expects.
bool isTokenName(std::string_view name) {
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1 for any other byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The exponent is counted up to this and no further: a larger one puts any
// number with a digit other than 0 far outside a double's range either way.
constexpr long long kExponentCap = 1'000'000'000'000'000;

// Whether a number whose digits are `whole` (before the point) and
// `fraction` (after it), times ten to `exponent`, becomes infinite when
// strtod reads it, as nlohmann reads it: the value rounds past DBL_MAX
// (about 1.8e308). Needs no allocation and reads every digit at most twice.
bool overflowsDouble(std::string_view whole, std::string_view fraction,
                     long long exponent) {
  const std::size_t count = whole.size() + fraction.size();
  const auto digit = [&](std::size_t i) {
    return i < whole.size() ? whole[i] : fraction[i - whole.size()];
  };
  std::size_t first = 0;  // the first digit other than 0
  while (first < count && digit(first) == '0') ++first;
  if (first == count) return false;
  // The value lies in [10^(order-1), 10^order).
  const long long order = static_cast<long long>(whole.size()) -
                          static_cast<long long>(first) + exponent;
  if (order <= 308) return false;
  if (order >= 310) return true;
  // Near DBL_MAX only strtod's rounding decides. The halfway point between
  // DBL_MAX and the next power of two is an integer of 309 digits, so the
  // first 400 digits and one more standing for any that are not 0 round
  // like the whole number. Written without a decimal point, strtod reads
  // it alike in every locale.
  constexpr std::size_t kKept = 400;
  char text[kKept + 32];
  std::size_t length = 0;
  std::size_t i = first;
  for (; i < count && length < kKept; ++i) text[length++] = digit(i);
  for (; i < count; ++i) {
    if (digit(i) != '0') {
      text[length++] = '1';
      break;
    }
  }
  std::snprintf(text + length, sizeof text - length, "e%lld",
                order - static_cast<long long>(length));
  return std::isinf(std::strtod(text, nullptr));
}

// Reads a body as nlohmann's strict parser does (RFC 8259: one value, only
// space, tab, line feed and carriage return around tokens, no comments,
// strings of well-formed UTF-8 with the library's escapes, numbers that
// stay finite as doubles) and fails where that parser would, and also on a
// leading byte order mark and on any NUL byte. Keeps one bit for each open
// container and nothing of the body.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view body) : in_(body) {}

  Status Run() {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") {
      Fail("invalid byte order mark");
      return Error();
    }
    // Whether the next token starts a value (or closes the container just
    // opened), rather than following one.
    bool want_value = true;
    while (true) {
      SkipSpace();
      if (want_value) {
        if (AtEnd()) return EndError();
        const char open = in_[pos_];
        if (open == '{' || open == '[') {
          ++pos_;
          SkipSpace();
          if (!AtEnd() && in_[pos_] == (open == '{' ? '}' : ']')) {
            ++pos_;
            want_value = false;
          } else {
            objects_.push_back(open == '{');
            if (open == '{' && !MemberName()) return Error();
          }
        } else if (Scalar()) {
          want_value = false;
        } else {
          return Error();
        }
        continue;
      }
      if (objects_.empty()) {
        if (AtEnd()) return Status();
        Fail("expected the end of input");
        return Error();
      }
      if (AtEnd()) return EndError();
      const bool object = objects_.back();
      if (in_[pos_] == ',') {
        ++pos_;
        if (object) {
          SkipSpace();
          if (!MemberName()) return Error();
        }
        want_value = true;
      } else if (in_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        objects_.pop_back();
      } else {
        Fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        return Error();
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  unsigned char Byte() const { return static_cast<unsigned char>(in_[pos_]); }

  void SkipSpace() {
    while (!AtEnd() && (in_[pos_] == ' ' || in_[pos_] == '\n' ||
                        in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Records why the check failed at pos_; returns false.
  bool Fail(const char* what) {
    what_ = what;
    return false;
  }

  Status EndError() {
    Fail("unexpected end of input");
    return Error();
  }

  // The failure as "json: WHAT at line L, column C", where the line and the
  // column (in bytes, from 1) are those of the byte at which it failed.
  Status Error() const {
    const char* what = what_;
    if (!AtEnd() && in_[pos_] == '\0') what = "unexpected NUL byte";
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_; ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Status::Error("json: " + std::string(what) + " at line " +
                         std::to_string(line) + ", column " +
                         std::to_string(pos_ - line_start + 1));
  }

  // A member name and its colon, at pos_ after white space.
  bool MemberName() {
    if (AtEnd()) return Fail("unexpected end of input");
    if (in_[pos_] != '"') return Fail("expected a member name");
    if (!String()) return false;
    SkipSpace();
    if (AtEnd()) return Fail("unexpected end of input");
    if (in_[pos_] != ':') return Fail("expected ':'");
    ++pos_;
    return true;
  }

  // A string, number or literal at pos_.
  bool Scalar() {
    switch (in_[pos_]) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) return Number();
        return Fail("expected a value");
    }
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (AtEnd() || in_[pos_] != c) return Fail("invalid literal");
      ++pos_;
    }
    return true;
  }

  bool String() {
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return Fail("invalid string: missing closing quote");
      const unsigned char c = Byte();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c < 0x20) {
        return Fail("invalid string: control character must be escaped");
      } else if (c < 0x80) {
        ++pos_;
      } else if (!Utf8Sequence()) {
        return false;
      }
    }
  }

  // An escape sequence at pos_ (its backslash).
  bool Escape() {
    ++pos_;
    if (AtEnd()) return Fail("invalid string: missing closing quote");
    switch (in_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return true;
      case 'u':
        break;
      default:
        return Fail("invalid string: invalid escape");
    }
    ++pos_;
    int unit = 0;
    if (!HexUnit(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Fail("invalid string: unpaired surrogate");
    }
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate must be followed at once by an escaped low one.
    if (in_.substr(pos_, 2) != "\\u") {
      return Fail("invalid string: unpaired surrogate");
    }
    pos_ += 2;
    if (!HexUnit(&unit)) return false;
    if (unit < 0xDC00 || unit > 0xDFFF) {
      return Fail("invalid string: unpaired surrogate");
    }
    return true;
  }

  // The four hexadecimal digits of a \u escape, at pos_.
  bool HexUnit(int* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int value = AtEnd() ? -1 : hexValue(in_[pos_]);
      if (value < 0) {
        return Fail("invalid string: \\u must be followed by 4 hex digits");
      }
      *unit = *unit * 16 + value;
      ++pos_;
    }
    return true;
  }

  // A well-formed UTF-8 sequence of two to four bytes at pos_, by the
  // table of well-formed sequences in the Unicode standard (no overlong
  // forms, no surrogates, nothing past U+10FFFF).
  bool Utf8Sequence() {
    const unsigned char lead = Byte();
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    int more = 0;  // bytes after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Fail("invalid string: ill-formed UTF-8");
    }
    ++pos_;
    for (int i = 0; i < more; ++i) {
      if (AtEnd() || Byte() < low || Byte() > high) {
        return Fail("invalid string: ill-formed UTF-8");
      }
      ++pos_;
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  // A number at pos_ (a minus sign or a digit).
  bool Number() {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    const std::size_t whole_start = pos_;
    if (AtEnd() || !isDigit(in_[pos_])) return Fail("invalid number");
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      SkipDigits();
    }
    const std::string_view whole = in_.substr(whole_start, pos_ - whole_start);
    std::string_view fraction;
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      const std::size_t fraction_start = pos_;
      if (AtEnd() || !isDigit(in_[pos_])) return Fail("invalid number");
      SkipDigits();
      fraction = in_.substr(fraction_start, pos_ - fraction_start);
    }
    long long exponent = 0;
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      bool negative = false;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) {
        negative = in_[pos_] == '-';
        ++pos_;
      }
      if (AtEnd() || !isDigit(in_[pos_])) return Fail("invalid number");
      for (; !AtEnd() && isDigit(in_[pos_]); ++pos_) {
        if (exponent < kExponentCap)
          exponent = exponent * 10 + (in_[pos_] - '0');
      }
      if (negative) exponent = -exponent;
    }
    if (overflowsDouble(whole, fraction, exponent)) {
      pos_ = start;
      return Fail("number overflow");
    }
    return true;
  }

  void SkipDigits() {
    while (!AtEnd() && isDigit(in_[pos_])) ++pos_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // For each open container, innermost last: true for an object, false for
  // an array.
  std::vector<bool> objects_;
  const char* what_ = "";
};

}  // namespace

std::string LibraryMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const std::size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  // The library quotes the body in two kinds of text: the number of an
  // overflow, and a parse error's token after "; last read: ".
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (what.substr(0, kOverflow.size()) == kOverflow) {
    return "json: number overflow";
  }
  std::string text;
  const std::size_t token = what.find("; last read: ");
  if (token == std::string_view::npos) {
    text = what.substr(0, kMaxJsonMessageBytes + 1);
  } else {
    text = what.substr(0, std::min(token, kMaxJsonMessageBytes + 1));
    // What the parser expected follows the quoted token, but the token
    // itself may hold "'; expected ": only a name of the library's own
    // tokens is handed on.
    constexpr std::string_view kExpected = "'; expected ";
    const std::size_t expected = what.rfind(kExpected);
    if (expected != std::string_view::npos && expected > token &&
        isTokenName(what.substr(expected + kExpected.size()))) {
      text += what.substr(expected + 1);
    }
  }
  if (text.size() > kMaxJsonMessageBytes) {
    text.resize(kMaxJsonMessageBytes);
    text += "...";
  }
  return "json: " + text;
}

Status CheckSyntax(std::string_view body) { return SyntaxCheck(body).Run(); }

Status StrictParseResult(bool parsed, const std::string& error) {
  if (!parsed) {
    return Status::Error(error.empty() ? "json: cannot decode" : error);
  }
  return Status();
}

}  // namespace zarix

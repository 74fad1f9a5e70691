// ASCII letter case, for the names that protocols and the configuration
// compare without case: URL schemes and host names, HTTP header names, JSON
// member names of the token API, record types. Bytes outside A-Z and a-z,
// UTF-8 sequences among them, are never changed.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_ASCII_H_
#define ZARIX_ASCII_H_

#include <string>
#include <string_view>

namespace zarix {

// `c` with an upper-case ASCII letter turned to lower case.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with every upper-case ASCII letter turned to lower case.
inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether `a` and `b` are equal when ASCII letter case is ignored.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix` when ASCII letter case is ignored.
inline bool StartsWithIgnoringAsciiCase(std::string_view text,
                                        std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace zarix

#endif  // ZARIX_ASCII_H_

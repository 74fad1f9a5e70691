// What the form and notification fuzz targets share to check percent
// encoding: RFC 3986's unreserved characters, which stay as they are, and
// the upper-case hexadecimal digits of a %XX escape.
#ifndef ZARIX_FUZZ_PERCENT_H_
#define ZARIX_FUZZ_PERCENT_H_

namespace zarix::fuzz {

// Whether `c` is A-Z, a-z, 0-9, '-', '_', '.' or '~'.
inline bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

// The value of upper-case hexadecimal digit `c`, or -1.
inline int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zarix::fuzz

#endif  // ZARIX_FUZZ_PERCENT_H_

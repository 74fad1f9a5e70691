// Decoding of one UTF-8 character. Strict: overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences are not valid. Safe from any
// thread.
#ifndef ZARIX_UTF8_H_
#define ZARIX_UTF8_H_

#include <cstddef>
#include <string_view>

namespace zarix {

// Decodes the character that starts at `text[pos]` into `*cp` and returns its
// length in bytes (1 to 4), or returns 0 when no valid character starts
// there (including when `pos` is at or past the end).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* cp);

}  // namespace zarix

#endif  // ZARIX_UTF8_H_

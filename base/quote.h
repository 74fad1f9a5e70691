// Quoting of a text the way the usage text shows the default configuration
// path: between double quotes, with escapes for everything that would not
// read back unambiguously on a terminal (controls, invisible characters,
// bytes that are not UTF-8). The usage text, the configuration errors and
// main's error line use it. CutText shortens a foreign text for a message
// without breaking a UTF-8 sequence.
//
// Whether a character is printable is decided by a table compiled into the
// program (quote_table.cc, written by scripts/gen_quote_table.py), never by
// the process locale, so the text is the same on every system.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_QUOTE_H_
#define ZARIX_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zarix {

// Returns `text` between double quotes with escapes: '"' and '\' get a
// backslash; printable characters stay as they are (non-ASCII ones
// included); \a \b \f \n \r \t \v stand for those controls; other control
// bytes and bytes that do not start a valid UTF-8 character become \xHH;
// other non-printable characters become \uHHHH, or \UHHHHHHHH above U+FFFF.
// Hex digits are lower case. UTF-8 is read strictly: overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are not
// valid and are escaped byte by byte.
std::string QuoteText(std::string_view text);

// Decodes the character that starts at `text[pos]` into `*cp` and returns
// its length in bytes (1 to 4), or returns 0 when no valid character starts
// there (including when `pos` is at or past the end). Strict: overlong
// forms, surrogates, code points above U+10FFFF and truncated sequences are
// not valid.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* cp);

// Cuts `*text` to at most `max` bytes, never inside a UTF-8 sequence (a
// sequence the cut would split goes whole); returns whether anything was
// cut, so that the caller can mark it.
bool CutText(std::string* text, std::size_t max);

namespace quote_internal {

// Whether the code point `c` is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Defined in the generated
// quote_table.cc.
bool IsPrintable(char32_t c);

}  // namespace quote_internal

}  // namespace zarix

#endif  // ZARIX_QUOTE_H_

#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zarix {
namespace {

TEST(QuoteTest, QuoteTextEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "/usr/bin/zarix.ini", "\"/usr/bin/zarix.ini\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"space stays", "a b", "\"a b\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control bytes", std::string("\x01\x1b\x7f", 3),
       "\"\\x01\\x1b\\x7f\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
      {"non-ASCII letters stay", "目录/é", "\"目录/é\""},
      {"combining mark stays", "e\xcc\x81", "\"e\xcc\x81\""},
      {"invalid UTF-8 byte by byte", "\xff\xc3", "\"\\xff\\xc3\""},
      {"lone continuation byte", "\x80", "\"\\x80\""},
      {"valid character after an invalid byte", "\xff\xc3\xa9",
       "\"\\xff\xc3\xa9\""},
      {"truncated sequence", "\xe4\xb8", "\"\\xe4\\xb8\""},
      {"overlong two bytes", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
      {"encoded surrogate is invalid", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF is invalid", "\xf4\x90\x80\x80",
       "\"\\xf4\\x90\\x80\\x80\""},
      {"lead byte past F4 is invalid", "\xf5\x80\x80\x80",
       "\"\\xf5\\x80\\x80\\x80\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"byte-order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"ideographic space", "\xe3\x80\x80", "\"\\u3000\""},
      {"noncharacter U+FFFF", "\xef\xbf\xbf", "\"\\uffff\""},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"last code point", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"emoji is printable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character is printable", "\xef\xbf\xbd",
       "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

}  // namespace
}  // namespace zarix

#include "json_strict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zarix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LibraryMessageTest, DropsTheTagAndTheTokenKeepsWhatWasExpected) {
  const struct {
    const char* name;
    const char* what;
    const char* want;
  } cases[] = {
      {"token and expected",
       "[json.exception.parse_error.101] parse error at line 1, column 3: "
       "syntax error while parsing object key - invalid literal; last read: "
       "'{x'; expected string literal",
       "json: parse error at line 1, column 3: syntax error while parsing "
       "object key - invalid literal; expected string literal"},
      {"token only",
       "[json.exception.parse_error.101] parse error at line 1, column 4: "
       "syntax error while parsing value - invalid literal; last read: 'tru'",
       "json: parse error at line 1, column 4: syntax error while parsing "
       "value - invalid literal"},
      {"no token",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal",
       "json: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"token that looks like an expected part",
       "[json.exception.parse_error.101] parse error at line 1, column 9: "
       "syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: "
       "'\"'; expected SECRET<U+0001>'",
       "json: parse error at line 1, column 9: syntax error while parsing "
       "value - invalid string: control character U+0001 (SOH) must be "
       "escaped to \\u0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibraryMessage(c.what), c.want);
  }
}

TEST(LibraryMessageTest, LongTextIsCut) {
  const std::string what(1000, 'a');
  EXPECT_EQ(LibraryMessage(what),
            "json: " + std::string(kMaxJsonMessageBytes, 'a') + "...");
}

// The decoders' error for a body whose unterminated string holds the text
// the library puts before what it expected.
TEST(StrictDecodeTest, ErrorOfABrokenStringQuotesNoPartOfIt) {
  enum class Frame { kAny };
  struct Handler : StrictSaxHandler<Frame> {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) {
      return true;
    }
    bool string(std::string&) { return true; }
    bool start_object(std::size_t) {
      frames_.push_back(Frame::kAny);
      return true;
    }
    bool start_array(std::size_t) {
      frames_.push_back(Frame::kAny);
      return true;
    }
    bool key(std::string&) { return true; }
  } handler;
  const Status s =
      StrictDecode("{\"a\":\"'; expected AKIDsecret\x01\"}", &handler);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), Not(HasSubstr("AKID")));
}

}  // namespace
}  // namespace zarix

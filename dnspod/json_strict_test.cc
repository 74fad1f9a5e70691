#include "dnspod/json_strict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "allocation_peak.h"
#include "dnspod/dnspod3_json.h"
#include "dnspod/dnspod_json.h"

namespace zarix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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
      {"number overflow",
       "[json.exception.out_of_range.406] number overflow parsing '31415e999'",
       "json: number overflow"},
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

// Bodies that the library rejects and CheckSyntax must reject too, and
// bodies close to them that both accept. Each row is also put to the library
// itself, so that the table shows where the two agree.
TEST(JsonSyntaxTest, AcceptsWhatTheLibraryAccepts) {
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"white space of every kind around", " \t\r\n{ \"a\" : [ 1 , {} ] }\n",
       true},
      {"every kind of value",
       R"([null,true,false,0,-0,1.5,-2e3,1E+2,3e-4,"",{},[]])", true},
      {"empty body", "", false},
      {"only white space", " \n\t\r", false},
      {"form feed is not white space", "\f{}", false},
      {"two values", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"trailing comma after the value", "{},", false},
      {"single quotes", "{'a':'b'}", false},
      {"bare word", R"({"a":NaN})", false},
      {"trailing comma in an array", "[1,]", false},
      {"trailing comma in an object", R"({"a":1,})", false},
      {"missing comma", "[1 2]", false},
      {"missing colon", R"({"a" 1})", false},
      {"name that is no string", "{a:1}", false},
      {"unclosed array", "[[]", false},
      {"unclosed object", R"({"a":{})", false},
      {"closing the wrong container", "[}", false},
      {"comment", "{} // c", false},
      {"literal cut short", "tru", false},
      {"literal run on", "nulll", false},
      {"literal in capitals", "True", false},
      {"leading zero", "01", false},
      {"minus alone", "-", false},
      {"point without digits", "1.", false},
      {"point first", ".5", false},
      {"exponent without digits", "1e+", false},
      {"plus sign first", "+1", false},
      {"largest finite number", "1.7976931348623157e308", true},
      {"rounds down to the largest finite number", "1.7976931348623158e308",
       true},
      {"rounds up past the largest finite number", "1.7976931348623159e308",
       false},
      {"overflow with many digits", "1" + std::string(400, '0'), false},
      {"overflow written with a fraction", "0.0001e313", false},
      {"overflow by the exponent", "-1e309", false},
      {"zero with a huge exponent", "0.000e99999999999999999999", true},
      {"underflow is no overflow", "1e-99999", true},
      {"integer past 64 bits", "18446744073709551616", true},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true},
      {"unknown escape", R"("\a")", false},
      {"short \\u escape", R"("\u12")", false},
      {"non-hex \\u escape", R"("\u12g4")", false},
      {"high surrogate alone", R"("\ud800")", false},
      {"high surrogate before a letter", R"("\ud800a")", false},
      {"high surrogate before another high one", R"("\ud800\ud800")", false},
      {"low surrogate alone", R"("\udc00")", false},
      {"raw control character", "\"\x1f\"", false},
      {"raw DEL", "\"\x7f\"", true},
      {"unterminated string", "\"abc", false},
      {"two-byte sequence", "\"\xC2\x80\xDF\xBF\"", true},
      {"overlong two-byte sequence", "\"\xC1\xBF\"", false},
      {"overlong three-byte sequence", "\"\xE0\x9F\xBF\"", false},
      {"surrogate in UTF-8", "\"\xED\xA0\x80\"", false},
      {"last code point before the surrogates", "\"\xED\x9F\xBF\"", true},
      {"largest code point", "\"\xF4\x8F\xBF\xBF\"", true},
      {"past the largest code point", "\"\xF4\x90\x80\x80\"", false},
      {"overlong four-byte sequence", "\"\xF0\x8F\xBF\xBF\"", false},
      {"lone continuation byte", "\"\x80\"", false},
      {"sequence cut by the quote", "\"\xE2\x82\"", false},
      {"sequence cut by the end", "\"\xE2\x82", false},
      {"byte that never starts a sequence", "\"\xF5\x80\x80\x80\"", false},
      {"non-ASCII byte outside a string", "{}\xC2\xA0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckSyntax(c.body).ok(), c.ok) << CheckSyntax(c.body).message();
    EXPECT_EQ(nlohmann::json::accept(c.body), c.ok);
  }
}

// What the library would let through: a byte order mark it skips, a NUL
// byte it takes for the end of the input.
TEST(JsonSyntaxTest, RejectsAByteOrderMarkAndNulBytes) {
  const struct {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{}",
       "json: invalid byte order mark at line 1, column 1"},
      {"NUL after the value", std::string("{}\0", 3),
       "json: unexpected NUL byte at line 1, column 3"},
      {"NUL where a value starts", std::string("[\0]", 3),
       "json: unexpected NUL byte at line 1, column 2"},
      {"NUL in a string", std::string("\"a\0\"", 4),
       "json: unexpected NUL byte at line 1, column 3"},
      {"NUL then garbage", std::string("{} \0junk", 8),
       "json: unexpected NUL byte at line 1, column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckSyntax(c.body).message(), c.error);
  }
}

TEST(JsonSyntaxTest, ErrorNamesTheLineAndColumnOfTheFault) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"{\"a\":1\n  \"b\":2}", "json: expected ',' or '}' at line 2, column 3"},
      {"[1,\n2\n", "json: unexpected end of input at line 3, column 1"},
      {"\n\n  x", "json: expected a value at line 3, column 3"},
      {"{\"n\": 12e999}", "json: number overflow at line 1, column 7"},
      {"[\"\\q\"]", "json: invalid string: invalid escape at line 1, column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CheckSyntax(c.body).message(), c.error);
  }
}

// Both reply decoders, each with the reply shape that reaches its string
// fields and its record list.
struct Decoder {
  const char* name;
  Status (*decode)(std::string_view body);
  const char* string_open;  // a reply up to the text of a string field
  const char* string_close;
  const char* list_open;  // a reply up to the first record of its list
  const char* list_close;
  const char* record_open;  // a record up to the text of a string field
};

Status DecodeTokenList(std::string_view body) {
  RecordList list;
  return DecodeRecordList(body, &list);
}

Status DecodeApi3List(std::string_view body) {
  DescribeRecordListReply reply;
  return DecodeDescribeRecordList(body, &reply);
}

const Decoder kDecoders[] = {
    {"token API", DecodeTokenList, R"({"status":{"message":")", R"("}})",
     R"({"records":[)", "]}", R"({"value":")"},
    {"API 3.0", DecodeApi3List, R"({"Response":{"RequestId":")", R"("}})",
     R"({"Response":{"RecordList":[)", "]}}", R"({"Value":")"},
};

TEST(StrictDecodeTest, ErrorsQuoteNoPartOfTheBody) {
  const std::string piece = "31415926";
  const std::string bodies[] = {
      R"({"x":)" + piece + "e999}",
      R"({"x":-)" + piece + "e999}",
      R"({"x":)" + piece + std::string(400, '0') + "}",
      R"({"x":)" + piece + "e}",
      R"({"x":)" + piece + ".}",
      R"({"x":tru)" + piece + "}",
      R"({"x":)" + piece + "x}",
      R"({"x":")" + piece + R"(\q"})",
      R"({"x":")" + piece + R"(\u12g4"})",
      R"({"x":")" + piece + R"(\ud800"})",
      R"({"x":")" + piece + "\n\"}",
      R"({"x":")" + piece + "\xC0\"}",
      R"({"x":")" + piece,
      R"({")" + piece + R"(" 1})",
      R"({"x":1} )" + piece,
      "\n\n" + piece + "x",
      R"({"status":{"code":)" + piece + R"(},"Response":{"RequestId":)" +
          piece + "}}",
  };
  for (const Decoder& d : kDecoders) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(d.name) + ": " + body);
      const Status s = d.decode(body);
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.message(), StartsWith("json: "));
      EXPECT_THAT(s.message(), Not(HasSubstr(piece)));
    }
  }
}

// `head`, `count` bytes of `fill`, `tail`, in a buffer of exactly that size.
std::string Body(std::string_view head, char fill, std::size_t count,
                 std::string_view tail) {
  std::string body;
  body.reserve(head.size() + count + tail.size());
  body += head;
  body.append(count, fill);
  body += tail;
  return body;
}

// `head`, `count` copies of `element` with commas between, `tail`.
std::string List(std::string_view head, const std::string& element,
                 std::size_t count, std::string_view tail) {
  std::string body;
  body.reserve(head.size() + count * (element.size() + 1) + tail.size());
  body += head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  body += tail;
  return body;
}

// The most either decoder may hold at once while decoding a body of `size`
// bytes: five times the body and 1 MiB. The library keeps the token it reads
// twice, as read (a vector) and decoded (a string), both grown by doubling:
// a string or number of 2^22 bytes peaks at 4.875 times its size, while the
// vector moves from 4 to 8 MiB beside a string of 7.5 MiB capacity. White
// space or nesting before a value peaks at 3 times (the vector alone,
// growing); a body the check rejects costs a few hundred bytes, or one bit
// for each level of nesting. A list of kMaxRecords records costs up to 11 MB
// while its vector grows (token API, 448 bytes a record), which five times
// these 4 MiB bodies covers.
std::size_t PeakBound(std::size_t size) { return 5 * size + (1u << 20); }

TEST(StrictDecodeTest, PeakMemoryStaysWithinFiveTimesTheBody) {
  constexpr std::size_t kSize = 4u << 20;
  for (const Decoder& d : kDecoders) {
    const std::string record =
        d.record_open + std::string(kSize / kMaxRecords - 20, 'v') + "\"}";
    const struct {
      const char* name;
      std::string body;
      bool ok;
    } cases[] = {
        {"line feeds, then a stray byte", Body("", '\n', kSize, "x"), false},
        {"tabs, then a stray byte", Body("", '\t', kSize, "x"), false},
        {"only white space", Body("", '\r', kSize, ""), false},
        {"white space before a value", Body("", '\n', kSize, "null"), true},
        {"integer that overflows", Body(R"({"x":)", '1', kSize, "}"), false},
        {"exponent that overflows", Body(R"({"x":1e)", '9', kSize, "}"), false},
        {"long fraction", Body(R"({"x":0.)", '1', kSize, "}"), true},
        {"long string field", Body(d.string_open, 'm', kSize, d.string_close),
         true},
        {"unterminated string", Body(d.string_open, 'm', kSize, ""), false},
        {"deep nesting",
         Body(R"({"x":)" + std::string(kSize / 2, '['), ']', kSize / 2, "}"),
         true},
        {"deep nesting, then a stray byte", Body(R"({"x":)", '[', kSize, "x"),
         false},
        {"literals, then a stray byte",
         List(R"({"x":[)", "true", kSize / 5, ",x"), false},
        {"kMaxRecords records",
         List(d.list_open, record, kMaxRecords, d.list_close), true},
        {"empty records past kMaxRecords",
         List(d.list_open, "{}", kSize / 3, d.list_close), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.name);
      Status s;
      std::size_t peak = 0;
      {
        test::AllocationPeak measure;
        s = d.decode(c.body);
        peak = measure.bytes();
      }
      EXPECT_EQ(s.ok(), c.ok) << s.message();
      EXPECT_LE(peak, PeakBound(c.body.size()))
          << "peak " << peak << " bytes for a body of " << c.body.size();
    }
  }
}

}  // namespace
}  // namespace zarix

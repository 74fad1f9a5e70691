#include "net/form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads back what EncodeForm wrote: '&' between pairs, '=' between name and
// value, '+' for a space, %XX for a byte. Returns false on a malformed escape.
bool UnescapeForTest(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out->push_back(' ');
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      const std::string hex(text.substr(i + 1, 2));
      if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return false;
      }
      out->push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      i += 2;
    } else {
      out->push_back(text[i]);
    }
  }
  return true;
}

bool DecodeFormForTest(std::string_view form, Pairs* out) {
  out->clear();
  if (form.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = form.find('&', start);
    const std::string_view pair = form.substr(
        start,
        amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name, value;
    if (!UnescapeForTest(pair.substr(0, eq), &name) ||
        !UnescapeForTest(pair.substr(eq + 1), &value)) {
      return false;
    }
    out->emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) return true;
    start = amp + 1;
  }
}

TEST(FormTest, QueryEscapeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {" ", "+"},
      {"a b  c", "a+b++c"},
      {"+", "%2B"},
      {"&", "%26"},
      {"=", "%3D"},
      {"%", "%25"},
      {",", "%2C"},
      {"/", "%2F"},
      {"?#[]@!$'()*;:", "%3F%23%5B%5D%40%21%24%27%28%29%2A%3B%3A"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\t\r\n", "%09%0D%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F", "%7F"},
      {"\xFF", "%FF"},
      {"\x80\xC0", "%80%C0"},
      {"默认", "%E9%BB%98%E8%AE%A4"},
      {"12345,abcdef", "12345%2Cabcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QueryEscape(c.in), c.out);
  }
}

TEST(FormTest, QueryEscapeEscapesEveryOtherByte) {
  const std::string kUnreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string in(1, static_cast<char>(b));
    const std::string out = QueryEscape(in);
    if (kUnreserved.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(out, in);
    } else if (b == ' ') {
      EXPECT_EQ(out, "+");
    } else {
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[0], '%');
      std::string decoded;
      ASSERT_TRUE(UnescapeForTest(out, &decoded)) << out;
      EXPECT_EQ(decoded, in);
    }
  }
}

TEST(FormTest, EncodeFormSortsNamesByByteValue) {
  struct Case {
    const char* name;
    FormValues values;
    std::string out;
  } cases[] = {
      {"empty", {}, ""},
      {"api call",
       {{"login_token", {"12345,abc"}},
        {"format", {"json"}},
        {"domain", {"example.com"}}},
       "domain=example.com&format=json&login_token=12345%2Cabc"},
      {"ddns call",
       {{"value", {"1.2.3.4"}},
        {"sub_domain", {"www"}},
        {"record_line", {"默认"}},
        {"record_id", {"16894439"}},
        {"login_token", {"1,t"}},
        {"format", {"json"}},
        {"domain", {"example.com"}}},
       "domain=example.com&format=json&login_token=1%2Ct&record_id=16894439&"
       "record_line=%E9%BB%98%E8%AE%A4&sub_domain=www&value=1.2.3.4"},
      // Upper case sorts before lower case, '_' between them.
      {"ascii order",
       {{"b", {"1"}}, {"_", {"2"}}, {"B", {"3"}}},
       "B=3&_=2&b=1"},
      // A byte of 0x80 or more sorts after every ASCII byte.
      {"high bytes last",
       {{"\xC3\xA9", {"1"}}, {"z", {"2"}}, {"~", {"3"}}},
       "z=2&~=3&%C3%A9=1"},
      {"prefix first", {{"ab", {"1"}}, {"a", {"2"}}}, "a=2&ab=1"},
      {"several values keep their order",
       {{"b", {"3", "1", "2"}}, {"a", {"x"}}},
       "a=x&b=3&b=1&b=2"},
      {"empty value", {{"a", {""}}, {"b", {"x"}}}, "a=&b=x"},
      {"empty name", {{"", {"x"}}}, "=x"},
      {"no values, no pair", {{"a", {}}, {"b", {"x"}}}, "b=x"},
      {"names escaped", {{"a b&c=d", {"e"}}}, "a+b%26c%3Dd=e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeForm(c.values), c.out);
  }
}

TEST(FormTest, EncodedFormDecodesBackToItsValues) {
  const FormValues cases[] = {
      {{"login_token", {"12345,abc+/="}}, {"format", {"json"}}},
      {{"a", {"x y", "&=", "%41"}}, {"a b", {""}}},
      {{"line", {"默认", "电信"}}, {"\xFF\xFE", {std::string("\0\x01", 2)}}},
      {{"~-._", {"~-._"}}, {"+", {"+ +"}}},
  };
  for (const FormValues& values : cases) {
    const std::string form = EncodeForm(values);
    SCOPED_TRACE(form);
    Pairs expected;
    for (const auto& [name, list] : values) {
      for (const std::string& v : list) expected.emplace_back(name, v);
    }
    Pairs decoded;
    ASSERT_TRUE(DecodeFormForTest(form, &decoded));
    EXPECT_EQ(decoded, expected);
  }
}

}  // namespace
}  // namespace zarix

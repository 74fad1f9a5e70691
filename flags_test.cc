#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarix {
namespace {

TEST(FlagsTest, QuoteTextEscapes) {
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
      {"invalid UTF-8 byte by byte", "\xff\xc3", "\"\\xff\\xc3\""},
      {"truncated sequence", "\xe4\xb8", "\"\\xe4\\xb8\""},
      {"encoded surrogate is invalid", "\xed\xa0\x80",
       "\"\\xed\\xa0\\x80\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"byte-order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"ideographic space", "\xe3\x80\x80", "\"\\u3000\""},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"emoji is printable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character is printable", "\xef\xbf\xbd",
       "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

TEST(FlagsTest, UsageTextLayout) {
  EXPECT_EQ(UsageText("./zarix", "/opt/zarix.ini"),
            "Usage of ./zarix:\n  -c string\n    \t (default "
            "\"/opt/zarix.ini\")\n");
}

TEST(FlagsTest, ParsesCommandLines) {
  const std::string kDefault = "/d/zarix.ini";
  const std::string kUsage = UsageText("zarix", kDefault);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool run;
    std::string path;         // when run
    std::string diagnostics;  // when not
  } cases[] = {
      {"no arguments", {}, true, kDefault, ""},
      {"value as next argument", {"-c", "a.ini"}, true, "a.ini", ""},
      {"two dashes", {"--c", "a.ini"}, true, "a.ini", ""},
      {"value after equals", {"-c=a.ini"}, true, "a.ini", ""},
      {"two dashes and equals", {"--c=x=y"}, true, "x=y", ""},
      {"empty value after equals", {"-c="}, true, "", ""},
      {"last occurrence wins", {"-c", "a", "-c", "b"}, true, "b", ""},
      {"value that looks like an option", {"-c", "-h"}, true, "-h", ""},
      {"stops at double dash", {"--", "-x"}, true, kDefault, ""},
      {"stops at non-option", {"run", "-c", "a"}, true, kDefault, ""},
      {"lone dash is not an option", {"-", "-x"}, true, kDefault, ""},
      {"stops after value", {"-c", "a", "b", "-x"}, true, "a", ""},
      {"undefined option", {"-x"}, false, "",
       "flag provided but not defined: -x\n" + kUsage},
      {"undefined option with value", {"--port=8"}, false, "",
       "flag provided but not defined: -port\n" + kUsage},
      {"undefined after a good one", {"-c", "a", "-v"}, false, "",
       "flag provided but not defined: -v\n" + kUsage},
      {"missing value", {"-c"}, false, "",
       "flag needs an argument: -c\n" + kUsage},
      {"missing value, two dashes", {"-c", "a", "--c"}, false, "",
       "flag needs an argument: -c\n" + kUsage},
      {"three dashes", {"---"}, false, "", "bad flag syntax: ---\n" + kUsage},
      {"dash equals", {"-=x"}, false, "", "bad flag syntax: -=x\n" + kUsage},
      {"two dashes equals", {"--=x"}, false, "",
       "bad flag syntax: --=x\n" + kUsage},
      {"three dashes and name", {"---c"}, false, "",
       "bad flag syntax: ---c\n" + kUsage},
      {"help", {"-h"}, false, "", kUsage},
      {"long help", {"--help"}, false, "", kUsage},
      {"help with value", {"-help=1"}, false, "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedFlags f = ParseFlags(c.args, "zarix", kDefault);
    EXPECT_EQ(f.run, c.run);
    if (c.run) {
      EXPECT_EQ(f.config_path, c.path);
      EXPECT_EQ(f.diagnostics, "");
    } else {
      EXPECT_EQ(f.exit_status, 2);
      EXPECT_EQ(f.diagnostics, c.diagnostics);
    }
  }
}

}  // namespace
}  // namespace zarix

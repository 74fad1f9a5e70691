#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarix {
namespace {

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
      {"undefined option",
       {"-x"},
       false,
       "",
       "flag provided but not defined: -x\n" + kUsage},
      {"undefined option with value",
       {"--port=8"},
       false,
       "",
       "flag provided but not defined: -port\n" + kUsage},
      {"undefined after a good one",
       {"-c", "a", "-v"},
       false,
       "",
       "flag provided but not defined: -v\n" + kUsage},
      {"missing value",
       {"-c"},
       false,
       "",
       "flag needs an argument: -c\n" + kUsage},
      {"missing value, two dashes",
       {"-c", "a", "--c"},
       false,
       "",
       "flag needs an argument: -c\n" + kUsage},
      {"three dashes", {"---"}, false, "", "bad flag syntax: ---\n" + kUsage},
      {"dash equals", {"-=x"}, false, "", "bad flag syntax: -=x\n" + kUsage},
      {"two dashes equals",
       {"--=x"},
       false,
       "",
       "bad flag syntax: --=x\n" + kUsage},
      {"three dashes and name",
       {"---c"},
       false,
       "",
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

#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarix {
namespace {

TEST(FlagsTest, UsageTextLayout) {
  EXPECT_EQ(UsageText("./zarix", "/opt/zarix.ini"),
            "Usage of ./zarix:\n  -c string\n    \t (default "
            "\"/opt/zarix.ini\")\n"
            "  -check\n    \tprint what a cycle would do, and change nothing\n"
            "  -health\n    \task the running updater's status server: 0 when "
            "every record holds its address\n"
            "  -once\n    \trun one cycle, then exit: 0 when every record "
            "holds its address\n"
            "  -version\n    \tprint the version and the libraries built in, "
            "then exit\n");
}

TEST(FlagsTest, SwitchesTakeNoArgumentButAnOptionalTruthValue) {
  const std::string kDefault = "/d/zarix.ini";
  const std::string kUsage = UsageText("zarix", kDefault);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool check, once;
    std::string path;
    std::string diagnostics;  // empty: the command line runs
    bool health = false;
    bool version = false;
  } cases[] = {
      {"version", {"--version"}, false, false, kDefault, "", false, true},
      {"version off", {"-version=0"}, false, false, kDefault, "", false},
      {"neither", {}, false, false, kDefault, ""},
      {"health with -c", {"-health", "-c", "a"}, false, false, "a", "", true},
      {"check", {"-check"}, true, false, kDefault, ""},
      {"once with two dashes", {"--once"}, false, true, kDefault, ""},
      {"both, with -c", {"-once", "-c", "a", "-check"}, true, true, "a", ""},
      {"the next argument is not its value",
       {"-once", "a.ini"},
       false,
       true,
       kDefault,
       ""},
      {"true words", {"-check=T", "-once=true"}, true, true, kDefault, ""},
      {"false words", {"-check=0", "-once=False"}, false, false, kDefault, ""},
      {"last occurrence wins",
       {"-once", "-once=f"},
       false,
       false,
       kDefault,
       ""},
      {"not a truth value",
       {"-once=yes"},
       false,
       false,
       "",
       "invalid boolean value \"yes\" for -once: parse error\n" + kUsage},
      {"empty value",
       {"-check="},
       false,
       false,
       "",
       "invalid boolean value \"\" for -check: parse error\n" + kUsage},
      {"misspelt",
       {"-onec"},
       false,
       false,
       "",
       "flag provided but not defined: -onec\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedFlags f = ParseFlags(c.args, "zarix", kDefault);
    EXPECT_EQ(f.run, c.diagnostics.empty());
    EXPECT_EQ(f.diagnostics, c.diagnostics);
    if (f.run) {
      EXPECT_EQ(f.check, c.check);
      EXPECT_EQ(f.once, c.once);
      EXPECT_EQ(f.health, c.health);
      EXPECT_EQ(f.version, c.version);
      EXPECT_EQ(f.config_path, c.path);
    } else {
      EXPECT_EQ(f.exit_status, 2);
    }
  }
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

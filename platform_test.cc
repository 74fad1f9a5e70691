#include "platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config.h"

namespace zarix {
namespace {

TEST(PlatformTest, CleanPathFollowsLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//usr///bin//", "/usr/bin"},
      {"/usr/./bin/.", "/usr/bin"},
      {"/usr/lib/../bin", "/usr/bin"},
      {"/..", "/"},
      {"/../usr", "/usr"},
      {"a/../..", ".."},
      {"../a/./b/..", "../a"},
      {"a/b/../../..", ".."},
      {".", "."},
      {"./", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PlatformTest, FileBesideExecutable) {
  struct Case {
    const char* exe;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/zarix", "/usr/local/bin/zarix.ini"},
      {"/zarix", "/zarix.ini"},
      {"/opt//zarix/./bin/../zarix", "/opt/zarix/zarix.ini"},
      {"zarix", "./zarix.ini"},
      {"/dir with space/zarix", "/dir with space/zarix.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(FileBeside(c.exe, "zarix.ini"), c.want);
  }
}

TEST(PlatformTest, ExecutablePathNamesThisProgram) {
  Result<std::string> exe = ExecutablePath(nullptr);
  ASSERT_TRUE(exe.ok()) << exe.status.message();
  ASSERT_FALSE(exe.value.empty());
  EXPECT_EQ(exe.value[0], '/');
  EXPECT_EQ(access(exe.value.c_str(), X_OK), 0) << exe.value;
  EXPECT_EQ(RelativeFile("zarix.ini"), FileBeside(exe.value, "zarix.ini"));
}

}  // namespace
}  // namespace zarix

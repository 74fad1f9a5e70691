#include "base/platform.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "status_matchers.h"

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
  ASSERT_THAT(exe, test::IsOk());
  ASSERT_FALSE(exe.value().empty());
  EXPECT_EQ(exe.value()[0], '/');
  EXPECT_EQ(access(exe.value().c_str(), X_OK), 0) << exe.value();
  EXPECT_EQ(RelativeFile("zarix.ini"), FileBeside(exe.value(), "zarix.ini"));
}

TEST(PlatformTest, ClosedStandardDescriptorsGetDevNull) {
  struct stat null_st {};
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  const std::vector<std::vector<int>> cases = {
      {0, 1, 2}, {0}, {1}, {2}, {0, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    // In a child, which may close its own standard descriptors; its exit
    // status says which descriptor was wrong (10 + fd), or 0.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : closed) close(fd);
      if (!OpenStandardDescriptors().ok()) _exit(1);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) _exit(10 + fd);
        const bool closed_before =
            std::find(closed.begin(), closed.end(), fd) != closed.end();
        const bool is_null =
            st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
        if (closed_before && (!is_null || fcntl(fd, F_GETFL) < 0 ||
                              (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)) {
          _exit(10 + fd);
        }
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace zarix

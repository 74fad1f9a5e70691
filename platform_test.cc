#include "platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The loopback interface holds 127.0.0.1 and, where IPv6 is on, ::1; the
// addresses come back in the form the rest of the program uses.
TEST(PlatformTest, InterfaceAddressesReadsTheLoopbackInterface) {
  Result<std::vector<IpBytes>> v4 = InterfaceAddresses("lo", IpFamily::kIpv4);
  ASSERT_TRUE(v4.ok()) << v4.status.message();
  std::vector<std::string> texts;
  for (const IpBytes& ip : v4.value) {
    EXPECT_EQ(FamilyOf(ip), IpFamily::kIpv4);
    texts.push_back(FormatIpAddress(ip));
  }
  EXPECT_THAT(texts, ::testing::Contains("127.0.0.1"));

  Result<std::vector<IpBytes>> v6 = InterfaceAddresses("lo", IpFamily::kIpv6);
  ASSERT_TRUE(v6.ok()) << v6.status.message();
  texts.clear();
  for (const IpBytes& ip : v6.value) {
    EXPECT_EQ(FamilyOf(ip), IpFamily::kIpv6);
    texts.push_back(FormatIpAddress(ip));
  }
  if (access("/proc/net/if_inet6", R_OK) == 0) {
    EXPECT_THAT(texts, ::testing::Contains("::1"));
  }
}

TEST(PlatformTest, InterfaceAddressesFailsForAMissingInterface) {
  const char* names[] = {"zarix-none0", "", "a-name-far-too-long-for-any-system"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Result<std::vector<IpBytes>> got = InterfaceAddresses(name, IpFamily::kIpv6);
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(got.value.empty());
  }
}

}  // namespace
}  // namespace zarix

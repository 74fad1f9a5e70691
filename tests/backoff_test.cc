// The real program with a token DNSPod refuses: it must stop asking with it
// at once and wait longer after each refusal, so that the account is never
// locked (DNSPod locks logins after 30 failed ones within 5 minutes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

TEST(BackoffTest, RefusedTokenIsTriedOncePerWaitWhateverTheRecords) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  // The fake accepts another token: every request is a failed login.
  FakeDnspod api("4242,another-token",
                 FakeServerOptions{true, "server", "127.0.0.1", 443});
  std::string config = std::string("[common]\nid = 4242\ntoken = ") + kSecret;
  const int kRecords = 6;
  std::vector<std::string> failed;
  for (int i = 0; i < kRecords; ++i) {
    const std::string name = "h" + std::to_string(i);
    api.AddRecord("example.com",
                  {std::to_string(i + 1), name, "A", "198.51.100.1"});
    config +=
        "\n\n[domain<" + name + ">]\ndomain = example.com\nprefix = " + name;
    failed.push_back(Failed(name + ".example.com"));
  }
  Install install(config + "\n");
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  // Four cycles (at 0, 30, 60 and 90 s), each failing every record.
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(4 * kRecords), seconds(110)))
      << zarix.err();
  std::vector<std::string> lines = LogMessages(zarix.err());
  lines.resize(4 * kRecords);
  std::vector<std::string> want;
  for (int cycle = 0; cycle < 4; ++cycle) {
    want.insert(want.end(), failed.begin(), failed.end());
  }
  EXPECT_EQ(lines, want);
  // One refused login at 0 s, one at 30 or 60 s (the first wait is one
  // period), none within the doubled wait after it: at most 3, where one
  // per record and cycle would have been 24.
  const std::size_t logins = api.server().Requests().size();
  EXPECT_LE(logins, 3u);
  EXPECT_GE(logins, 1u);
  // Addresses are still learned on every cycle.
  EXPECT_GE(echo.Requests().size(), 4u);
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

}  // namespace
}  // namespace zarix::test

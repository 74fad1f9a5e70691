// The real program, unchanged, against the fakes on the real endpoints'
// names and ports inside a private network (see e2e_main.cc). These cases
// wait for the program's real 30-second tick, so they are few, and ctest
// runs them side by side.
#include "e2e.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

TEST(EndToEndTest, PublishesAtStartThenReportsUnchangedOnTheTick) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install;
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(20))) << zarix.err();
  EXPECT_EQ(zarix.out().rfind("welcome to our website ", 0), 0u);
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  EXPECT_EQ(api.Value("example.com", "www"), kAddress);
  // nas already held the address: no update was sent for it.
  EXPECT_EQ(api.DdnsCount(), 1);
  const int lists = api.ListCount();

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(45))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com"),
                                Succeeded("nas.example.org"), Unchanged()}));
  EXPECT_EQ(api.ListCount(), lists);
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

TEST(EndToEndTest, KeepsRunningThroughAnEchoOutage) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  echo.SetFault([](const RecordedRequest&) {
    FakeReply r;
    r.status = 502;
    r.content_type = "text/html";
    r.body = "<html><body>Bad Gateway</body></html>";
    return r;
  });
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", "198.51.100.1"});
  // No -c: the program reads zarix.ini beside itself.
  Install install;
  ChildProcess zarix({install.Binary()}, ProgramEnv());

  zarix.Drain(seconds(5));
  EXPECT_TRUE(zarix.Running());
  EXPECT_EQ(zarix.err(), "");
  EXPECT_EQ(api.ListCount(), 0);

  echo.SetFault(nullptr);
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(45))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

}  // namespace
}  // namespace zarix::test

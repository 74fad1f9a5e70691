// The real program against an API that is slow, applies requests late and
// holds replies, while cycles overlap: every record must end on the newest
// address, with one update request per record and address change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "netns.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

constexpr char kOld[] = "203.0.113.1";
constexpr char kNew[] = "203.0.113.2";

// Makes the echo answer kOld to its first request and kNew to every later
// one.
void EchoOldThenNew(Echo& echo) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  echo.SetFault([asked](const RecordedRequest&) {
    FakeReply r;
    r.content_type = "text/plain";
    r.body = std::string((*asked)++ == 0 ? kOld : kNew) + "\n";
    return r;
  });
}

std::string Config(const std::vector<std::string>& prefixes) {
  std::string text = std::string("[common]\nid = 4242\ntoken = ") + kSecret;
  for (const std::string& p : prefixes) {
    text += "\n\n[domain<" + p + ">]\ndomain = example.com\nprefix = " + p;
  }
  text += "\n";
  return text;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The first cycle (kOld) is slow: its first three lists take 9 s each, and
// its update of r4 is applied 8 s after it arrives, when the second cycle
// (kNew, 30 s later) has already reached r4. The second cycle's update of r4
// would be applied at once but answered 9.5 s later. Were both updates in
// flight together, the older one would land last and r4 would keep kOld.
TEST(OverlapTest, OlderUpdateNeverLandsAfterTheNewerOne) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  EchoOldThenNew(echo);
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  const std::vector<std::string> prefixes = {"r1", "r2", "r3", "r4"};
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    api.AddRecord("example.com",
                  {std::to_string(i + 1), prefixes[i], "A", "198.51.100.1"});
  }
  auto lists = std::make_shared<std::atomic<int>>(0);
  api.SetTimingPlan([lists](const std::string& path,
                            const std::map<std::string, std::string>& form) {
    FakeTiming t;
    if (path == "/Record.List" && ++*lists <= 3) t.reply_after_ms = 9000;
    if (path == "/Record.Ddns" && form.at("sub_domain") == "r4") {
      if (form.at("value") == kOld) t.apply_after_ms = 8000;
      if (form.at("value") == kNew) t.reply_after_ms = 9500;
    }
    return t;
  });
  Install install(Config(prefixes));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  // Four lines of each cycle, then the third cycle's unchanged line.
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(9), seconds(100))) << zarix.err();
  std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(lines.back(), Unchanged(kNew));
  lines.pop_back();
  std::vector<std::string> want;
  for (const std::string& p : prefixes) {
    want.push_back(Succeeded(p + ".example.com", kOld));
    want.push_back(Succeeded(p + ".example.com", kNew));
  }
  EXPECT_EQ(Sorted(lines), Sorted(want));
  for (const std::string& p : prefixes) {
    EXPECT_EQ(api.Value("example.com", p), kNew) << p;
  }
  EXPECT_EQ(api.MostConcurrentUpdates(), 1);
  EXPECT_EQ(api.DdnsCount(), 8);
  ExpectNoSecret(zarix);
}

// An update of kOld is lost on its way back (the client times out and logs
// a failure); the next cycle publishes kNew; then the server carries out the
// lost request after all. The cycle after that must find the record on
// kOld and set it again, not report it unchanged.
TEST(OverlapTest, UpdateAppliedAfterItTimedOutIsFoundAndCorrected) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  EchoOldThenNew(echo);
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  api.SetTimingPlan([](const std::string& path,
                       const std::map<std::string, std::string>& form) {
    FakeTiming t;
    if (path == "/Record.Ddns" && form.at("value") == kOld) t.apply = false;
    return t;
  });
  Install install(Config({"www"}));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(50))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Failed("www.example.com", kOld),
                                      Succeeded("www.example.com", kNew)}));
  ASSERT_EQ(api.Value("example.com", "www"), kNew);
  api.SetValue("example.com", "www", "A", kOld);  // the lost request lands

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(40))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()).back(),
            Succeeded("www.example.com", kNew));
  EXPECT_EQ(api.Value("example.com", "www"), kNew);
  ExpectNoSecret(zarix);
}

// 40 records and an API that answers every request after 1 s: the first
// cycle takes about 80 s, so the cycles of the next two ticks overlap it.
// Each record still gets one update request and one success line.
TEST(OverlapTest, SlowApiGetsOneUpdatePerRecord) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  std::vector<std::string> prefixes;
  for (int i = 1; i <= 40; ++i) {
    prefixes.push_back("h" + std::to_string(i));
    api.AddRecord("example.com",
                  {std::to_string(i), prefixes.back(), "A", "198.51.100.1"});
  }
  api.SetDelayMs(1000);
  Install install(Config(prefixes));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  // Every success line, and a cycle that finds nothing to do.
  auto unchanged = [](const std::vector<std::string>& lines) {
    return std::count(lines.begin(), lines.end(), Unchanged());
  };
  ASSERT_TRUE(zarix.WaitFor(
      [&](const std::string&, const std::string& err) {
        const std::vector<std::string> lines = LogMessages(err);
        return unchanged(lines) > 0 && lines.size() >= 41;
      },
      seconds(150)))
      << zarix.err();
  std::vector<std::string> lines = LogMessages(zarix.err());
  lines.erase(std::remove(lines.begin(), lines.end(), Unchanged()),
              lines.end());
  std::vector<std::string> want;
  for (const std::string& p : prefixes) {
    want.push_back(Succeeded(p + ".example.com"));
  }
  EXPECT_EQ(Sorted(lines), Sorted(want));
  EXPECT_EQ(api.DdnsCount(), 40);
  for (const std::string& p : prefixes) {
    EXPECT_EQ(api.Value("example.com", p), kAddress) << p;
  }
  ExpectNoSecret(zarix);
}

// With a proxy in the environment, the echo is still asked directly (it
// must see this machine's address, over the family asked for), while API
// requests go through the proxy, which here refuses them.
TEST(OverlapTest, EchoGoesDirectWhileTheApiUsesTheProxy) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  FakeServer proxy(FakeServerOptions{false}, [](const RecordedRequest&) {
    FakeReply r;
    r.status = 403;
    r.content_type = "text/plain";
    r.body = "proxy says no";
    return r;
  });
  Install install(Config({"www"}));
  std::vector<std::string> env = ProgramEnv();
  for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy.BaseUrl());
  }
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, env);

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(20))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Failed("www.example.com")}));
  EXPECT_EQ(echo.Requests().size(), 1u);
  std::vector<RecordedRequest> through_proxy = proxy.Requests();
  ASSERT_FALSE(through_proxy.empty());
  for (const RecordedRequest& r : through_proxy) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.path, "dnsapi.cn:443");
  }
  EXPECT_EQ(api.ListCount(), 0);
  ExpectNoSecret(zarix);
}

}  // namespace
}  // namespace zarix::test

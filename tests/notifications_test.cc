// The program's notifications against fakes of every service, under the
// services' real host names inside the private network: each kind's
// request format and signature, the events in order across a failure and
// a recovery without a storm, a stalled or refusing target that never holds
// the records back, -check's report, and no target's key in any output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_notify.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

FakeServerOptions ApiOptions() {
  return FakeServerOptions{true, "server", "127.0.0.1", 443};
}

const std::string kKey = kNotifyKey;

// A [notify<NAME>] section with `lines`.
std::string Section(const std::string& name, const std::string& lines) {
  return "\n[notify<" + name + ">]\n" + lines + "\n";
}

std::string EveryKind() {
  return Section("wecom",
                 "url = https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" +
                     kKey) +
         Section("dingtalk",
                 "url = https://oapi.dingtalk.com/robot/send?access_token=" +
                     kKey + "\nsecret = " + kDingtalkSecret) +
         Section("feishu",
                 "url = https://open.feishu.cn/open-apis/bot/v2/hook/" + kKey +
                     "\nsecret = " + kFeishuSecret) +
         Section("telegram", "url = https://api.telegram.org/bot" + kKey +
                                 "\nchat_id = -1001") +
         Section("bark", "url = https://api.day.app/" + kKey) +
         Section("serverchan",
                 "url = https://sctapi.ftqq.com/" + kKey + ".send") +
         Section("hc", "url = https://hc-ping.com/" + kKey) +
         Section("kuma",
                 "kind = uptime-kuma\nurl = https://notify.zarix.test/"
                 "api/push/" +
                     kKey + "?status=up&msg=OK&ping=") +
         Section("hook",
                 "url = https://notify.zarix.test/hook\ncontent_type = "
                 "application/json\nbody = {\"e\":\"{event}\",\"r\":\"{prefix}."
                 "{domain}\",\"o\":\"{old}\",\"n\":\"{new}\"}");
}

void ExpectNoKey(const std::string& out, const std::string& err) {
  EXPECT_THAT(out + err, Not(HasSubstr(kKey)));
  EXPECT_THAT(out + err, Not(HasSubstr(kDingtalkSecret)));
  EXPECT_THAT(out + err, Not(HasSubstr(kFeishuSecret)));
  EXPECT_THAT(out + err, Not(HasSubstr(kSecret)));
}

TEST(NotificationsTest, EveryKindGetsTheChangeInItsOwnFormatBeforeOnceExits) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeNotify notify;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install(DefaultConfigText() + EveryKind());
  ProcessResult r =
      RunProcess({install.Binary(), "-once", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The cycle's lines are as without notifications.
  EXPECT_EQ(LogMessages(r.err),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  EXPECT_EQ(notify.Malformed(), std::vector<std::string>{});
  const std::string text =
      std::string("zarix：www.example.com（A）已更新 198.51.100.1 → ") +
      kAddress;
  for (const char* host :
       {"qyapi.weixin.qq.com", "oapi.dingtalk.com", "open.feishu.cn",
        "api.telegram.org", "api.day.app", "sctapi.ftqq.com"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(notify.TakenBy(host), std::vector<std::string>{text});
  }
  EXPECT_EQ(notify.TakenBy("hc-ping.com"), std::vector<std::string>{"/"});
  // The ping and the webhook come from threads of their own, in either
  // order.
  std::vector<std::string> self_hosted = notify.TakenBy("notify.zarix.test");
  std::sort(self_hosted.begin(), self_hosted.end());
  EXPECT_EQ(self_hosted,
            (std::vector<std::string>{
                std::string("POST /hook {\"e\":\"changed\",\"r\":\"www.example."
                            "com\",\"o\":\"198.51.100.1\",\"n\":\"") +
                    kAddress + "\"}",
                "up OK"}));
  ExpectNoKey(r.out, r.err);
}

TEST(NotificationsTest, FailureAndRecoveryGiveOneNoticeEachInOrder) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeNotify notify;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  api.FailDdns("www", true);
  Install install(
      DefaultConfigText() +
      Section("hook",
              "url = https://notify.zarix.test/hook\ncontent_type = text/plain"
              "\nbody = {event} {prefix} {old} {new}") +
      Section("hc", "url = https://hc-ping.com/" + kKey));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  // Four failing cycles: the first at start, three asked for by SIGUSR1.
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(20))) << zarix.err();
  for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
    ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
    ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(cycle + 1), seconds(20)))
        << zarix.err();
  }
  api.FailDdns("www", false);
  ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(6), seconds(20))) << zarix.err();
  const std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(lines.back(), Succeeded("www.example.com"));
  std::vector<std::string> want = {
      "POST /hook failed www  ",
      std::string("POST /hook changed www 198.51.100.1 ") + kAddress,
      std::string("POST /hook recovered www  ") + kAddress};
  std::vector<std::string> hook;
  for (int i = 0; i < 100 && hook.size() < want.size(); ++i) {
    zarix.Drain(std::chrono::milliseconds(100));
    hook.clear();
    for (const std::string& m : notify.TakenBy("notify.zarix.test")) {
      hook.push_back(m);
    }
  }
  EXPECT_EQ(hook, want);
  // One failure ping: the later cycles came within the minute.
  EXPECT_EQ(notify.TakenBy("hc-ping.com"), std::vector<std::string>{"/fail"});
  EXPECT_EQ(notify.Malformed(), std::vector<std::string>{});
  ExpectNoKey(zarix.out(), zarix.err());
}

TEST(NotificationsTest, StalledAndRefusingTargetsNeverHoldTheRecordsBack) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeNotify notify;
  notify.SetMode("qyapi.weixin.qq.com", FakeNotify::Mode::kStall);
  notify.SetMode("hc-ping.com", FakeNotify::Mode::kStall);
  notify.SetMode("oapi.dingtalk.com", FakeNotify::Mode::kRefuse);
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", "198.51.100.1"});
  Install install(DefaultConfigText() + EveryKind());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(20))) << zarix.err();
  // While the stalled targets hold their first notice for 10 s, cycles go
  // on at once, and a record changed at DNSPod meanwhile is not noticed
  // (the updater trusts what it confirmed) but a SIGUSR1 cycle logs at once.
  for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
    ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
    ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(cycle + 1), seconds(5)))
        << "a cycle waited for a notification\n"
        << zarix.err();
  }
  const std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(lines[i], Unchanged());
  // The other targets got both changes.
  for (int i = 0; i < 50 && notify.TakenBy("api.telegram.org").size() < 2;
       ++i) {
    zarix.Drain(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(notify.TakenBy("api.telegram.org").size(), 2u);
  EXPECT_TRUE(zarix.Running());
  ExpectNoKey(zarix.out(), zarix.err());
}

TEST(NotificationsTest,
     CheckSendsATestMessageAndReportsEachTargetByKindAndHost) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeNotify notify;
  notify.SetMode("oapi.dingtalk.com", FakeNotify::Mode::kRefuse);
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", kAddress});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install(
      DefaultConfigText() +
      Section("wecom",
              "url = https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" +
                  kKey) +
      Section("dingtalk",
              "url = https://oapi.dingtalk.com/robot/send?access_token=" +
                  kKey + "\nsecret = " + kDingtalkSecret) +
      Section("nowhere", "url = https://nowhere.zarix.test/" + kKey) +
      Section("hc", "url = https://hc-ping.com/" + kKey));
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  // The cycle would succeed: a failing target does not change the status.
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("notify  wecom qyapi.weixin.qq.com   test "
                               "message sent\n"));
  EXPECT_THAT(r.out, HasSubstr("notify  dingtalk oapi.dingtalk.com  failed: "
                               "errcode 310000: sign not match\n"));
  EXPECT_THAT(r.out, HasSubstr("notify  webhook nowhere.zarix.test  failed: "
                               "Could not resolve host: nowhere.zarix.test\n"));
  EXPECT_THAT(r.out, HasSubstr("notify  healthchecks hc-ping.com    success "
                               "ping sent\n"));
  EXPECT_EQ(notify.TakenBy("qyapi.weixin.qq.com"),
            std::vector<std::string>{"zarix：测试消息，通知设置可用"});
  EXPECT_EQ(r.err, "");
  ExpectNoKey(r.out, r.err);
}

// With proxies in the environment, a plain-http webhook on a private
// address is sent directly (a proxy would read its key), and an https
// target on a public name goes through the proxy, which here refuses it.
TEST(NotificationsTest, OnlyHttpsToAPublicHostGoesThroughTheProxy) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeNotify notify;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", kAddress});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  FakeServer home(FakeServerOptions{false}, [](const RecordedRequest&) {
    FakeReply r;
    r.body = "{}";
    return r;
  });
  FakeServer proxy(FakeServerOptions{false}, [](const RecordedRequest&) {
    FakeReply r;
    r.status = 403;
    r.content_type = "text/plain";
    r.body = "proxy says no";
    return r;
  });
  Install install(
      DefaultConfigText() +
      Section("home", "url = " + home.BaseUrl() + "/api/webhook/" + kKey) +
      Section("hook", "url = https://notify.zarix.test/" + kKey));
  std::vector<std::string> env = ProgramEnv();
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy.BaseUrl());
  }
  ChildProcess zarix({install.Binary(), "-check", "-c", install.Config()}, env);
  ASSERT_TRUE(zarix.WaitFor(
      [](const std::string& out, const std::string&) {
        return out.find("notify  webhook notify.zarix.test") !=
                   std::string::npos &&
               out.find("notify  webhook 127.0.0.1") != std::string::npos;
      },
      seconds(30)))
      << zarix.out() << zarix.err();
  // -check's line of each target.
  auto line = [&zarix](const std::string& name) {
    const std::string& out = zarix.out();
    const std::size_t at = out.find("notify  webhook " + name);
    return at == std::string::npos ? ""
                                   : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_THAT(line("127.0.0.1"), testing::EndsWith("  test message sent"));
  EXPECT_THAT(line("notify.zarix.test"), HasSubstr("  failed: "));
  std::vector<std::string> at_home;
  for (const RecordedRequest& r : home.Requests()) {
    at_home.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(at_home, std::vector<std::string>{"POST /api/webhook/" + kKey});
  // The proxy saw the https target's host, never a key.
  bool tunnel_to_hook = false;
  for (const RecordedRequest& r : proxy.Requests()) {
    EXPECT_EQ(r.method, "CONNECT") << r.path;
    EXPECT_THAT(r.path, Not(HasSubstr(kKey)));
    tunnel_to_hook = tunnel_to_hook || r.path == "notify.zarix.test:443";
  }
  EXPECT_TRUE(tunnel_to_hook);
  EXPECT_TRUE(notify.Requests().empty());
  ExpectNoKey(zarix.out(), zarix.err());
}

}  // namespace
}  // namespace zarix::test

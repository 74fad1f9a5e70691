// The program's -once and -check runs against the fakes: one cycle and its
// exit status; a report that changes nothing, says why a record fails and
// shows no configured secret, even where the answers quote them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_notify.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using testing::HasSubstr;
using testing::Not;

FakeServerOptions ApiOptions() {
  return FakeServerOptions{true, "server", "127.0.0.1", 443};
}

TEST(OnceTest, OneCycleThenTheExitStatusSaysWhetherEveryRecordHoldsIt) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  FakeReply down;
  down.status = 502;
  down.body = "<html>502</html>";
  const struct {
    const char* name;
    bool fail_www;
    bool echo_down;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"every record updated or holding it",
       false,
       false,
       0,
       {Succeeded("www.example.com"), Succeeded("nas.example.org")}},
      {"one record fails",
       true,
       false,
       1,
       {Failed("www.example.com"), Succeeded("nas.example.org")}},
      {"no address", false, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo echo;
    if (c.echo_down)
      echo.SetFault([&](const RecordedRequest&) { return down; });
    FakeDnspod api(kToken, ApiOptions());
    api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
    api.AddRecord("example.org", {"22", "nas", "A", kAddress});
    api.FailDdns("www", c.fail_www);
    Install install;
    ProcessResult r =
        RunProcess({install.Binary(), "-once", "-c", install.Config()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(LogMessages(r.err), c.lines) << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
  }
}

TEST(CheckTest, ReportsWhatACycleWouldDoAndChangesNothing) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install;
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("source  IPv4  "
                                           "https://api.ipify.org/  ") +
                               kAddress + "\n"));
  EXPECT_THAT(r.out,
              HasSubstr(std::string("record  www.example.com  A  token API  "
                                    "198.51.100.1 -> ") +
                        kAddress + "  line 默认  TTL 600  would update\n"));
  EXPECT_THAT(r.out, HasSubstr(std::string("record  nas.example.org  A  "
                                           "token API  ") +
                               kAddress +
                               // Padded to the width of "OLD -> NEW" above.
                               std::string(18, ' ') +
                               "line 默认  TTL 600  holds the address\n"));
  // Nothing changed, nothing logged.
  EXPECT_EQ(api.DdnsCount(), 0);
  EXPECT_EQ(api.Value("example.com", "www"), "198.51.100.1");
  EXPECT_EQ(r.err, "");
}

TEST(CheckTest, SaysWhyTheTokenFailsAndStopsAskingWithIt) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api("4242,another-token", ApiOptions());
  Install install;
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("record  www.example.com  A  token API  "
                               "failed: Login failed\n"));
  EXPECT_THAT(r.out, HasSubstr("record  nas.example.org  A  token API  "
                               "not looked up: the API refused the "
                               "credential\n"));
  // One failed login, not one per record.
  EXPECT_EQ(api.server().Requests().size(), 1u);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
}

TEST(CheckTest, SaysWhichSourceFailsAndWhy) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  echo.SetFault([](const RecordedRequest&) {
    FakeReply r;
    r.status = 503;
    r.body = "busy";
    return r;
  });
  FakeDnspod api(kToken, ApiOptions());
  Install install;
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("source  IPv4  https://api.ipify.org/  "
                               "failed: HTTP status 503\n"));
  EXPECT_THAT(r.out, HasSubstr("not looked up: no IPv4 address\n"));
  EXPECT_TRUE(api.server().Requests().empty());
}

TEST(CheckTest, ShowsNoConfiguredSecretWhereAnswersQuoteThem) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  api.SetOverride([](const RecordedRequest&) {
    FakeReply r;
    r.body = std::string(R"({"status":{"code":"-1","message":"Login failed )"
                         R"(for )") +
             kToken + R"(","created_at":"2026-12-15 10:00:00"}})";
    return r;
  });
  FakeNotify notify;
  notify.SetMode("sctapi.ftqq.com", FakeNotify::Mode::kRefuseQuotingKey);
  notify.SetMode("api.telegram.org", FakeNotify::Mode::kRefuseQuotingKey);
  const std::string key = kNotifyKey;
  Install install(
      std::string("[common]\nid = 4242\ntoken = ") + kSecret +
      "\nipv4_from = https://zx-user:pa55word@api.ipify.org/?token=qu3ry-v4lue"
      "\n\n[domain<www>]\ndomain = example.com\nprefix = www\n"
      "\n[notify<chan>]\nurl = https://sctapi.ftqq.com/" +
      key + ".send\n\n[notify<tg>]\nurl = https://api.telegram.org/bot" + key +
      "\nchat_id = -1001\n");
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("source  IPv4  https://…@api.ipify.org/"
                               "?token=…  " +
                               std::string(kAddress) + "\n"));
  EXPECT_THAT(r.out, HasSubstr("failed: Login failed for …\n"));
  EXPECT_THAT(r.out, HasSubstr("failed: code 40001: bad pushtoken (key …)\n"));
  EXPECT_THAT(r.out, HasSubstr("failed: ok false: chat not found (key …)\n"));
  for (const char* secret :
       {kSecret, kNotifyKey, "zx-user", "pa55word", "qu3ry-v4lue"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zarix::test

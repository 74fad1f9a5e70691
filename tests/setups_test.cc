// The real program with the DNSPod setups people have beyond one account
// and one uplink: a name on two lines fed from two interfaces, records of
// two accounts of which one is refused, a record created when it is
// missing, and the configuration errors of these settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

// Runs each shell command, failing the case at the first that fails.
void RunCommands(const std::vector<std::string>& commands) {
  for (const std::string& c : commands) {
    ASSERT_EQ(std::system(c.c_str()), 0) << c;
  }
}

std::string Record(const std::string& section, const std::string& domain,
                   const std::string& prefix, const std::string& extra) {
  return "\n[domain<" + section + ">]\ndomain = " + domain +
         "\nprefix = " + prefix + "\n" + extra;
}

std::string Common() {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret + "\n";
}

// The requests made with the office account's token.
int OfficeRequests(FakeDnspod& api) {
  int n = 0;
  for (const RecordedRequest& r : api.server().Requests()) {
    n += DecodeForm(r.body)["login_token"] == "5555,revoked-office";
  }
  return n;
}

// The values of a zone's records as "line=value", in the fake's order.
std::vector<std::string> LineValues(const FakeDnspod& api,
                                    const std::string& zone) {
  std::vector<std::string> values;
  for (const FakeRecord& r : api.Records(zone)) {
    values.push_back(r.line + "=" + r.value);
  }
  return values;
}

// Two uplinks (bridges wan1 and wan2, as this kernel may lack the dummy
// driver), each the source of one line's record of the same name: each
// record gets its own uplink's address and never the other's, also when
// one uplink's address changes; the default line's record is never
// touched.
TEST(SetupsTest, TwoUplinksFeedTheirOwnLines) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  RunCommands({"ip link add wan1 type bridge", "ip link add wan2 type bridge",
               "ip addr add 198.51.100.9/24 dev wan1",
               "ip addr add 203.0.113.20/24 dev wan2"});
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "home", "A", "192.0.2.1"});
  api.AddRecord("example.com",
                {"2", "home", "A", "192.0.2.2", "电信", "600", "10=0"});
  api.AddRecord("example.com",
                {"3", "home", "A", "192.0.2.3", "联通", "600", "10=1"});
  Install install(Common() +
                  Record("telecom", "example.com", "home",
                         "line = 电信\nipv4_from = iface:wan1\n") +
                  Record("unicom", "example.com", "home",
                         "line = 联通\nipv4_from = iface:wan2\n"));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(15))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{
                Succeeded("home.example.com（电信）", "198.51.100.9"),
                Succeeded("home.example.com（联通）", "203.0.113.20")}));
  EXPECT_EQ(LineValues(api, "example.com"),
            (std::vector<std::string>{"默认=192.0.2.1", "电信=198.51.100.9",
                                      "联通=203.0.113.20"}));

  // The second uplink gets a new address: the event's cycle moves its
  // line's record only, and says the first uplink's is unchanged.
  RunCommands({"ip addr del 203.0.113.20/24 dev wan2",
               "ip addr add 203.0.113.21/24 dev wan2"});
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(4), seconds(15))) << zarix.err();
  const std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
            (std::vector<std::string>{
                Unchanged("198.51.100.9"),
                Succeeded("home.example.com（联通）", "203.0.113.21")}));
  EXPECT_EQ(LineValues(api, "example.com"),
            (std::vector<std::string>{"默认=192.0.2.1", "电信=198.51.100.9",
                                      "联通=203.0.113.21"}));
  EXPECT_TRUE(zarix.Running());
}

// Two accounts, the office's refused: its record fails and waits, while
// the records of [common]'s account keep following the address.
TEST(SetupsTest, RefusedAccountHoldsBackOnlyItsOwnRecords) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  RunCommands(
      {"ip link add wan3 type bridge", "ip addr add 198.51.100.9/24 dev wan3"});
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", "192.0.2.1"});
  api.AddRecord("example.org", {"2", "vpn", "A", "192.0.2.2"});
  Install install(Common() + "ipv4_from = iface:wan3\n" +
                  "\n[account<office>]\nid = 5555\ntoken = revoked-office\n" +
                  Record("www", "example.com", "www", "") +
                  Record("vpn", "example.org", "vpn", "account = office\n"));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(15))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", "198.51.100.9"),
                                Failed("vpn.example.org", "198.51.100.9")}));
  EXPECT_EQ(OfficeRequests(api), 1);

  // A new address at once: [common]'s record follows it; the office's is
  // not asked again while its back-off runs.
  RunCommands({"ip addr del 198.51.100.9/24 dev wan3",
               "ip addr add 198.51.100.10/24 dev wan3"});
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(4), seconds(15))) << zarix.err();
  const std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
      (std::vector<std::string>{Succeeded("www.example.com", "198.51.100.10"),
                                Failed("vpn.example.org", "198.51.100.10")}));
  EXPECT_EQ(api.Value("example.com", "www"), "198.51.100.10");
  EXPECT_EQ(api.Value("example.org", "vpn"), "192.0.2.2");
  EXPECT_EQ(OfficeRequests(api), 1) << "asked again during its back-off";
  EXPECT_EQ(zarix.err().find("revoked-office"), std::string::npos);
  EXPECT_TRUE(zarix.Running());
}

// create = yes: a missing record is created once, on its line with its TTL,
// logged as created, and then kept like any other; without it the record
// fails every cycle and nothing is created. Both APIs.
TEST(SetupsTest, MissingRecordIsCreatedOnceOnlyWhenAsked) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "lab", "A", "192.0.2.1"});  // 默认 only
  Install install(Common() +
                  Record("lab", "example.com", "lab",
                         "line = 联通\ncreate = yes\nttl = 120\n") +
                  Record("typo", "example.com", "lba", "create = no\n"));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(15))) << zarix.err();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
    ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3 + i), seconds(15))) << zarix.err();
  }
  const std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{
                std::string("公网IP：") + kAddress +
                    "，域名记录：lab.example.com（联通），创建成功",
                Failed("lba.example.com")}));
  EXPECT_EQ(lines.back(), Failed("lba.example.com"));
  EXPECT_EQ(api.CreateCount(), 1);
  std::vector<std::string> made;
  for (const FakeRecord& r : api.Records("example.com")) {
    made.push_back(r.name + " " + r.line + " " + r.ttl + " " + r.value);
  }
  EXPECT_EQ(made, (std::vector<std::string>{
                      "lab 默认 600 192.0.2.1",
                      std::string("lab 联通 120 ") + kAddress}));
}

TEST(SetupsTest, Api3CreatesTheMissingRecord) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod3 api("AKIDzarixtest0000", "zarix-test-secret-key",
                  FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {1, "www", "A", "192.0.2.9"});
  Install install(
      "[common]\nsecret_id = AKIDzarixtest0000\n"
      "secret_key = zarix-test-secret-key\n" +
      Record("lab", "example.com", "lab", "create = yes\n"));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(15))) << zarix.err();
  ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(15))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{std::string("公网IP：") + kAddress +
                                    "，域名记录：lab.example.com，创建成功",
                                Unchanged()}));
  EXPECT_EQ(api.CreateCount(), 1);
}

// Without a line, -check names the line of the record a cycle would change
// and the other lines that hold an enabled record of the name.
TEST(SetupsTest, CheckNamesTheLinesOfARecordWithoutOne) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "home", "A", "192.0.2.1"});
  api.AddRecord("example.com",
                {"2", "home", "A", "192.0.2.2", "电信", "600", "10=0"});
  api.AddRecord("example.com",
                {"3", "home", "A", "192.0.2.3", "联通", "600", "10=1", "0"});
  Install install(Common() + Record("home", "example.com", "home", ""));
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_NE(r.out.find("line 默认  TTL 600  would update (also on line 电信; "
                       "set line to choose)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(api.DdnsCount() + api.ModifyCount() + api.CreateCount(), 0);
}

// The new settings' errors end the program at once: one line naming the
// section and key, status 1, nobody contacted.
TEST(SetupsTest, ConfigurationErrorsAreOneLine) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  const struct {
    std::string config;
    std::string error;
  } cases[] = {
      {Common() + Record("vpn", "example.org", "vpn", "account = office\n"),
       "[domain<vpn>] account: \"office\" names no section "
       "[account<office>]"},
      {Common() + Record("home", "example.com", "home", "line =\n"),
       "[domain<home>] line: empty; the line's name as DNSPod lists it "
       "(默认, 电信, 联通, ...) or its id, or no line key"},
      {Common() + Record("lab", "example.com", "lab", "create = 1\n"),
       "[domain<lab>] create: \"1\" is not yes or no"},
      {Common() + "\n[account<office>]\nid = 5555\n" +
           Record("vpn", "example.org", "vpn", "account = office\n"),
       "[account<office>] token: missing; an account needs id and token, or "
       "secret_id and secret_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Install install(c.config);
    ProcessResult r = RunProcess({install.Binary(), "-c", install.Config()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, install.Config() + ": " + c.error + "\n");
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  }
  EXPECT_TRUE(echo.Requests().empty());
  EXPECT_EQ(api.ListCount(), 0);
}

}  // namespace
}  // namespace zarix::test

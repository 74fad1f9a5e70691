// The real program with an API 3.0 key pair inside the private network (see
// e2e_main.cc): FakeDnspod3 listens on 127.0.0.1:443, where the hosts file
// points dnspod.tencentcloudapi.com, and checks every request's signature.
// A key pair alone, without id or token, is a complete configuration; half
// of one ends the program. The case that looks at a later cycle waits for
// the program's real 30-second tick; ctest runs the cases side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

// The key pair the installed program is configured with. Neither may appear
// in anything the program writes; the SecretId travels only in the
// Authorization header, the SecretKey never leaves the process.
constexpr char kSecretId[] = "AKIDe2eKeyPairIdNeverShown0000001";
constexpr char kSecretKey[] = "e2eSecretKeyNeverShownNeverSent1";

FakeServerOptions OnApiAddress() {
  return FakeServerOptions{true, "server", "127.0.0.1", 443};
}

std::string KeyPairConfig(const std::string& domains) {
  return std::string("[common]\nsecret_id = ") + kSecretId +
         "\nsecret_key = " + kSecretKey + "\n\n" + domains;
}

std::string Section(const std::string& name, const std::string& domain,
                    const std::string& prefix, const std::string& type) {
  return "[domain<" + name + ">]\ndomain = " + domain + "\nprefix = " + prefix +
         "\ntype = " + type + "\n\n";
}

bool Holds(const std::string& text, const std::string& secret) {
  return text.find(secret) != std::string::npos;
}

// Neither secret in the program's output; in what reached the API, the
// SecretId only in the Authorization header and the SecretKey nowhere; in
// what reached the echo, neither.
void ExpectSecretsKept(const ChildProcess& zarix, FakeDnspod3& api,
                       const Echo& echo) {
  for (const char* secret : {kSecretId, kSecretKey}) {
    EXPECT_FALSE(Holds(zarix.out(), secret)) << secret;
    EXPECT_FALSE(Holds(zarix.err(), secret)) << secret;
  }
  const std::vector<RecordedRequest> requests = api.server().Requests();
  ASSERT_FALSE(requests.empty());
  for (const RecordedRequest& r : requests) {
    SCOPED_TRACE(r.body);
    EXPECT_FALSE(Holds(r.path + r.body, kSecretId));
    EXPECT_FALSE(Holds(r.path + r.body, kSecretKey));
    for (const auto& [name, value] : r.headers) {
      EXPECT_FALSE(Holds(value, kSecretKey)) << name;
      EXPECT_EQ(Holds(value, kSecretId), name == "authorization") << name;
    }
  }
  for (const RecordedRequest& r : echo.Requests()) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_FALSE(Holds(value, kSecretId)) << name;
      EXPECT_FALSE(Holds(value, kSecretKey)) << name;
    }
  }
}

// A and AAAA records are pointed at their family's address through
// ModifyDynamicDNS with their own line and TTL; a record that already holds
// the address is not sent; the next tick finds everything current and
// sends nothing. The log is what the token API gives.
TEST(Api3Test, KeyPairAloneUpdatesAAndAaaaRecordsKeepingLineAndTtl) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod3 api(kSecretId, kSecretKey, OnApiAddress());
  api.AddRecord("example.com",
                {11, "www", "A", "198.51.100.1", "电信", "10=0", 120});
  api.AddRecord("example.com",
                {12, "www", "AAAA", "2001:db8::1", "联通", "10=1", 300});
  api.AddRecord("example.org", {21, "nas", "A", kAddress});
  Install install(KeyPairConfig(Section("v4", "example.com", "www", "A") +
                                Section("v6", "example.com", "www", "AAAA") +
                                Section("nas", "example.org", "nas", "A")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(20))) << zarix.err();
  const std::vector<FakeRecord3> zone = api.Records("example.com");
  ASSERT_EQ(zone.size(), 2u);
  EXPECT_EQ(zone[0].value, kAddress);
  EXPECT_EQ(zone[0].line, "电信");
  EXPECT_EQ(zone[0].line_id, "10=0");
  EXPECT_EQ(zone[0].ttl, 120u);
  EXPECT_EQ(zone[1].value, kAddress6);
  EXPECT_EQ(zone[1].line, "联通");
  EXPECT_EQ(zone[1].line_id, "10=1");
  EXPECT_EQ(zone[1].ttl, 300u);
  // nas already held the address: listed, not sent.
  EXPECT_EQ(api.DescribeCount(), 3);
  EXPECT_EQ(api.ModifyCount(), 2);
  EXPECT_EQ(api.AuthFailures(), 0);
  // One cycle, one TLS handshake, whatever the record count.
  EXPECT_EQ(api.server().Handshakes(), 1);

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(5), seconds(45))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", kAddress),
                                Succeeded("www.example.com", kAddress6),
                                Succeeded("nas.example.org", kAddress),
                                Unchanged(kAddress), Unchanged(kAddress6)}));
  EXPECT_EQ(api.DescribeCount(), 3);
  EXPECT_EQ(api.ModifyCount(), 2);
  EXPECT_TRUE(zarix.Running());
  ExpectSecretsKept(zarix, api, echo);
}

// A Response.Error for one record (its zone is not in the account) is that
// record's failure line; the records before and after it succeed.
TEST(Api3Test, ResponseErrorFailsOnlyItsOwnRecord) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod3 api(kSecretId, kSecretKey, OnApiAddress());
  api.AddRecord("example.com", {11, "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {21, "nas", "AAAA", "2001:db8::1"});
  Install install(KeyPairConfig(Section("www", "example.com", "www", "A") +
                                Section("gone", "gone.example", "x", "A") +
                                Section("nas", "example.org", "nas", "AAAA")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(20))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", kAddress),
                                Failed("x.gone.example", kAddress),
                                Succeeded("nas.example.org", kAddress6)}));
  EXPECT_EQ(
      api.ErrorCodes(),
      (std::vector<std::string>{"InvalidParameterValue.DomainNotExists"}));
  EXPECT_EQ(api.Records("example.com")[0].value, kAddress);
  EXPECT_EQ(api.Records("example.org")[0].value, kAddress6);
  EXPECT_TRUE(zarix.Running());
  ExpectSecretsKept(zarix, api, echo);
}

// Half a key pair ends the program at once with status 1 and one line that
// names the missing key and quotes neither secret, even beside a complete
// token; nothing is asked of the network.
TEST(Api3Test, HalfAKeyPairEndsTheProgramWithOneLine) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod3 api(kSecretId, kSecretKey, OnApiAddress());
  const std::string domains = Section("www", "example.com", "www", "A");
  const struct {
    const char* name;
    std::string config;
    const char* error;  // after "PATH: "
  } cases[] = {
      {"secret_id alone",
       std::string("[common]\nsecret_id = ") + kSecretId + "\n" + domains,
       "[common] secret_key: missing; secret_id and secret_key go together"},
      {"secret_key beside an empty secret_id and a token",
       std::string("[common]\nid = 4242\ntoken = ") + kSecret +
           "\nsecret_id =\nsecret_key = " + kSecretKey + "\n" + domains,
       "[common] secret_id: missing; secret_id and secret_key go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install(c.config);
    ProcessResult r = RunProcess({install.Binary(), "-c", install.Config()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, install.Config() + ": " + c.error + "\n");
    for (const char* secret : {kSecretId, kSecretKey, kSecret}) {
      EXPECT_FALSE(Holds(r.out + r.err, secret)) << secret;
    }
  }
  EXPECT_TRUE(echo.Requests().empty());
  EXPECT_TRUE(api.server().Requests().empty());
}

}  // namespace
}  // namespace zarix::test

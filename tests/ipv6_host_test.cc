// The real program keeping AAAA records of other machines (one learned
// address, a host part per record) and using DNSPod's international site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testing::HasSubstr;

FakeServerOptions OnApiAddress() {
  return FakeServerOptions{true, "server", "127.0.0.1", 443};
}

// The router's own AAAA record and two machines behind it, a NAS by its
// host part and a camera by its MAC address, all under one learned address
// (kAddress6, 2001:db8::7, in a /64).
std::string HomeConfig() {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret +
         "\n\n[domain<router>]\ndomain = example.com\nprefix = home\n"
         "type = AAAA\n\n"
         "[domain<nas>]\ndomain = example.com\nprefix = nas\ntype = AAAA\n"
         "ipv6_host = ::1234\n\n"
         "[domain<camera>]\ndomain = example.com\nprefix = cam\n"
         "type = AAAA\nipv6_host = 00:11:32:12:34:56\n";
}

void AddHomeRecords(FakeDnspod& api) {
  api.AddRecord("example.com", {"1", "home", "AAAA", "2001:db8:1::1"});
  api.AddRecord("example.com", {"2", "nas", "AAAA", "2001:db8:1::1234"});
  api.AddRecord("example.com",
                {"3", "cam", "AAAA", "2001:db8:1::211:32ff:fe12:3456"});
}

TEST(Ipv6HostTest, OneLearnedAddressPublishesEveryMachinesRecord) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, OnApiAddress());
  AddHomeRecords(api);
  Install install(HomeConfig());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(20))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{
                Succeeded("home.example.com", kAddress6),
                Succeeded("nas.example.com", "2001:db8::1234"),
                Succeeded("cam.example.com", "2001:db8::211:32ff:fe12:3456")}));
  EXPECT_EQ(api.Value("example.com", "home", "AAAA"), kAddress6);
  EXPECT_EQ(api.Value("example.com", "nas", "AAAA"), "2001:db8::1234");
  // The MAC's universal/local bit is inverted: 00:11:32 gives 0211:32ff.
  EXPECT_EQ(api.Value("example.com", "cam", "AAAA"),
            "2001:db8::211:32ff:fe12:3456");
  // The address was asked once for the three records.
  EXPECT_EQ(echo.Tls6().Requests().size(), 1u);
  ExpectNoSecret(zarix);
}

TEST(Ipv6HostTest, CheckShowsEachMachinesAddress) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, OnApiAddress());
  AddHomeRecords(api);
  Install install(HomeConfig());
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2001:db8:1::1234 -> 2001:db8::1234"));
  EXPECT_THAT(r.out, HasSubstr("2001:db8:1::211:32ff:fe12:3456 -> "
                               "2001:db8::211:32ff:fe12:3456"));
  EXPECT_EQ(api.ModifyCount(), 0);
}

TEST(InternationalSiteTest, RequestsGoToTheInternationalHostSignedForIt) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  constexpr char kId[] = "AKIDe2eIntlKeyPairId000000000001";
  constexpr char kKey[] = "e2eIntlSecretKeyNeverShown000001";
  FakeDnspod3 api(kId, kKey, OnApiAddress());
  api.AddRecord("example.com", {1, "www", "A", "198.51.100.1"});
  Install install(std::string("[common]\nsite = intl\nsecret_id = ") + kId +
                  "\nsecret_key = " + kKey +
                  "\n\n[domain<www>]\ndomain = example.com\nprefix = www\n");
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(20))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Succeeded("www.example.com")}));
  // The fake checked every signature with its own code: none failed, and
  // the host they signed is the international one.
  EXPECT_EQ(api.AuthFailures(), 0);
  const std::vector<RecordedRequest> requests = api.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.headers.at("host"), "dnspod.intl.tencentcloudapi.com");
    EXPECT_THAT(r.headers.at("authorization"),
                HasSubstr("SignedHeaders=content-type;host;x-tc-action"));
  }
  for (const char* secret : {kId, kKey}) {
    EXPECT_THAT(zarix.out() + zarix.err(), testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zarix::test

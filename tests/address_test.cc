// The real program's address handling inside the private network (see
// e2e_main.cc): AAAA records, both families from one dual-stack echo name,
// fallback between sources, local interfaces as sources, and configuration
// errors. The cases that look at a later cycle wait for the program's real
// 30-second tick; ctest runs them side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "net/interfaces.h"
#include "net/ip_address.h"
#include "process.h"
#include "status_matchers.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

std::string ConfigWith(const std::string& common, const std::string& domains) {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret + "\n" +
         common + "\n" + domains;
}

std::string Section(const std::string& name, const std::string& domain,
                    const std::string& prefix, const std::string& type) {
  return "[domain<" + name + ">]\ndomain = " + domain + "\nprefix = " + prefix +
         "\ntype = " + type + "\n\n";
}

// The host names the echo's requests named, in order of the listeners.
std::vector<std::string> Hosts(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) out.push_back(r.headers.at("host"));
  return out;
}

FakeReply Text(const std::string& body) {
  FakeReply r;
  r.content_type = "text/plain";
  r.body = body + "\n";
  return r;
}

// Sets up the interface br0 (a bridge: this kernel may lack the dummy
// driver) holding, in this order, a stable public IPv6 address, a
// deprecated one, a unique-local one and one still in duplicate address
// detection (the interface stays down, so that detection never ends);
// and a private IPv4 address before a public one. The system lists IPv6
// addresses newest first, so the stable one comes last.
void MakeTestInterface() {
  const char* commands[] = {
      "ip link add br0 type bridge",
      "ip addr add 2001:db8:2::5/64 dev br0 nodad",
      "ip addr add 2001:db8:1::5/64 dev br0 nodad preferred_lft 0",
      "ip addr add fd00::5/64 dev br0 nodad",
      "ip addr add 2001:db8:3::5/64 dev br0",
      "ip addr add 192.168.5.5/24 dev br0",
      "ip addr add 198.51.100.9/24 dev br0",
  };
  for (const char* c : commands) {
    ASSERT_EQ(std::system(c), 0) << c;
  }
}

std::vector<std::string> Texts(const std::vector<IpBytes>& addresses) {
  std::vector<std::string> out;
  for (const IpBytes& ip : addresses) out.push_back(FormatIpAddress(ip));
  return out;
}

TEST(AddressTest, AaaaRecordIsPublishedThroughRecordModifyKeepingLineAndTtl) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.com",
                {"12", "www", "AAAA", "2001:db8::1", "联通", "120", "10=1"});
  Install install(ConfigWith("", Section("v6", "example.com", "www", "aaaa")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(20))) << zarix.err();
  const FakeRecord aaaa = api.Find("example.com", "www", "AAAA");
  EXPECT_EQ(aaaa.value, kAddress6);
  EXPECT_EQ(aaaa.line, "联通");
  EXPECT_EQ(aaaa.line_id, "10=1");
  EXPECT_EQ(aaaa.ttl, "120");
  EXPECT_EQ(api.Value("example.com", "www", "A"), "198.51.100.1");
  EXPECT_EQ(api.ModifyCount(), 1);
  EXPECT_EQ(api.DdnsCount(), 0);

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(45))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Succeeded("www.example.com", kAddress6),
                                      Unchanged(kAddress6)}));
  // Only the IPv6 echo was asked, over TLS, under its default name.
  EXPECT_EQ(Hosts(echo.Requests()),
            (std::vector<std::string>{"api6.ipify.org", "api6.ipify.org"}));
  EXPECT_EQ(echo.Tls6().Requests().size(), 2u);
  EXPECT_EQ(zarix.err().find(kSecret), std::string::npos);
  EXPECT_TRUE(zarix.Running());
}

// One name with addresses of both families serves both: the A record gets
// the address the IPv4 exchange sees, the AAAA record the IPv6 one, and each
// family has its own unchanged line.
TEST(AddressTest, ARecordsAndAaaaRecordsGetTheirOwnFamilyFromOneDualStackName) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.com", {"12", "www", "AAAA", "2001:db8::1"});
  api.AddRecord("example.org", {"21", "nas", "A", kAddress});
  Install install(
      ConfigWith("ipv4_from = https://echo.zarix.test/\n"
                 "ipv6_from = https://echo.zarix.test/\n",
                 Section("v6", "example.com", "www", "AAAA") +
                     Section("v4", "example.com", "www", "A") +
                     Section("nas", "example.org", "nas", "A")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(20))) << zarix.err();
  EXPECT_EQ(api.Value("example.com", "www", "A"), kAddress);
  EXPECT_EQ(api.Value("example.com", "www", "AAAA"), kAddress6);
  EXPECT_EQ(api.DdnsCount(), 1);
  EXPECT_EQ(api.ModifyCount(), 1);

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(5), seconds(45))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", kAddress6),
                                Succeeded("www.example.com", kAddress),
                                Succeeded("nas.example.org", kAddress),
                                Unchanged(kAddress), Unchanged(kAddress6)}));
  EXPECT_EQ(echo.Tls4().Requests().size(), 2u);
  EXPECT_EQ(echo.Tls6().Requests().size(), 2u);
  EXPECT_TRUE(zarix.Running());
}

// Sources that fail (a name that does not resolve, a name without an
// address of the family) or answer unusably (loopback, as a throttled
// service does; an address of the other family) are passed over.
TEST(AddressTest, FallsBackPastFailingAndUnusableSources) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  echo.SetHostFault("other.zarix.test",
                    [](const RecordedRequest&) { return Text("127.0.0.1"); });
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.com", {"12", "www", "AAAA", "2001:db8::1"});
  Install install(ConfigWith(
      "ipv4_from = https://none.zarix.test/, https://other.zarix.test/, "
      "https://api.ipify.org/\n"
      "ipv6_from = https://api.ipify.org/ https://other.zarix.test/ "
      "https://echo.zarix.test/\n",
      Section("v4", "example.com", "www", "A") +
          Section("v6", "example.com", "www", "AAAA")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(25))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", kAddress),
                                Succeeded("www.example.com", kAddress6)}));
  EXPECT_EQ(api.Value("example.com", "www", "A"), kAddress);
  EXPECT_EQ(api.Value("example.com", "www", "AAAA"), kAddress6);
  // Each family asked other.zarix.test once, over its own protocol.
  EXPECT_EQ(Hosts(echo.Tls4().Requests()),
            (std::vector<std::string>{"other.zarix.test", "api.ipify.org"}));
  EXPECT_EQ(Hosts(echo.Tls6().Requests()),
            (std::vector<std::string>{"other.zarix.test", "echo.zarix.test"}));
  EXPECT_TRUE(zarix.Running());
}

// The platform's reading of an interface leaves out the deprecated and the
// tentative IPv6 address and keeps the system's order.
TEST(AddressTest, InterfaceAddressesLeaveOutDeprecatedAndTentativeAddresses) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  MakeTestInterface();
  Result<std::vector<IpBytes>> v6 = InterfaceAddresses("br0", IpFamily::kIpv6);
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(Texts(v6.value()),
            (std::vector<std::string>{"fd00::5", "2001:db8:2::5"}));
  Result<std::vector<IpBytes>> v4 = InterfaceAddresses("br0", IpFamily::kIpv4);
  ASSERT_THAT(v4, IsOk());
  EXPECT_EQ(Texts(v4.value()),
            (std::vector<std::string>{"192.168.5.5", "198.51.100.9"}));
}

// iface: sources give each family the first stable public address of the
// interface; a missing interface and one holding only non-public addresses
// are passed over.
TEST(AddressTest, InterfaceSourcesPublishTheStablePublicAddress) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  MakeTestInterface();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "192.0.2.1"});
  api.AddRecord("example.com", {"12", "www", "AAAA", "2001:db8::1"});
  Install install(
      ConfigWith("ipv4_from = iface:br0\n"
                 "ipv6_from = iface:zarix-none0, iface:lo, iface:br0\n",
                 Section("v4", "example.com", "www", "A") +
                     Section("v6", "example.com", "www", "AAAA")));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(20))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{
                Succeeded("www.example.com", "198.51.100.9"),
                Succeeded("www.example.com", "2001:db8:2::5")}));
  EXPECT_EQ(api.Value("example.com", "www", "A"), "198.51.100.9");
  EXPECT_EQ(api.Value("example.com", "www", "AAAA"), "2001:db8:2::5");
  EXPECT_TRUE(echo.Requests().empty());
  EXPECT_TRUE(zarix.Running());
}

// An unusable new setting ends the program at once with status 1 and one
// line naming the file, the section, the key and what is wrong; a file that
// is merely incomplete still ends with status 0 and no line.
TEST(AddressTest, ConfigurationErrorsEndTheProgramWithOneLine) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  const struct {
    const char* name;
    std::string config;
    int status;
    std::string error;  // after "PATH: "
  } cases[] = {
      {"unknown type",
       ConfigWith("", Section("mail", "example.com", "mx", "MX")), 1,
       "[domain<mail>] type: \"MX\" is not A or AAAA"},
      {"source that is no URL",
       ConfigWith("ipv4_from = api.ipify.org\n",
                  Section("www", "example.com", "www", "A")),
       1,
       "[common] ipv4_from: \"api.ipify.org\" is neither an http:// or "
       "https:// URL nor iface:NAME"},
      {"interface without a name",
       ConfigWith("ipv6_from = https://api6.ipify.org/, iface:\n",
                  Section("www", "example.com", "www", "AAAA")),
       1, "[common] ipv6_from: \"iface:\" names no interface"},
      {"bad type in an otherwise incomplete file",
       "[domain<v6>]\ndomain = example.com\ntype = AAA\n", 1,
       "[domain<v6>] type: \"AAA\" is not A or AAAA"},
      {"incomplete file with good new settings",
       "[common]\nipv6_from = iface:eth0\n" +
           Section("v6", "example.com", "www", "AAAA"),
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install(c.config);
    ProcessResult r = RunProcess({install.Binary(), "-c", install.Config()});
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out.rfind("welcome to our website ", 0), 0u);
    EXPECT_EQ(r.err,
              c.error.empty() ? "" : install.Config() + ": " + c.error + "\n");
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  }
  EXPECT_TRUE(echo.Requests().empty());
  EXPECT_EQ(api.ListCount(), 0);
}

// A file without the new settings behaves as before, line for line; its
// address now comes from the IPv4 echo over TLS, and IPv6 is never asked.
TEST(AddressTest, DefaultFileAsksOnlyTheIpv4EchoOverTls) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.com", {"12", "www", "AAAA", "2001:db8::1"});
  api.AddRecord("example.org", {"22", "nas", "A", "198.51.100.2"});
  Install install;
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(50))) << zarix.err();
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com"),
                                Succeeded("nas.example.org"), Unchanged()}));
  EXPECT_EQ(Hosts(echo.Tls4().Requests()),
            (std::vector<std::string>{"api.ipify.org", "api.ipify.org"}));
  EXPECT_TRUE(echo.Tls6().Requests().empty());
  EXPECT_TRUE(echo.Plain().Requests().empty());
  // One TLS handshake serves both cycles' echo requests.
  EXPECT_EQ(echo.Tls4().Handshakes(), 1);
  EXPECT_EQ(api.Value("example.com", "www", "AAAA"), "2001:db8::1");
  EXPECT_EQ(api.ModifyCount(), 0);
  EXPECT_TRUE(zarix.Running());
}

}  // namespace
}  // namespace zarix::test

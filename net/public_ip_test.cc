#include "net/public_ip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/quote.h"
#include "fake_server.h"
#include "status_matchers.h"

namespace zarix {
namespace {

using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::RecordedRequest;
using test::TestCaFile;

using Kind = AddressSource::Kind;

std::string Describe(const std::vector<AddressSource>& sources) {
  std::string out;
  for (const AddressSource& s : sources) {
    out += (s.kind == Kind::kEchoUrl ? "url " : "iface ") + s.target + "|";
  }
  return out;
}

TEST(AddressSourcesTest, ParsesListsAndNamesTheFirstBadItem) {
  struct Case {
    std::string text;
    const char* want;   // Describe() of the list, when it parses
    const char* error;  // the error, when it does not
    // Whether `error` is only the start of the text (the rest is libcurl's
    // reason, whose words differ between its versions).
    bool error_prefix = false;
  } cases[] = {
      {"https://api.ipify.org/", "url https://api.ipify.org/|", ""},
      {"http://a.example/ip", "url http://a.example/ip|", ""},
      {"HTTPS://A.example", "url HTTPS://A.example|", ""},
      {"iface:eth0", "iface eth0|", ""},
      {"iface:123456789012345", "iface 123456789012345|", ""},
      {"IFACE:ppp0", "iface ppp0|", ""},
      {"https://a.example/ https://b.example/",
       "url https://a.example/|url https://b.example/|", ""},
      {"https://a.example/,iface:eth0", "url https://a.example/|iface eth0|",
       ""},
      {" ,\tiface:eth0 ,, https://b.example:8443/x?y=1 ",
       "iface eth0|url https://b.example:8443/x?y=1|", ""},
      {"iface:eth0\u3000iface:wlan0", "iface eth0|iface wlan0|", ""},
      {"", "", "no source in the list"},
      {" , ,", "", "no source in the list"},
      {"api.ipify.org", "",
       "\"api.ipify.org\" is neither an http:// or https:// URL nor "
       "iface:NAME"},
      {"https://a.example/ ftp://b.example/", "",
       "\"ftp://b.example/\" is neither an http:// or https:// URL nor "
       "iface:NAME"},
      {"https:/a.example/", "",
       "\"https:/a.example/\" is neither an http:// or https:// URL nor "
       "iface:NAME"},
      {"eth0", "",
       "\"eth0\" is neither an http:// or https:// URL nor iface:NAME"},
      {"interface:eth0", "",
       "\"interface:eth0\" is neither an http:// or https:// URL nor "
       "iface:NAME"},
      {"https://", "", "\"https://\" names no host"},
      {"http:///ip", "", "\"http:///ip\" names no host"},
      {"iface:", "", "\"iface:\" names no interface"},
      {"iface:1234567890123456", "",
       "\"iface:1234567890123456\": an interface name has at most 15 bytes"},
      {"\x01https://a.example/", "",
       "\"\\x01https://a.example/\" is neither an http:// or https:// URL nor "
       "iface:NAME"},
      // URLs libcurl's parser, the exchange's own, reads.
      {"https://[::1]:8443/ip", "url https://[::1]:8443/ip|", ""},
      {"https://user@a.example/", "url https://user@a.example/|", ""},
      {"http://a.example:65535", "url http://a.example:65535|", ""},
      // URLs it refuses, or reads without a host: no exchange could work.
      {"https://:443/", "", "\"https://:443/\" names no host"},
      {"https://@/", "", "\"https://@/\" names no host"},
      // A password or a query may be a key: the error leaves them out.
      {"https://user:pw@:8443/", "", "\"https://…@:8443/\" names no host"},
      {"https://user:secret@[::1/ip?token=abcdef#x", "",
       "\"https://…@[::1/ip?…#…\" is not a usable URL: ", true},
      {"https://a.example:0/?key=abcdef", "",
       "\"https://a.example:0/?…\" names port 0"},
      {"https://[::1/", "", "\"https://[::1/\" is not a usable URL: ", true},
      {"https://host:65536/", "",
       "\"https://host:65536/\" is not a usable URL: ", true},
      {"https://a.example:0/", "", "\"https://a.example:0/\" ", true},
      {"https://a\x1b[2J/", "",
       "\"https://a\\x1b[2J/\" is not a usable URL: ", true},
      {std::string("https://a.example/\0x", 20), "",
       "\"https://a.example/\\x00x\" is not a usable URL: ", true},
      {"https://a.example/\x7f", "",
       "\"https://a.example/\\x7f\" is not a usable URL: ", true},
      // Interface names as the systems take them.
      {"iface:eth0:1", "iface eth0:1|", ""},
      {"iface:...", "iface ...|", ""},
      {"iface:\xc3\xa9th0", "iface \xc3\xa9th0|", ""},
      {"iface:\x1b[2J", "",
       "\"iface:\\x1b[2J\": an interface name has no control character, space "
       "or '/'"},
      {std::string("iface:a\0b", 9), "",
       "\"iface:a\\x00b\": an interface name has no control character, space "
       "or '/'"},
      {"iface:eth\x7f", "",
       "\"iface:eth\\x7f\": an interface name has no control character, space "
       "or '/'"},
      {"iface:a/b", "",
       "\"iface:a/b\": an interface name has no control character, space or "
       "'/'"},
      {"iface:.", "", "\"iface:.\": not an interface name"},
      {"iface:..", "", "\"iface:..\": not an interface name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QuoteText(c.text));
    Result<std::vector<AddressSource>> got = ParseAddressSources(c.text);
    if (c.error[0] == '\0') {
      ASSERT_THAT(got, test::IsOk());
      EXPECT_EQ(Describe(got.value()), c.want);
    } else if (c.error_prefix) {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status.message().substr(0, std::strlen(c.error)), c.error)
          << got.status.message();
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status.message(), c.error);
    }
  }
}

TEST(AddressSourcesTest, DefaultsAreOneHttpsEchoPerFamily) {
  EXPECT_EQ(Describe(DefaultAddressSources(IpFamily::kIpv4)),
            "url https://api.ipify.org/|");
  EXPECT_EQ(Describe(DefaultAddressSources(IpFamily::kIpv6)),
            "url https://api6.ipify.org/|");
}

// An echo endpoint on loopback answering `reply` to every request.
class FakeEcho {
 public:
  FakeEcho(const std::string& address, FakeReply reply, bool tls = true)
      : server_(FakeServerOptions{tls, "server", address, 0},
                [reply](const RecordedRequest&) { return reply; }) {}
  AddressSource Source() const {
    return {Kind::kEchoUrl, server_.BaseUrl() + "/"};
  }
  std::size_t Requests() const { return server_.Requests().size(); }
  FakeServer& server() { return server_; }

 private:
  FakeServer server_;
};

FakeReply Text(const std::string& body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = body;
  return r;
}

AddressDiscovery Discovery() {
  return AddressDiscovery(EchoOptions{{TestCaFile()}});
}

// A first source that fails or answers something unusable is passed over
// for the second; a usable first answer ends the search.
TEST(AddressDiscoveryTest, FallsBackPastEverySourceThatGivesNoUsableAddress) {
  struct Case {
    const char* name;
    IpFamily family;
    FakeReply first;
    std::string second;  // the second source's body
    std::string want;    // "" when no source gives a usable address
    bool second_asked;
  } cases[] = {
      {"usable first answer", IpFamily::kIpv4, Text("198.51.100.1\n"),
       "203.0.113.7", "198.51.100.1", false},
      {"address in an error reply", IpFamily::kIpv4, Text("198.51.100.1", 500),
       "203.0.113.7", "203.0.113.7", true},
      {"address in a not-found reply", IpFamily::kIpv4,
       Text("198.51.100.1", 404), "203.0.113.7", "203.0.113.7", true},
      {"any 2xx status", IpFamily::kIpv4, Text("198.51.100.1", 203),
       "203.0.113.7", "198.51.100.1", false},
      {"server error page", IpFamily::kIpv4,
       Text("<html>503 Service Unavailable</html>", 503), "203.0.113.7",
       "203.0.113.7", true},
      {"throttled answer of loopback", IpFamily::kIpv4, Text("127.0.0.1"),
       "203.0.113.7", "203.0.113.7", true},
      {"private address behind a proxy", IpFamily::kIpv4, Text("10.1.2.3"),
       "203.0.113.7", "203.0.113.7", true},
      {"shared address of carrier-grade NAT", IpFamily::kIpv4,
       Text("100.64.0.9"), "203.0.113.7", "203.0.113.7", true},
      {"IPv6 answer for IPv4", IpFamily::kIpv4, Text("2001:db8::7"),
       "203.0.113.7", "203.0.113.7", true},
      {"mapped IPv4 answer counts as IPv4", IpFamily::kIpv4,
       Text("::ffff:198.51.100.1"), "203.0.113.7", "198.51.100.1", false},
      {"IPv4 answer for IPv6", IpFamily::kIpv6, Text("198.51.100.1"),
       "2001:db8::7", "2001:db8::7", true},
      {"mapped IPv4 answer for IPv6", IpFamily::kIpv6,
       Text("::ffff:198.51.100.1"), "2001:db8::7", "2001:db8::7", true},
      {"unique-local IPv6", IpFamily::kIpv6, Text("fd00::7"), "2001:db8::7",
       "2001:db8::7", true},
      {"link-local IPv6", IpFamily::kIpv6, Text("fe80::7"), "2001:db8::7",
       "2001:db8::7", true},
      {"usable IPv6 first", IpFamily::kIpv6, Text("2001:DB8:0::1"),
       "2001:db8::7", "2001:db8::1", false},
      {"reply too large", IpFamily::kIpv4,
       [] {
         FakeReply r = Text("");
         r.huge_body = kMaxEchoReplyBytes + 1;
         return r;
       }(),
       "203.0.113.7", "203.0.113.7", true},
      {"connection reset", IpFamily::kIpv4,
       [] {
         FakeReply r;
         r.reset = true;
         return r;
       }(),
       "203.0.113.7", "203.0.113.7", true},
      {"both unusable", IpFamily::kIpv4, Text("192.168.1.1"), "10.0.0.1", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* loopback = c.family == IpFamily::kIpv4 ? "127.0.0.1" : "::1";
    FakeEcho first(loopback, c.first);
    FakeEcho second(loopback, Text(c.second));
    AddressDiscovery discovery = Discovery();
    Result<std::string> got = discovery.GetPublicNetworkIp(
        c.family, {first.Source(), second.Source()});
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      EXPECT_THAT(got, test::IsOk());
      EXPECT_EQ(got.value(), c.want);
    }
    EXPECT_EQ(first.Requests(), 1u);
    EXPECT_EQ(second.Requests(), c.second_asked ? 1u : 0u);
  }
}

TEST(AddressDiscoveryTest, UnreachableAndMissingSourcesArePassedOver) {
  FakeEcho good("127.0.0.1", Text("203.0.113.7"));
  std::uint16_t closed_port;
  {
    FakeEcho gone("127.0.0.1", Text("198.51.100.1"));
    closed_port = gone.server().port();
  }
  AddressDiscovery discovery = Discovery();
  Result<std::string> got = discovery.GetPublicNetworkIp(
      IpFamily::kIpv4, {{Kind::kEchoUrl, "https://127.0.0.1:" +
                                             std::to_string(closed_port) + "/"},
                        {Kind::kInterface, "zarix-none0"},
                        // Loopback holds only non-public addresses.
                        {Kind::kInterface, "lo"},
                        good.Source()});
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value(), "203.0.113.7");
}

TEST(AddressDiscoveryTest, NoSourceGivesAnError) {
  AddressDiscovery discovery = Discovery();
  Result<std::string> got = discovery.GetPublicNetworkIp(IpFamily::kIpv4, {});
  EXPECT_FALSE(got.ok());
}

// An IPv4 echo on 127.0.0.1 and an IPv6 one on ::1: each family reaches
// only the endpoint of its own kind, whichever is listed first, and the
// exchanges of both share one client.
TEST(AddressDiscoveryTest, EachFamilyConnectsOverItsOwnProtocol) {
  FakeEcho v4("127.0.0.1", Text("203.0.113.7\n"));
  FakeEcho v6("::1", Text("2001:db8::7\n"));
  AddressDiscovery discovery = Discovery();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::string> got = discovery.GetPublicNetworkIp(
        IpFamily::kIpv4, {v6.Source(), v4.Source()});
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value(), "203.0.113.7");
    got = discovery.GetPublicNetworkIp(IpFamily::kIpv6,
                                       {v4.Source(), v6.Source()});
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value(), "2001:db8::7");
  }
  // Each endpoint saw only its own family's requests; a kept-alive
  // connection was reused for the second round.
  EXPECT_EQ(v4.Requests(), 2u);
  EXPECT_EQ(v6.Requests(), 2u);
  EXPECT_EQ(v4.server().Handshakes(), 1);
  EXPECT_EQ(v6.server().Handshakes(), 1);
}

// The echo exchange keeps its rules: a redirect to plain http is followed,
// the request is a bare GET of the URL's path, and an untrusted certificate
// fails the source.
TEST(AddressDiscoveryTest, EchoExchangeFollowsRedirectsAndVerifiesTls) {
  FakeEcho plain("127.0.0.1", Text("203.0.113.7"), /*tls=*/false);
  FakeReply moved;
  moved.status = 302;
  moved.headers = {{"Location", plain.server().BaseUrl() + "/ip"}};
  FakeEcho redirecting("127.0.0.1", moved);
  AddressDiscovery discovery = Discovery();
  Result<std::string> got =
      discovery.AskSource(IpFamily::kIpv4, redirecting.Source());
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value(), "203.0.113.7");
  std::vector<RecordedRequest> requests = plain.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/ip");
  EXPECT_EQ(requests[0].body, "");

  FakeServer untrusted(
      FakeServerOptions{true, "untrusted", "127.0.0.1", 0},
      [](const RecordedRequest&) { return Text("203.0.113.7"); });
  got = discovery.AskSource(IpFamily::kIpv4,
                            {Kind::kEchoUrl, untrusted.BaseUrl() + "/"});
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(untrusted.Requests().empty());
}

}  // namespace
}  // namespace zarix

#include "net/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/public_ip.h"
#include "status_matchers.h"

namespace zarix {
namespace {

// Echo replies as a service might send them, and what the program makes of
// each: the canonical address, or "" for "ip not found".
TEST(IpAddressTest, EchoRepliesGiveCanonicalAddresses) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"bare IPv4", "203.0.113.7", "203.0.113.7"},
      {"trailing line feed", "203.0.113.7\n", "203.0.113.7"},
      {"CRLF", "203.0.113.7\r\n", "203.0.113.7"},
      {"surrounding spaces", "  203.0.113.7  ", "203.0.113.7"},
      {"non-ASCII space around", "\u3000203.0.113.7\u00a0", "203.0.113.7"},
      {"leading zeros", "010.001.000.07", "10.1.0.7"},
      {"many leading zeros", "0000000001.2.3.4", "1.2.3.4"},
      {"limits", "0.0.0.0", "0.0.0.0"},
      {"all 255", "255.255.255.255", "255.255.255.255"},
      {"number over 255", "256.1.1.1", ""},
      {"three numbers", "1.2.3", ""},
      {"five numbers", "1.2.3.4.5", ""},
      {"double dot", "1..2.3", ""},
      {"trailing dot", "1.2.3.4.", ""},
      {"port", "1.2.3.4:80", ""},
      {"sign", "+1.2.3.4", ""},
      {"hex IPv4 number", "0x1.2.3.4", ""},
      {"word after", "1.2.3.4 ok", ""},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "1.2.3.4",
       ""},
      {"empty", "", ""},
      {"only white space", " \n\t", ""},
      {"html", "<html><body>502 Bad Gateway</body></html>", ""},
      {"word", "localhost", ""},
      {"IPv4-mapped", "::ffff:1.2.3.4", "1.2.3.4"},
      {"IPv4-mapped in hex", "::FFFF:0102:0304", "1.2.3.4"},
      {"IPv4-compatible dotted tail", "::1.2.3.4", "::102:304"},
      {"dotted tail after six groups", "1:2:3:4:5:6:1.2.3.4",
       "1:2:3:4:5:6:102:304"},
      {"dotted tail too early", "1:2:3:4:5:1.2.3.4", ""},
      {"dotted tail with bad number", "::ffff:1.2.3.256", ""},
      {"loopback", "::1", "::1"},
      {"unspecified", "::", "::"},
      {"full form", "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"leading zeros in groups", "2001:db8::0001", "2001:db8::1"},
      {"long group with zeros", "2001:db8::00000001", "2001:db8::1"},
      {"group over ffff", "2001:db8::10000", ""},
      {"lone zero group not shortened", "2001:db8:0:1:1:1:1:1",
       "2001:db8:0:1:1:1:1:1"},
      {"longest run wins", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"first of equal runs", "1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},
      {"run at end", "1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"too many groups", "1:2:3:4:5:6:7:8:9", ""},
      {"too few groups", "1:2:3:4:5:6:7", ""},
      {"ellipsis for no group", "1:2:3:4::5:6:7:8", ""},
      {"two ellipses", "1::2::3", ""},
      {"single leading colon", ":1:2:3:4:5:6:7", ""},
      {"trailing colon", "1:2:3:4:5:6:7:", ""},
      {"triple colon", ":::1", ""},
      {"zone suffix", "fe80::1%eth0", ""},
      {"brackets", "[::1]", ""},
      {"IPv6 with trailing line feed", "2001:db8::1\n", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ParseEchoReply(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status.message(), "ip not found");
    } else {
      EXPECT_THAT(got, test::IsOk());
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(IpAddressTest, CanonicalFormParsesToItself) {
  const char* inputs[] = {"1.2.3.4",   "::",          "::1",
                          "1::",       "::ffff:0:0",  "1:0:0:2:0:0:0:3",
                          "::1.2.3.4", "fe80::a:b:c", "0:1:0:1:0:1:0:1"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    std::optional<IpBytes> ip = ParseIpAddress(in);
    ASSERT_TRUE(ip.has_value());
    const std::string canonical = FormatIpAddress(*ip);
    std::optional<IpBytes> again = ParseIpAddress(canonical);
    ASSERT_TRUE(again.has_value()) << canonical;
    EXPECT_EQ(FormatIpAddress(*again), canonical);
  }
}

// Which addresses a record may point at, at the edges of every range that
// is not reachable from the internet.
TEST(IpAddressTest, PublicAddressesAreTheGloballyReachableOnes) {
  struct Case {
    const char* ip;
    bool is_public;
    IpFamily family;
  } cases[] = {
      {"0.0.0.0", false, IpFamily::kIpv4},
      {"0.255.255.255", false, IpFamily::kIpv4},
      {"1.0.0.0", true, IpFamily::kIpv4},
      {"9.255.255.255", true, IpFamily::kIpv4},
      {"10.0.0.0", false, IpFamily::kIpv4},
      {"10.255.255.255", false, IpFamily::kIpv4},
      {"11.0.0.0", true, IpFamily::kIpv4},
      {"100.63.255.255", true, IpFamily::kIpv4},
      {"100.64.0.0", false, IpFamily::kIpv4},
      {"100.127.255.255", false, IpFamily::kIpv4},
      {"100.128.0.0", true, IpFamily::kIpv4},
      {"126.255.255.255", true, IpFamily::kIpv4},
      {"127.0.0.1", false, IpFamily::kIpv4},
      {"127.255.255.255", false, IpFamily::kIpv4},
      {"128.0.0.0", true, IpFamily::kIpv4},
      {"169.253.255.255", true, IpFamily::kIpv4},
      {"169.254.0.1", false, IpFamily::kIpv4},
      {"169.255.0.0", true, IpFamily::kIpv4},
      {"172.15.255.255", true, IpFamily::kIpv4},
      {"172.16.0.0", false, IpFamily::kIpv4},
      {"172.31.255.255", false, IpFamily::kIpv4},
      {"172.32.0.0", true, IpFamily::kIpv4},
      {"191.255.255.255", true, IpFamily::kIpv4},
      {"192.0.0.0", false, IpFamily::kIpv4},
      {"192.0.0.2", false, IpFamily::kIpv4},  // DS-Lite's B4 element
      {"192.0.0.9", false, IpFamily::kIpv4},  // anycast, not a machine's
      {"192.0.0.255", false, IpFamily::kIpv4},
      {"192.0.1.0", true, IpFamily::kIpv4},
      {"192.0.2.1", true, IpFamily::kIpv4},  // documentation
      {"192.88.98.255", true, IpFamily::kIpv4},
      {"192.88.99.0", false, IpFamily::kIpv4},
      {"192.88.99.255", false, IpFamily::kIpv4},
      {"192.88.100.0", true, IpFamily::kIpv4},
      {"192.167.255.255", true, IpFamily::kIpv4},
      {"192.168.0.1", false, IpFamily::kIpv4},
      {"192.168.255.255", false, IpFamily::kIpv4},
      {"192.169.0.0", true, IpFamily::kIpv4},
      {"198.17.255.255", true, IpFamily::kIpv4},
      {"198.18.0.0", false, IpFamily::kIpv4},
      {"198.19.255.255", false, IpFamily::kIpv4},
      {"198.20.0.0", true, IpFamily::kIpv4},
      {"198.51.100.1", true, IpFamily::kIpv4},  // documentation
      {"203.0.113.7", true, IpFamily::kIpv4},
      {"223.255.255.255", true, IpFamily::kIpv4},
      {"224.0.0.1", false, IpFamily::kIpv4},
      {"239.255.255.255", false, IpFamily::kIpv4},
      {"240.0.0.0", false, IpFamily::kIpv4},
      {"255.255.255.255", false, IpFamily::kIpv4},
      // IPv4 written as IPv6 is IPv4, judged as such.
      {"::ffff:203.0.113.7", true, IpFamily::kIpv4},
      {"::ffff:10.0.0.1", false, IpFamily::kIpv4},
      {"::ffff:127.0.0.1", false, IpFamily::kIpv4},
      {"::ffff:198.18.0.1", false, IpFamily::kIpv4},
      {"::", false, IpFamily::kIpv6},
      {"::1", false, IpFamily::kIpv6},
      {"::203.0.113.7", false, IpFamily::kIpv6},
      {"::ffff:0:203.0.113.7", false, IpFamily::kIpv6},
      {"64:ff9b::203.0.113.7", false, IpFamily::kIpv6},
      {"64:ff9b:1::1", false, IpFamily::kIpv6},
      {"100::", false, IpFamily::kIpv6},
      {"100::ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"100:0:0:1::", false, IpFamily::kIpv6},
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2000::", true, IpFamily::kIpv6},
      {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      // 2001::/23, with Teredo at its start.
      {"2001::", false, IpFamily::kIpv6},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false, IpFamily::kIpv6},
      {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2001:1::1", false, IpFamily::kIpv6},
      {"2001:2::", false, IpFamily::kIpv6},
      {"2001:2:0:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2001:2:1::", false, IpFamily::kIpv6},
      {"2001:10::", false, IpFamily::kIpv6},
      {"2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2001:20::1", false, IpFamily::kIpv6},
      {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2001:200::", true, IpFamily::kIpv6},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      {"2001:db8::", true, IpFamily::kIpv6},
      {"2001:db8::7", true, IpFamily::kIpv6},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      {"2001:db9::", true, IpFamily::kIpv6},
      // 6to4 is judged by the IPv4 address in bytes 2 to 5.
      {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      {"2002::", false, IpFamily::kIpv6},
      {"2002:cb00:7107::1", true, IpFamily::kIpv6},   // 203.0.113.7
      {"2002:0a00:0001::1", false, IpFamily::kIpv6},  // 10.0.0.1
      {"2002:7f00:0001::1", false, IpFamily::kIpv6},  // 127.0.0.1
      {"2002:c0a8:0101::1", false, IpFamily::kIpv6},  // 192.168.1.1
      {"2002:6440:0001::1", false, IpFamily::kIpv6},  // 100.64.0.1
      {"2002:c000:0002::1", false, IpFamily::kIpv6},  // 192.0.0.2
      {"2002:c058:6301::1", false, IpFamily::kIpv6},  // 192.88.99.1
      {"2002:c612:0001::1", false, IpFamily::kIpv6},  // 198.18.0.1
      {"2002:e000:0001::1", false, IpFamily::kIpv6},  // 224.0.0.1
      {"2002:0101:0101::1", true, IpFamily::kIpv6},   // 1.1.1.1
      {"2002:dfff:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"2003::", true, IpFamily::kIpv6},
      {"2400:cb00::1", true, IpFamily::kIpv6},
      {"3fff::1", true, IpFamily::kIpv6},  // documentation
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, IpFamily::kIpv6},
      {"4000::1", false, IpFamily::kIpv6},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, IpFamily::kIpv6},
      {"fc00::1", false, IpFamily::kIpv6},
      {"fd12:3456:789a::1", false, IpFamily::kIpv6},
      {"fe80::1", false, IpFamily::kIpv6},
      {"febf:ffff::1", false, IpFamily::kIpv6},
      {"fec0::1", false, IpFamily::kIpv6},
      {"ff02::1", false, IpFamily::kIpv6},
      {"ff0e::1", false, IpFamily::kIpv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::optional<IpBytes> ip = ParseIpAddress(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IsPublicAddress(*ip), c.is_public);
    EXPECT_EQ(FamilyOf(*ip), c.family);
  }
}

TEST(HostPartTest, JoinsThePrefixWithTheHostPart) {
  const struct {
    const char* name;
    const char* learned;
    const char* host;
    int length;
    const char* want;
  } cases[] = {
      {"/48", "2001:db8:aaaa:bbbb:cccc::1", "::1:2:3:4:5", 48,
       "2001:db8:aaaa:1:2:3:4:5"},
      {"/56", "2001:db8:aaaa:bbcc::9", "::dd:0:0:0:1", 56,
       "2001:db8:aaaa:bbdd::1"},
      {"/60", "2001:db8:aaaa:bbbc::9", "::d:0:0:0:1", 60,
       "2001:db8:aaaa:bbbd::1"},
      {"/64", "2001:db8::7", "::1234", 64, "2001:db8::1234"},
      {"/64, the learned host part replaced",
       "2001:db8:0:1:aaaa:bbbb:cccc:dddd", "::211:32ff:fe12:3456", 64,
       "2001:db8:0:1:211:32ff:fe12:3456"},
      {"/127", "2001:db8::6", "::1", 127, "2001:db8::7"},
      {"/128: the learned address as it is", "2001:db8::7", "::", 128,
       "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::optional<IpBytes> host = ParseHostPart(c.host, c.length, &why);
    ASSERT_TRUE(host) << why;
    EXPECT_EQ(FormatIpAddress(JoinPrefixAndHost(*ParseIpAddress(c.learned),
                                                *host, c.length)),
              c.want);
  }
}

TEST(HostPartTest, ReadsMacAddressesAsModifiedEui64) {
  const struct {
    const char* mac;
    const char* want;  // joined to 2001:db8::/64; "" when refused
  } cases[] = {
      // A universally administered MAC (bit 0x02 clear) gets the bit set.
      {"00:11:32:12:34:56", "2001:db8::211:32ff:fe12:3456"},
      // A locally administered one (bit set) gets it cleared.
      {"02:11:32:12:34:56", "2001:db8::11:32ff:fe12:3456"},
      {"AA-BB-CC-DD-EE-FF", "2001:db8::a8bb:ccff:fedd:eeff"},
      {"00:11:32:12:34", ""},
      {"00:11:32-12:34:56", ""},
      {"00:11:32:12:34:5g", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    std::string why;
    std::optional<IpBytes> host = ParseHostPart(c.mac, 64, &why);
    if (*c.want == '\0') {
      EXPECT_FALSE(host);
      continue;
    }
    ASSERT_TRUE(host) << why;
    EXPECT_EQ(FormatIpAddress(
                  JoinPrefixAndHost(*ParseIpAddress("2001:db8::"), *host, 64)),
              c.want);
  }
}

TEST(HostPartTest, RefusesWhatDoesNotFitThePrefix) {
  const struct {
    const char* text;
    int length;
    const char* why;
  } cases[] = {
      {"::1:0:0:0:1", 64, "sets bits of the 64-bit prefix"},
      {"::1", 128, "sets bits of the 128-bit prefix"},
      {"2001:db8::1", 48, "sets bits of the 48-bit prefix"},
      {"00:11:32:12:34:56", 80,
       "a MAC address gives a 64-bit host part, which needs a prefix of at "
       "most 64 bits"},
      {"1.2.3.4", 64, "is neither an IPv6 host part nor a MAC address"},
      {"::ffff:1.2.3.4", 64, "is neither an IPv6 host part nor a MAC address"},
      {"nas", 64, "is neither an IPv6 host part nor a MAC address"},
      {"::", 64,
       "is all zeros, which gives the prefix itself and no machine's address"},
      {"0::0", 56,
       "is all zeros, which gives the prefix itself and no machine's address"},
      {"01:00:5e:00:00:01", 64,
       "is a multicast or broadcast MAC address, which no machine has"},
      {"ff:ff:ff:ff:ff:ff", 64,
       "is a multicast or broadcast MAC address, which no machine has"},
      {"33-33-00-00-00-01", 64,
       "is a multicast or broadcast MAC address, which no machine has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(ParseHostPart(c.text, c.length, &why));
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace zarix

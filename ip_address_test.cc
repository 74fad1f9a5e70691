#include "ip_address.h"

#include <gtest/gtest.h>

#include <string>

#include "public_ip.h"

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
      {"byte-order mark", "\xef\xbb\xbf" "1.2.3.4", ""},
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
      EXPECT_FALSE(got.ok()) << got.value;
      EXPECT_EQ(got.status.message(), "ip not found");
      EXPECT_EQ(got.value, "");
    } else {
      EXPECT_TRUE(got.ok()) << got.status.message();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST(IpAddressTest, CanonicalFormParsesToItself) {
  const char* inputs[] = {"1.2.3.4",       "::",          "::1",
                          "1::",           "::ffff:0:0",  "1:0:0:2:0:0:0:3",
                          "::1.2.3.4",     "fe80::a:b:c", "0:1:0:1:0:1:0:1"};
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

}  // namespace
}  // namespace zarix

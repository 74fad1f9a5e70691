#include "net/interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#endif

#include "status_matchers.h"

namespace zarix {
namespace {

// The loopback interface holds 127.0.0.1 and, where IPv6 is on, ::1; the
// addresses come back in the form the rest of the program uses.
TEST(InterfacesTest, InterfaceAddressesReadsTheLoopbackInterface) {
  Result<std::vector<IpBytes>> v4 = InterfaceAddresses("lo", IpFamily::kIpv4);
  ASSERT_THAT(v4, test::IsOk());
  std::vector<std::string> texts;
  for (const IpBytes& ip : *v4) {
    EXPECT_EQ(FamilyOf(ip), IpFamily::kIpv4);
    texts.push_back(FormatIpAddress(ip));
  }
  EXPECT_THAT(texts, testing::Contains("127.0.0.1"));

  Result<std::vector<IpBytes>> v6 = InterfaceAddresses("lo", IpFamily::kIpv6);
  ASSERT_THAT(v6, test::IsOk());
  texts.clear();
  for (const IpBytes& ip : *v6) {
    EXPECT_EQ(FamilyOf(ip), IpFamily::kIpv6);
    texts.push_back(FormatIpAddress(ip));
  }
  if (access("/proc/net/if_inet6", R_OK) == 0) {
    EXPECT_THAT(texts, testing::Contains("::1"));
  }
}

TEST(InterfacesTest, InterfaceAddressesFailsForAMissingInterface) {
  const char* names[] = {"zarix-none0", "",
                         "a-name-far-too-long-for-any-system"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Result<std::vector<IpBytes>> got =
        InterfaceAddresses(name, IpFamily::kIpv6);
    EXPECT_FALSE(got.ok());
  }
}

#if defined(__linux__)
using platform_internal::NetlinkDump;

constexpr std::uint32_t kSeq = 1;
constexpr unsigned int kIndex = 7;

// `payload` padded with zeros to netlink's 4-byte alignment.
std::string Padded(std::string payload) {
  payload.resize(NLMSG_ALIGN(payload.size()), '\0');
  return payload;
}

// One netlink message: its header, then `payload`, padded.
std::string Message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                    const std::string& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.resize(NLMSG_HDRLEN, '\0');
  return Padded(out + payload);
}

// One route attribute of `type` holding `value`, padded.
std::string Attr(std::uint16_t type, const std::string& value) {
  rtattr attr{};
  attr.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(value.size()));
  attr.rta_type = type;
  std::string out(reinterpret_cast<const char*>(&attr), sizeof attr);
  out.resize(RTA_LENGTH(0), '\0');
  return Padded(out + value);
}

// The bytes of address `text` as an attribute carries it: 4 for IPv4, 16
// for IPv6.
std::string AddressBytes(const char* text) {
  const IpBytes ip = ParseIpAddress(text).value();
  return FamilyOf(ip) == IpFamily::kIpv4
             ? std::string(reinterpret_cast<const char*>(&ip[12]), 4)
             : std::string(reinterpret_cast<const char*>(ip.data()), 16);
}

// An RTM_NEWADDR message of dump `seq` for interface `index`, with
// `ifa_flags` in its header and `attrs` after it.
std::string NewAddr(int af, unsigned int index, const std::string& attrs,
                    std::uint8_t ifa_flags = 0, std::uint16_t flags = 0,
                    std::uint32_t seq = kSeq) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<std::uint8_t>(af);
  ifa.ifa_index = index;
  ifa.ifa_flags = ifa_flags;
  const std::string body(reinterpret_cast<const char*>(&ifa), sizeof ifa);
  return Message(RTM_NEWADDR, NLM_F_MULTI | flags, seq, Padded(body) + attrs);
}

std::string Int(int value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Flags(std::uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// NLMSG_DONE of dump `seq`, carrying the error code `code`.
std::string Done(int code = 0, std::uint16_t flags = 0,
                 std::uint32_t seq = kSeq) {
  return Message(NLMSG_DONE, NLM_F_MULTI | flags, seq, Int(code));
}

// NLMSG_ERROR carrying `code` and the header of the request it answers.
std::string Error(int code) {
  nlmsghdr request{};
  return Message(
      NLMSG_ERROR, 0, kSeq,
      Int(code) +
          std::string(reinterpret_cast<const char*>(&request), sizeof request));
}

// Datagrams of the kernel's reply to an address dump, crafted byte by byte,
// and what is read from each: the addresses of interface kIndex and the
// state of the dump, or the failure.
TEST(InterfacesTest, NetlinkAddressReplyIsReadMessageByMessage) {
  const std::string v4 =
      NewAddr(AF_INET, kIndex, Attr(IFA_ADDRESS, AddressBytes("203.0.113.7")));
  struct Case {
    const char* name;
    std::string bytes;
    IpFamily family;
    NetlinkDump state;
    std::vector<std::string> addresses;
    const char* error = "";  // the failure's text, when it fails
  } cases[] = {
      {"addresses then the end",
       v4 + Done(),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {"203.0.113.7"}},
      {"nothing after the end is read",
       Done() + v4,
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {}},
      {"dump goes on",
       v4 + v4,
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {"203.0.113.7", "203.0.113.7"}},
      {"empty datagram", "", IpFamily::kIpv4, NetlinkDump::kMore, {}},
      {"other interfaces and families left out",
       NewAddr(AF_INET, kIndex + 1,
               Attr(IFA_ADDRESS, AddressBytes("198.51.100.1"))) +
           NewAddr(AF_INET6, kIndex,
                   Attr(IFA_ADDRESS, AddressBytes("2001:db8::1"))) +
           v4,
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {"203.0.113.7"}},
      {"point-to-point: the local end, not the peer",
       NewAddr(AF_INET, kIndex,
               Attr(IFA_ADDRESS, AddressBytes("198.51.100.1")) +
                   Attr(IFA_LOCAL, AddressBytes("203.0.113.9"))),
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {"203.0.113.9"}},
      {"IPv6 states that must not be published",
       NewAddr(AF_INET6, kIndex, Attr(IFA_ADDRESS, AddressBytes("2001:db8::1")),
               IFA_F_TEMPORARY) +
           NewAddr(AF_INET6, kIndex,
                   Attr(IFA_ADDRESS, AddressBytes("2001:db8::2")) +
                       Attr(8 /* IFA_FLAGS */, Flags(IFA_F_DEPRECATED))) +
           NewAddr(AF_INET6, kIndex,
                   Attr(IFA_ADDRESS, AddressBytes("2001:db8::3")),
                   IFA_F_TENTATIVE) +
           NewAddr(AF_INET6, kIndex,
                   Attr(IFA_ADDRESS, AddressBytes("2001:db8::4")),
                   IFA_F_PERMANENT) +
           Done(),
       IpFamily::kIpv6,
       NetlinkDump::kDone,
       {"2001:db8::4"}},
      {"attribute longer than its message",
       NewAddr(AF_INET, kIndex,
               Attr(IFA_ADDRESS, "\x01\x02\x03\x04")
                   .replace(0, 2, std::string("\xff\x00", 2))),
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {}},
      {"another dump's messages skipped",
       NewAddr(AF_INET, kIndex, Attr(IFA_ADDRESS, AddressBytes("1.2.3.4")), 0,
               0, kSeq + 1) +
           Done(0, NLM_F_DUMP_INTR, kSeq + 1) + Done(-EBUSY, 0, kSeq + 1),
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {}},
      {"interrupted at an address",
       v4 +
           NewAddr(AF_INET, kIndex,
                   Attr(IFA_ADDRESS, AddressBytes("198.51.100.1")), 0,
                   NLM_F_DUMP_INTR) +
           Done(),
       IpFamily::kIpv4,
       NetlinkDump::kInterrupted,
       {"203.0.113.7"}},
      {"interrupted at the end",
       v4 + Done(0, NLM_F_DUMP_INTR),
       IpFamily::kIpv4,
       NetlinkDump::kInterrupted,
       {"203.0.113.7"}},
      {"end that reports a failure",
       v4 + Done(-ENOBUFS),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {"203.0.113.7"},
       "netlink RTM_GETADDR: No buffer space available"},
      {"error",
       Error(-EBUSY),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {},
       "netlink RTM_GETADDR: Device or resource busy"},
      {"error code that cannot be negated",
       Error(INT_MIN),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {},
       "netlink RTM_GETADDR: Protocol error"},
      {"error code that is no error",
       Error(0),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {},
       "netlink RTM_GETADDR: Protocol error"},
      {"error without its code",
       Message(NLMSG_ERROR, 0, kSeq, "\xff\xff"),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {},
       "netlink RTM_GETADDR: Protocol error"},
      {"message shorter than its header",
       v4 + std::string("\x08\x00\x00\x00", 4) + std::string(12, '\0'),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {"203.0.113.7"},
       "netlink RTM_GETADDR: malformed message"},
      {"message past the end of the datagram",
       v4.substr(0, v4.size() - 4),
       IpFamily::kIpv4,
       NetlinkDump::kDone,
       {},
       "netlink RTM_GETADDR: malformed message"},
      {"bytes after the last whole header",
       v4 + std::string(15, '\xff'),
       IpFamily::kIpv4,
       NetlinkDump::kMore,
       {"203.0.113.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IpBytes> out;
    Result<NetlinkDump> got = platform_internal::ParseNetlinkAddressReply(
        c.bytes, kSeq, kIndex, c.family, &out);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status.message(), c.error);
      continue;
    }
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value(), c.state);
    std::vector<std::string> texts;
    for (const IpBytes& ip : out) texts.push_back(FormatIpAddress(ip));
    EXPECT_EQ(texts, c.addresses);
  }
}

// A dump the kernel reports interrupted is asked for again, from an empty
// list, at most three times in all.
TEST(InterfacesTest, InterruptedNetlinkDumpIsAskedForAgainAFewTimes) {
  const IpBytes stale = ParseIpAddress("198.51.100.1").value();
  const IpBytes fresh = ParseIpAddress("203.0.113.7").value();
  struct Case {
    const char* name;
    std::vector<Result<NetlinkDump>> outcomes;  // of each call, in order
    int calls;
    std::vector<std::string> want;  // when it succeeds
    const char* error = "";         // the failure's text, when it fails
  } cases[] = {
      {"complete at once", {NetlinkDump::kDone}, 1, {"203.0.113.7"}},
      {"complete on the second call",
       {NetlinkDump::kInterrupted, NetlinkDump::kDone},
       2,
       {"203.0.113.7"}},
      {"complete on the last call",
       {NetlinkDump::kInterrupted, NetlinkDump::kInterrupted,
        NetlinkDump::kDone},
       3,
       {"203.0.113.7"}},
      {"interrupted every time",
       {NetlinkDump::kInterrupted, NetlinkDump::kInterrupted,
        NetlinkDump::kInterrupted, NetlinkDump::kDone},
       3,
       {},
       "netlink RTM_GETADDR: the addresses kept changing during the dump (3 "
       "attempts)"},
      {"failure after an interruption",
       {NetlinkDump::kInterrupted, Status::Error("recvmsg netlink: boom"),
        NetlinkDump::kDone},
       2,
       {},
       "recvmsg netlink: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Result<std::vector<IpBytes>> got =
        platform_internal::RetryInterruptedDump([&](std::vector<IpBytes>* out) {
          EXPECT_TRUE(out->empty());
          const Result<NetlinkDump>& outcome = c.outcomes.at(calls++);
          // An interrupted dump has listed something stale before it ended.
          out->push_back(outcome.ok() && outcome.value() == NetlinkDump::kDone
                             ? fresh
                             : stale);
          return outcome;
        });
    EXPECT_EQ(calls, c.calls);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status.message(), c.error);
      continue;
    }
    ASSERT_THAT(got, test::IsOk());
    std::vector<std::string> texts;
    for (const IpBytes& ip : *got) texts.push_back(FormatIpAddress(ip));
    EXPECT_EQ(texts, c.want);
  }
}
#endif

}  // namespace
}  // namespace zarix

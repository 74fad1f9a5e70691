#include "net/events.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#endif

namespace zarix {
namespace {

NetworkState::Address V4(unsigned int index, unsigned char last) {
  NetworkState::Address a;
  a.index = index;
  a.family = IpFamily::kIpv4;
  a.bytes[10] = a.bytes[11] = 0xFF;
  a.bytes[12] = 198;
  a.bytes[13] = 51;
  a.bytes[14] = 100;
  a.bytes[15] = last;
  return a;
}

NetworkState::Address V6(unsigned int index, unsigned char last,
                         std::uint32_t state = 0) {
  NetworkState::Address a;
  a.index = index;
  a.family = IpFamily::kIpv6;
  a.bytes[0] = 0x20;
  a.bytes[1] = 0x01;
  a.bytes[2] = 0x0d;
  a.bytes[3] = 0xb8;
  a.bytes[15] = last;
  a.state = state;
  return a;
}

TEST(NetworkStateTest, OnlyWhatDiffersFromTheKnownStateIsAChange) {
  NetworkState state;
  EXPECT_TRUE(state.AddressAdded(V4(2, 9)));
  EXPECT_FALSE(state.AddressAdded(V4(2, 9))) << "a refresh";
  EXPECT_TRUE(state.AddressAdded(V4(3, 9))) << "same address, other link";
  EXPECT_TRUE(state.AddressAdded(V6(2, 1)));
  EXPECT_FALSE(state.AddressAdded(V6(2, 1)));
  EXPECT_TRUE(state.AddressAdded(V6(2, 1, 0x20))) << "now deprecated";
  EXPECT_FALSE(state.AddressAdded(V6(2, 1, 0x20)));
  EXPECT_TRUE(state.AddressRemoved(V6(2, 1)));
  EXPECT_FALSE(state.AddressRemoved(V6(2, 1))) << "already gone";
  EXPECT_TRUE(state.LinkSeen(2, IFF_UP));
  EXPECT_FALSE(state.LinkSeen(2, IFF_UP));
  EXPECT_TRUE(state.LinkSeen(2, IFF_UP | IFF_RUNNING));
  EXPECT_TRUE(state.LinkRemoved(2));
  EXPECT_EQ(state.AddressCount(), 1u) << "link 2's addresses went with it";
  EXPECT_FALSE(state.LinkRemoved(2));
  state.Clear();
  EXPECT_TRUE(state.AddressAdded(V4(3, 9)));
}

TEST(WakeSignalTest, SigusrOneIsCaughtAndWaitsInThePipe) {
  ASSERT_TRUE(InstallWakeSignal().ok());
  const int fd = WakeSignalFd();
  ASSERT_GE(fd, 0);
  (void)DrainWakeSignal(fd);
  EXPECT_FALSE(DrainWakeSignal(fd));
  ASSERT_EQ(raise(SIGUSR1), 0);  // the process survives it
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_TRUE(DrainWakeSignal(fd));
  EXPECT_FALSE(DrainWakeSignal(fd)) << "both signals read at once";
}

#if defined(__linux__)

using platform_internal::NetlinkEvents;
using platform_internal::ParseNetlinkEvents;

constexpr std::uint32_t kPort = 777;
constexpr std::uint32_t kDump = 5;

// Appends one netlink message of `type` with `body` to `out`, aligned.
void Message(std::string* out, std::uint16_t type, const std::string& body,
             std::uint32_t sequence = 0, std::uint32_t port = 0) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  h.nlmsg_type = type;
  h.nlmsg_seq = sequence;
  h.nlmsg_pid = port;
  std::string m(reinterpret_cast<const char*>(&h), sizeof h);
  m.resize(NLMSG_HDRLEN, '\0');
  m += body;
  m.resize(NLMSG_ALIGN(m.size()), '\0');
  *out += m;
}

void Attribute(std::string* body, std::uint16_t type, const void* value,
               std::size_t size) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  a.rta_type = type;
  std::string s(reinterpret_cast<const char*>(&a), sizeof a);
  s.append(static_cast<const char*>(value), size);
  s.resize(RTA_ALIGN(s.size()), '\0');
  *body += s;
}

// An address message body: the IPv4 address 198.51.100.LAST or the IPv6
// 2001:db8::LAST on link `index`, with `flags` in IFA_FLAGS.
std::string AddressBody(int family, unsigned int index, unsigned char last,
                        std::uint32_t flags = 0) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  ifa.ifa_index = index;
  ifa.ifa_flags = static_cast<unsigned char>(flags & 0xFF);
  std::string body(reinterpret_cast<const char*>(&ifa), sizeof ifa);
  body.resize(NLMSG_ALIGN(body.size()), '\0');
  if (family == AF_INET) {
    const unsigned char v4[4] = {198, 51, 100, last};
    Attribute(&body, IFA_ADDRESS, v4, 4);
    Attribute(&body, IFA_LOCAL, v4, 4);
  } else {
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = last;
    Attribute(&body, IFA_ADDRESS, v6, 16);
  }
  Attribute(&body, IFA_FLAGS, &flags, sizeof flags);
  return body;
}

std::string LinkBody(int index, unsigned int flags) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = flags;
  return std::string(reinterpret_cast<const char*>(&ifi), sizeof ifi);
}

std::string Datagram(std::uint16_t type, const std::string& body,
                     std::uint32_t sequence = 0, std::uint32_t port = 0) {
  std::string out;
  Message(&out, type, body, sequence, port);
  return out;
}

TEST(NetlinkEventsTest, EachNotificationAgainstTheKnownState) {
  // What the dump (this socket's own request) already reported.
  std::string dump;
  Message(&dump, RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING), kDump, kPort);
  Message(&dump, RTM_NEWADDR, AddressBody(AF_INET, 2, 9), kDump, kPort);
  Message(&dump, RTM_NEWADDR, AddressBody(AF_INET6, 2, 1), kDump, kPort);
  const struct {
    const char* name;
    std::string datagram;
    bool changed;
  } cases[] = {
      {"refresh of a known IPv4 address",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET, 2, 9)), false},
      {"refresh of a known IPv6 address (router advertisement)",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 1)), false},
      {"refresh that a user's request caused (its sequence and port)",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET, 2, 9), 99, 1234), false},
      {"new IPv4 address", Datagram(RTM_NEWADDR, AddressBody(AF_INET, 2, 10)),
       true},
      {"new IPv6 address", Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 2)),
       true},
      {"known address on another link",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET, 3, 9)), true},
      {"IPv6 address becomes deprecated",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 1, IFA_F_DEPRECATED)),
       true},
      {"temporary flag alone is no change of state",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 1, IFA_F_TEMPORARY)),
       false},
      {"known address removed",
       Datagram(RTM_DELADDR, AddressBody(AF_INET, 2, 9)), true},
      {"unknown address removed",
       Datagram(RTM_DELADDR, AddressBody(AF_INET, 2, 77)), false},
      {"link flags unchanged",
       Datagram(RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING)), false},
      {"link loses its carrier", Datagram(RTM_NEWLINK, LinkBody(2, IFF_UP)),
       true},
      {"a flag that does not count",
       Datagram(RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING | IFF_PROMISC)),
       false},
      {"link removed", Datagram(RTM_DELLINK, LinkBody(2, 0)), true},
      {"new link", Datagram(RTM_NEWLINK, LinkBody(4, IFF_UP)), true},
      {"other message type", Datagram(RTM_NEWROUTE, std::string(12, '\0')),
       false},
      {"address message too short", Datagram(RTM_NEWADDR, "abc"), false},
      {"address of another family",
       Datagram(RTM_NEWADDR, AddressBody(AF_PACKET, 2, 3)), false},
      {"truncated message",
       Datagram(RTM_NEWADDR, AddressBody(AF_INET, 2, 10)).substr(0, 20), false},
      {"empty datagram", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState state;
    NetlinkEvents filled = ParseNetlinkEvents(dump, kPort, kDump, &state);
    EXPECT_FALSE(filled.changed) << "a dump describes, it does not change";
    EXPECT_EQ(state.AddressCount(), 2u);
    NetlinkEvents got = ParseNetlinkEvents(c.datagram, kPort, kDump, &state);
    EXPECT_EQ(got.changed, c.changed);
    EXPECT_FALSE(got.dump_done);
  }
}

TEST(NetlinkEventsTest, TentativeAddressBecomingUsableIsAChange) {
  NetworkState state;
  EXPECT_TRUE(
      ParseNetlinkEvents(
          Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 1, IFA_F_TENTATIVE)),
          kPort, 0, &state)
          .changed);
  EXPECT_TRUE(
      ParseNetlinkEvents(Datagram(RTM_NEWADDR, AddressBody(AF_INET6, 2, 1)),
                         kPort, 0, &state)
          .changed);
}

TEST(NetlinkEventsTest, ABurstInOneDatagramIsOneChangeAndTheDumpEndIsSeen) {
  NetworkState state;
  std::string burst;
  for (unsigned char i = 10; i < 20; ++i) {
    Message(&burst, RTM_NEWADDR, AddressBody(AF_INET, 2, i));
  }
  Message(&burst, NLMSG_DONE, std::string(4, '\0'), kDump, kPort);
  NetlinkEvents got = ParseNetlinkEvents(burst, kPort, kDump, &state);
  EXPECT_TRUE(got.changed);
  EXPECT_TRUE(got.dump_done);
  EXPECT_EQ(state.AddressCount(), 10u);
  // Another socket's NLMSG_DONE ends nothing of ours.
  EXPECT_FALSE(
      ParseNetlinkEvents(Datagram(NLMSG_DONE, std::string(4, '\0'), kDump, 1),
                         kPort, kDump, &state)
          .dump_done);
}

#endif

}  // namespace
}  // namespace zarix

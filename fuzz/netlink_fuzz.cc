// Fuzzes the reading of the kernel's replies to an address dump (the
// rtnetlink RTM_GETADDR request behind iface: sources on Linux) with
// arbitrary datagrams.
//
// The input's first 9 bytes choose what is asked for: the low bit of byte 0
// the family (0 IPv4, 1 IPv6), bytes 1-4 the dump's sequence number and bytes
// 5-8 the interface index, both in the machine's byte order as netlink writes
// them. The rest is the datagram; it is copied into a buffer of exactly its
// size, so that AddressSanitizer reports a read on either side of it.
//
// Checks, for every input:
//   - a separate walk over the message headers alone finds the outcome:
//     "netlink RTM_GETADDR: malformed message" at the first message shorter
//     than its header or running past the datagram; for the first message
//     of the dump asked for that carries NLM_F_DUMP_INTR, kInterrupted; at
//     its first NLMSG_ERROR, or NLMSG_DONE with a negative code, the error
//     text of the code's negation (EPROTO for a missing code, one that is
//     not negative, or INT_MIN); at NLMSG_DONE otherwise kDone; and kMore
//     when the datagram ends first;
//   - unless the outcome is a failure, the addresses appended are those
//     that the dump's RTM_NEWADDR messages, each given to the parser alone
//     in a buffer of its own, append, in order: the datagram is read message
//     by message;
//   - a message appends at most one address, and only when its payload
//     holds an ifaddrmsg naming the interface and family asked for; the
//     address is one the message holds in its attributes (which start at a
//     4-byte boundary after the ifaddrmsg): an IPv4 address in IPv4-mapped
//     form whose four bytes it holds there, an IPv6 address whose sixteen
//     bytes it does.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "net/interfaces.h"
#include "net/ip_address.h"

namespace {

using zarix::IpBytes;
using zarix::IpFamily;
using zarix::platform_internal::NetlinkDump;
using zarix::platform_internal::ParseNetlinkAddressReply;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "netlink_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

// `bytes` in a heap buffer of exactly their size, so that a read past
// either end is outside the allocation. An empty view has no buffer at all.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view bytes) : size_(bytes.size()) {
    if (size_ == 0) return;
    data_ = std::make_unique<char[]>(size_);
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

bool IsMapped(const IpBytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// Whether `needle` occurs in `payload` at an offset that is a multiple of 4
// and at least `from`.
bool OccursAligned(std::string_view payload, std::size_t from,
                   std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= payload.size(); at += 4) {
    if (payload.substr(at, needle.size()) == needle) return true;
  }
  return false;
}

// Reads an RTM_NEWADDR message (`message`, its whole length) alone and checks
// what it appends; returns that.
std::vector<IpBytes> ReadAlone(std::string_view message, std::uint32_t sequence,
                               unsigned int index, IpFamily family) {
  const ExactCopy copy(message);
  std::vector<IpBytes> out;
  const zarix::Result<NetlinkDump> state =
      ParseNetlinkAddressReply(copy.view(), sequence, index, family, &out);
  Check(state.ok() && *state == NetlinkDump::kMore,
        "an RTM_NEWADDR message alone leaves the dump going on");
  Check(out.size() <= 1, "a message appends at most one address");
  if (out.empty()) return out;

  const std::string_view payload = message.substr(NLMSG_HDRLEN);
  ifaddrmsg ifa;
  Check(payload.size() >= sizeof ifa,
        "a message that appends holds an ifaddrmsg");
  std::memcpy(&ifa, payload.data(), sizeof ifa);
  Check(ifa.ifa_index == index, "an appended address is of the interface");
  const IpBytes& ip = out.front();
  const std::size_t attributes = NLMSG_ALIGN(sizeof ifa);
  if (family == IpFamily::kIpv4) {
    Check(ifa.ifa_family == AF_INET, "an appended address is of the family");
    Check(IsMapped(ip), "an IPv4 address is appended in IPv4-mapped form");
    Check(OccursAligned(
              payload, attributes + RTA_LENGTH(0),
              std::string_view(reinterpret_cast<const char*>(&ip[12]), 4)),
          "an appended IPv4 address is held in the message's attributes");
  } else {
    Check(ifa.ifa_family == AF_INET6, "an appended address is of the family");
    Check(OccursAligned(
              payload, attributes + RTA_LENGTH(0),
              std::string_view(reinterpret_cast<const char*>(ip.data()), 16)),
          "an appended IPv6 address is held in the message's attributes");
  }
  return out;
}

// The outcome of a datagram as the message headers decide it, and the
// addresses that its messages append when read one by one.
struct Expected {
  bool ok = true;
  std::string error;  // when !ok
  NetlinkDump state = NetlinkDump::kMore;
  std::vector<IpBytes> addresses;
};

std::string ErrnoText(int code) {
  const int err = code < 0 && code != INT_MIN ? -code : EPROTO;
  return zarix::ErrnoStatus("netlink RTM_GETADDR", err).message();
}

Expected Walk(std::string_view bytes, std::uint32_t sequence,
              unsigned int index, IpFamily family) {
  Expected e;
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header ||
        header.nlmsg_len > bytes.size() - offset) {
      e.ok = false;
      e.error = "netlink RTM_GETADDR: malformed message";
      return e;
    }
    const std::string_view message = bytes.substr(offset, header.nlmsg_len);
    if (header.nlmsg_seq == sequence) {
      int code = 0;
      if (message.size() >= NLMSG_HDRLEN + sizeof code) {
        std::memcpy(&code, message.data() + NLMSG_HDRLEN, sizeof code);
      }
      if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        e.state = NetlinkDump::kInterrupted;
        return e;
      }
      if (header.nlmsg_type == NLMSG_ERROR ||
          (header.nlmsg_type == NLMSG_DONE && code < 0)) {
        e.ok = false;
        e.error = ErrnoText(code);
        return e;
      }
      if (header.nlmsg_type == NLMSG_DONE) {
        e.state = NetlinkDump::kDone;
        return e;
      }
      if (header.nlmsg_type == RTM_NEWADDR) {
        for (const IpBytes& ip : ReadAlone(message, sequence, index, family)) {
          e.addresses.push_back(ip);
        }
      }
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return e;
}

std::uint32_t Word(const std::uint8_t* bytes) {
  std::uint32_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  constexpr std::size_t kPrefix = 9;
  if (size < kPrefix) return 0;
  const IpFamily family =
      (data[0] & 1) == 0 ? IpFamily::kIpv4 : IpFamily::kIpv6;
  const std::uint32_t sequence = Word(data + 1);
  const unsigned int index = Word(data + 5);
  const ExactCopy datagram(std::string_view(
      reinterpret_cast<const char*>(data + kPrefix), size - kPrefix));

  std::vector<IpBytes> out;
  const zarix::Result<NetlinkDump> got =
      ParseNetlinkAddressReply(datagram.view(), sequence, index, family, &out);

  const Expected want = Walk(datagram.view(), sequence, index, family);
  if (!want.ok) {
    Check(!got.ok(), "the parser fails where the message headers say so");
    Check(got.status.message() == want.error,
          "the failure's text is the one the message headers give");
    return 0;
  }
  Check(got.ok(), "the parser succeeds where the message headers say so");
  Check(*got == want.state,
        "the dump's state is the one the message headers give");
  Check(out == want.addresses,
        "the addresses are those of the messages read one by one");
  return 0;
}

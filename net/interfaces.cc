// The addresses of a network interface, asked of the system: the other half
// of what differs between systems, beside platform.cc.
#include "net/interfaces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

// Interface addresses. Linux asks rtnetlink, which reports each address's
// flags; OpenBSD asks getifaddrs and then the address-flag ioctl; other BSDs
// and macOS have getifaddrs without the flags.
#if defined(__linux__)
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#elif defined(__OpenBSD__)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
// in6_var.h needs the three above.
#include <netinet6/in6_var.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__) || \
    defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zarix {

namespace {

#if defined(__linux__)

#ifndef IFA_FLAGS
#define IFA_FLAGS 8  // linux/if_addr.h of kernels before 3.14 lacks it
#endif
#ifndef NLM_F_DUMP_INTR
#define NLM_F_DUMP_INTR 0x10  // linux/netlink.h of kernels before 3.1 lacks it
#endif

// IPv6 address states in which the address must not be published: a
// temporary (privacy) address, one past its preferred lifetime, and one whose
// duplicate address detection is running (tentative, optimistic) or failed.
constexpr std::uint32_t kUnpublishableIpv6 =
    IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC |
    IFA_F_DADFAILED;

// Appends the address of one RTM_NEWADDR message's payload (`data`, `size`
// bytes) to `out` when it belongs to interface `index` and `family` and its
// flags allow it to be published.
void takeAddress(const unsigned char* data, std::size_t size,
                 unsigned int index, IpFamily family,
                 std::vector<IpBytes>* out) {
  platform_internal::NetlinkAddress address;
  if (!platform_internal::ReadNetlinkAddress(data, size, &address)) return;
  if (address.index != index || address.family != family) return;
  if (family == IpFamily::kIpv6 && (address.flags & kUnpublishableIpv6) != 0) {
    return;
  }
  out->push_back(address.bytes);
}

// The positive error number of a netlink error code `code` (a negated
// errno); EPROTO for one that is not negative or cannot be negated.
int netlinkErrno(int code) {
  return code < 0 && code != INT_MIN ? -code : EPROTO;
}

// Asks the kernel once, over a socket of its own, for its addresses of
// family `af`, and appends those of interface `index` to `out` as
// ParseNetlinkAddressReply does. Returns kDone or kInterrupted; fails when a
// system call does, or as ParseNetlinkAddressReply does.
Result<platform_internal::NetlinkDump> netlinkDumpOnce(
    unsigned int index, int af, std::vector<IpBytes>* out) {
  using platform_internal::NetlinkDump;
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return ErrnoStatus("socket netlink", errno);
  // The kernel answers at once; the limit only keeps a cycle from hanging
  // on a kernel that never does.
  timeval limit{};
  limit.tv_sec = 5;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  constexpr std::uint32_t kSequence = 1;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.body.ifa_family = static_cast<unsigned char>(af);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, request.header.nlmsg_len, 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ErrnoStatus("sendto netlink", errno);
  }

  // A dump comes as a series of datagrams, each holding whole messages,
  // until NLMSG_DONE. The kernel fills datagrams of at most 32 KiB.
  std::vector<char> buffer(64 << 10);
  const IpFamily family = af == AF_INET ? IpFamily::kIpv4 : IpFamily::kIpv6;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    const ssize_t received = recvmsg(fd.get(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("recvmsg netlink", errno);
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      return Status::Error("recvmsg netlink: datagram truncated");
    }
    if (from.nl_pid != 0) continue;  // only the kernel's replies count

    Result<NetlinkDump> state = platform_internal::ParseNetlinkAddressReply(
        std::string_view(buffer.data(), static_cast<std::size_t>(received)),
        kSequence, index, family, out);
    if (!state.ok() || state.value() != NetlinkDump::kMore) return state;
  }
}

Result<std::vector<IpBytes>> netlinkAddresses(unsigned int index, int af) {
  return platform_internal::RetryInterruptedDump(
      [index, af](std::vector<IpBytes>* out) {
        return netlinkDumpOnce(index, af, out);
      });
}

#elif defined(__OpenBSD__) || defined(__FreeBSD__) || \
    defined(__DragonFly__) || defined(__NetBSD__) || defined(__APPLE__)

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

#if defined(__OpenBSD__)
#if !defined(IN6_IFF_TEMPORARY) && defined(IN6_IFF_PRIVACY)
#define IN6_IFF_TEMPORARY IN6_IFF_PRIVACY  // its name before OpenBSD 6.8
#endif

// Asks the kernel for the flags of `name`'s IPv6 address `address` through
// the socket `fd`. Returns true when the address may be published: not
// temporary, deprecated, tentative, duplicated, detached or anycast. An
// address whose flags cannot be read (it went away in the meantime) is not
// published either.
bool publishableIpv6(int fd, const std::string& name,
                     const sockaddr_in6& address) {
  in6_ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, name.data(),
              std::min(name.size(), sizeof request.ifr_name - 1));
  request.ifr_ifru.ifru_addr = address;
  if (ioctl(fd, SIOCGIFAFLAG_IN6, &request) == -1) return false;
  const int unpublishable = IN6_IFF_TEMPORARY | IN6_IFF_DEPRECATED |
                            IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED |
                            IN6_IFF_DETACHED | IN6_IFF_ANYCAST;
  return (request.ifr_ifru.ifru_flags6 & unpublishable) == 0;
}
#endif

Result<std::vector<IpBytes>> ifaddrsAddresses(const std::string& name, int af) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return ErrnoStatus("getifaddrs", errno);
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(head);
#if defined(__OpenBSD__)
  std::unique_ptr<UniqueFd> flags_socket;
  if (af == AF_INET6) {
    flags_socket = std::make_unique<UniqueFd>(socket(AF_INET6, SOCK_DGRAM, 0));
    if (flags_socket->get() < 0) return ErrnoStatus("socket inet6", errno);
  }
#endif
  std::vector<IpBytes> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != af ||
        a->ifa_name == nullptr || name != a->ifa_name) {
      continue;
    }
    IpBytes ip{};
    if (af == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, a->ifa_addr, sizeof sin);
      ip[10] = ip[11] = 0xFF;
      std::memcpy(&ip[12], &sin.sin_addr, 4);
    } else {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a->ifa_addr, sizeof sin6);
#if defined(__OpenBSD__)
      if (!publishableIpv6(flags_socket->get(), name, sin6)) continue;
#endif
      std::memcpy(ip.data(), &sin6.sin6_addr, 16);
    }
    out.push_back(ip);
  }
  return out;
}

#endif

}  // namespace

#if defined(__linux__)
namespace platform_internal {

bool ReadNetlinkAddress(const unsigned char* data, std::size_t size,
                        NetlinkAddress* out) {
  ifaddrmsg ifa;
  if (size < sizeof ifa) return false;
  std::memcpy(&ifa, data, sizeof ifa);
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return false;
  const std::size_t length = ifa.ifa_family == AF_INET ? 4 : 16;
  std::uint32_t flags = ifa.ifa_flags;
  const unsigned char* local = nullptr;
  const unsigned char* address = nullptr;
  // The attributes follow the aligned header, each a length, a type and a
  // value, aligned in turn.
  std::size_t offset = NLMSG_ALIGN(sizeof ifa);
  while (offset + sizeof(rtattr) <= size) {
    rtattr attr;
    std::memcpy(&attr, data + offset, sizeof attr);
    if (attr.rta_len < sizeof attr || attr.rta_len > size - offset) break;
    const unsigned char* value = data + offset + RTA_LENGTH(0);
    const std::size_t value_size = attr.rta_len - RTA_LENGTH(0);
    if (attr.rta_type == IFA_LOCAL && value_size == length) {
      local = value;
    } else if (attr.rta_type == IFA_ADDRESS && value_size == length) {
      address = value;
    } else if (attr.rta_type == IFA_FLAGS && value_size >= sizeof flags) {
      // The full flags; ifa_flags holds only their low eight bits.
      std::memcpy(&flags, value, sizeof flags);
    }
    offset += RTA_ALIGN(attr.rta_len);
  }
  const unsigned char* mine = local != nullptr ? local : address;
  if (mine == nullptr) return false;
  out->index = ifa.ifa_index;
  out->flags = flags;
  out->bytes = IpBytes{};
  if (ifa.ifa_family == AF_INET) {
    out->family = IpFamily::kIpv4;
    out->bytes[10] = out->bytes[11] = 0xFF;
    std::memcpy(&out->bytes[12], mine, 4);
  } else {
    out->family = IpFamily::kIpv6;
    std::memcpy(out->bytes.data(), mine, 16);
  }
  return true;
}

Result<NetlinkDump> ParseNetlinkAddressReply(std::string_view bytes,
                                             std::uint32_t sequence,
                                             unsigned int index,
                                             IpFamily family,
                                             std::vector<IpBytes>* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) {
      return Status::Error("netlink RTM_GETADDR: malformed message");
    }
    const unsigned char* payload = data + offset + NLMSG_HDRLEN;
    const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
    // Both NLMSG_ERROR and NLMSG_DONE carry an error code first: a negated
    // errno, or 0.
    int code = 0;
    if (payload_size >= sizeof code) std::memcpy(&code, payload, sizeof code);
    if (header.nlmsg_seq == sequence) {
      // The kernel marks the messages it wrote after the addresses changed
      // mid-dump; the list as a whole can no longer be trusted.
      if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        return NetlinkDump::kInterrupted;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        return ErrnoStatus("netlink RTM_GETADDR", netlinkErrno(code));
      }
      if (header.nlmsg_type == NLMSG_DONE) {
        // A dump the kernel had to stop part-way ends with its error.
        if (code < 0) {
          return ErrnoStatus("netlink RTM_GETADDR", netlinkErrno(code));
        }
        return NetlinkDump::kDone;
      }
      if (header.nlmsg_type == RTM_NEWADDR) {
        takeAddress(payload, payload_size, index, family, out);
      }
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return NetlinkDump::kMore;
}

Result<std::vector<IpBytes>> RetryInterruptedDump(
    const std::function<Result<NetlinkDump>(std::vector<IpBytes>*)>& dump) {
  for (int attempt = 0; attempt < kNetlinkDumpAttempts; ++attempt) {
    std::vector<IpBytes> out;
    Result<NetlinkDump> state = dump(&out);
    if (!state.ok()) return state.status;
    if (state.value() != NetlinkDump::kInterrupted) return out;
  }
  return Status::Error(
      "netlink RTM_GETADDR: the addresses kept changing during the dump (" +
      std::to_string(kNetlinkDumpAttempts) + " attempts)");
}

}  // namespace platform_internal
#endif

Result<std::vector<IpBytes>> InterfaceAddresses(const std::string& name,
                                                IpFamily family) {
#if defined(__linux__) || defined(__OpenBSD__) || defined(__FreeBSD__) || \
    defined(__DragonFly__) || defined(__NetBSD__) || defined(__APPLE__)
  const int af = family == IpFamily::kIpv4 ? AF_INET : AF_INET6;
  const unsigned int index = name.empty() || name.size() >= IFNAMSIZ
                                 ? 0
                                 : if_nametoindex(name.c_str());
  if (index == 0) return Status::Error("no network interface " + name);
#if defined(__linux__)
  return netlinkAddresses(index, af);
#else
  return ifaddrsAddresses(name, af);
#endif
#else
  (void)family;
  return Status::Error("cannot read the addresses of interface " + name +
                       " on this system");
#endif
}

}  // namespace zarix

// The reports that start a cycle besides the tick: SIGUSR1 through a pipe,
// and the kernel's address and link notifications. The pipe is plain POSIX;
// the notifications differ per system and live behind #if guards.
#include "net/events.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/interfaces.h"

#if defined(__linux__)
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#elif defined(__OpenBSD__)
#include <sys/types.h>
// The headers below need sys/types.h first.
#include <sys/socket.h>
// net/if.h and net/route.h need the two above.
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#endif

#if defined(__linux__) || defined(__OpenBSD__)
namespace zarix {
namespace {
// The link flags whose change counts: the link going up or down, its
// carrier coming or going.
constexpr unsigned int kLinkFlags = IFF_UP | IFF_RUNNING;
}  // namespace
}  // namespace zarix
#endif

namespace zarix {

namespace {

// The pipe of SIGUSR1: written by the handler, read by the event loop.
// Set once in main before any thread starts, never changed afterwards.
int g_wake_read = -1;
int g_wake_write = -1;

extern "C" void onWakeSignal(int) {
  // Only an async-signal-safe write; a full pipe already holds a wake-up.
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(g_wake_write, &byte, 1);
  (void)ignored;
  errno = saved;
}

bool setFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool StartThreadWithoutWakeSignal(std::thread* thread,
                                  std::function<void()> body) {
  sigset_t usr1;
  sigset_t old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  const bool masked = pthread_sigmask(SIG_BLOCK, &usr1, &old) == 0;
  bool started = false;
  try {
    *thread = std::thread(std::move(body));
    started = true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

Status InstallWakeSignal() {
  int fds[2];
  if (pipe(fds) != 0) return ErrnoStatus("pipe", errno);
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    return ErrnoStatus("fcntl", e);
  }
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onWakeSignal;
  sigemptyset(&action.sa_mask);
  // System calls that the signal interrupts are restarted where they can
  // be; the event loop's poll() returns early, which it takes in stride.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    g_wake_read = g_wake_write = -1;
    return ErrnoStatus("sigaction SIGUSR1", e);
  }
  return Status();
}

int WakeSignalFd() { return g_wake_read; }

bool DrainWakeSignal(int fd) {
  bool any = false;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

bool NetworkState::AddressAdded(const Address& address) {
  auto [it, inserted] = addresses_.insert(address);
  if (inserted) return true;
  if (it->state == address.state) return false;
  // The key is unchanged; only the state is replaced.
  const_cast<Address&>(*it).state = address.state;
  return true;
}

bool NetworkState::AddressRemoved(const Address& address) {
  return addresses_.erase(address) > 0;
}

bool NetworkState::LinkSeen(unsigned int index, unsigned int flags) {
  auto [it, inserted] = links_.emplace(index, flags);
  if (inserted) return true;
  if (it->second == flags) return false;
  it->second = flags;
  return true;
}

bool NetworkState::LinkRemoved(unsigned int index) {
  bool known = links_.erase(index) > 0;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    if (it->index == index) {
      it = addresses_.erase(it);
      known = true;
    } else {
      ++it;
    }
  }
  return known;
}

void NetworkState::Clear() {
  addresses_.clear();
  links_.clear();
}

AddressEvents::~AddressEvents() {
  if (fd_ >= 0) close(fd_);
}

#if defined(__linux__)

namespace {

// The IPv6 address flags whose change makes an address publishable or not
// (see InterfaceAddresses); a temporary address stays temporary.
constexpr std::uint32_t kStateFlags =
    IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED;

// Reads one address message's payload (`data`, `size` bytes) into
// `address`; false when it is too short or holds no address of IPv4 or
// IPv6.
bool readAddress(const unsigned char* data, std::size_t size,
                 NetworkState::Address* address) {
  platform_internal::NetlinkAddress read;
  if (!platform_internal::ReadNetlinkAddress(data, size, &read)) return false;
  address->index = read.index;
  address->family = read.family;
  address->bytes = read.bytes;
  address->state =
      read.family == IpFamily::kIpv6 ? read.flags & kStateFlags : 0;
  return true;
}

// The rtnetlink groups of the reports.
constexpr std::uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

}  // namespace

namespace platform_internal {

NetlinkEvents ParseNetlinkEvents(std::string_view bytes, std::uint32_t port,
                                 std::uint32_t sequence, NetworkState* state) {
  NetlinkEvents out;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header ||
        header.nlmsg_len > bytes.size() - offset) {
      break;
    }
    const bool dump = sequence != 0 && header.nlmsg_seq == sequence &&
                      header.nlmsg_pid == port;
    const unsigned char* body = data + offset + NLMSG_HDRLEN;
    const std::size_t body_size =
        header.nlmsg_len >= NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
    bool changed = false;
    switch (header.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        NetworkState::Address address;
        if (!readAddress(body, body_size, &address)) break;
        changed = header.nlmsg_type == RTM_NEWADDR
                      ? state->AddressAdded(address)
                      : state->AddressRemoved(address);
        break;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        ifinfomsg ifi;
        if (body_size < sizeof ifi) break;
        std::memcpy(&ifi, body, sizeof ifi);
        const auto index = static_cast<unsigned int>(ifi.ifi_index);
        changed = header.nlmsg_type == RTM_NEWLINK
                      ? state->LinkSeen(index, ifi.ifi_flags & kLinkFlags)
                      : state->LinkRemoved(index);
        break;
      }
      case NLMSG_DONE:
      case NLMSG_ERROR:
        if (dump) out.dump_done = true;
        break;
      default:
        break;
    }
    if (changed && !dump) out.changed = true;
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return out;
}

}  // namespace platform_internal

bool AddressEvents::Open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kGroups;
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  port_ = local.nl_pid;
  requestDump();
  return true;
}

void AddressEvents::requestDump() {
  if (dumps_done_ >= 2) return;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = dumps_done_ == 0 ? RTM_GETLINK : RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++next_sequence_;
  request.header.nlmsg_pid = port_;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, &request, request.header.nlmsg_len, 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Without the current state every refresh reads as a change until it
    // has been seen once: a few extra cycles, nothing worse.
    sequence_ = 0;
    dumps_done_ = 2;
    return;
  }
  sequence_ = request.header.nlmsg_seq;
}

bool AddressEvents::Read() {
  if (fd_ < 0) return false;
  bool changed = false;
  // The kernel fills datagrams of at most 32 KiB.
  std::vector<char> buffer(64 << 10);
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer.data(), buffer.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      if (errno == ENOBUFS) {
        // Reports were lost: what is known may be stale. Learn it again.
        state_.Clear();
        dumps_done_ = 0;
        requestDump();
        changed = true;
        continue;
      }
      close(fd_);
      fd_ = -1;
      return changed;
    }
    if (from.nl_pid != 0) continue;  // only the kernel's reports count
    const platform_internal::NetlinkEvents events =
        platform_internal::ParseNetlinkEvents(
            std::string_view(buffer.data(), static_cast<std::size_t>(n)), port_,
            sequence_, &state_);
    changed = changed || events.changed;
    if (events.dump_done) {
      sequence_ = 0;
      ++dumps_done_;
      requestDump();
    }
  }
}

#elif defined(__OpenBSD__)

namespace {

// The length a sockaddr of `sa_len` bytes takes in a routing message.
std::size_t roundUp(std::size_t length) {
  return length == 0 ? sizeof(long) : 1 + ((length - 1) | (sizeof(long) - 1));
}

// Reads the interface address (RTA_IFA) of an address message whose
// sockaddrs (listed by `addrs`) start at `data`, `size` bytes; false when
// it has none of IPv4 or IPv6.
bool readIfa(const unsigned char* data, std::size_t size, int addrs,
             unsigned int index, NetworkState::Address* address) {
  std::size_t offset = 0;
  for (int bit = 1; bit != 0 && bit <= RTA_IFA; bit <<= 1) {
    if ((addrs & bit) == 0) continue;
    if (offset + sizeof(sockaddr) > size) return false;
    sockaddr sa;
    std::memcpy(&sa, data + offset, sizeof sa);
    if (sa.sa_len > size - offset) return false;
    if (bit == RTA_IFA) {
      address->index = index;
      address->bytes = IpBytes{};
      address->state = 0;
      if (sa.sa_family == AF_INET && sa.sa_len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, data + offset, sizeof in);
        address->family = IpFamily::kIpv4;
        address->bytes[10] = address->bytes[11] = 0xFF;
        std::memcpy(&address->bytes[12], &in.sin_addr, 4);
        return true;
      }
      if (sa.sa_family == AF_INET6 && sa.sa_len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, data + offset, sizeof in6);
        address->family = IpFamily::kIpv6;
        std::memcpy(address->bytes.data(), &in6.sin6_addr, 16);
        return true;
      }
      return false;
    }
    offset += roundUp(sa.sa_len);
  }
  return false;
}

}  // namespace

bool AddressEvents::Open() {
  const int fd = socket(AF_ROUTE, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Only the messages that matter wake the loop.
  unsigned int filter = ROUTE_FILTER(RTM_NEWADDR) | ROUTE_FILTER(RTM_DELADDR) |
                        ROUTE_FILTER(RTM_IFINFO) |
                        ROUTE_FILTER(RTM_CHGADDRATTR);
  (void)setsockopt(fd, AF_ROUTE, ROUTE_MSGFILTER, &filter, sizeof filter);
  fd_ = fd;
  return true;
}

void AddressEvents::requestDump() {}

bool AddressEvents::Read() {
  if (fd_ < 0) return false;
  bool changed = false;
  std::vector<unsigned char> buffer(8 << 10);
  for (;;) {
    const ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      if (errno == ENOBUFS) {
        state_.Clear();
        changed = true;
        continue;
      }
      close(fd_);
      fd_ = -1;
      return changed;
    }
    const auto size = static_cast<std::size_t>(n);
    rt_msghdr header;
    if (size < sizeof header) continue;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.rtm_version != RTM_VERSION || header.rtm_msglen > size) {
      continue;
    }
    switch (header.rtm_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_CHGADDRATTR: {
        ifa_msghdr ifam;
        if (size < sizeof ifam) break;
        std::memcpy(&ifam, buffer.data(), sizeof ifam);
        NetworkState::Address address;
        if (ifam.ifam_hdrlen > size ||
            !readIfa(buffer.data() + ifam.ifam_hdrlen, size - ifam.ifam_hdrlen,
                     ifam.ifam_addrs, ifam.ifam_index, &address)) {
          changed = true;  // an address changed, though not one we can name
          break;
        }
        // The message carries no IPv6 address flags; a change of them
        // (deprecated, duplicate address detection over) comes as
        // RTM_CHGADDRATTR.
        if (header.rtm_type == RTM_NEWADDR) {
          if (state_.AddressAdded(address)) changed = true;
        } else {
          if (header.rtm_type == RTM_DELADDR) state_.AddressRemoved(address);
          changed = true;
        }
        break;
      }
      case RTM_IFINFO: {
        if_msghdr ifm;
        if (size < sizeof ifm) break;
        std::memcpy(&ifm, buffer.data(), sizeof ifm);
        if (state_.LinkSeen(
                ifm.ifm_index,
                static_cast<unsigned int>(ifm.ifm_flags) & kLinkFlags)) {
          changed = true;
        }
        break;
      }
      default:
        break;
    }
  }
}

#else

// No reports on this system: the ticks alone start cycles.
bool AddressEvents::Open() { return false; }
void AddressEvents::requestDump() {}
bool AddressEvents::Read() { return false; }

#endif

}  // namespace zarix

// What starts an update cycle besides the schedule's tick: a change of the
// machine's addresses or links, reported by the kernel (rtnetlink on Linux,
// the routing socket on OpenBSD; no reports elsewhere), and SIGUSR1, which a
// PPP ip-up script, a DHCP client hook or an OpenWrt hotplug script sends to
// ask for a cycle now. The event loop in schedule.cc waits on the
// descriptors these hand out. Everything system-specific lives in events.cc
// behind #if guards; on Linux, the reading of the kernel's notifications is
// declared at the end for its tests.
//
// Thread safety: InstallWakeSignal belongs to main, before any thread
// starts; an AddressEvents and the descriptor of WakeSignalFd belong to the
// one thread that runs the event loop. NetworkState is not locked.
#ifndef ZARIX_EVENTS_H_
#define ZARIX_EVENTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/status.h"
#include "net/ip_address.h"

namespace zarix {

// Sets SIGUSR1 to write one byte into a pipe of the process's own (the
// handler does nothing else), so that the signal never ends the process
// and the event loop learns of it through WakeSignalFd. Call it in main
// before any thread starts; a signal that arrives before the event loop
// runs waits in the pipe. Fails, leaving SIGUSR1 as it was, when the pipe
// cannot be made or the handler set.
Status InstallWakeSignal();

// Starts `body` on a new thread, put in `*thread`, that blocks SIGUSR1, as
// do the threads it starts in turn (libcurl's resolvers): the signal then
// always interrupts the event loop's poll() and never another thread's
// system call. False, leaving `*thread` as it was, when no thread can be
// had. The calling thread's signal mask is unchanged afterwards.
bool StartThreadWithoutWakeSignal(std::thread* thread,
                                  std::function<void()> body);

// The pipe's reading end (non-blocking), or -1 before InstallWakeSignal
// succeeded.
int WakeSignalFd();

// Reads everything waiting in the pipe of `fd`; true when at least one
// byte was there.
bool DrainWakeSignal(int fd);

// What the kernel last said about the addresses and links of the machine,
// so that a notification that only repeats it (an IPv6 address whose
// lifetimes a router advertisement refreshed, every few minutes) is not
// taken for a change.
class NetworkState {
 public:
  // One address: the interface's number, its family, the address (IPv4 in
  // its IPv4-mapped form) and those of its state flags that decide whether
  // it may be published (deprecated, tentative, failed duplicate address
  // detection; see InterfaceAddresses).
  struct Address {
    unsigned int index = 0;
    IpFamily family = IpFamily::kIpv4;
    IpBytes bytes{};
    std::uint32_t state = 0;
    bool operator<(const Address& o) const {
      return std::tie(index, family, bytes) <
             std::tie(o.index, o.family, o.bytes);
    }
  };

  // Notes that `address` exists; true when that is a change: the address
  // was not known, or was known with other state flags.
  bool AddressAdded(const Address& address);
  // Notes that `address` (its state ignored) is gone; true when it was
  // known.
  bool AddressRemoved(const Address& address);
  // Notes the flags of link `index` that matter (the caller keeps only
  // those: up, running); true when they differ from those known, or the
  // link was not known.
  bool LinkSeen(unsigned int index, unsigned int flags);
  // Notes that link `index` is gone, with its addresses; true when the
  // link or one of its addresses was known.
  bool LinkRemoved(unsigned int index);
  // Forgets everything (the kernel's notifications were lost).
  void Clear();
  std::size_t AddressCount() const { return addresses_.size(); }

 private:
  std::set<Address> addresses_;
  std::map<unsigned int, unsigned int> links_;
};

// The kernel's reports of address and link changes, read without waiting.
// Open fails quietly: a system without such reports, or a socket that
// cannot be opened, leaves Fd() at -1 and the program relies on its ticks.
// Not copyable; closes its socket when destroyed.
class AddressEvents {
 public:
  AddressEvents() = default;
  ~AddressEvents();
  AddressEvents(const AddressEvents&) = delete;
  AddressEvents& operator=(const AddressEvents&) = delete;

  // Subscribes to the kernel's reports of addresses (IPv4 and IPv6) and
  // links appearing, changing and disappearing, and asks for the current
  // ones so that their later refreshes are recognised. Returns whether
  // reports will come.
  bool Open();

  // The descriptor to wait on for reading, or -1 when nothing is open.
  int Fd() const { return fd_; }

  // Reads every report waiting and returns whether any is a change (see
  // NetworkState): an address added, removed, or whose state changed; a
  // link added, removed, gone up or down. Reports lost because the socket's
  // buffer overflowed count as a change. A failure of the socket other than
  // that closes it: the program goes on with its ticks alone.
  bool Read();

 private:
  // Asks for the next dump of the current links or addresses, if any
  // (Linux; the routing socket has no such dump, so on OpenBSD an address
  // counts as a change the first time it is reported).
  void requestDump();

  int fd_ = -1;
  NetworkState state_;
#if defined(__linux__)
  // The dumps of the current links, then addresses, asked for at Open and
  // again after lost reports.
  std::uint32_t port_ = 0;      // the socket's netlink port
  std::uint32_t sequence_ = 0;  // of the dump in progress, 0 when none
  std::uint32_t next_sequence_ = 0;
  int dumps_done_ = 0;  // 0: none, 1: links, 2: links and addresses
#endif
};

#if defined(__linux__)
// Internal to AddressEvents on Linux, declared here only for its tests;
// nothing else calls it.
namespace platform_internal {

// What one datagram from the rtnetlink socket held.
struct NetlinkEvents {
  bool changed = false;    // a notification that changes `state`
  bool dump_done = false;  // the end of the dump numbered `sequence`
};

// Reads `bytes`, one datagram received on an rtnetlink socket subscribed to
// address and link notifications, message by message, and notes each
// RTM_NEWADDR, RTM_DELADDR, RTM_NEWLINK and RTM_DELLINK in `state`.
// Messages that answer this socket's own dump request (sent from netlink
// port `port`, numbered `sequence`, nonzero) describe what already exists:
// they fill `state` without counting as a change. Addresses of families other
// than IPv4 and IPv6 are skipped, as are other message types, messages too
// short for their body, and bytes after the last whole message. Never reads
// outside `bytes`.
NetlinkEvents ParseNetlinkEvents(std::string_view bytes, std::uint32_t port,
                                 std::uint32_t sequence, NetworkState* state);

}  // namespace platform_internal
#endif

}  // namespace zarix

#endif  // ZARIX_EVENTS_H_

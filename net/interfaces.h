// The addresses a network interface holds, asked of the operating system:
// rtnetlink on Linux, getifaddrs (and on OpenBSD an ioctl for the IPv6
// address flags) elsewhere. Everything system-specific lives in
// interfaces.cc behind #if guards; on Linux, the reading of the kernel's
// address dump is declared at the end for its tests and fuzz target.
//
// Thread safety: every function may be called from any thread.
#ifndef ZARIX_INTERFACES_H_
#define ZARIX_INTERFACES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "net/ip_address.h"

namespace zarix {

// The addresses of `family` that the network interface named `name`
// holds now, in the order the system lists them, with IPv4 addresses in
// their IPv4-mapped form. IPv6 addresses that a server must not be published
// under are left out: temporary (privacy) addresses, deprecated ones (their
// preferred lifetime is over), and those whose duplicate address detection
// is still running or has failed (tentative, optimistic, duplicated). Linux
// reads the addresses and their flags through rtnetlink; OpenBSD through
// getifaddrs and the SIOCGIFAFLAG_IN6 ioctl; other BSDs and macOS through
// getifaddrs alone, without the flags. Nothing is left out for public or
// private: the caller decides. On Linux a list that the kernel reports
// interrupted by a change of the addresses is asked for again, at most 3
// times in all. Fails when there is no interface of
// that name, when the system cannot be asked, or when every Linux attempt
// was interrupted; an interface without an address of `family` gives an
// empty list. Safe from any thread.
Result<std::vector<IpBytes>> InterfaceAddresses(const std::string& name,
                                                IpFamily family);

#if defined(__linux__)
// Internal to InterfaceAddresses on Linux, declared here only for its tests
// and its fuzz target; nothing else calls them.
namespace platform_internal {

// Where one datagram of the kernel's reply leaves an address dump.
enum class NetlinkDump {
  kMore,         // the dump goes on in the next datagram
  kDone,         // the dump is complete
  kInterrupted,  // the addresses changed while the kernel wrote the dump:
                 // what it listed may miss some or hold stale ones
};

// Reads `bytes`, one datagram of the kernel's reply to the RTM_GETADDR dump
// request numbered `sequence`, message by message, and appends to `out` the
// address of each RTM_NEWADDR message for the interface numbered `index`
// and of `family` whose flags allow it to be published (see
// InterfaceAddresses; IPv4 in its IPv4-mapped form). Messages with another
// sequence number are skipped, as are bytes after the last whole message
// header.
//
// Returns kInterrupted at the first message of the dump that carries
// NLM_F_DUMP_INTR (NLMSG_DONE included; the caller drops what was
// appended), kDone at NLMSG_DONE, and kMore when the datagram ends without
// either. Fails, with the text "netlink RTM_GETADDR: " and the system's
// description of the error, at an NLMSG_ERROR message and at an NLMSG_DONE
// that reports a failure; an error number that is missing or cannot be
// negated to a positive one reads as EPROTO. Fails with "netlink
// RTM_GETADDR: malformed message" at a message whose length is shorter than
// its header or runs past the end of `bytes`. Never reads outside `bytes`.
Result<NetlinkDump> ParseNetlinkAddressReply(std::string_view bytes,
                                             std::uint32_t sequence,
                                             unsigned int index,
                                             IpFamily family,
                                             std::vector<IpBytes>* out);

// One address of an RTM_NEWADDR or RTM_DELADDR message.
struct NetlinkAddress {
  unsigned int index = 0;  // the interface's number
  IpFamily family = IpFamily::kIpv4;
  IpBytes bytes{};          // IPv4 in its IPv4-mapped form
  std::uint32_t flags = 0;  // every IFA_F_* flag, IFA_FLAGS included
};

// Reads the payload of one address message (`data`, `size` bytes: the
// ifaddrmsg header and its attributes) into `out`. On a point-to-point link
// IFA_LOCAL is the machine's own address and IFA_ADDRESS the peer's;
// elsewhere IFA_ADDRESS alone is given, and is the machine's. False when the
// payload is shorter than its header, is of another family than IPv4 or
// IPv6, or holds neither attribute at the family's length. Never reads
// outside the payload. Shared by InterfaceAddresses and the address events.
bool ReadNetlinkAddress(const unsigned char* data, std::size_t size,
                        NetlinkAddress* out);

// How many times in all InterfaceAddresses asks for a dump that the kernel
// keeps reporting interrupted.
inline constexpr int kNetlinkDumpAttempts = 3;

// Calls `dump` with an empty list to fill until it returns anything but
// kInterrupted, at most kNetlinkDumpAttempts times, and returns the list of
// the last call (kMore counts as kDone). Fails with the first failure `dump`
// returns, or, when every call returned kInterrupted, with "netlink
// RTM_GETADDR: the addresses kept changing during the dump (3 attempts)".
Result<std::vector<IpBytes>> RetryInterruptedDump(
    const std::function<Result<NetlinkDump>(std::vector<IpBytes>*)>& dump);

}  // namespace platform_internal
#endif

}  // namespace zarix

#endif  // ZARIX_INTERFACES_H_

// The few things the program needs from the operating system that differ
// between systems: the path of the running executable, the standard
// descriptors and the process's protections set up at start, and (on
// OpenBSD) the narrowing of the process's rights once it has started.
// Everything system-specific lives in platform.cc behind #if guards; on
// Linux, the reading of the kernel's address dump is declared at the end for
// its tests and fuzz target.
//
// Thread safety: ExecutablePath may be called from any thread; the set-up
// functions belong to main, before any thread starts.
#ifndef ZARIX_PLATFORM_H_
#define ZARIX_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ip_address.h"
#include "status.h"

namespace zarix {

// Returns the absolute path of the running executable, or an error when the
// system cannot tell. `argv0` is the name the program was started by; it is
// used only on systems that offer nothing better.
Result<std::string> ExecutablePath(const char* argv0);

// Cleans `path` lexically: runs of '/' become one, "." elements are dropped,
// each ".." is dropped together with the element before it (a ".." at the
// root is dropped alone; leading ".." elements of a relative path stay), and
// a trailing '/' is dropped. The empty result is ".".
std::string CleanPath(const std::string& path);

// The directory part of `path` (everything before its last element),
// cleaned; "." when `path` has no '/'.
std::string DirPath(const std::string& path);

// Gives up the rights the running updater does not need, where the system
// offers a way. On OpenBSD, unveil() leaves only the system trust store and
// the resolver's files visible (read-only), and pledge() keeps "stdio inet
// dns rpath route" (route: the address flags that InterfaceAddresses reads);
// the configuration file must be read before. Elsewhere it does
// nothing. Call it once the configuration is read and before any thread
// starts.
//
// Returns an error when the system refuses, and the rights may then be
// narrower than asked, not unchanged: once one unveil() call has succeeded,
// every path not unveiled is hidden, so a refusal part-way leaves only the
// files unveiled before it visible (a hidden trust store or resolver file
// makes every exchange fail). A refused pledge() leaves the unveiled view
// in place, without the pledge.
Status NarrowProcessRights();

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null (read and
// write) onto each one that is closed. A program started with one of them
// closed would otherwise hand that number to the first file or socket it
// opens, and standard output or the log would then write into it. Call it
// first in main, before anything opens a descriptor. Returns an error when
// /dev/null cannot be opened; some of the three may then still be closed.
Status OpenStandardDescriptors();

// Keeps the process's secrets from leaving it by the ways the system offers
// without being asked: removes SSLKEYLOGFILE from the environment (libcurl
// would otherwise write every TLS session's keys to the file it names),
// turns core dumps off (RLIMIT_CORE 0), and on Linux marks the process
// non-dumpable, which also keeps other processes of the same user from
// reading its memory. Reading the process's own /proc entries (such as
// /proc/self/exe for ExecutablePath) still works. Call it in main before
// libcurl is initialised and before any thread starts. Returns an error
// when the system refuses one of the steps; the others are still taken.
Status KeepSecretsInProcess();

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

#endif  // ZARIX_PLATFORM_H_

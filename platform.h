// The few things the program needs from the operating system that differ
// between systems: the path of the running executable, and (on OpenBSD) the
// narrowing of the process's rights once it has started. Everything
// system-specific lives in platform.cc behind #if guards.
//
// Thread safety: ExecutablePath may be called from any thread.
#ifndef ZARIX_PLATFORM_H_
#define ZARIX_PLATFORM_H_

#include <string>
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
// offers a way: on OpenBSD, unveil() leaves only the configuration file at
// `config_path`, the system trust store and the resolver's files visible
// (read-only), and pledge()
// keeps "stdio inet dns rpath route" (route: the address flags that
// InterfaceAddresses reads). Elsewhere it does nothing. Call it once the
// configuration is read and before any thread starts. Returns an error when
// the system refuses; the program then carries on with its rights unchanged.
Status NarrowProcessRights(const std::string& config_path);

// The addresses of `family` that the network interface named `name`
// holds now, in the order the system lists them, with IPv4 addresses in
// their IPv4-mapped form. IPv6 addresses that a server must not be published
// under are left out: temporary (privacy) addresses, deprecated ones (their
// preferred lifetime is over), and those whose duplicate address detection
// is still running or has failed (tentative, optimistic, duplicated). Linux
// reads the addresses and their flags through rtnetlink; OpenBSD through
// getifaddrs and the SIOCGIFAFLAG_IN6 ioctl; other BSDs and macOS through
// getifaddrs alone, without the flags. Nothing is left out for public or
// private: the caller decides. Fails when there is no interface of that
// name, or the system cannot be asked; an interface without an address of
// `family` gives an empty list. Safe from any thread.
Result<std::vector<IpBytes>> InterfaceAddresses(const std::string& name,
                                                IpFamily family);

}  // namespace zarix

#endif  // ZARIX_PLATFORM_H_

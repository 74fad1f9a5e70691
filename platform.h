// The few things the program needs from the operating system that differ
// between systems: the path of the running executable, and (on OpenBSD) the
// narrowing of the process's rights once it has started. Everything
// system-specific lives in platform.cc behind #if guards.
//
// Thread safety: ExecutablePath may be called from any thread.
#ifndef ZARIX_PLATFORM_H_
#define ZARIX_PLATFORM_H_

#include <string>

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
// keeps "stdio inet dns rpath". Elsewhere it does nothing. Call it once the
// configuration is read and before any thread starts. Returns an error when
// the system refuses; the program then carries on with its rights unchanged.
Status NarrowProcessRights(const std::string& config_path);

}  // namespace zarix

#endif  // ZARIX_PLATFORM_H_

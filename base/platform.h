// The few things of the process that differ between systems: the path of
// the running executable, the standard descriptors, the process's
// protections and its memory allocator set up at start, and (on OpenBSD) the
// narrowing of the process's rights once it has started. Everything
// system-specific about them lives in platform.cc behind #if guards; the
// addresses of network interfaces, the other thing that differs, live in
// interfaces.h.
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

#include "base/status.h"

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
//
// `socket_path`, when not empty, is the Unix socket the status server will
// listen on: it stays visible for creating and removing, and the pledge
// keeps "unix cpath" too. `commands` are the programs command targets run:
// each stays visible for executing, with /dev/null for reading, and the
// pledge keeps "proc exec". `trust_paths` are the configured CA file and
// folder, kept visible for reading beside the system's.
Status NarrowProcessRights(const std::string& socket_path = "",
                           const std::vector<std::string>& commands = {},
                           const std::vector<std::string>& trust_paths = {});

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

// Asks the C library for one malloc arena for the whole process, where it
// keeps one per thread (glibc): cycles run on up to four worker threads, and
// each arena would hold what its last thread freed (see "One malloc arena"
// in doc/BENCHMARKS.md for the figures). Elsewhere it does nothing. Call it
// in main before any thread starts.
void UseOneMallocArena();

}  // namespace zarix

#endif  // ZARIX_PLATFORM_H_

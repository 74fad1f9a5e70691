// The updater's configuration: the DNSPod login token and the A records to
// keep pointed at the machine's public address, read once at start from an
// INI file and shared read-only by every update cycle afterwards.
//
// The file:
//   [common]
//   id = 12345              ; the API token's ID
//   token = 0123abcd...     ; the API token itself
//   [domain<home>]          ; any name of the form domain<...>
//   domain = example.com    ; the zone at DNSPod
//   prefix = home           ; the record's name in the zone
//
// Thread safety: a Config is immutable once built; share it freely.
#ifndef ZARIX_CONFIG_H_
#define ZARIX_CONFIG_H_

#include <string>
#include <utility>
#include <vector>

namespace zarix {

// One A record to maintain.
struct DomainConfig {
  std::string Domain;  // the zone as registered at DNSPod
  std::string Prefix;  // the record's name inside the zone, exactly as listed
};

struct Config {
  // "ID,token" as the API takes it; empty unless both were configured.
  std::string LoginToken;
  // The complete domain sections, in file order.
  std::vector<DomainConfig> DomainList;

  // True when there is nothing to do: no token or no record.
  bool Empty() const { return LoginToken.empty() || DomainList.empty(); }
};

// Reads the configuration file at `path`. Every failure (a missing or
// unreadable file, an incomplete [common] section, no complete domain
// section) folds into an empty token, an empty list, or both; nothing is
// reported. Sections whose names do not match ^domain<.+>$ and keys other
// than id, token, domain and prefix are ignored.
std::pair<std::string, std::vector<DomainConfig>> GetIniConfig(
    const std::string& path);

// Returns `name` placed in the directory of the running executable, or
// `name` unchanged (relative to the working directory) when the executable's
// path cannot be learned. `argv0` is passed to ExecutablePath.
std::string RelativeFile(const std::string& name, const char* argv0 = nullptr);

// RelativeFile's joining step, apart from the system: the directory of
// `executable` (cleaned) joined with `name`.
std::string FileBeside(const std::string& executable, const std::string& name);

}  // namespace zarix

#endif  // ZARIX_CONFIG_H_

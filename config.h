// The updater's configuration: the DNSPod credentials (a login token for the
// token API, or a key pair for API 3.0), the records to keep pointed at the
// machine's public addresses, and where each address family is learned
// from; read once at start from an INI file and shared read-only by every
// update cycle afterwards.
//
// The file:
//   [common]
//   id = 12345              ; the API token's ID
//   token = 0123abcd...     ; the API token itself
//   secret_id = AKID...     ; optional: an API 3.0 key pair, used instead
//   secret_key = ...        ;   of the token when both halves are given
//   ipv4_from = https://api.ipify.org/      ; optional: where to learn the
//   ipv6_from = iface:eth0, https://...     ;   address of each family
//   ipv6_prefix_length = 64 ; optional: the prefix kept by ipv6_host (1-128)
//   site = cn               ; optional: cn (dnspod.cn) or intl (dnspod.com,
//                           ;   API 3.0 only)
//   [domain<home>]          ; any name of the form domain<...>
//   domain = example.com    ; the zone at DNSPod
//   prefix = home           ; the record's name in the zone
//   type = AAAA             ; optional: A (the default) or AAAA
//   ipv6_host = ::1234      ; optional, AAAA only: another machine's host
//                           ;   part (or MAC address) joined to the prefix
//   line = 电信             ; optional: the DNSPod line (name or id) whose
//                           ;   record of this name and type is kept
//   ipv4_from = iface:wan2  ; optional: the record's own sources (ipv4_from
//                           ;   in an A section; ipv6_from and
//                           ;   ipv6_prefix_length in an AAAA section)
//   account = office        ; optional: the [account<office>] whose
//                           ;   credentials update it ([common]'s without)
//   create = yes            ; optional: create the record when missing
//   ttl = 600               ;   with this TTL (1-604800 s, default 600)
//   [account<office>]       ; optional, any name of the form account<...>:
//   secret_id = AKID...     ;   id and token, or secret_id and secret_key,
//   secret_key = ...        ;   and site, as in [common]
//   [notify<ops>]           ; optional, any name of the form notify<...>:
//   url = https://oapi...   ;   a notification target (see ReadNotifyTarget
//                           ;   in notify.h for its keys)
//   [status]                ; optional: the read-only status server
//   listen = 127.0.0.1:8053 ;   a loopback address and port, [::1]:PORT, or
//                           ;   unix:/absolute/path
//   allow_remote = yes      ;   optional: needed for any other address
//   grace = 120             ;   optional: seconds a record may miss its
//                           ;   address before /healthz says so (0)
//
// With both secret_id and secret_key, every record is updated through API
// 3.0 and id and token may be left out. When a file holds both a complete
// key pair and a complete token, the key pair wins: the token is read but
// never used. A key pair lets the user restrict and revoke what the program
// may do, which a token cannot, so a file naming one meant it.
//
// Thread safety: a Config is immutable once built; share it freely.
#ifndef ZARIX_CONFIG_H_
#define ZARIX_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "dnspod/record.h"
#include "net/http.h"
#include "net/ip_address.h"
#include "net/public_ip.h"
#include "notify/notify.h"
#include "status/server.h"

namespace zarix {

// One record to maintain.
struct DomainConfig {
  std::string Domain;  // the zone as registered at DNSPod
  std::string Prefix;  // the record's name inside the zone, exactly as listed
  // A (pointed at the IPv4 address) or AAAA (at the IPv6 address).
  RecordType Type = RecordType::kA;
  // AAAA only: the host part of another machine; the record is pointed at
  // the learned IPv6 address's prefix (Config::Ipv6PrefixLength bits)
  // joined with it (see ParseHostPart). None: at the learned address.
  std::optional<IpBytes> Ipv6Host;
  // The DNSPod line of the record, by its name as DNSPod lists it ("默认",
  // "电信") or its id ("0"): of the records of this name and type, only
  // the one on that line is kept. "": the record of any line (the first
  // enabled one listed).
  std::string Line;
  // The [account<NAME>] whose credentials update this record, by NAME; ""
  // for [common]'s.
  std::string Account;
  // Create the record (on Line, or 默认 without one, with CreateTtl) when
  // no record of this name, type and line exists. Off: such a record is a
  // failure, "record not found".
  bool Create = false;
  std::int64_t CreateTtl = 600;
  // The record's own address sources (ipv4_from of an A section, ipv6_from
  // of an AAAA section) and, AAAA only, the prefix length its ipv6_host is
  // joined to; none: [common]'s (Config::SourcesFor, PrefixLengthFor).
  std::optional<std::vector<AddressSource>> From;
  std::optional<int> PrefixLength;
  // The record as people read it: "home.example.com", with the line when
  // one is set ("home.example.com（电信）"), so that the records of one
  // name on two lines are told apart.
  std::string Label() const {
    return Prefix + "." + Domain + (Line.empty() ? "" : "（" + Line + "）");
  }
};

// Which DNSPod: dnspod.cn (API 3.0 at dnspod.tencentcloudapi.com) or the
// international site dnspod.com (dnspod.intl.tencentcloudapi.com).
enum class ApiSite { kChina, kInternational };

// One set of DNSPod credentials: [common]'s or an [account<NAME>]'s.
struct AccountConfig {
  std::string Name;        // NAME; "" for [common]
  std::string LoginToken;  // "ID,token", or "" without a complete token
  std::string SecretId;    // the API 3.0 key pair, both or neither
  std::string SecretKey;
  ApiSite Site = ApiSite::kChina;

  bool UsesApi3() const { return !SecretId.empty() && !SecretKey.empty(); }
  bool HasCredential() const { return UsesApi3() || !LoginToken.empty(); }
  // "token API" or "API 3.0".
  const char* ApiName() const { return UsesApi3() ? "API 3.0" : "token API"; }
  // How people read it: "account<NAME>", or "common".
  std::string Shown() const {
    return Name.empty() ? "common" : "account<" + Name + ">";
  }
};

// The [status] section: where the status server listens and how long a
// record may miss its address before the health answer fails.
struct StatusSettings {
  ListenAddress listen;
  bool allow_remote = false;
  std::int64_t grace = 0;  // seconds
};

struct Config {
  // "ID,token" as the API takes it; empty unless both were configured.
  std::string LoginToken;
  // The complete domain sections, in file order.
  std::vector<DomainConfig> DomainList;
  // Where the IPv4 and the IPv6 address are learned, in the order they are
  // tried. The reader fills in DefaultAddressSources for a key the file
  // leaves out; an empty list (a Config made by hand) learns nothing.
  std::vector<AddressSource> Ipv4From;
  std::vector<AddressSource> Ipv6From;
  // Ipv4From or Ipv6From.
  const std::vector<AddressSource>& SourcesOf(IpFamily family) const {
    return family == IpFamily::kIpv4 ? Ipv4From : Ipv6From;
  }
  // The API 3.0 key pair; both empty unless both were configured. Last, so
  // that a Config initialized in braces as {token, records} still compiles.
  std::string SecretId;
  std::string SecretKey;
  // The prefix length that ipv6_host parts are joined to (1 to 128).
  int Ipv6PrefixLength = 64;
  // The site whose API 3.0 host is used.
  ApiSite Site = ApiSite::kChina;
  // The notification targets ([notify<...>] sections), in file order.
  std::vector<NotifyTarget> Notify;
  // The status server; none without a [status] section.
  std::optional<StatusSettings> StatusServer;
  // The [account<NAME>] sections, in file order; each holds a credential.
  std::vector<AccountConfig> Accounts;
  // [common]'s ca_file and ca_path: a PEM file and a hashed folder of the
  // certificates servers are verified against; both empty for the
  // system's (HttpOptions).
  std::string CaFile;
  std::string CaPath;

  // Every account records may use: [common]'s first (index 0, whether or
  // not it holds a credential), then Accounts.
  std::vector<AccountConfig> AllAccounts() const;
  // The index in AllAccounts of the account of `d`: 0 for [common]'s, and 0
  // for a name no section has (the reader refuses such a file).
  std::size_t AccountIndex(const DomainConfig& d) const;
  // The address sources of `d`: its own, or [common]'s of its family.
  const std::vector<AddressSource>& SourcesFor(const DomainConfig& d) const {
    return d.From ? *d.From : SourcesOf(FamilyOf(d.Type));
  }
  // The prefix length `d`'s ipv6_host is joined to.
  int PrefixLengthFor(const DomainConfig& d) const {
    return d.PrefixLength ? *d.PrefixLength : Ipv6PrefixLength;
  }

  // True when records are updated through API 3.0 (the key pair is set),
  // false when through the token API.
  bool UsesApi3() const { return !SecretId.empty() && !SecretKey.empty(); }

  // True when there is nothing to do: no record whose account holds a
  // token or a key pair.
  bool Empty() const;
};

// The address record `d` of `config` gets when its family's address was
// learned as `learned` (canonical text): `learned` itself, or, with an
// ipv6_host, the first config.Ipv6PrefixLength bits of `learned` joined
// with the host part, in canonical text.
std::string AddressFor(const Config& config, const DomainConfig& d,
                       const std::string& learned);

// The transport settings every exchange of `config`'s program uses: the
// trust store it names, every other setting at its default.
HttpOptions HttpOptionsOf(const Config& config);

// Reads the configuration file at `path`.
//
// A missing or unreadable file, an incomplete [common] section (id or token
// empty, and no key pair) and domain sections without both domain and
// prefix (left out) are not errors: they give a Config without credentials,
// without records, or both, whose Empty() says there is nothing to do.
//
// An unusable value of ipv4_from, ipv6_from (see ParseAddressSources) or of
// a domain section's type (A or AAAA, letters in either case; checked also
// in a section that is left out) is an error, whose text names the section,
// the key and what is wrong, in one line: [domain<v6>] type: "MX" is not A
// or AAAA. So is half a key pair, secret_id without secret_key or the other
// way round, whatever else the file holds; its text names the missing key
// and never quotes the half that was given: [common] secret_key: missing;
// secret_id and secret_key go together. An empty value counts as a missing
// key. A section name with anything QuoteText (quote.h) escapes (a control
// or invisible character, '"', '\', bytes that are not UTF-8) appears
// quoted by it inside the brackets: ["domain<\x1b[2J>"] type: "MX" is not A
// or AAAA.
//
// Two complete domain sections for the same record (zone, prefix, type and
// line alike) are an error naming both: [domain<nas>] prefix: the AAAA
// record "home.example.com" is already kept by [domain<router>]; one
// section per record. So are two of one name and type of which only one
// names a line: the other, without a line, could take the same record. A
// line key with an empty value is an error too: [domain<nas>] line: empty;
// ....
//
// An [account<NAME>] section needs a complete token or key pair (half a
// key pair is an error as in [common]); a record's account must name one:
// [domain<vpn>] account: "office" names no section [account<office>]. With
// account sections in the file, a record without an account while [common]
// holds no credential is an error too. A record section's create is yes
// or no, its ttl 1 to 604800, its ipv4_from/ipv6_from a source list of its
// own type's family, its ipv6_prefix_length 1 to 128 (AAAA only); an empty
// value of any of them is an error.
//
// A [notify<NAME>] section with an unusable value is an error too, read by
// ReadNotifyTarget (notify.h), after every domain section; its text never
// quotes the url: [notify<ops>] url: not an https:// address ...
//
// [common]'s ca_file must name a readable file and ca_path a readable
// folder, or the file is refused: [common] ca_file: "/etc/ca.pem" does not
// exist. An empty value is the system's trust store.
//
// A [status] section needs listen (ParseListenAddress); an address that is
// not loopback needs allow_remote = yes too; allow_remote is yes or no,
// grace a number of seconds from 0 to 86400. Anything else there is an
// error naming the key: [status] listen: "0.0.0.0:8053" is not a loopback
// address; set allow_remote = yes to serve other machines.
//
// Sections whose names match none of ^domain<.+>$, ^account<.+>$,
// ^notify<.+>$ and status, and other keys, are ignored.
Result<Config> GetIniConfig(const std::string& path);

// Returns `name` placed in the directory of the running executable, or
// `name` unchanged (relative to the working directory) when the executable's
// path cannot be learned. `argv0` is passed to ExecutablePath.
std::string RelativeFile(const std::string& name, const char* argv0 = nullptr);

// RelativeFile's joining step, apart from the system: the directory of
// `executable` (cleaned) joined with `name`.
std::string FileBeside(const std::string& executable, const std::string& name);

}  // namespace zarix

#endif  // ZARIX_CONFIG_H_

// Public address discovery: learns the address under which this machine is
// reached from the internet, one address family at a time, from a list of
// sources tried in order:
//   - an echo URL (http:// or https://), a web endpoint that answers a GET
//     with the caller's address as plain text; the GET connects over the
//     family asked for only, so a service with addresses of both families
//     answers with the caller's address of that family;
//   - iface:NAME, the addresses the local network interface NAME holds.
// Only a usable address counts: one of the family asked for that is public
// (see IsPublicAddress in ip_address.h). A source that fails or gives no
// usable address is passed over for the next one.
//
// The program's default sources are compiled in; tests name fakes.
//
// Thread safety: AddressDiscovery may be used from any number of threads.
#ifndef ZARIX_PUBLIC_IP_H_
#define ZARIX_PUBLIC_IP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "net/http.h"
#include "net/ip_address.h"

namespace zarix {

// The default echo endpoints. Each has addresses of its own family only.
inline constexpr char kIpv4EchoUrl[] = "https://api.ipify.org/";
inline constexpr char kIpv6EchoUrl[] = "https://api6.ipify.org/";

// No address is this long; a longer echo reply fails the exchange.
inline constexpr std::size_t kMaxEchoReplyBytes = 64u << 10;

// One place to learn an address from.
struct AddressSource {
  enum class Kind { kEchoUrl, kInterface };
  Kind kind = Kind::kEchoUrl;
  // The URL for kEchoUrl; the interface's name for kInterface.
  std::string target;

  bool operator==(const AddressSource& other) const {
    return kind == other.kind && target == other.target;
  }
};

// The sources used when the configuration names none: the one echo URL of
// `family` above.
std::vector<AddressSource> DefaultAddressSources(IpFamily family);

// Parses a list of sources as the configuration writes it: items separated
// by white space (any Unicode White_Space character) or commas, each either
//   - a URL beginning "http://" or "https://" (letters of the scheme in
//     either case) that libcurl's URL parser accepts, with a non-empty host
//     right after the "//" and a port other than 0, or
//   - "iface:" (either case) followed by an interface name as the systems
//     take one: 1 to 15 bytes, no control byte (below 0x20, or 0x7f), space
//     or '/', and neither "." nor ".."; a ':' is allowed (eth0:1).
// Fails, naming the first bad item quoted as QuoteText (quote.h) quotes it,
// on anything else, and on a text that holds no item at all.
Result<std::vector<AddressSource>> ParseAddressSources(std::string_view text);

// The canonical address text in an echo reply `body`: white space trimmed
// from both ends, the rest parsed as one IP address. Fails with
// "ip not found" when the rest is not an address.
Result<std::string> ParseEchoReply(std::string_view body);

struct EchoOptions {
  // The transport's settings for echo URLs (HttpOptions: the trust store,
  // the time limit).
  HttpOptions http;
};

class AddressDiscovery {
 public:
  explicit AddressDiscovery(EchoOptions options = {});

  // Asks `sources` in order for this machine's public address of `family`
  // and returns the first usable one, in canonical text. Fails with the last
  // source's error when no source gives one, or when `sources` is empty.
  // When `answered` is not null, it gets the index in `sources` of the one
  // that gave the address (left as it was on failure).
  Result<std::string> GetPublicNetworkIp(
      IpFamily family, const std::vector<AddressSource>& sources,
      std::size_t* answered = nullptr);

  // Asks one source. An echo URL gets a GET over `family` only, straight to
  // its host and never through a proxy (within the time limit of
  // EchoOptions::http, redirects to http:// and https:// followed, a reply
  // of at most 64 KiB); its reply must have a 2xx status, parse as
  // ParseEchoReply does and be a public address of `family`. An interface gives
  // its first address of `family` that is public, in the order the system lists
  // them (see InterfaceAddresses in interfaces.h). Fails with the transport's
  // or the system's message, "ip not found", HttpStatusError, or a text saying
  // why the address is not usable.
  Result<std::string> AskSource(IpFamily family, const AddressSource& source);

 private:
  HttpClient http_;
};

}  // namespace zarix

#endif  // ZARIX_PUBLIC_IP_H_

// Public address discovery: asks an address-echo web endpoint, which answers
// a GET with the caller's address as plain text, for the address under which
// this machine reaches the internet.
//
// The program uses the compiled-in endpoint; tests pass a fake's address.
//
// Thread safety: GetPublicNetworkIp may run from any number of threads.
#ifndef ZARIX_PUBLIC_IP_H_
#define ZARIX_PUBLIC_IP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "http.h"
#include "status.h"

namespace zarix {

// The echo endpoint. It has no IPv6 address, so even a dual-stack machine
// learns the IPv4 address that an A record needs.
inline constexpr char kEchoUrl[] = "http://api.ipify.org/";

// No address is this long; a longer echo reply fails the exchange.
inline constexpr std::size_t kMaxEchoReplyBytes = 64u << 10;

struct EchoOptions {
  std::string url = kEchoUrl;
  // Empty: the system trust store (used only if the endpoint redirects to
  // https). Tests name their CA here.
  std::string ca_file;
  // The overall limit of one exchange, in milliseconds.
  long timeout_ms = 10000;
};

// The canonical address text in an echo reply `body`: white space trimmed
// from both ends, the rest parsed as one IP address. Fails with
// "ip not found" when the rest is not an address.
Result<std::string> ParseEchoReply(std::string_view body);

class AddressDiscovery {
 public:
  explicit AddressDiscovery(EchoOptions options = {});

  // GETs the echo endpoint and returns the address it names, canonical.
  // Fails with the transport's message, or "ip not found".
  Result<std::string> GetPublicNetworkIp();

 private:
  const std::string url_;
  HttpClient http_;
};

}  // namespace zarix

#endif  // ZARIX_PUBLIC_IP_H_

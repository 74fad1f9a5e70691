#include "public_ip.h"

#include <optional>
#include <utility>

#include "pellisk/pellisk.h"
#include "platform.h"
#include "quote.h"

namespace zarix {

namespace {

constexpr char kInterfacePrefix[] = "iface:";

// Interface names are at most 15 bytes on Linux and the BSDs (IFNAMSIZ 16,
// with the terminating NUL).
constexpr std::size_t kMaxInterfaceName = 15;

// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<AddressSource> parseSource(std::string_view item) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithNoCase(item, scheme)) continue;
    const std::string_view rest = item.substr(scheme.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
      return Status::Error(QuoteText(item) + " names no host");
    }
    return AddressSource{AddressSource::Kind::kEchoUrl, std::string(item)};
  }
  if (startsWithNoCase(item, kInterfacePrefix)) {
    const std::string_view name = item.substr(sizeof kInterfacePrefix - 1);
    if (name.empty()) {
      return Status::Error(QuoteText(item) + " names no interface");
    }
    if (name.size() > kMaxInterfaceName) {
      return Status::Error(QuoteText(item) +
                           ": an interface name has at most 15 bytes");
    }
    return AddressSource{AddressSource::Kind::kInterface, std::string(name)};
  }
  return Status::Error(QuoteText(item) +
                       " is neither an http:// or https:// URL nor iface:NAME");
}

// Whether `ip` may be published for `family`; the reason when not.
Status checkUsable(const IpBytes& ip, IpFamily family) {
  if (FamilyOf(ip) != family) {
    return Status::Error(FormatIpAddress(ip) + " is not an " +
                         FamilyName(family) + " address");
  }
  if (!IsPublicAddress(ip)) {
    return Status::Error(FormatIpAddress(ip) + " is not a public address");
  }
  return Status();
}

}  // namespace

std::vector<AddressSource> DefaultAddressSources(IpFamily family) {
  return {{AddressSource::Kind::kEchoUrl,
           family == IpFamily::kIpv4 ? kIpv4EchoUrl : kIpv6EchoUrl}};
}

Result<std::vector<AddressSource>> ParseAddressSources(std::string_view text) {
  std::vector<AddressSource> sources;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space = pellisk::SpaceAt(text, pos);
    if (text[pos] == ',' || space > 0) {
      pos += space > 0 ? space : 1;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ',' &&
           pellisk::SpaceAt(text, pos) == 0) {
      ++pos;
    }
    Result<AddressSource> source = parseSource(text.substr(start, pos - start));
    if (!source.ok()) return source.status;
    sources.push_back(std::move(source.value));
  }
  if (sources.empty()) return Status::Error("no source in the list");
  return sources;
}

Result<std::string> ParseEchoReply(std::string_view body) {
  std::optional<IpBytes> ip = ParseIpAddress(pellisk::TrimSpace(body));
  if (!ip) return Status::Error("ip not found");
  return FormatIpAddress(*ip);
}

AddressDiscovery::AddressDiscovery(EchoOptions options)
    : http_(std::move(options.http)) {}

Result<std::string> AddressDiscovery::AskSource(IpFamily family,
                                                const AddressSource& source) {
  if (source.kind == AddressSource::Kind::kInterface) {
    Result<std::vector<IpBytes>> addresses =
        InterfaceAddresses(source.target, family);
    if (!addresses.ok()) return addresses.status;
    for (const IpBytes& ip : addresses.value) {
      if (checkUsable(ip, family).ok()) return FormatIpAddress(ip);
    }
    return Status::Error("interface " + source.target + " has no public " +
                         FamilyName(family) + " address");
  }

  HttpRequest request;
  request.url = source.target;
  request.max_body = kMaxEchoReplyBytes;
  request.ip_version =
      family == IpFamily::kIpv4 ? IpVersion::kIpv4Only : IpVersion::kIpv6Only;
  // Through a proxy the echo would see the proxy's address, and the family
  // pin would hold only for the connection to the proxy.
  request.direct = true;
  Result<HttpReply> reply = http_.Perform(request);
  if (!reply.ok()) return reply.status;
  // An error page may hold an address too (a gateway's, a stale one).
  if (!reply.value.Success()) return HttpStatusError(reply.value.status);
  Result<std::string> text = ParseEchoReply(reply.value.body);
  if (!text.ok()) return text;
  // ParseEchoReply has just accepted the text, so it parses again.
  Status usable = checkUsable(*ParseIpAddress(text.value), family);
  if (!usable.ok()) return usable;
  return text;
}

Result<std::string> AddressDiscovery::GetPublicNetworkIp(
    IpFamily family, const std::vector<AddressSource>& sources) {
  Result<std::string> result = Status::Error("no address source");
  for (const AddressSource& source : sources) {
    result = AskSource(family, source);
    if (result.ok()) break;
  }
  return result;
}

}  // namespace zarix

#include "net/public_ip.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "net/curl_url.h"
#include "net/interfaces.h"
#include "pellisk/pellisk.h"

namespace zarix {

namespace {

constexpr char kInterfacePrefix[] = "iface:";

// Interface names are at most 15 bytes on Linux and the BSDs (IFNAMSIZ 16,
// with the terminating NUL).
constexpr std::size_t kMaxInterfaceName = 15;

// URL source `item` as a configuration error quotes it: its user
// information, query and fragment each replaced by "…", since any of them
// may carry a key. Read by hand, not by libcurl: the URL may be one it
// refuses.
std::string shownItem(std::string_view item) {
  std::string text(item);
  const std::size_t start = text.find("://");
  if (start == std::string::npos) return QuoteText(text);
  const std::size_t authority = start + 3;
  const std::size_t end = text.find_first_of("/?#", authority);
  const std::size_t at =
      text.rfind('@', end == std::string::npos ? std::string::npos : end);
  const std::size_t fragment = text.find('#', authority);
  if (fragment != std::string::npos && fragment + 1 < text.size()) {
    text.replace(fragment + 1, std::string::npos, "…");
  }
  const std::size_t query = text.find('?', authority);
  if (query != std::string::npos && query < fragment) {
    text.replace(
        query + 1,
        (fragment == std::string::npos ? text.size() : fragment) - query - 1,
        "…");
  }
  if (at != std::string::npos && at > authority) {
    text.replace(authority, at - authority, "…");
  }
  return QuoteText(text);
}

// Checks the echo URL `item` (its scheme already known to be http or https)
// with libcurl's URL parser, the one the exchange uses, so that a URL the
// exchange could never request fails here. The parser needs no
// curl_global_init, which comes after the configuration is read. Fails when
// the parser refuses `item` (with its reason), when `item` names no host or
// names port 0.
Status checkEchoUrl(std::string_view item) {
  const std::string text(item);
  const CurlUrl url(curl_url());
  if (url == nullptr) return Status::Error("out of memory");
  // The parser reads a C string: a NUL would hide what follows it, which
  // the parser rejects as it rejects every other control byte.
  const CURLUcode set =
      text.find('\0') != std::string::npos
          ? CURLUE_MALFORMED_INPUT
          : curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (set == CURLUE_NO_HOST) {
    return Status::Error(shownItem(item) + " names no host");
  }
  if (set != CURLUE_OK) {
    return Status::Error(shownItem(item) +
                         " is not a usable URL: " + curl_url_strerror(set));
  }
  if (CurlUrlPart(url.get(), CURLUPART_HOST).value_or("").empty()) {
    return Status::Error(shownItem(item) + " names no host");
  }
  // None when the URL gives no port: the scheme's default is used.
  if (CurlUrlPart(url.get(), CURLUPART_PORT) == "0") {
    return Status::Error(shownItem(item) + " names port 0");
  }
  return Status();
}

// Checks `name` as the systems take an interface name: 1 to 15 bytes, no
// control byte, white space or '/', and neither "." nor "..". A ':' is
// allowed: Linux names an address label so (eth0:1). Fails, naming
// `item` (the whole source), on anything else.
Status checkInterfaceName(std::string_view item, std::string_view name) {
  if (name.empty()) {
    return Status::Error(QuoteText(item) + " names no interface");
  }
  if (name.size() > kMaxInterfaceName) {
    return Status::Error(QuoteText(item) +
                         ": an interface name has at most 15 bytes");
  }
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/') {
      return Status::Error(
          QuoteText(item) +
          ": an interface name has no control character, space or '/'");
    }
  }
  if (name == "." || name == "..") {
    return Status::Error(QuoteText(item) + ": not an interface name");
  }
  return Status();
}

Result<AddressSource> parseSource(std::string_view item) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!StartsWithIgnoringAsciiCase(item, scheme)) continue;
    const std::string_view rest = item.substr(scheme.size());
    // libcurl reads "http:///ip" as the host "ip"; the exchange should not.
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
      return Status::Error(shownItem(item) + " names no host");
    }
    Status url = checkEchoUrl(item);
    if (!url.ok()) return url;
    return AddressSource{AddressSource::Kind::kEchoUrl, std::string(item)};
  }
  if (StartsWithIgnoringAsciiCase(item, kInterfacePrefix)) {
    const std::string_view name = item.substr(sizeof kInterfacePrefix - 1);
    Status valid = checkInterfaceName(item, name);
    if (!valid.ok()) return valid;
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
    sources.push_back(std::move(source.value()));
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
    for (const IpBytes& ip : *addresses) {
      if (checkUsable(ip, family).ok()) return FormatIpAddress(ip);
    }
    return Status::Error("interface " + source.target + " has no public " +
                         FamilyName(family) + " address");
  }

  HttpRequest request;
  request.url = source.target;
  request.max_body = kMaxEchoReplyBytes;
  request.family = family;
  // Nothing secret goes to an echo service: its redirects may lead anywhere
  // over http or https.
  request.redirects = Redirects::kFollow;
  // Through a proxy the echo would see the proxy's address, and the family
  // pin would hold only for the connection to the proxy.
  request.direct = true;
  Result<HttpReply> reply = http_.Perform(request);
  if (!reply.ok()) return reply.status;
  // An error page may hold an address too (a gateway's, a stale one).
  if (!reply.value().Success()) return HttpStatusError(reply.value().status);
  Result<std::string> text = ParseEchoReply(reply.value().body);
  if (!text.ok()) return text;
  // ParseEchoReply has just accepted the text, so it parses again.
  Status usable = checkUsable(*ParseIpAddress(text.value()), family);
  if (!usable.ok()) return usable;
  return text;
}

Result<std::string> AddressDiscovery::GetPublicNetworkIp(
    IpFamily family, const std::vector<AddressSource>& sources,
    std::size_t* answered) {
  Result<std::string> result = Status::Error("no address source");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    result = AskSource(family, sources[i]);
    if (result.ok()) {
      if (answered != nullptr) *answered = i;
      break;
    }
  }
  return result;
}

}  // namespace zarix

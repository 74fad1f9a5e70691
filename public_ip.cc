#include "public_ip.h"

#include "ip_address.h"
#include "pellisk/pellisk.h"

namespace zarix {

Result<std::string> ParseEchoReply(std::string_view body) {
  std::optional<IpBytes> ip = ParseIpAddress(pellisk::TrimSpace(body));
  if (!ip) return {"", Status::Error("ip not found")};
  return {FormatIpAddress(*ip), Status()};
}

AddressDiscovery::AddressDiscovery(EchoOptions options)
    : url_(std::move(options.url)), http_(std::move(options.ca_file), options.timeout_ms) {}

Result<std::string> AddressDiscovery::GetPublicNetworkIp() {
  HttpRequest request;
  request.url = url_;
  request.max_body = kMaxEchoReplyBytes;
  Result<std::string> reply = http_.Perform(request);
  if (!reply.ok()) return {"", reply.status};
  return ParseEchoReply(reply.value);
}

}  // namespace zarix

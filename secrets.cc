#include "secrets.h"

#include "base/quote.h"

namespace zarix {

SecretValues SecretsOf(const Config& config) {
  SecretValues secrets;
  secrets.AddLoginToken(config.LoginToken);
  secrets.Add(config.SecretId);
  secrets.Add(config.SecretKey);
  for (const NotifyTarget& target : config.Notify) {
    AddTargetSecrets(target, &secrets);
  }
  for (const auto* sources : {&config.Ipv4From, &config.Ipv6From}) {
    for (const AddressSource& source : *sources) {
      if (source.kind == AddressSource::Kind::kEchoUrl) {
        secrets.AddUrl(source.target, false);
      }
    }
  }
  return secrets;
}

std::string ToldReason(const SecretValues& secrets, const std::string& reason) {
  std::string told = secrets.Redact(reason);
  if (CutText(&told, kMaxReasonBytes)) told += "…";
  return told;
}

}  // namespace zarix

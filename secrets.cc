#include "secrets.h"

#include "base/quote.h"

namespace zarix {

SecretValues SecretsOf(const Config& config) {
  SecretValues secrets;
  for (const AccountConfig& account : config.AllAccounts()) {
    secrets.AddLoginToken(account.LoginToken);
    secrets.Add(account.SecretId);
    secrets.Add(account.SecretKey);
  }
  for (const NotifyTarget& target : config.Notify) {
    AddTargetSecrets(target, &secrets);
  }
  auto add_sources = [&secrets](const std::vector<AddressSource>& sources) {
    for (const AddressSource& source : sources) {
      if (source.kind == AddressSource::Kind::kEchoUrl) {
        secrets.AddUrl(source.target, false);
      }
    }
  };
  add_sources(config.Ipv4From);
  add_sources(config.Ipv6From);
  for (const DomainConfig& d : config.DomainList) {
    if (d.From) add_sources(*d.From);
  }
  return secrets;
}

std::string ToldReason(const SecretValues& secrets, const std::string& reason) {
  std::string told = secrets.Redact(reason);
  if (CutText(&told, kMaxReasonBytes)) told += "…";
  return told;
}

}  // namespace zarix

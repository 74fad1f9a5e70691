#include "config.h"

#include <utility>

#include "pellisk/pellisk.h"
#include "platform.h"
#include "quote.h"

namespace zarix {

namespace {

// The sources of `family` under `key` of [common]: the defaults when the
// key is missing or empty.
Status readSources(const pellisk::Pellisk& ini, const char* key,
                   IpFamily family, std::vector<AddressSource>* out) {
  const std::string text = ini.GetString("common", key);
  if (text.empty()) {
    *out = DefaultAddressSources(family);
    return Status();
  }
  Result<std::vector<AddressSource>> sources = ParseAddressSources(text);
  if (!sources.ok()) {
    return Status::Error(std::string("[common] ") + key + ": " +
                         sources.status.message());
  }
  *out = std::move(sources.value());
  return Status();
}

// Reads the API 3.0 key pair of [common] into `config`: both halves, or
// neither. Half a pair is an error naming the missing half; the given half
// is a secret and stays out of the text.
Status readKeyPair(const pellisk::Pellisk& ini, Config* config) {
  std::string id = ini.GetString("common", "secret_id");
  std::string key = ini.GetString("common", "secret_key");
  if (id.empty() != key.empty()) {
    return Status::Error(std::string("[common] ") +
                         (id.empty() ? "secret_id" : "secret_key") +
                         ": missing; secret_id and secret_key go together");
  }
  config->SecretId = std::move(id);
  config->SecretKey = std::move(key);
  return Status();
}

// Section `name` as an error text shows it: between brackets as the file
// writes it when it reads back unambiguously on a terminal, otherwise
// quoted by QuoteText between the brackets, so that no control byte or
// broken UTF-8 of a name reaches the terminal raw. A name shown as it is
// holds no '"', so a '"' after the bracket always means a quoted name.
std::string sectionText(const std::string& name) {
  const std::string quoted = QuoteText(name);
  // QuoteText lengthens every character it escapes: a text only two bytes
  // longer is the name as it is, between the quotes.
  if (quoted.size() == name.size() + 2) return "[" + name + "]";
  return "[" + quoted + "]";
}

// The record type of domain section `name`: A when the key is missing or
// empty.
Result<RecordType> readType(const pellisk::Pellisk& ini,
                            const std::string& name) {
  const std::string text = ini.GetString(name, "type");
  if (text.empty()) return RecordType::kA;
  std::optional<RecordType> type = ParseRecordType(text);
  if (!type) {
    return Status::Error(sectionText(name) + " type: " + QuoteText(text) +
                         " is not A or AAAA");
  }
  return *type;
}

}  // namespace

Result<Config> GetIniConfig(const std::string& path) {
  Result<Config> result;
  Config& config = result.value();
  pellisk::Pellisk ini;
  // A configuration is a few hundred bytes; 1 MiB leaves room for comments
  // and many records, and keeps a wrong path (/dev/zero, a huge file) from
  // filling memory. Past it the file counts as unreadable.
  if (ini.LoadFile(path, 1u << 20).has_value()) return result;

  const std::string id = ini.GetString("common", "id");
  const std::string secret = ini.GetString("common", "token");
  if (!id.empty() && !secret.empty()) config.LoginToken = id + "," + secret;

  Status s = readKeyPair(ini, &config);
  if (s.ok()) {
    s = readSources(ini, "ipv4_from", IpFamily::kIpv4, &config.Ipv4From);
  }
  if (s.ok()) {
    s = readSources(ini, "ipv6_from", IpFamily::kIpv6, &config.Ipv6From);
  }
  if (!s.ok()) return s;

  for (const std::string& name : ini.GetNames("^domain<.+>$")) {
    Result<RecordType> type = readType(ini, name);
    if (!type.ok()) return type.status;
    DomainConfig d{ini.GetString(name, "domain"), ini.GetString(name, "prefix"),
                   type.value()};
    if (!d.Domain.empty() && !d.Prefix.empty()) {
      config.DomainList.push_back(std::move(d));
    }
  }
  return result;
}

std::string FileBeside(const std::string& executable, const std::string& name) {
  std::string dir = DirPath(executable);
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string RelativeFile(const std::string& name, const char* argv0) {
  Result<std::string> exe = ExecutablePath(argv0);
  if (!exe.ok()) return name;
  return FileBeside(exe.value(), name);
}

}  // namespace zarix

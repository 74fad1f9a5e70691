#include "config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/platform.h"
#include "base/quote.h"
#include "pellisk/pellisk.h"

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

// `text` as a number from `min` to `max` (0 <= min <= max): decimal digits
// alone, no more of them than `max` has; none otherwise.
std::optional<std::int64_t> numberIn(const std::string& text, std::int64_t min,
                                     std::int64_t max) {
  if (text.empty() || text.size() > std::to_string(max).size()) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Reads [common]'s ipv6_prefix_length: 64 when missing or empty, else a
// number from 1 to 128 in decimal digits.
Status readPrefixLength(const pellisk::Pellisk& ini, Config* config) {
  const std::string text = ini.GetString("common", "ipv6_prefix_length");
  if (text.empty()) return Status();
  const std::optional<std::int64_t> n = numberIn(text, 1, 128);
  if (!n) {
    return Status::Error("[common] ipv6_prefix_length: " + QuoteText(text) +
                         " is not a number from 1 to 128");
  }
  config->Ipv6PrefixLength = static_cast<int>(*n);
  return Status();
}

// Reads [common]'s site: cn (the default) or intl, letters in either case.
// The international site's API takes key pairs only.
Status readSite(const pellisk::Pellisk& ini, Config* config) {
  const std::string text = ini.GetString("common", "site");
  if (text.empty() || EqualsIgnoringAsciiCase(text, "cn")) return Status();
  if (!EqualsIgnoringAsciiCase(text, "intl")) {
    return Status::Error("[common] site: " + QuoteText(text) +
                         " is neither cn nor intl");
  }
  config->Site = ApiSite::kInternational;
  if (!config->UsesApi3() && !config->LoginToken.empty()) {
    return Status::Error(
        "[common] site: the international site needs a key pair (secret_id "
        "and secret_key); its API takes no token");
  }
  return Status();
}

// Reads domain section `name`'s ipv6_host into `d`, for the prefix length
// of `config`.
Status readHost(const pellisk::Pellisk& ini, const std::string& name,
                const Config& config, DomainConfig* d) {
  const std::string text = ini.GetString(name, "ipv6_host");
  if (text.empty()) return Status();
  if (d->Type != RecordType::kAaaa) {
    return Status::Error(sectionText(name) +
                         " ipv6_host: only a section of type AAAA takes one");
  }
  std::string why;
  d->Ipv6Host = ParseHostPart(text, config.Ipv6PrefixLength, &why);
  if (!d->Ipv6Host) {
    return Status::Error(sectionText(name) + " ipv6_host: " + QuoteText(text) +
                         " " + why);
  }
  return Status();
}

// Reads the [status] section, when the file has one, into `config`.
Status readStatus(const pellisk::Pellisk& ini, Config* config) {
  if (ini.GetNames("^status$").empty()) return Status();
  StatusSettings settings;
  const std::string listen = ini.GetString("status", "listen");
  if (listen.empty()) {
    return Status::Error(
        "[status] listen: missing; 127.0.0.1:PORT, [::1]:PORT or "
        "unix:/PATH");
  }
  Result<ListenAddress> where = ParseListenAddress(listen);
  if (!where.ok()) {
    return Status::Error("[status] listen: " + QuoteText(listen) + ": " +
                         where.status.message());
  }
  settings.listen = *where;
  const std::string remote =
      AsciiLowered(ini.GetString("status", "allow_remote"));
  if (remote == "yes") {
    settings.allow_remote = true;
  } else if (!remote.empty() && remote != "no") {
    return Status::Error("[status] allow_remote: " +
                         QuoteText(ini.GetString("status", "allow_remote")) +
                         " is not yes or no");
  }
  if (!settings.listen.Local() && !settings.allow_remote) {
    return Status::Error("[status] listen: " + QuoteText(listen) +
                         " is not a loopback address; set allow_remote = yes "
                         "to serve other machines");
  }
  const std::string grace = ini.GetString("status", "grace");
  if (!grace.empty()) {
    const std::optional<std::int64_t> n = numberIn(grace, 0, 86400);
    if (!n) {
      return Status::Error("[status] grace: " + QuoteText(grace) +
                           " is not a number of seconds from 0 to 86400");
    }
    settings.grace = *n;
  }
  config->StatusServer = settings;
  return Status();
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
  if (s.ok()) s = readPrefixLength(ini, &config);
  if (s.ok()) s = readSite(ini, &config);
  if (s.ok()) s = readStatus(ini, &config);
  if (!s.ok()) return s;

  // The section of each record of config.DomainList.
  std::vector<std::string> record_sections;
  for (const std::string& name : ini.GetNames("^domain<.+>$")) {
    Result<RecordType> type = readType(ini, name);
    if (!type.ok()) return type.status;
    DomainConfig d;
    d.Domain = ini.GetString(name, "domain");
    d.Prefix = ini.GetString(name, "prefix");
    d.Type = *type;
    Status host = readHost(ini, name, config, &d);
    if (!host.ok()) return host;
    d.Line = ini.GetString(name, "line");
    if (d.Line.empty() && !ini.GetNameKeys(name, "^line$").empty()) {
      return Status::Error(sectionText(name) +
                           " line: empty; the line's name as DNSPod lists it "
                           "(默认, 电信, 联通, ...) or its id, or no line key");
    }
    if (d.Domain.empty() || d.Prefix.empty()) continue;
    // Two sections for one record would each publish their own address to
    // it, and both would log success while it holds only the last one. A
    // section without a line may take the record of any line, so it shares
    // its name and type with no other section.
    for (std::size_t i = 0; i < config.DomainList.size(); ++i) {
      const DomainConfig& other = config.DomainList[i];
      if (other.Domain != d.Domain || other.Prefix != d.Prefix ||
          other.Type != d.Type) {
        continue;
      }
      if (other.Line == d.Line) {
        return Status::Error(
            sectionText(name) + " prefix: the " + RecordTypeName(d.Type) +
            " record " + QuoteText(d.Label()) + " is already kept by " +
            sectionText(record_sections[i]) + "; one section per record");
      }
      if (other.Line.empty() || d.Line.empty()) {
        return Status::Error(
            sectionText(name) + " line: the " + RecordTypeName(d.Type) +
            " records " + QuoteText(d.Prefix + "." + d.Domain) + " of " +
            sectionText(record_sections[i]) + " and " + sectionText(name) +
            " could be the same record; give each of them a line");
      }
    }
    config.DomainList.push_back(std::move(d));
    record_sections.push_back(name);
  }
  for (const std::string& name : ini.GetNames("^notify<.+>$")) {
    Result<NotifyTarget> target = ReadNotifyTarget(
        sectionText(name),
        [&ini, &name](const char* key) { return ini.GetString(name, key); });
    if (!target.ok()) return target.status;
    config.Notify.push_back(std::move(target.value()));
  }
  return result;
}

std::string AddressFor(const Config& config, const DomainConfig& d,
                       const std::string& learned) {
  if (!d.Ipv6Host) return learned;
  const std::optional<IpBytes> ip = ParseIpAddress(learned);
  if (!ip) return learned;
  return FormatIpAddress(
      JoinPrefixAndHost(*ip, *d.Ipv6Host, config.Ipv6PrefixLength));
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

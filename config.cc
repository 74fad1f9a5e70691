#include "config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/platform.h"
#include "base/quote.h"
#include "net/http.h"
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

// Section `name` as an error text shows it (defined below).
std::string sectionText(const std::string& name);

// Reads the credentials of section `name` ([common] or an account's) into
// `account`: the token when both id and token are given, and the API 3.0
// key pair, both halves or neither. Half a pair is an error naming the
// missing half; the given half is a secret and stays out of the text.
Status readCredentials(const pellisk::Pellisk& ini, const std::string& name,
                       AccountConfig* account) {
  const std::string id = ini.GetString(name, "id");
  const std::string token = ini.GetString(name, "token");
  if (!id.empty() && !token.empty()) account->LoginToken = id + "," + token;
  std::string secret_id = ini.GetString(name, "secret_id");
  std::string secret_key = ini.GetString(name, "secret_key");
  if (secret_id.empty() != secret_key.empty()) {
    return Status::Error(sectionText(name) + " " +
                         (secret_id.empty() ? "secret_id" : "secret_key") +
                         ": missing; secret_id and secret_key go together");
  }
  account->SecretId = std::move(secret_id);
  account->SecretKey = std::move(secret_key);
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

// Reads the site of section `name` ([common] or an account's) into
// `account`: cn (the default) or intl, letters in either case. The
// international site's API takes key pairs only.
Status readSite(const pellisk::Pellisk& ini, const std::string& name,
                AccountConfig* account) {
  const std::string text = ini.GetString(name, "site");
  if (text.empty() || EqualsIgnoringAsciiCase(text, "cn")) return Status();
  if (!EqualsIgnoringAsciiCase(text, "intl")) {
    return Status::Error(sectionText(name) + " site: " + QuoteText(text) +
                         " is neither cn nor intl");
  }
  account->Site = ApiSite::kInternational;
  if (!account->UsesApi3() && !account->LoginToken.empty()) {
    return Status::Error(
        sectionText(name) +
        " site: the international site needs a key pair (secret_id "
        "and secret_key); its API takes no token");
  }
  return Status();
}

// Reads the [account<NAME>] sections into config->Accounts. Each must hold
// a credential: a record that names it has no other.
Status readAccounts(const pellisk::Pellisk& ini, Config* config) {
  for (const std::string& name : ini.GetNames("^account<.+>$")) {
    AccountConfig account;
    account.Name = name.substr(8, name.size() - 9);
    Status s = readCredentials(ini, name, &account);
    if (s.ok()) s = readSite(ini, name, &account);
    if (!s.ok()) return s;
    if (!account.HasCredential()) {
      return Status::Error(sectionText(name) +
                           " token: missing; an account needs id and token, "
                           "or secret_id and secret_key");
    }
    config->Accounts.push_back(std::move(account));
  }
  return Status();
}

// Reads domain section `name`'s own address sources and prefix length into
// `d` (whose type is read): ipv4_from in an A section, ipv6_from and
// ipv6_prefix_length in an AAAA section; the key of the other family is an
// error, as it would be ignored.
Status readRecordSources(const pellisk::Pellisk& ini, const std::string& name,
                         DomainConfig* d) {
  const bool v6 = d->Type == RecordType::kAaaa;
  for (const char* key : {"ipv4_from", "ipv6_from", "ipv6_prefix_length"}) {
    if (ini.GetNameKeys(name, std::string("^") + key + "$").empty()) continue;
    const std::string text = ini.GetString(name, key);
    const bool wants_v6 = key[3] == '6';
    if (wants_v6 != v6) {
      return Status::Error(sectionText(name) + " " + key +
                           ": only a section of type " +
                           (wants_v6 ? "AAAA" : "A") + " takes one");
    }
    if (text.empty()) {
      return Status::Error(sectionText(name) + " " + key +
                           ": empty; leave the key out to use [common]'s");
    }
    if (key[5] == 'p') {  // ipv6_prefix_length
      const std::optional<std::int64_t> n = numberIn(text, 1, 128);
      if (!n) {
        return Status::Error(sectionText(name) + " " + key + ": " +
                             QuoteText(text) +
                             " is not a number from 1 to 128");
      }
      d->PrefixLength = static_cast<int>(*n);
      continue;
    }
    Result<std::vector<AddressSource>> sources = ParseAddressSources(text);
    if (!sources.ok()) {
      return Status::Error(sectionText(name) + " " + key + ": " +
                           sources.status.message());
    }
    d->From = std::move(sources.value());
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
  d->Ipv6Host = ParseHostPart(text, config.PrefixLengthFor(*d), &why);
  if (!d->Ipv6Host) {
    return Status::Error(sectionText(name) + " ipv6_host: " + QuoteText(text) +
                         " " + why);
  }
  return Status();
}

// Reads domain section `name`'s account key into `d`: the name of an
// [account<NAME>] section of `config`, or none for [common]'s credentials.
Status readAccountKey(const pellisk::Pellisk& ini, const std::string& name,
                      const Config& config, DomainConfig* d) {
  if (ini.GetNameKeys(name, "^account$").empty()) return Status();
  d->Account = ini.GetString(name, "account");
  if (d->Account.empty()) {
    return Status::Error(sectionText(name) +
                         " account: empty; the NAME of an [account<NAME>] "
                         "section, or no account key for [common]'s");
  }
  for (const AccountConfig& a : config.Accounts) {
    if (a.Name == d->Account) return Status();
  }
  return Status::Error(
      sectionText(name) + " account: " + QuoteText(d->Account) +
      " names no section " + sectionText("account<" + d->Account + ">"));
}

// Reads domain section `name`'s create (yes or no, no by default) and ttl
// (seconds, 1 to 604800, 600 by default; used only to create) into `d`.
Status readCreate(const pellisk::Pellisk& ini, const std::string& name,
                  DomainConfig* d) {
  const std::string create = ini.GetString(name, "create");
  const std::string lowered = AsciiLowered(create);
  if (lowered == "yes") {
    d->Create = true;
  } else if (lowered != "no" &&
             !(lowered.empty() && ini.GetNameKeys(name, "^create$").empty())) {
    return Status::Error(sectionText(name) + " create: " + QuoteText(create) +
                         " is not yes or no");
  }
  if (ini.GetNameKeys(name, "^ttl$").empty()) return Status();
  const std::string ttl = ini.GetString(name, "ttl");
  const std::optional<std::int64_t> n = numberIn(ttl, 1, 604800);
  if (!n) {
    return Status::Error(sectionText(name) + " ttl: " + QuoteText(ttl) +
                         " is not a number of seconds from 1 to 604800");
  }
  d->CreateTtl = *n;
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

// Reads [common]'s ca_file and ca_path. A path that cannot be used is
// refused at start, where a router without its certificates would
// otherwise fail every exchange, each with the same TLS error.
Status readTrust(const pellisk::Pellisk& ini, Config* config) {
  for (bool folder : {false, true}) {
    const char* key = folder ? "ca_path" : "ca_file";
    const std::string path = ini.GetString("common", key);
    if (path.empty()) continue;
    const std::string problem = TrustPathProblem(path, folder);
    if (!problem.empty()) {
      return Status::Error(std::string("[common] ") + key + ": " +
                           QuoteText(path) + " " + problem);
    }
    (folder ? config->CaPath : config->CaFile) = path;
  }
  return Status();
}

}  // namespace

HttpOptions HttpOptionsOf(const Config& config) {
  HttpOptions options;
  options.ca_file = config.CaFile;
  options.ca_path = config.CaPath;
  return options;
}

Result<Config> GetIniConfig(const std::string& path) {
  Result<Config> result;
  Config& config = result.value();
  pellisk::Pellisk ini;
  // A configuration is a few hundred bytes; 1 MiB leaves room for comments
  // and many records, and keeps a wrong path (/dev/zero, a huge file) from
  // filling memory. Past it the file counts as unreadable.
  if (ini.LoadFile(path, 1u << 20).has_value()) return result;

  AccountConfig common;
  Status s = readCredentials(ini, "common", &common);
  if (s.ok()) s = readSite(ini, "common", &common);
  config.LoginToken = common.LoginToken;
  config.SecretId = common.SecretId;
  config.SecretKey = common.SecretKey;
  config.Site = common.Site;
  if (s.ok()) {
    s = readSources(ini, "ipv4_from", IpFamily::kIpv4, &config.Ipv4From);
  }
  if (s.ok()) {
    s = readSources(ini, "ipv6_from", IpFamily::kIpv6, &config.Ipv6From);
  }
  if (s.ok()) s = readPrefixLength(ini, &config);
  if (s.ok()) s = readTrust(ini, &config);
  if (s.ok()) s = readStatus(ini, &config);
  if (s.ok()) s = readAccounts(ini, &config);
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
    Status read = readRecordSources(ini, name, &d);
    if (read.ok()) read = readHost(ini, name, config, &d);
    if (read.ok()) read = readAccountKey(ini, name, config, &d);
    if (read.ok()) read = readCreate(ini, name, &d);
    if (!read.ok()) return read;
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
  // A record of [common]'s account when [common] holds no credential: a
  // file without account sections has nothing to do (Empty), one with
  // them would leave this record behind unseen.
  if (!config.Accounts.empty() && !common.HasCredential()) {
    for (std::size_t i = 0; i < config.DomainList.size(); ++i) {
      if (!config.DomainList[i].Account.empty()) continue;
      return Status::Error(sectionText(record_sections[i]) +
                           " account: missing; [common] holds no id and "
                           "token nor key pair, so name an account");
    }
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

std::vector<AccountConfig> Config::AllAccounts() const {
  std::vector<AccountConfig> all;
  all.reserve(Accounts.size() + 1);
  AccountConfig common;
  common.LoginToken = LoginToken;
  common.SecretId = SecretId;
  common.SecretKey = SecretKey;
  common.Site = Site;
  all.push_back(std::move(common));
  all.insert(all.end(), Accounts.begin(), Accounts.end());
  return all;
}

std::size_t Config::AccountIndex(const DomainConfig& d) const {
  if (d.Account.empty()) return 0;
  for (std::size_t i = 0; i < Accounts.size(); ++i) {
    if (Accounts[i].Name == d.Account) return i + 1;
  }
  return 0;
}

bool Config::Empty() const {
  const std::vector<AccountConfig> all = AllAccounts();
  for (const DomainConfig& d : DomainList) {
    if (all[AccountIndex(d)].HasCredential()) return false;
  }
  return true;
}

std::string AddressFor(const Config& config, const DomainConfig& d,
                       const std::string& learned) {
  if (!d.Ipv6Host) return learned;
  const std::optional<IpBytes> ip = ParseIpAddress(learned);
  if (!ip) return learned;
  return FormatIpAddress(
      JoinPrefixAndHost(*ip, *d.Ipv6Host, config.PrefixLengthFor(d)));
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

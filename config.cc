#include "config.h"

#include "pellisk/pellisk.h"
#include "platform.h"

namespace zarix {

std::pair<std::string, std::vector<DomainConfig>> GetIniConfig(
    const std::string& path) {
  pellisk::Pellisk ini;
  // A configuration is a few hundred bytes; 1 MiB leaves room for comments
  // and many records, and keeps a wrong path (/dev/zero, a huge file) from
  // filling memory. Past it the file counts as unreadable.
  if (ini.LoadFile(path, 1u << 20).has_value()) return {};

  std::string token;
  const std::string id = ini.GetString("common", "id");
  const std::string secret = ini.GetString("common", "token");
  if (!id.empty() && !secret.empty()) token = id + "," + secret;

  std::vector<DomainConfig> domains;
  for (const std::string& name : ini.GetNames("^domain<.+>$")) {
    DomainConfig d{ini.GetString(name, "domain"), ini.GetString(name, "prefix")};
    if (!d.Domain.empty() && !d.Prefix.empty()) domains.push_back(std::move(d));
  }
  return {token, domains};
}

std::string FileBeside(const std::string& executable, const std::string& name) {
  std::string dir = DirPath(executable);
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string RelativeFile(const std::string& name, const char* argv0) {
  Result<std::string> exe = ExecutablePath(argv0);
  if (!exe.ok()) return name;
  return FileBeside(exe.value, name);
}

}  // namespace zarix

#include "base/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// After a standard header, which defines __GLIBC__ under glibc.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__OpenBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace zarix {

namespace {

#if defined(__OpenBSD__)
// OpenBSD does not record the executable's path; resolve the name it was
// started by, as a shell would have found it.
Result<std::string> resolveArgv0(const std::string& name) {
  char resolved[PATH_MAX];
  if (name.find('/') != std::string::npos) {
    if (realpath(name.c_str(), resolved) == nullptr) {
      return ErrnoStatus("realpath " + name, errno);
    }
    return std::string(resolved);
  }
  const char* path_env = getenv("PATH");
  std::string dirs = path_env ? path_env : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 &&
        realpath(candidate.c_str(), resolved) != nullptr) {
      return std::string(resolved);
    }
    start = end + 1;
  }
  return Status::Error("executable " + name + " not found in PATH");
}
#endif

}  // namespace

Result<std::string> ExecutablePath(const char* argv0) {
#if defined(__linux__)
  (void)argv0;
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ErrnoStatus("readlink /proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // The kernel marks a replaced executable; the name is still the
      // one to look beside.
      const std::string kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          path.compare(path.size() - kDeleted.size(), kDeleted.size(),
                       kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
#elif defined(__OpenBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC_ARGS, getpid(), KERN_PROC_ARGV};
  std::size_t size = 0;
  if (sysctl(mib, 4, nullptr, &size, nullptr, 0) == 0 && size > 0) {
    std::vector<char> buf(size);
    if (sysctl(mib, 4, buf.data(), &size, nullptr, 0) == 0) {
      char** args = reinterpret_cast<char**>(buf.data());
      if (args[0] != nullptr) return resolveArgv0(args[0]);
    }
  }
  if (argv0 != nullptr && *argv0 != '\0') return resolveArgv0(argv0);
  return Status::Error("executable path unknown");
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__)
  (void)argv0;
#if defined(__NetBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC_ARGS, -1, KERN_PROC_PATHNAME};
#else
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
#endif
  char buf[PATH_MAX];
  std::size_t size = sizeof buf;
  if (sysctl(mib, 4, buf, &size, nullptr, 0) != 0) {
    return ErrnoStatus("sysctl KERN_PROC_PATHNAME", errno);
  }
  return std::string(buf);
#elif defined(__APPLE__)
  (void)argv0;
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Status::Error("executable path unknown");
  }
  char resolved[PATH_MAX];
  if (realpath(buf.data(), resolved) == nullptr) {
    return ErrnoStatus("realpath " + std::string(buf.data()), errno);
  }
  return std::string(resolved);
#else
  (void)argv0;
  return Status::Error("executable path unknown on this system");
#endif
}

#if defined(__OpenBSD__)
// The interpreter a script at `path` names on its "#!" line, or "".
static std::string scriptInterpreter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return "";
  char head[256];
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < 3 || head[0] != '#' || head[1] != '!') return "";
  std::size_t i = 2;
  const std::size_t end = static_cast<std::size_t>(n);
  while (i < end && (head[i] == ' ' || head[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < end && head[j] != ' ' && head[j] != '\t' && head[j] != '\n') {
    ++j;
  }
  return std::string(head + i, j - i);
}
#endif

Status NarrowProcessRights(const std::string& socket_path,
                           const std::vector<std::string>& commands,
                           const std::vector<std::string>& trust_paths) {
#if defined(__OpenBSD__)
  // The first unveil() hides every path not unveiled; should a later call
  // fail, only the paths before it stay visible (see platform.h).
  for (const char* path :
       {"/etc/ssl/cert.pem", "/etc/resolv.conf", "/etc/hosts"}) {
    if (unveil(path, "r") == -1) {
      return ErrnoStatus(std::string("unveil ") + path, errno);
    }
  }
  for (const std::string& path : trust_paths) {
    if (path.empty()) continue;
    if (unveil(path.c_str(), "r") == -1) {
      return ErrnoStatus("unveil " + path, errno);
    }
  }
  if (!socket_path.empty() && unveil(socket_path.c_str(), "rwc") == -1) {
    return ErrnoStatus("unveil " + socket_path, errno);
  }
  // A command target's program is run with /dev/null as its input; a
  // script's interpreter (its "#!" line) must stay visible too, for the
  // kernel looks it up in this process's view.
  for (const std::string& command : commands) {
    if (unveil(command.c_str(), "x") == -1) {
      return ErrnoStatus("unveil " + command, errno);
    }
    const std::string interpreter = scriptInterpreter(command);
    if (!interpreter.empty() && unveil(interpreter.c_str(), "x") == -1) {
      return ErrnoStatus("unveil " + interpreter, errno);
    }
  }
  if (!commands.empty() && unveil("/dev/null", "r") == -1) {
    return ErrnoStatus("unveil /dev/null", errno);
  }
  if (unveil(nullptr, nullptr) == -1) return ErrnoStatus("unveil", errno);
  // "route" lets InterfaceAddresses read IPv6 address flags
  // (SIOCGIFAFLAG_IN6) for iface: sources.
  std::string promises = "stdio inet dns rpath route";
  if (!socket_path.empty()) promises += " unix cpath";
  // The program a command target runs starts without any pledge.
  if (!commands.empty()) promises += " proc exec";
  if (pledge(promises.c_str(), nullptr) == -1) {
    return ErrnoStatus("pledge", errno);
  }
  return Status();
#else
  (void)socket_path;
  (void)commands;
  (void)trust_paths;
  return Status();
#endif
}

Status OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() returns `fd` itself.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == -1) return ErrnoStatus("open /dev/null", errno);
    if (opened != fd) {
      const bool moved = dup2(opened, fd) == fd;
      const int err = errno;
      close(opened);
      if (!moved) {
        return ErrnoStatus("dup2 /dev/null to " + std::to_string(fd), err);
      }
    }
  }
  return Status();
}

Status KeepSecretsInProcess() {
  Status status;
  if (unsetenv("SSLKEYLOGFILE") != 0) {
    status = ErrnoStatus("unsetenv SSLKEYLOGFILE", errno);
  }
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 && status.ok()) {
    status = ErrnoStatus("setrlimit RLIMIT_CORE", errno);
  }
#if defined(__linux__)
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && status.ok()) {
    status = ErrnoStatus("prctl PR_SET_DUMPABLE", errno);
  }
#endif
  return status;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // Skip repeated slashes and current-directory elements.
    } else if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
    } else {
      parts.push_back(element);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

void UseOneMallocArena() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace zarix

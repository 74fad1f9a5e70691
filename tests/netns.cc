#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_server.h"

namespace zarix::test {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool loopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Adds kEchoAddress6 to the loopback interface, which is up. Loopback
// addresses skip duplicate address detection, so it is usable at once.
bool loopbackEchoAddress() {
  // struct in6_ifreq of linux/ipv6.h, which clashes with netinet/in.h.
  struct {
    in6_addr addr;
    std::uint32_t prefix_length;
    int index;
  } request{};
  if (inet_pton(AF_INET6, kEchoAddress6, &request.addr) != 1) return false;
  request.prefix_length = 128;
  request.index = static_cast<int>(if_nametoindex("lo"));
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = request.index != 0 && ioctl(fd, SIOCSIFADDR, &request) == 0;
  close(fd);
  return ok;
}

// Mounts a fresh tmpfs over `dir`.
bool freshDir(const std::string& dir) {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (geteuid() != 0) return "not root: cannot make a private network";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  if (!loopbackUp()) return "cannot bring loopback up";
  if (!loopbackEchoAddress()) {
    return std::string("cannot add the echo address to loopback: ") +
           std::strerror(errno);
  }

  // A scratch tmpfs holds the files bound over the system's. Once they are
  // bound, the scratch mount is detached and its folder removed: the bound
  // files live on, seen only inside the namespace, and nothing is left
  // behind in /tmp.
  char scratch_template[] = "/tmp/zarix-netns-XXXXXX";
  if (mkdtemp(scratch_template) == nullptr)
    return "cannot make a scratch folder";
  const std::string scratch = scratch_template;
  if (!freshDir(scratch)) return "cannot mount a scratch tmpfs";
  const std::string hosts = scratch + "/hosts";
  const std::string resolv = scratch + "/resolv.conf";
  if (!writeFile(hosts, HostsFile(true)) ||
      !writeFile(resolv,
                 "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")) {
    return "cannot write scratch files";
  }
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
          0) {
    return std::string("bind hosts/resolv.conf: ") + std::strerror(errno);
  }
  umount2(scratch.c_str(), MNT_DETACH);
  rmdir(scratch.c_str());
  mkdir("/etc/ssl", 0755);
  mkdir("/etc/ssl/certs", 0755);
  if (!freshDir("/etc/ssl/certs")) return "cannot mount over /etc/ssl/certs";
  const std::string ca = readFile(TestCaFile());
  if (ca.empty() || !writeFile("/etc/ssl/certs/ca-certificates.crt", ca)) {
    return "cannot install the test CA";
  }
  return "";
}

std::string HostsFile(bool with_api) {
  std::string text = std::string("127.0.0.1 localhost\n") + kEchoAddress4 +
                     " api.ipify.org echo.zarix.test other.zarix.test\n" +
                     kEchoAddress6 +
                     " api6.ipify.org echo.zarix.test other.zarix.test\n" +
                     kNotifyAddress + " " + kNotifyHosts + "\n";
  if (with_api)
    text +=
        "127.0.0.1 dnsapi.cn dnspod.tencentcloudapi.com "
        "dnspod.intl.tencentcloudapi.com\n";
  return text;
}

void SetHostsFile(bool with_api) {
  // /etc/hosts is bound to a scratch file; rewrite that file in place.
  writeFile("/etc/hosts", HostsFile(with_api));
}

}  // namespace zarix::test

// The main of the whole-program tests. Before any test runs (and before any
// thread starts), the process moves into a private network and mount
// namespace of its own, where:
//   - only loopback exists, so nothing can reach a real host;
//   - /etc/hosts points dnsapi.cn and api.ipify.org at 127.0.0.1;
//   - /etc/resolv.conf names a resolver on loopback where none listens, so a
//     name missing from the hosts file fails at once;
//   - /etc/ssl/certs holds only the test CA, as the system trust store.
// The program under test is started unchanged from inside, so it talks to
// the fakes on ports 443 and 80 through its compiled-in addresses. ctest runs
// each case as a process of its own, so each case has its own namespace and
// cases run side by side. Without the rights to do this (not root), every
// case is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "e2e.h"
#include "fake_server.h"

namespace zarix::testing {

namespace {

std::string g_skip_reason = "namespaces not set up";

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

// Mounts a fresh tmpfs over `dir`.
bool freshDir(const std::string& dir) {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

std::string setUp() {
  if (geteuid() != 0) return "not root: cannot make a private network";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  if (!loopbackUp()) return "cannot bring loopback up";

  // A tmpfs of our own holds the files bound over the system's.
  const std::string scratch = "/tmp/zarix-e2e-" + std::to_string(getpid());
  mkdir(scratch.c_str(), 0755);
  if (!freshDir(scratch)) return "cannot mount scratch tmpfs";
  const std::string hosts = scratch + "/hosts";
  const std::string resolv = scratch + "/resolv.conf";
  if (!writeFile(hosts, HostsFile(true)) ||
      !writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")) {
    return "cannot write scratch files";
  }
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind hosts/resolv.conf: ") + std::strerror(errno);
  }
  mkdir("/etc/ssl", 0755);
  mkdir("/etc/ssl/certs", 0755);
  if (!freshDir("/etc/ssl/certs")) return "cannot mount over /etc/ssl/certs";
  const std::string ca = readFile(TestCaFile());
  if (ca.empty() || !writeFile("/etc/ssl/certs/ca-certificates.crt", ca)) {
    return "cannot install the test CA";
  }
  return "";
}

}  // namespace

const std::string& E2eSkipReason() { return g_skip_reason; }

std::string HostsFile(bool with_api) {
  std::string text = "127.0.0.1 localhost api.ipify.org\n";
  if (with_api) text += "127.0.0.1 dnsapi.cn\n";
  return text;
}

void SetHostsFile(bool with_api) {
  // /etc/hosts is bound to a scratch file; rewrite that file in place.
  writeFile("/etc/hosts", HostsFile(with_api));
}

}  // namespace zarix::testing

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing) zarix::testing::g_skip_reason = zarix::testing::setUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

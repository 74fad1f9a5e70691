// The container image's root file system doing the program's whole job:
// scripts/check-image.sh unpacks the amd64 image and runs this test with
// ZARIX_IMAGE_ROOT naming the unpacked root. The test moves into a private
// network (see netns.h) and starts the image's entrypoint the way a
// container runtime started with --read-only, --cap-drop=ALL and
// --security-opt no-new-privileges would: chrooted into a read-only view of
// the image, as the image's user, with no capability left and no way to
// gain one. As a runtime does, the view adds /etc/hosts, /etc/resolv.conf,
// /proc and the configuration mounted by the user; the test's CA bundle
// stands in for the image's, since the fakes' certificates are signed by the
// test CA.
//
// Not a ctest case: without an unpacked image there is nothing to run.
//
// The same program doubles as the launcher of the entrypoint:
//   zarix_image_test --launch UID GID ROOT PROGRAM ARG...
// drops every capability from the bounding set, chroots into ROOT, takes
// UID and GID (no supplementary groups), sets no_new_privs and executes
// PROGRAM.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "netns.h"
#include "process.h"

namespace zarix::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string g_skip_reason = "namespaces not set up";

// The user and group the image runs as.
constexpr unsigned kImageUid = 65532;
constexpr unsigned kImageGid = 65532;

bool writeFile(const fs::path& path, const std::string& text,
               mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the line "NAME:\t..." of /proc/PID/status, or "".
std::string statusField(pid_t pid, const std::string& name) {
  const std::string status =
      readFile("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "\n" + name + ":\t";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  std::string value = status.substr(start, status.find('\n', start) - start);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// The image's root as a container sees it: a read-only overlay of the
// unpacked image under a layer holding what the runtime and the user add.
class ContainerRoot {
 public:
  ContainerRoot(const std::string& image_root, const std::string& config) {
    char tmpl[] = "/tmp/zarix-image-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const fs::path added = dir_ / "added";
    root_ = dir_ / "root";
    fs::create_directories(root_);
    fs::create_directories(added / "proc");
    // The configuration as README tells users to mount it: owned by the
    // image's user, readable by it alone.
    const fs::path ini = added / "etc/zarix/zarix.ini";
    if (!writeFile(added / "etc/hosts", HostsFile(true)) ||
        !writeFile(added / "etc/resolv.conf",
                   "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
        !writeFile(added / "etc/ssl/certs/ca-certificates.crt",
                   readFile(TestCaFile())) ||
        !writeFile(ini, config, 0400) ||
        chown(ini.c_str(), kImageUid, kImageGid) != 0) {
      error_ = "cannot write the added files";
      return;
    }
    const std::string options = "lowerdir=" + added.string() + ":" + image_root;
    if (mount("overlay", root_.c_str(), "overlay", MS_RDONLY,
              options.c_str()) != 0) {
      error_ = std::string("mount overlay: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    const std::string proc = (root_ / "proc").string();
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
      error_ = std::string("mount proc: ") + std::strerror(errno);
    }
  }
  ~ContainerRoot() {
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const std::string& error() const { return error_; }
  std::string path() const { return root_.string(); }

 private:
  fs::path dir_;
  fs::path root_;
  bool mounted_ = false;
  std::string error_;
};

// The image's Entrypoint, as check-image.sh passes it in ZARIX_IMAGE_ENTRYPOINT
// (one word a line), or the one README documents.
std::vector<std::string> entrypoint() {
  const char* text = std::getenv("ZARIX_IMAGE_ENTRYPOINT");
  if (text == nullptr || *text == '\0')
    return {"/usr/bin/zarix", "-c", "/etc/zarix/zarix.ini"};
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

TEST(ImageTest, EntrypointUpdatesBothFamiliesUnprivilegedOnAReadOnlyRoot) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const char* image_root = std::getenv("ZARIX_IMAGE_ROOT");
  if (image_root == nullptr || *image_root == '\0')
    GTEST_SKIP() << "ZARIX_IMAGE_ROOT names no unpacked image";

  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.com", {"12", "www", "AAAA", "2001:db8::1"});
  ContainerRoot root(image_root,
                     std::string("[common]\nid = 4242\ntoken = ") + kSecret +
                         "\n\n[domain<v4>]\ndomain = example.com\n"
                         "prefix = www\n\n[domain<v6>]\ndomain = example.com\n"
                         "prefix = www\ntype = AAAA\n");
  ASSERT_EQ(root.error(), "");
  struct statvfs fs_info {};
  ASSERT_EQ(statvfs(root.path().c_str(), &fs_info), 0);
  EXPECT_NE(fs_info.f_flag & ST_RDONLY, 0u) << "the root is not read-only";

  // This program, as the launcher.
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                   "--launch", std::to_string(kImageUid),
                                   std::to_string(kImageGid), root.path()};
  for (const std::string& word : entrypoint()) argv.push_back(word);
  ChildProcess zarix(argv, ProgramEnv());

  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(20))) << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("www.example.com", kAddress6)}))
      << zarix.out();
  EXPECT_EQ(api.Value("example.com", "www", "A"), kAddress);
  EXPECT_EQ(api.Value("example.com", "www", "AAAA"), kAddress6);
  EXPECT_TRUE(zarix.Running());

  // What the running program holds: the image's user, no capability in any
  // set, no way to gain one, and its root is the image.
  EXPECT_EQ(statusField(zarix.pid(), "Uid"), "65532\t65532\t65532\t65532");
  EXPECT_EQ(statusField(zarix.pid(), "Gid"), "65532\t65532\t65532\t65532");
  EXPECT_EQ(statusField(zarix.pid(), "Groups"), "65532");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(statusField(zarix.pid(), set), "0000000000000000") << set;
  }
  EXPECT_EQ(statusField(zarix.pid(), "NoNewPrivs"), "1");
  std::error_code ec;
  EXPECT_EQ(
      fs::read_symlink("/proc/" + std::to_string(zarix.pid()) + "/root", ec),
      fs::path(root.path()));
  ExpectNoSecret(zarix);
}

// The launcher: see the top of the file. Exits with 127 when a step fails.
int launch(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s --launch UID GID ROOT PROGRAM ARG...\n",
                 argv[0]);
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  auto fail = [](const char* what) {
    std::fprintf(stderr, "launch: %s: %s\n", what, std::strerror(errno));
    return 127;
  };
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return fail("capbset");
  }
  if (chroot(argv[4]) != 0) return fail("chroot");
  if (chdir("/") != 0) return fail("chdir");
  if (setgroups(1, &gid) != 0) return fail("setgroups");
  if (setgid(gid) != 0) return fail("setgid");
  // Leaving uid 0 clears the permitted, effective and ambient sets.
  if (setuid(uid) != 0) return fail("setuid");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs");
  execv(argv[5], argv + 5);
  return fail("execv");
}

}  // namespace

const std::string& E2eSkipReason() { return g_skip_reason; }

}  // namespace zarix::test

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--launch") == 0)
    return zarix::test::launch(argc, argv);
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing) zarix::test::g_skip_reason = zarix::test::EnterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The real program with the trust stores routers have: the system's bundle
// missing and only a hashed folder of certificates, nothing at all, or a
// file or folder the configuration names. Inside the namespace
// /etc/ssl/certs is a tmpfs of its own, holding the test CA as the bundle;
// each case changes it and puts the bundle back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using testing::HasSubstr;

constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kFolder[] = "/etc/ssl/certs";

// Empties /etc/ssl/certs for the life of the object, then writes the test
// CA back as the bundle.
class NoSystemBundle {
 public:
  NoSystemBundle() {
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
      std::filesystem::remove(entry.path());
    }
  }
  ~NoSystemBundle() {
    std::filesystem::copy_file(
        TestCaFile(), kBundle,
        std::filesystem::copy_options::overwrite_existing);
  }
};

// The echo source carries secrets in its user information and query: what
// the program says about a failed verification must hold none of them.
const std::vector<std::string> kSourceSecrets = {"zx-user", "pa55word",
                                                 "qu3ry-v4lue"};

std::string Config(const std::string& trust) {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret + "\n" +
         "ipv4_from = "
         "https://zx-user:pa55word@api.ipify.org/?token=qu3ry-v4lue\n" +
         trust + "\n[domain<www>]\ndomain = example.com\nprefix = www\n";
}

// With no bundle, the certificates of the system's folder are used, as
// are a file and a folder that the configuration names; with no trust
// store at all the program says what is missing and what to install.
TEST(TrustStoreTest, BundleFolderAndConfiguredPaths) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  NoSystemBundle no_bundle;

  // The configured file and folder live in the install's folder, which is
  // made first for them; its configuration is written per case.
  Install install(Config(""));
  const std::string own_file = install.Dir() + "/ca.pem";
  const std::string own_folder = install.Dir() + "/certs";
  std::filesystem::copy_file(TestCaFile(), own_file);
  std::filesystem::create_directory(own_folder);
  ASSERT_TRUE(WriteHashedCaFolder(own_folder, {TestCaFile()}));

  const struct {
    const char* name;
    bool system_folder;  // the test CA hashed into /etc/ssl/certs
    std::string trust;   // [common]'s keys
    bool ok;
  } cases[] = {
      {"nothing anywhere", false, "", false},
      {"the system's folder", true, "", true},
      {"ca_file", false, "ca_file = " + own_file + "\n", true},
      {"ca_path", false, "ca_path = " + own_folder + "\n", true},
      // A configured path replaces the system's store, folder included.
      {"ca_path of another CA", true, "ca_path = " + install.Dir() + "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
      std::filesystem::remove(entry.path());
    }
    if (c.system_folder) {
      ASSERT_TRUE(WriteHashedCaFolder(kFolder, {TestCaFile()}));
    }
    std::ofstream(install.Config()) << Config(c.trust);
    FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
    api.AddRecord("example.com", {"1", "www", "A", "192.0.2.1"});
    ProcessResult once =
        RunProcess({install.Binary(), "-once", "-c", install.Config()});
    ProcessResult check =
        RunProcess({install.Binary(), "-check", "-c", install.Config()});
    EXPECT_EQ(once.exit_status, c.ok ? 0 : 1) << once.err;
    std::vector<std::string> secrets = kSourceSecrets;
    secrets.push_back(kSecret);
    for (const std::string& secret : secrets) {
      for (const std::string& said :
           {once.out, once.err, check.out, check.err}) {
        EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in\n"
                                                        << said;
      }
    }
    EXPECT_EQ(api.Records("example.com").at(0).value,
              c.ok ? kAddress : "192.0.2.1");
    if (c.ok) continue;
    if (c.trust.empty()) {
      EXPECT_THAT(check.out,
                  HasSubstr(std::string("no CA bundle at ") + kBundle +
                            " and none of " + kFolder +
                            " verified it: install one (OpenWrt: opkg "
                            "install ca-bundle) or set ca_file"));
    } else {
      // The hint is for the system's store; a configured one is the
      // user's own choice.
      EXPECT_THAT(check.out, testing::Not(HasSubstr("no CA bundle")));
    }
  }
}

// A configured path that cannot be used ends the program at once, in one
// line naming the key.
TEST(TrustStoreTest, UnusablePathIsAConfigurationError) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Install install(Config("ca_file = /etc/ssl/certs/missing.pem\n"));
  ProcessResult r = RunProcess({install.Binary(), "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            install.Config() +
                ": [common] ca_file: \"/etc/ssl/certs/missing.pem\" does not "
                "exist\n");
}

}  // namespace
}  // namespace zarix::test

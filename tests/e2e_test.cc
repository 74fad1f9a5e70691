// The real program, unchanged, against the fakes on the real endpoints'
// names and ports inside a private network (see e2e_main.cc). These cases
// wait for the program's real 30-second tick, so they are few, and ctest
// runs them side by side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"
#include "re2/re2.h"

namespace zarix::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char kId[] = "4242";
const char kSecret[] = "s3cr3t-t0ken-never-shown";

#define SKIP_WITHOUT_NAMESPACE()                                    \
  do {                                                              \
    if (!E2eSkipReason().empty()) GTEST_SKIP() << E2eSkipReason(); \
  } while (0)

// The echo endpoint on port 80, answering with `address` or, while down,
// with an HTML error page.
class Echo {
 public:
  Echo()
      : server_(FakeServerOptions{false, "server", "127.0.0.1", 80},
                [this](const RecordedRequest&) {
                  std::lock_guard<std::mutex> lock(mu_);
                  FakeReply r;
                  r.content_type = "text/plain";
                  r.body = address_ + "\n";
                  if (down_) {
                    r.status = 502;
                    r.body = "<html><body>Bad Gateway</body></html>";
                  }
                  return r;
                }) {}
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }

 private:
  std::mutex mu_;
  std::string address_ = "203.0.113.7";
  bool down_ = false;
  FakeServer server_;
};

// A folder with a copy of the program and its configuration.
class Install {
 public:
  Install() {
    char tmpl[] = "/tmp/zarix-e2e-install-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::copy_file(ZARIX_BINARY, dir_ + "/zarix");
    chmod((dir_ + "/zarix").c_str(), 0755);
    std::ofstream(dir_ + "/zarix.ini")
        << "[common]\nid = " << kId << "\ntoken = " << kSecret
        << "\n\n[domain<www>]\ndomain = example.com\nprefix = www\n\n"
           "[domain<nas>]\ndomain = example.org\nprefix = nas\n";
  }
  ~Install() { fs::remove_all(dir_); }
  std::string Binary() const { return dir_ + "/zarix"; }

 private:
  std::string dir_;
};

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "TZ=UTC"};

std::vector<std::string> LogMessages(const std::string& err) {
  static const RE2 prefix(
      "^(\\d{4})/(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d) (.*)$");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = err.substr(start, end - start);
    std::string y, mo, d, h, mi, s, message;
    EXPECT_TRUE(RE2::FullMatch(line, prefix, &y, &mo, &d, &h, &mi, &s, &message))
        << line;
    out.push_back(message);
    start = end + 1;
  }
  return out;
}

std::size_t CountLines(const std::string& err) {
  std::size_t n = 0;
  for (char c : err) n += c == '\n';
  return n;
}

void ExpectNoSecret(const ChildProcess& zarix) {
  EXPECT_EQ(zarix.out().find(kSecret), std::string::npos);
  EXPECT_EQ(zarix.err().find(kSecret), std::string::npos);
}

const char kWwwOk[] = "公网IP：203.0.113.7，域名记录：www.example.com，刷新成功";
const char kNasOk[] = "公网IP：203.0.113.7，域名记录：nas.example.org，刷新成功";
const char kUnchanged[] = "公网IP：203.0.113.7，没有变化";

TEST(EndToEndTest, PublishesAtStartThenReportsUnchangedOnTheTick) {
  SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(std::string(kId) + "," + kSecret,
                 FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", "203.0.113.7"});
  Install install;
  ChildProcess zarix({install.Binary(), "-c", fs::path(install.Binary())
                                                  .replace_filename("zarix.ini")
                                                  .string()},
                     kEnv);

  ASSERT_TRUE(zarix.WaitFor(
      [](const std::string&, const std::string& err) {
        return CountLines(err) >= 2;
      },
      seconds(20)))
      << zarix.err();
  EXPECT_EQ(zarix.out().rfind("welcome to our website ", 0), 0u);
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{kWwwOk, kNasOk}));
  EXPECT_EQ(api.Value("example.com", "www"), "203.0.113.7");
  // nas already held the address: no update was sent for it.
  EXPECT_EQ(api.DdnsCount(), 1);
  const int lists = api.ListCount();

  ASSERT_TRUE(zarix.WaitFor(
      [](const std::string&, const std::string& err) {
        return CountLines(err) >= 3;
      },
      seconds(45)))
      << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{kWwwOk, kNasOk, kUnchanged}));
  EXPECT_EQ(api.ListCount(), lists);
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

TEST(EndToEndTest, KeepsRunningThroughAnEchoOutage) {
  SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  echo.SetDown(true);
  FakeDnspod api(std::string(kId) + "," + kSecret,
                 FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", "198.51.100.1"});
  // No -c: the program reads zarix.ini beside itself.
  Install install;
  ChildProcess zarix({install.Binary()}, kEnv);

  zarix.Drain(seconds(5));
  EXPECT_TRUE(zarix.Running());
  EXPECT_EQ(zarix.err(), "");
  EXPECT_EQ(api.ListCount(), 0);

  echo.SetDown(false);
  ASSERT_TRUE(zarix.WaitFor(
      [](const std::string&, const std::string& err) {
        return CountLines(err) >= 2;
      },
      seconds(45)))
      << zarix.err();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{kWwwOk, kNasOk}));
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

}  // namespace
}  // namespace zarix::testing

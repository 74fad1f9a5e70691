// The real program in the hostile surroundings a service manager or cron can
// give it, inside the private network (see e2e_main.cc): standard
// descriptors closed at start, a log pipe that nobody reads, and an
// inherited request to write the TLS keys to a file. These cases wait for the
// program's real 30-second tick; ctest runs them side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"
#include "re2/re2.h"
#include "schedule.h"

namespace zarix::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// An API holding both records at an old address, so that the first cycle
// updates both.
std::unique_ptr<FakeDnspod> MakeApi() {
  auto api = std::make_unique<FakeDnspod>(
      kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api->AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api->AddRecord("example.org", {"22", "nas", "A", "198.51.100.2"});
  return api;
}

// Polls `done` every 100 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& done, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Everything of a recorded request that a stray write could have reached.
std::string Flatten(const RecordedRequest& r) {
  std::string all = r.method + " " + r.path + "\n";
  for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
  return all + r.body;
}

// Expects that no byte of a log line reached `requests`: each one is a
// well-formed `method` request and holds neither the log's words nor its
// time prefix.
void ExpectNoLogText(const std::vector<RecordedRequest>& requests,
                     const std::string& method) {
  static const RE2 time_prefix("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d");
  for (const RecordedRequest& r : requests) {
    const std::string all = Flatten(r);
    EXPECT_EQ(r.method, method) << all;
    EXPECT_EQ(all.find("公网IP"), std::string::npos) << all;
    EXPECT_FALSE(RE2::PartialMatch(all, time_prefix)) << all;
  }
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardDescriptorsTest
    : public testing::TestWithParam<ClosedCase> {};

// Started with standard descriptors closed, the program must not let the
// first sockets take their numbers: the log (descriptor 2) would then be
// written into a connection. The echo is asked over plain http here, where
// stray bytes stay readable, and its connection is kept between cycles, so
// log lines written into it after the first cycle would reach the echo as
// the start of the second cycle's request.
TEST_P(ClosedStandardDescriptorsTest, LogNeverReachesAConnection) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const ClosedCase& c = GetParam();
  Echo echo;
  std::unique_ptr<FakeDnspod> api = MakeApi();
  std::string config = DefaultConfigText();
  const std::string common = "[common]\n";
  ASSERT_EQ(config.rfind(common, 0), 0u);
  config.insert(common.size(), "ipv4_from = http://api.ipify.org/\n");
  Install install(config);
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv(),
                     ChildStdio{c.closed, -1});

  // The first cycle and the second, on the tick.
  ASSERT_TRUE(
      Eventually([&] { return echo.Requests().size() >= 2; }, seconds(60)));
  // The second cycle has no update to make; let it end (and log).
  zarix.Drain(seconds(2));
  EXPECT_TRUE(zarix.Running());
  EXPECT_EQ(api->Value("example.com", "www"), kAddress);
  EXPECT_EQ(api->Value("example.org", "nas"), kAddress);
  EXPECT_GE(echo.Plain().Requests().size(), 2u);
  ExpectNoLogText(echo.Requests(), "GET");
  ExpectNoLogText(api->server().Requests(), "POST");
  // Each number that was closed holds /dev/null, so no socket ever took it
  // (a log line written into a socket of libcurl's own would never reach a
  // fake).
  for (int fd : c.closed) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(zarix.pid()) + "/fd/" +
                                   std::to_string(fd),
                               ec)
                  .string(),
              "/dev/null");
  }

  const bool err_open =
      std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
  if (err_open) {
    EXPECT_EQ(
        LogMessages(zarix.err()),
        (std::vector<std::string>{Succeeded("www.example.com"),
                                  Succeeded("nas.example.org"), Unchanged()}));
  }
  const bool out_open =
      std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
  if (out_open) {
    EXPECT_EQ(zarix.out().rfind("welcome to our website ", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(HardeningTest, ClosedStandardDescriptorsTest,
                         testing::Values(ClosedCase{"AllThree", {0, 1, 2}},
                                         ClosedCase{"Input", {0}},
                                         ClosedCase{"Output", {1}},
                                         ClosedCase{"Error", {2}}),
                         [](const testing::TestParamInfo<ClosedCase>& info) {
                           return std::string(info.param.name);
                         });

// The "Threads:" figure of /proc/PID/status, or -1.
long ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A pipe whose write end is already full: a blocking write() into it waits
// until the test reads.
class FullPipe {
 public:
  FullPipe() {
    if (pipe(fds_) != 0) return;
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    // Large writes first, then single bytes for the last partial page.
    const std::string chunk(4096, '#');
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
      while (write(fds_[1], chunk.data(), size) > 0) {
      }
    }
    full_ = errno == EAGAIN;
    // The program gets a blocking descriptor, as a real log pipe would be.
    fcntl(fds_[1], F_SETFL, flags);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  ~FullPipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  bool full() const { return full_; }
  int write_end() const { return fds_[1]; }
  void CloseWriteEnd() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads whatever is in the pipe now, the filler left out.
  std::string Drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    got.erase(std::remove(got.begin(), got.end(), '#'), got.end());
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
  bool full_ = false;
};

// With standard error on a pipe nobody reads, every cycle blocks in its
// first log line. Cycles keep starting only up to the ceiling, so the
// process's threads stay bounded; once the pipe is read, the blocked cycles
// end and the next tick publishes again.
TEST(HardeningTest, BlockedLogHoldsCyclesAtTheCeilingUntilItDrains) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  std::unique_ptr<FakeDnspod> api = MakeApi();
  Install install;
  FullPipe log_pipe;
  ASSERT_TRUE(log_pipe.full());
  const Clock::time_point start = Clock::now();
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv(),
                     ChildStdio{{}, log_pipe.write_end()});
  log_pipe.CloseWriteEnd();

  // Five ticks and some: without a ceiling, the sixth cycle would be
  // running by the end. The threads besides the cycles: the main thread,
  // and at most one resolver thread of libcurl's, alive only while a cycle
  // that has just started looks up a name (ticks are 30 s apart, so two
  // never overlap).
  const long kMostThreads = kMaxCyclesRunning + 1 + 1;
  long most_threads = 0;
  while (Clock::now() - start < seconds(5 * 30 + 15)) {
    most_threads = std::max(most_threads, ThreadCount(zarix.pid()));
    zarix.Drain(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(zarix.Running());
  EXPECT_LE(most_threads, kMostThreads);
  EXPECT_GE(most_threads, 1 + kMaxCyclesRunning);
  // One echo request per cycle started: the ceiling held.
  EXPECT_EQ(echo.Requests().size(),
            static_cast<std::size_t>(kMaxCyclesRunning));
  EXPECT_EQ(api->Value("example.com", "www"), kAddress);

  // A new address, and the log read from now on: the blocked cycles end,
  // and the next tick starts a cycle that publishes the new address.
  echo.SetFault([](const RecordedRequest&) {
    FakeReply r;
    r.content_type = "text/plain";
    r.body = "203.0.113.8\n";
    return r;
  });
  const std::string moved =
      "公网IP：203.0.113.8，域名记录：nas.example.org，刷新成功";
  std::string log;
  ASSERT_TRUE(Eventually(
      [&] {
        log += log_pipe.Drain();
        return log.find(moved) != std::string::npos;
      },
      seconds(60)))
      << log;
  EXPECT_EQ(api->Value("example.com", "www"), "203.0.113.8");
  EXPECT_EQ(api->Value("example.org", "nas"), "203.0.113.8");
  EXPECT_TRUE(zarix.Running());
  for (const std::string& message : LogMessages(log)) {
    EXPECT_TRUE(RE2::FullMatch(message,
                               "公网IP：203\\.0\\.113\\.[78]，(没有变化|"
                               "域名记录：(www\\.example\\.com|"
                               "nas\\.example\\.org)，刷新成功)"))
        << message;
  }
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// libcurl writes the keys of every TLS session to the file SSLKEYLOGFILE
// names; the program must not honour one it inherits.
TEST(HardeningTest, InheritedKeyLogFileGetsNoKeys) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  std::unique_ptr<FakeDnspod> api = MakeApi();
  Install install;
  char dir_template[] = "/tmp/zarix-keylog-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string keys = dir + "/keys";
  std::vector<std::string> env = ProgramEnv();
  env.push_back("SSLKEYLOGFILE=" + keys);
  {
    ChildProcess zarix({install.Binary(), "-c", install.Config()}, env);
    ASSERT_TRUE(zarix.WaitFor(
        [](const std::string&, const std::string& err) {
          return CountLines(err) >= 2;
        },
        seconds(20)))
        << zarix.err();
    EXPECT_EQ(LogMessages(zarix.err()),
              (std::vector<std::string>{Succeeded("www.example.com"),
                                        Succeeded("nas.example.org")}));
    EXPECT_GT(api->server().Handshakes(), 0);
  }
  std::error_code ec;
  const bool exists = fs::exists(keys, ec);
  EXPECT_TRUE(!exists || fs::file_size(keys, ec) == 0)
      << "the TLS keys were written to " << keys;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zarix::test

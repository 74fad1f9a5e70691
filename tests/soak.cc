// The soak: the update cycle on a short schedule for thousands of cycles
// against fakes that flap: the public address changes, the echo endpoint
// fails now and then, a record's update fails for a while and recovers, and
// API replies stall past the client's time limit. It checks that every cycle
// logs what it must, that the thread count stays bounded and that resident
// memory stays flat after warm-up, and prints the figures.
//
// Usage: zarix_soak [--cycles N] [--period-ms MS] [--no-footprint]
// --no-footprint reports threads and memory without judging them: under a
// sanitizer both are the sanitizer's, not the program's.
// Exit status 0 when every check holds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_dnspod.h"
#include "fake_server.h"
#include "net/http.h"
#include "publish.h"
#include "re2/re2.h"
#include "schedule.h"

namespace zarix::test {
namespace {

// A figure from /proc/self/status ("VmRSS", in kB, or "Threads").
long ProcStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

const char kToken[] = "4242,soak-secret";

int Run(std::int64_t cycles, int period_ms, bool judge_footprint) {
  // The echo endpoint: the address moves every 40 requests; every 97th
  // request gets an error page instead.
  std::atomic<std::int64_t> echo_requests{0};
  std::atomic<std::int64_t> echo_failures{0};
  FakeServerOptions echo_options;
  echo_options.tls = false;
  echo_options.record = false;
  FakeServer echo(echo_options, [&](const RecordedRequest&) {
    const std::int64_t n = echo_requests++;
    FakeReply r;
    r.content_type = "text/plain";
    if (n % 97 == 96) {
      ++echo_failures;
      r.status = 502;
      r.body = "<html>bad gateway</html>";
      return r;
    }
    r.body = "198.51.100." + std::to_string(1 + (n / 40) % 200) + "\n";
    return r;
  });

  FakeServerOptions api_options;
  api_options.record = false;
  FakeDnspod api(kToken, api_options);
  api.AddRecord("example.com", {"1", "www", "A", "192.0.2.1"});
  api.AddRecord("example.com", {"2", "mail", "A", "192.0.2.1"});
  api.AddRecord("example.org", {"3", "nas", "A", "192.0.2.1"});

  char log_path[] = "/tmp/zarix-soak-log-XXXXXX";
  const int log_fd = mkstemp(log_path);
  Logger log(log_fd);
  Config config{kToken,
                {{"example.com", "www"},
                 {"example.com", "mail"},
                 {"example.org", "nas"}}};
  DNSPod pod(kToken,
             DNSPodOptions{api.server().BaseUrl(), {TestCaFile(), 500}});
  config.Ipv4From = {{AddressSource::Kind::kEchoUrl, echo.BaseUrl() + "/"}};
  AddressDiscovery discovery(EchoOptions{{"", 500}});
  // Time runs fast here (a period of a few milliseconds, exchanges limited
  // to 0.5 s): the waits scale with it, or one stalled update would keep
  // its record under check for a minute of real time.
  UpdaterTimings timings;
  timings.period = std::chrono::milliseconds(period_ms);
  timings.late_apply_window = std::chrono::milliseconds(500);
  timings.max_backoff = std::chrono::milliseconds(20 * period_ms);
  Updater updater(config, PublishWith(pod), discovery, log, timings);

  // Sample threads and memory while the schedule runs.
  const long start_rss = ProcStatus("VmRSS");
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> started{0};
  long warm_rss = -1, peak_rss = 0, max_threads = 0;
  std::mutex figures_mu;
  std::thread sampler([&] {
    while (!done) {
      const long rss = ProcStatus("VmRSS");
      const long threads = ProcStatus("Threads");
      {
        std::lock_guard<std::mutex> lock(figures_mu);
        if (warm_rss < 0 && started >= cycles / 10) warm_rss = rss;
        if (rss > peak_rss) peak_rss = rss;
        if (threads > max_threads) max_threads = threads;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The flapping of the API, driven by the cycle count: the update of "mail"
  // fails for 30 cycles out of every 100, and for 5 cycles out of every 150
  // every reply stalls past the client's limit.
  // A cycle that meets another one may leave its records to it and log
  // nothing; the cycles that start while another runs bound how many do
  // (each such start involves at most itself and the one it met).
  std::atomic<int> running{0};
  std::atomic<std::int64_t> started_while_busy{0};
  const auto start = std::chrono::steady_clock::now();
  RunCycles(
      [&] {
        const std::int64_t n = started++;
        if (running++ > 0) ++started_while_busy;
        api.FailDdns("mail", n % 100 >= 70);
        api.SetDelayMs(n % 150 >= 145 ? 700 : 0);
        updater.UpdateDnspodRecords();
        --running;
      },
      std::chrono::milliseconds(period_ms), cycles - 1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  // Calm: the last address must reach every record within a few cycles.
  api.FailDdns("mail", false);
  api.SetDelayMs(0);
  // An update that timed out keeps its record under check until the late
  // window has passed.
  std::this_thread::sleep_for(timings.late_apply_window +
                              std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) updater.UpdateDnspodRecords();
  const long end_rss = ProcStatus("VmRSS");
  done = true;
  sampler.join();

  // Every cycle whose echo answered logs at least one line, unless it met
  // another cycle, and every line is one of the three.
  std::ifstream in(log_path);
  const RE2 shape(
      "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "公网IP：198\\.51\\.100\\.\\d+，"
      "(没有变化|域名记录：(www\\.example\\.com|mail\\.example\\.com|"
      "nas\\.example\\.org)，刷新(成功|失败))$");
  std::int64_t lines = 0, bad_lines = 0;
  std::string line, last;
  while (std::getline(in, line)) {
    ++lines;
    if (!RE2::FullMatch(line, shape)) ++bad_lines;
    last = line;
  }
  close(log_fd);
  unlink(log_path);

  // A tick starts no cycle while the most cycles allowed are still running
  // (during the stalls), so cycles are counted as they start.
  const std::int64_t total_cycles = started.load() + 3;
  const std::int64_t answered = total_cycles - echo_failures.load();
  const std::string www = api.Value("example.com", "www");
  const bool converged = www == api.Value("example.com", "mail") &&
                         www == api.Value("example.org", "nas") &&
                         last.find("没有变化") != std::string::npos &&
                         last.find(www + "，") != std::string::npos;
  const long growth = end_rss - warm_rss;
  const long threads_now = ProcStatus("Threads");

  std::printf("soak: %" PRId64 " cycles due every %d ms in %.1f s, %" PRId64
              " cycles started\n",
              cycles, period_ms, seconds, started.load());
  std::printf("soak: echo requests %" PRId64 ", echo failures %" PRId64
              ", API list %d, API update %d\n",
              echo_requests.load(), echo_failures.load(), api.ListCount(),
              api.DdnsCount());
  std::printf("soak: log lines %" PRId64 " (cycles answered %" PRId64
              ", started while another ran %" PRId64 "), malformed %" PRId64
              "\n",
              lines, answered, started_while_busy.load(), bad_lines);
  std::printf(
      "soak: RSS at start %ld kB, after warm-up %ld kB, peak %ld kB, "
      "end %ld kB (growth after warm-up %ld kB)\n",
      start_rss, warm_rss, peak_rss, end_rss, growth);
  std::printf("soak: threads max %ld, after the run %ld\n", max_threads,
              threads_now);

  int failed = 0;
  auto check = [&failed](bool ok, const char* what) {
    std::printf("soak: %s: %s\n", ok ? "ok" : "FAILED", what);
    failed += !ok;
  };
  check(lines + 2 * started_while_busy.load() >= answered,
        "every answered cycle logged, but those that met another");
  check(bad_lines == 0, "every line well formed");
  check(converged, "the last address reached every record");
  int checks = 3;
  if (judge_footprint) {
    check(max_threads <= 64, "thread count bounded (64)");
    check(growth <= 4096, "resident memory flat after warm-up (4 MiB)");
    checks += 2;
  }
  std::printf("%d passed, %d failed\n", checks - failed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zarix::test

int main(int argc, char** argv) {
  std::int64_t cycles = 10000;
  int period_ms = 20;
  bool judge_footprint = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-footprint") == 0) {
      judge_footprint = false;
    } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--period-ms") == 0 && i + 1 < argc) {
      period_ms = std::atoi(argv[++i]);
    } else {
      cycles = 0;  // unknown argument: show the usage
    }
  }
  if (cycles < 1 || period_ms < 1) {
    std::fprintf(stderr,
                 "usage: zarix_soak [--cycles N] [--period-ms MS] "
                 "[--no-footprint]\n");
    return 2;
  }
  zarix::CurlGlobal curl;
  return zarix::test::Run(cycles, period_ms, judge_footprint);
}

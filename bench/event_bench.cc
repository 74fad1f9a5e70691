// How fast the real program follows an address change, and what waiting
// for changes costs an idle program. Runs as root inside a private network
// (tests/netns.h) with the fake token API on 127.0.0.1:443:
//
//   latency  zarix publishes iface:br0 (a bridge in the namespace); the
//            address of br0 is replaced CHANGES times, each change at
//            least 6 s after the previous update (past the gap between
//            event cycles), and the time from the change to the update
//            request at the fake is measured; median and maximum printed.
//   idle     zarix and, when given, an older binary side by side for
//            IDLE seconds with the same configuration and no change:
//            voluntary context switches of the main thread and of every
//            live thread (/proc/PID/task/*/status) per minute, and the
//            threads seen between cycles (Threads, sampled every 0.5 s).
//
//   zarix_event_bench --zarix PATH [--old PATH] [--changes N] [--idle S]
//                     [--markdown FILE]
//
// Prints one line per figure, and with --markdown writes them as a section
// of doc/BENCHMARKS.md (scripts/bench.sh events). Exit status 0 when every
// target was met, 1 when one was missed or a part could not run.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "netns.h"
#include "process.h"

namespace zarix::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The section for BENCHMARKS.md: rows of figure, value, reference, ratio,
// target, verdict, command.
std::string g_rows;
bool g_missed = false;
constexpr char kCommand[] = "`scripts/bench.sh events`";

void Row(const std::string& figure, const std::string& value,
         const std::string& reference, const std::string& target,
         const std::string& verdict) {
  g_rows += "| " + figure + " | " + value + " | " + reference + " | — | " +
            target + " | " + verdict + " | " + kCommand + " |\n";
  if (verdict == "**missed**") g_missed = true;
}

std::string Fixed(double v, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  return buffer;
}

bool Sh(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// A configuration file in `dir` publishing www.example.com from iface:br0.
std::string WriteConfig(const std::string& dir) {
  const std::string path = dir + "/zarix.ini";
  std::ofstream(path) << "[common]\nid = 4242\ntoken = " << kSecret
                      << "\nipv4_from = iface:br0\n\n[domain<www>]\n"
                         "domain = example.com\nprefix = www\ntype = A\n";
  return path;
}

std::string TempDir() {
  char dir[] = "/tmp/zarix-event-bench-XXXXXX";
  return mkdtemp(dir);
}

// One field of /proc/PID/task/TID/status (or /proc/PID/status when `tid`
// is 0); -1 when unreadable.
long long Field(pid_t pid, pid_t tid, const std::string& name) {
  const std::string path =
      "/proc/" + std::to_string(pid) +
      (tid == 0 ? std::string() : "/task/" + std::to_string(tid)) + "/status";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> out;
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// Voluntary context switches of every live thread of `pid`, by thread.
std::map<pid_t, long long> Switches(pid_t pid) {
  std::map<pid_t, long long> out;
  for (pid_t t : Tasks(pid)) out[t] = Field(pid, t, "voluntary_ctxt_switches");
  return out;
}

// Switches of the threads in `after`, counted from `before` (0 for a
// thread started in between).
long long Grown(const std::map<pid_t, long long>& before,
                const std::map<pid_t, long long>& after) {
  long long sum = 0;
  for (const auto& [t, n] : after) {
    auto it = before.find(t);
    sum += n - (it == before.end() ? 0 : it->second);
  }
  return sum;
}

bool Latency(const std::string& binary, int changes) {
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "192.0.2.1"});
  if (!Sh("ip link add br0 type bridge") ||
      !Sh("ip addr add 198.51.100.1/24 dev br0")) {
    return false;
  }
  const std::string dir = TempDir();
  ChildProcess zarix({binary, "-c", WriteConfig(dir)}, ProgramEnv());
  if (!zarix.WaitFor(LinesAtLeast(1), seconds(20))) {
    std::fprintf(stderr, "no first cycle: %s\n", zarix.err().c_str());
    return false;
  }
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    zarix.Drain(milliseconds(6000));
    const std::string from = "198.51.100." + std::to_string(1 + i);
    const std::string to = "198.51.100." + std::to_string(2 + i);
    const Clock::time_point start = Clock::now();
    if (!Sh("ip addr del " + from + "/24 dev br0") ||
        !Sh("ip addr add " + to + "/24 dev br0")) {
      return false;
    }
    while (api.Value("example.com", "www") != to) {
      if (Clock::now() - start > seconds(40)) {
        std::fprintf(stderr, "change %d never published\n", i + 1);
        return false;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start)
                     .count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median =
      n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::printf(
      "latency: %zu changes, change to update request: median %.0f ms,"
      " min %.0f ms, max %.0f ms\n",
      n, median, sorted.front(), sorted.back());
  std::string each;
  for (double m : ms) each += (each.empty() ? "" : ", ") + Fixed(m, 0);
  std::printf("latency: each (ms): %s\n", each.c_str());
  Row("address change on an iface: source to the update request at the "
      "fake API, median of " +
          std::to_string(n),
      Fixed(median, 0) + " ms", "the tick: up to 30000 ms", "<= 2000 ms",
      median <= 2000 ? "met" : "**missed**");
  Row("the same, maximum", Fixed(sorted.back(), 0) + " ms",
      "the tick: up to 30000 ms", "—", "—");
  Row("the same, each change", each + " ms", "—", "—", "—");
  return Sh("ip link del br0");
}

struct Idle {
  std::string name;
  std::unique_ptr<ChildProcess> process;
  long long main_before = 0;
  std::map<pid_t, long long> all_before;
  std::set<long long> threads;  // thread counts seen between cycles
  std::size_t lines = 0;
  Clock::time_point last_line;
};

bool IdleRun(const std::vector<std::pair<std::string, std::string>>& binaries,
             int idle_seconds) {
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.77"});
  if (!Sh("ip link add br0 type bridge") ||
      !Sh("ip addr add 198.51.100.77/24 dev br0")) {
    return false;
  }
  std::vector<Idle> runs;
  for (const auto& [name, binary] : binaries) {
    Idle r;
    r.name = name;
    r.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary, "-c", WriteConfig(TempDir())},
        ProgramEnv());
    runs.push_back(std::move(r));
  }
  // Past the first cycle of each.
  for (Idle& r : runs) {
    if (!r.process->WaitFor(LinesAtLeast(1), seconds(20))) return false;
    r.lines = 1;
    r.last_line = Clock::now();
  }
  std::this_thread::sleep_for(seconds(3));
  const Clock::time_point start = Clock::now();
  for (Idle& r : runs) {
    r.main_before = Field(r.process->pid(), 0, "voluntary_ctxt_switches");
    r.all_before = Switches(r.process->pid());
  }
  while (Clock::now() - start < seconds(idle_seconds)) {
    for (Idle& r : runs) {
      r.process->Drain(milliseconds(250));
      const std::size_t lines = CountLines(r.process->err());
      if (lines != r.lines) {
        r.lines = lines;
        r.last_line = Clock::now();
      }
      // Between cycles: at least 2 s away from any line (an idle cycle of
      // an iface: source takes milliseconds).
      if (Clock::now() - r.last_line > seconds(2)) {
        r.threads.insert(Field(r.process->pid(), 0, "Threads"));
      }
    }
  }
  const double minutes =
      std::chrono::duration<double>(Clock::now() - start).count() / 60;
  double new_main = 0;
  for (Idle& r : runs) {
    const long long main_after =
        Field(r.process->pid(), 0, "voluntary_ctxt_switches");
    const long long all = Grown(r.all_before, Switches(r.process->pid()));
    std::string threads;
    for (long long t : r.threads) threads += " " + std::to_string(t);
    std::printf(
        "idle %s: %.1f min, voluntary context switches per minute: main "
        "thread %.1f, all live threads %.1f; threads between cycles:%s; "
        "cycles %zu\n",
        r.name.c_str(), minutes, (main_after - r.main_before) / minutes,
        all / minutes, threads.c_str(), r.lines);
    const double main_rate = (main_after - r.main_before) / minutes;
    const std::string label = r.name == "zarix" ? "" : " (" + r.name + ")";
    if (r.name == "zarix") {
      new_main = main_rate;
      Row("idle, no address change: voluntary context switches of the main "
          "thread per minute",
          Fixed(main_rate, 1),
          runs.size() > 1 ? "see the older binary's row" : "—",
          "no more than the older binary", "—");
    } else {
      Row("idle, no address change: voluntary context switches of the main "
          "thread per minute" +
              label,
          Fixed(main_rate, 1), "—", "—",
          new_main <= main_rate + 0.5 ? "met" : "**missed**");
    }
    Row("idle: voluntary context switches of all live threads per minute" +
            label,
        Fixed(all / minutes, 1), "—", "—", "—");
    Row("idle: threads between cycles (every value seen)" + label,
        threads.empty() ? "—" : threads.substr(1), "—",
        r.name == "zarix" ? "constant" : "—",
        r.name == "zarix" ? (r.threads.size() == 1 ? "met" : "**missed**")
                          : "—");
    Row("idle: cycles in the run" + label, std::to_string(r.lines), "—", "—",
        "—");
  }
  return Sh("ip link del br0");
}

}  // namespace
}  // namespace zarix::test

int main(int argc, char** argv) {
  std::string zarix_binary;
  std::string markdown;
  std::string old_binary;
  int changes = 20;
  int idle = 180;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--zarix") zarix_binary = argv[i + 1];
    if (flag == "--old") old_binary = argv[i + 1];
    if (flag == "--changes") changes = std::atoi(argv[i + 1]);
    if (flag == "--idle") idle = std::atoi(argv[i + 1]);
    if (flag == "--markdown") markdown = argv[i + 1];
  }
  if (zarix_binary.empty()) {
    std::fprintf(stderr,
                 "usage: %s --zarix PATH [--old PATH] [--changes N] "
                 "[--idle SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const std::string reason = zarix::test::EnterPrivateNetwork();
  if (!reason.empty()) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  bool ok = true;
  if (changes > 0) ok = zarix::test::Latency(zarix_binary, changes) && ok;
  if (idle > 0) {
    std::vector<std::pair<std::string, std::string>> binaries = {
        {"zarix", zarix_binary}};
    if (!old_binary.empty()) binaries.push_back({"old", old_binary});
    ok = zarix::test::IdleRun(binaries, idle) && ok;
  }
  if (!markdown.empty()) {
    std::ofstream out(markdown);
    out << "## Reacting to address changes\n\n"
        << "| figure | value | reference | ratio | target | verdict | "
           "command |\n|---|---|---|---|---|---|---|\n"
        << zarix::test::g_rows << "\n"
        << "Measured by `bench/event_bench.cc` as root in the private "
           "network (tests/netns.h), against the fake token API on "
           "127.0.0.1:443. Latency: zarix publishes `iface:br0`, a bridge "
           "in the namespace; each change deletes br0's address and adds "
           "the next one (two `ip` commands), at least 6 s after the "
           "previous update so that no change waits for the 5 s gap "
           "between event cycles; the time runs from before the first "
           "command until the fake holds the new value (polled every "
           "2 ms). Idle: the programs side by side with the same "
           "`iface:br0` configuration and no change, after their first "
           "cycle; context switches from `/proc/PID/status` (main thread) "
           "and `/proc/PID/task/*/status` (threads alive at the end: the "
           "switches of threads that ended are not counted); threads "
           "sampled every 0.5 s, at least 2 s after a log line.\n\n";
  }
  return ok && !zarix::test::g_missed ? 0 : 1;
}

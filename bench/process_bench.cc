// The real program beside zarix_floor, both run unchanged inside a private
// network (see tests/netns.h) where dnsapi.cn is a fake on 127.0.0.1:443 and
// the echo names api.ipify.org and api6.ipify.org are one fake on
// kEchoAddress4:443 and kEchoAddress6:443, all over TLS.
//
//   footprint  runs both side by side for some minutes (three by default: six
//              idle cycles of the 30-second period), and beside them the
//              floor doing each period's GETs on a new thread; samples,
//              every half second, /proc/PID/status (VmRSS, VmHWM, Threads,
//              context switches of the main thread), /proc/PID/smaps_rollup
//              (Private_Clean + Private_Dirty), /proc/PID/stat (utime +
//              stime), the process's CPU clock (nanoseconds, every thread
//              counted, ended ones too) and the echo fake's TLS handshakes,
//              full and resumed.
//              --families 2 configures an A and an AAAA record (the floor
//              then GETs both echo names, each over its own family), and
//              runs beside them zarix with the A record alone, to show what
//              the second family adds. --echo-idle-close-s S has the echo
//              fake close a connection idle for S seconds, as real servers
//              do, so that every cycle needs a new connection.
//              --status gives zarix a [status] section (listen =
//              127.0.0.1:8053; nothing else listens in the private network)
//              and runs beside it the same zarix without the section, to
//              show what the status server costs while nobody asks it; and
//              a third zarix with the server on 127.0.0.1:8054 whose
//              /metrics the bench asks about once a minute, half-way
//              between two of its cycles, so that the idle cycles measured
//              one by one hold no request.
//   startup    starts each program many times (30 by default), alternating,
//              and takes the time from execve to the first request reaching
//              the echo fake; also the sizes of the stripped binaries.
//
// The configured records already hold the echoed addresses, so after the
// first cycle (the addresses, then Record.List over TLS) every cycle is idle:
// one GET and one log line per family, as the floor's periodic GETs and
// lines.
//
// The private network's trust store is the test CA alone; with
// --system-store the system's own CA bundle follows it, so that the store
// costs what it costs in service (for both programs alike).
//
// Usage (as root): zarix_process_bench [--markdown FILE] [--system-store]
//                  [--smaps-dir DIR] [--zarix-env NAME=VALUE]
//                  [--families 1|2] [--echo-idle-close-s S] [--status]
//                  [--part NAME]
//                  footprint [--minutes M] | startup [--runs N] | all
// --part names the scripts/bench.sh part that ran it, for the rows' command.
// --smaps-dir keeps both programs' /proc/PID/smaps at the end of the
// footprint run.
// Exit status 1 when a target is missed, 2 when the run cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "netns.h"
#include "report.h"

namespace zarix::bench {
namespace {

using test::FakeDnspod;
using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::kEchoAddress4;
using test::kEchoAddress6;
using test::RecordedRequest;

constexpr char kAddress[] = "203.0.113.7";
constexpr char kAddress6[] = "2001:db8::7";
constexpr char kToken[] = "4242,bench-secret-token";
constexpr char kFloorForm[] =
    "login_token=4242%2Cbench-secret-token&format=json&domain=example.com";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program started with standard input and output on /dev/null and standard
// error on a pipe that is read as it goes; every complete line is stamped
// with the time it was read.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& env) {
    int err_pipe[2], time_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(time_pipe, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> c_argv, c_env;
    for (const std::string& s : argv)
      c_argv.push_back(const_cast<char*>(s.c_str()));
    c_argv.push_back(nullptr);
    for (const std::string& s : env)
      c_env.push_back(const_cast<char*>(s.c_str()));
    c_env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(err_pipe[1], 2);
      // Nothing of the driver's (the fakes' sockets) goes along.
      syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      const std::int64_t now = MonotonicNs();
      if (write(time_pipe[1], &now, sizeof now) != sizeof now) _exit(126);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    close(err_pipe[1]);
    close(time_pipe[1]);
    err_fd_ = err_pipe[0];
    fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    if (read(time_pipe[0], &exec_ns_, sizeof exec_ns_) != sizeof exec_ns_) {
      exec_ns_ = 0;
    }
    close(time_pipe[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::int64_t exec_ns() const { return exec_ns_; }
  const std::string& err() const { return err_; }
  const std::vector<double>& line_times() const { return line_times_; }

  // Reads what has arrived on standard error; `now` stamps the new lines.
  void Read(double now) {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') line_times_.push_back(now);
      }
      err_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::int64_t exec_ns_ = 0;
  std::string err_;
  std::vector<double> line_times_;
};

// The fakes: the echo endpoint over TLS on port 443 of both echo addresses,
// answering each family's address and noting when each request arrives; and
// the API on 127.0.0.1:443 with an A and an AAAA record that already hold the
// echoed addresses. `echo_idle_close_ms`: when non-zero, the echo closes
// connections idle that long.
class Fakes {
 public:
  explicit Fakes(int echo_idle_close_ms = 0)
      : api_(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443}),
        echo4_(EchoOptions(kEchoAddress4, echo_idle_close_ms),
               [this](const RecordedRequest&) { return Answer(kAddress); }),
        echo6_(EchoOptions(kEchoAddress6, echo_idle_close_ms),
               [this](const RecordedRequest&) { return Answer(kAddress6); }) {
    api_.AddRecord("example.com", {"11", "www", "A", kAddress});
    api_.AddRecord("example.com", {"12", "www", "AAAA", kAddress6});
  }

  // The first arrival at the echo endpoint after `since_ns`, or 0 when none
  // comes within `timeout`.
  std::int64_t WaitForArrival(std::int64_t since_ns,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::int64_t found = 0;
    cv_.wait_for(lock, timeout, [&] {
      for (std::int64_t t : arrivals_) {
        if (t >= since_ns) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  int ApiHandshakes() { return api_.server().Handshakes(); }
  // TLS handshakes completed at the echo, both addresses, and of those the
  // ones that resumed a session.
  int EchoHandshakes() const {
    return echo4_.Handshakes() + echo6_.Handshakes();
  }
  int EchoResumed() const { return echo4_.Resumed() + echo6_.Resumed(); }

 private:
  static FakeServerOptions EchoOptions(const char* address, int idle_close_ms) {
    FakeServerOptions options{true, "server", address, 443, false};
    options.idle_close_ms = idle_close_ms;
    return options;
  }

  FakeReply Answer(const char* address) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.push_back(MonotonicNs());
    }
    cv_.notify_all();
    FakeReply r;
    r.content_type = "text/plain";
    r.body = std::string(address) + "\n";
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> arrivals_;
  FakeDnspod api_;
  FakeServer echo4_;
  FakeServer echo6_;
};

// Extra environment for zarix alone (--zarix-env NAME=VALUE), to try a
// setting such as MALLOC_ARENA_MAX without a rebuild.
std::string g_zarix_env;

std::vector<std::string> ProgramEnv() {
  return {"PATH=/usr/bin:/bin", "TZ=UTC"};
}

std::vector<std::string> ZarixEnv() {
  std::vector<std::string> env = ProgramEnv();
  if (!g_zarix_env.empty()) env.push_back(g_zarix_env);
  return env;
}

// A scratch folder for the configuration and the stripped copies, removed
// with everything in it when the run ends.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/zarix-process-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~Scratch() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// zarix's configuration: the API token and the A record www.example.com;
// with `families` 2 also the AAAA record of the same name. The address
// sources are the compiled-in defaults. A `status_port` other than 0 adds
// the status server on 127.0.0.1 at that port.
std::string WriteConfig(const Scratch& scratch, int families = 1,
                        int status_port = 0) {
  const std::string path =
      scratch.Path("zarix" + std::to_string(families) + "-" +
                   std::to_string(status_port) + ".ini");
  std::ofstream out(path);
  out << "[common]\nid = 4242\ntoken = bench-secret-token\n\n"
         "[domain<www>]\ndomain = example.com\nprefix = www\n";
  if (families == 2) {
    out << "\n[domain<www6>]\ndomain = example.com\nprefix = www\ntype = "
           "AAAA\n";
  }
  if (status_port != 0) {
    out << "\n[status]\nlisten = 127.0.0.1:" << status_port << "\n";
  }
  return path;
}

// The status servers' ports: one never asked, one asked for /metrics.
constexpr int kStatusPort = 8053;
constexpr int kAskedStatusPort = 8054;
// What zarix logs once its status server listens, and when it could not
// start it (run.cc).
constexpr char kStatusServing[] = "状态页：在 127.0.0.1:";
constexpr char kStatusFailed[] = "状态页：未能启动";

// One request to a status server and what it cost the server's process.
struct Asked {
  bool ok = false;        // a whole reply with status 200 came within the time
  std::size_t bytes = 0;  // the reply, head and body
  std::int64_t cpu_ns = -1;  // the process's CPU clock from before the
                             // connection to 50 ms after the reply ended
};

// GET `path` from 127.0.0.1:`port` over a new connection that the server
// closes after its reply (Connection: close), reading to the end for at
// most two seconds; `server` is the process whose CPU it costs.
Asked AskStatus(int port, const std::string& path, pid_t server) {
  Asked asked;
  const std::int64_t cpu_before = OtherProcessCpuNs(server);
  {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return asked;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        0) {
      return asked;
    }
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    if (send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return asked;
    }
    std::string reply;
    const std::int64_t deadline = MonotonicNs() + 2000000000;
    for (;;) {
      const std::int64_t left_ms = (deadline - MonotonicNs()) / 1000000;
      if (left_ms <= 0) return asked;
      pollfd p{s.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) return asked;
      char buf[4096];
      const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
      if (n < 0) return asked;
      if (n == 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    asked.bytes = reply.size();
    asked.ok = reply.compare(0, 13, "HTTP/1.1 200 ") == 0;
  }
  // The server's thread has sent the last byte; give it the moment it
  // needs to close its side and free the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t cpu_after = OtherProcessCpuNs(server);
  if (cpu_before >= 0 && cpu_after >= 0) asked.cpu_ns = cpu_after - cpu_before;
  return asked;
}

std::vector<std::string> ZarixArgv(const std::string& config) {
  return {ZARIX_BINARY, "-c", config};
}

// The floor asks the same echo URLs as zarix's defaults, over HTTPS.
std::vector<std::string> FloorArgv(long period_ms, int families = 1) {
  std::vector<std::string> argv = {ZARIX_FLOOR_BINARY,
                                   "--get-url",
                                   "https://api.ipify.org/",
                                   "--post-url",
                                   "https://dnsapi.cn/Record.List",
                                   "--form",
                                   kFloorForm,
                                   "--period-ms",
                                   std::to_string(period_ms)};
  if (families == 2)
    argv.insert(argv.end(), {"--get6-url", "https://api6.ipify.org/"});
  return argv;
}

struct Sample {
  double t = 0;
  long rss_kb = -1, hwm_kb = -1, threads = -1, vcsw = -1, nvcsw = -1;
  long private_kb = -1, ticks = -1, minflt = -1;
  // Context switches of every thread living at the time, voluntary or not.
  long all_switches = -1;
  std::int64_t cpu_ns = -1;
  // The echo fake's counts (every program's together) when the sample was
  // taken.
  int handshakes = 0, resumed = 0;
};

// The context switches of every living thread of `pid`; -1 when they
// cannot be read.
long AllThreadsSwitches(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks(
      "/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  long total = 0;
  for (const auto& task : tasks) {
    const std::string file =
        "task/" + task.path().filename().string() + "/status";
    const long v = ProcField(pid, file, "voluntary_ctxt_switches");
    const long n = ProcField(pid, file, "nonvoluntary_ctxt_switches");
    // A thread that ended while being read is left out.
    if (v >= 0 && n >= 0) total += v + n;
  }
  return total;
}

Sample TakeSample(pid_t pid, double t, const Fakes& fakes) {
  Sample s;
  s.t = t;
  s.handshakes = fakes.EchoHandshakes();
  s.resumed = fakes.EchoResumed();
  s.rss_kb = ProcField(pid, "status", "VmRSS");
  s.hwm_kb = ProcField(pid, "status", "VmHWM");
  s.threads = ProcField(pid, "status", "Threads");
  s.vcsw = ProcField(pid, "status", "voluntary_ctxt_switches");
  s.nvcsw = ProcField(pid, "status", "nonvoluntary_ctxt_switches");
  s.all_switches = AllThreadsSwitches(pid);
  const long clean = ProcField(pid, "smaps_rollup", "Private_Clean");
  const long dirty = ProcField(pid, "smaps_rollup", "Private_Dirty");
  s.private_kb = clean < 0 || dirty < 0 ? -1 : clean + dirty;
  s.ticks = ProcStatCpuTicks(pid);
  s.minflt = ProcStatField(pid, 10);
  s.cpu_ns = OtherProcessCpuNs(pid);
  return s;
}

struct Footprint {
  bool ok = false;
  std::string why;
  double rss_kb = 0, hwm_kb = 0, private_kb = 0;
  double cpu_per_idle_ns = 0, first_cpu_ns = 0, faults_per_idle = 0;
  long idle_cycles = 0;
  std::vector<double> cycle_cpu_ns;  // each idle cycle's own CPU
  // TLS handshakes at the echo during the idle cycles measured one by one
  // (those of cycle_cpu_ns), and of those the resumed ones.
  int cycle_handshakes = 0, cycle_resumed = 0;
  long quiet_threads_max = 0, threads_max = 0;
  long quiet_wakeups = 0;
  // Every thread's context switches between cycles, counted between two
  // quiet samples that saw the same number of threads.
  long quiet_wakeups_all = 0;
  double vcsw_per_minute = 0;
  long ticks_total = 0;
  std::int64_t cpu_total_ns = 0;
};

// When each cycle began: the time of its first log line. A cycle writes one
// line per family (zarix) or per exchange (the floor), all within a moment;
// a line more than 3 s after the line that began the current cycle begins
// the next.
std::vector<double> CycleTimes(const std::vector<double>& lines) {
  std::vector<double> cycles;
  for (double l : lines) {
    if (cycles.empty() || l > cycles.back() + 3.0) cycles.push_back(l);
  }
  return cycles;
}

// The first cycle is the program's start (zarix: the addresses, Record.List,
// the lines; the floor: its GETs and its POST); every later one is idle.
Footprint Analyze(const std::vector<Sample>& samples,
                  const std::vector<double>& lines) {
  Footprint f;
  const std::vector<double> cycles = CycleTimes(lines);
  if (samples.empty() || cycles.size() <= 1) {
    f.why = "too few log lines";
    return f;
  }
  const double idle_from = cycles[0] + 2.0;
  std::size_t first = 0;
  while (first < samples.size() && samples[first].t < idle_from) ++first;
  const Sample& last = samples.back();
  if (first >= samples.size() || last.cpu_ns < 0) {
    f.why = "no sample after the first cycle";
    return f;
  }
  const Sample& s0 = samples[first];
  // Idle cycles that began after the idle phase began and well before the
  // last sample, so that everything they did is counted.
  for (std::size_t i = 1; i < cycles.size(); ++i) {
    if (cycles[i] > s0.t && cycles[i] <= last.t - 2.0) ++f.idle_cycles;
  }
  if (f.idle_cycles == 0) {
    f.why = "no idle cycle";
    return f;
  }
  // Each idle cycle alone: from the last sample a second before it began to
  // the first sample two seconds after. The programs' cycles lie at least
  // 6 s apart, so the echo's handshakes in that window are this program's.
  for (std::size_t i = 1; i < cycles.size(); ++i) {
    const Sample* before = nullptr;
    const Sample* after = nullptr;
    for (const Sample& s : samples) {
      if (s.t <= cycles[i] - 1.0) before = &s;
      if (after == nullptr && s.t >= cycles[i] + 2.0) after = &s;
    }
    if (before != nullptr && after != nullptr && before->t >= s0.t) {
      f.cycle_cpu_ns.push_back(
          static_cast<double>(after->cpu_ns - before->cpu_ns));
      f.cycle_handshakes += after->handshakes - before->handshakes;
      f.cycle_resumed += after->resumed - before->resumed;
    }
  }
  // A sample is quiet when no line came within 3 s of it and the previous
  // line came at most 26 s before it (the next is due 30 s after that one).
  auto quiet = [&lines](double t) {
    double previous = -1;
    for (double l : lines) {
      if (l > t - 3.0 && l < t + 3.0) return false;
      if (l <= t) previous = l;
    }
    return previous >= 0 && t - previous <= 26.0;
  };
  std::vector<double> rss, priv;
  const Sample* prev_quiet = nullptr;
  for (std::size_t i = first; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    f.threads_max = std::max(f.threads_max, s.threads);
    if (!quiet(s.t)) {
      prev_quiet = nullptr;
      continue;
    }
    rss.push_back(static_cast<double>(s.rss_kb));
    priv.push_back(static_cast<double>(s.private_kb));
    f.quiet_threads_max = std::max(f.quiet_threads_max, s.threads);
    if (prev_quiet != nullptr) {
      f.quiet_wakeups +=
          (s.vcsw + s.nvcsw) - (prev_quiet->vcsw + prev_quiet->nvcsw);
      if (s.threads == prev_quiet->threads && s.all_switches >= 0 &&
          prev_quiet->all_switches >= 0) {
        f.quiet_wakeups_all += s.all_switches - prev_quiet->all_switches;
      }
    }
    prev_quiet = &s;
  }
  if (rss.empty()) {
    f.why = "no quiet sample";
    return f;
  }
  f.rss_kb = Median(rss);
  f.private_kb = Median(priv);
  f.hwm_kb = static_cast<double>(last.hwm_kb);
  // Every idle cycle's CPU: from the first idle sample to the last, over the
  // cycles in between (between ticks nothing runs).
  f.cpu_per_idle_ns = static_cast<double>(last.cpu_ns - s0.cpu_ns) /
                      static_cast<double>(f.idle_cycles);
  f.first_cpu_ns = static_cast<double>(s0.cpu_ns);
  f.faults_per_idle = static_cast<double>(last.minflt - s0.minflt) /
                      static_cast<double>(f.idle_cycles);
  f.vcsw_per_minute =
      static_cast<double>(last.vcsw - s0.vcsw) / ((last.t - s0.t) / 60.0);
  f.ticks_total = last.ticks;
  f.cpu_total_ns = last.cpu_ns;
  f.ok = true;
  return f;
}

// The three load averages of /proc/loadavg, as uptime shows them.
std::string LoadAverage() {
  std::istringstream in(ReadAll("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + ", " + five + ", " + fifteen + " (1, 5, 15 minutes; 2 CPUs)";
}

std::string Kb(double kb) { return Fixed(kb / 1024.0, 2) + " MB"; }
std::string Ms(double ns) { return Fixed(ns / 1e6, 3) + " ms"; }

// The sum of `fields` of /proc/PID/smaps (kB) of a program by where it
// lies: "anonymous" (heap, arenas, stacks), "program" (its own file) or a
// library by name.
std::map<std::string, long> MemoryByPlace(
    pid_t pid, const std::string& program,
    const std::vector<std::string>& fields) {
  std::map<std::string, long> out;
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, place = "anonymous";
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    const bool field = colon != std::string::npos && line.find(' ') > colon &&
                       line.compare(0, 8, "VmFlags:") != 0;
    if (!field) {
      // A mapping's first line: ADDRESSES PERMS OFFSET DEV INODE [PATH]
      std::istringstream words(line);
      std::string word, path;
      for (int i = 0; i < 5 && (words >> word); ++i) {
      }
      words >> path;
      if (path.empty() || path[0] == '[') {
        place = "anonymous";
      } else if (path == program) {
        place = "program";
      } else {
        place = path.substr(path.rfind('/') + 1);
      }
      continue;
    }
    const std::string name = line.substr(0, colon);
    if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
      out[place] += std::strtol(line.c_str() + colon + 1, nullptr, 10);
    }
  }
  return out;
}

// Private memory (Private_Clean + Private_Dirty) by place.
std::map<std::string, long> PrivateByPlace(pid_t pid,
                                           const std::string& program) {
  return MemoryByPlace(pid, program, {"Private_Clean", "Private_Dirty"});
}

// Where one program's memory by place (zarix's) differs from another's (the
// floor's) by 16 kB or more: table rows, the largest growth first.
std::string PrivateDifference(const std::map<std::string, long>& zarix,
                              const std::map<std::string, long>& floor) {
  std::vector<std::pair<long, std::string>> rows;
  std::map<std::string, long> all = zarix;
  for (const auto& [place, kb] : floor) all.emplace(place, 0);
  for (const auto& [place, unused] : all) {
    const auto z = zarix.find(place);
    const auto f = floor.find(place);
    const long zk = z == zarix.end() ? 0 : z->second;
    const long fk = f == floor.end() ? 0 : f->second;
    if (zk - fk >= 16 || fk - zk >= 16) rows.push_back({zk - fk, place});
  }
  std::sort(rows.rbegin(), rows.rend());
  std::string out;
  for (const auto& [kb, place] : rows) {
    const long zk = zarix.count(place) ? zarix.at(place) : 0;
    const long fk = floor.count(place) ? floor.at(place) : 0;
    out += "| " + place + " | " + std::to_string(zk) + " kB | " +
           std::to_string(fk) + " kB | " + (kb > 0 ? "+" : "") +
           std::to_string(kb) + " kB |\n";
  }
  return out;
}

// Copies /proc/PID/smaps of a program to DIR/NAME.smaps, for a look at where
// its memory lies.
void KeepSmaps(pid_t pid, const std::string& dir, const std::string& name) {
  if (dir.empty()) return;
  std::ofstream(dir + "/" + name + ".smaps")
      << ReadAll("/proc/" + std::to_string(pid) + "/smaps");
}

// One program of the footprint run and what was seen of it.
struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  double offset = 0;  // seconds after the run's start
  std::unique_ptr<Child> child;
  std::vector<Sample> samples;
  Footprint f;
};

struct FootprintOptions {
  double minutes = 3;
  std::string markdown;
  std::string smaps_dir;
  std::string part;  // the scripts/bench.sh part, for the rows' command
  bool system_store = false;
  int families = 1;           // 1: an A record; 2: an A and an AAAA record
  int echo_idle_close_s = 0;  // 0: the echo keeps idle connections
  // zarix with its status server on (never asked), beside zarix without it
  // and zarix with it asked once a minute.
  bool status = false;
};

// "H (R resumed)": the echo's handshakes during a program's idle cycles.
std::string Handshakes(const Footprint& f) {
  return std::to_string(f.cycle_handshakes) + " (" +
         std::to_string(f.cycle_resumed) + " resumed)";
}

bool RunFootprint(const FootprintOptions& o) {
  const std::string command =
      "scripts/bench.sh " + o.part +
      (o.minutes == 3 ? std::string()
                      : " (--minutes " + Fixed(o.minutes, 1) + ")");
  Fakes fakes(o.echo_idle_close_s * 1000);
  Scratch scratch;
  const long period_ms = 30000;
  const auto start = std::chrono::steady_clock::now();
  auto now = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  };
  // The programs start evenly spread over a period, so that their cycles
  // take turns on the machine's two cores.
  std::vector<std::string> threaded = FloorArgv(period_ms, o.families);
  threaded.insert(threaded.end(), {"--thread-per-get", "1"});
  std::vector<Program> programs;
  programs.push_back(
      {o.status ? "zarix, status server on" : "zarix",
       ZarixArgv(WriteConfig(scratch, o.families, o.status ? kStatusPort : 0)),
       ZarixEnv(),
       0,
       nullptr,
       {},
       {}});
  programs.push_back({"floor",
                      FloorArgv(period_ms, o.families),
                      ProgramEnv(),
                      0,
                      nullptr,
                      {},
                      {}});
  programs.push_back({"floor, a thread per period",
                      threaded,
                      ProgramEnv(),
                      0,
                      nullptr,
                      {},
                      {}});
  if (o.families == 2) {
    programs.push_back({"zarix, the A record alone",
                        ZarixArgv(WriteConfig(scratch, 1)),
                        ZarixEnv(),
                        0,
                        nullptr,
                        {},
                        {}});
  }
  if (o.status) {
    programs.push_back({"zarix, status server off",
                        ZarixArgv(WriteConfig(scratch, o.families)),
                        ZarixEnv(),
                        0,
                        nullptr,
                        {},
                        {}});
    programs.push_back(
        {"zarix, status server asked once a minute",
         ZarixArgv(WriteConfig(scratch, o.families, kAskedStatusPort)),
         ZarixEnv(),
         0,
         nullptr,
         {},
         {}});
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    programs[i].offset = static_cast<double>(i) * (period_ms / 1000.0) /
                         static_cast<double>(programs.size());
  }
  Program& z = programs[0];
  Program& l = programs[1];
  Program& lt = programs[2];
  const double duration = o.minutes * 60.0 + programs.back().offset + 10.0;
  // The zarix whose status server is asked, and what each request cost it.
  const Program* asked = o.status ? &programs.back() : nullptr;
  std::vector<Asked> asks;
  double last_ask = -1;
  auto next = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended && now() < duration) {
    next += std::chrono::milliseconds(500);
    std::this_thread::sleep_until(next);
    for (Program& p : programs) {
      if (p.child == nullptr && now() >= p.offset) {
        p.child = std::make_unique<Child>(p.argv, p.env);
      }
      if (p.child == nullptr) continue;
      const double t = now();
      p.child->Read(t);
      if (!p.child->Running()) {
        std::fprintf(stderr, "%s ended early:\n%s\n", p.name.c_str(),
                     p.child->err().c_str());
        ended = true;
        break;
      }
      p.samples.push_back(TakeSample(p.child->pid(), t, fakes));
      // /metrics once a minute, half-way between two cycles of that zarix
      // (its cycles' lines come 30 s apart), never in the last seconds.
      const std::vector<double>& lines = p.child->line_times();
      if (&p == asked && !lines.empty() && t - lines.back() >= 13.0 &&
          t - lines.back() <= 17.0 && (last_ask < 0 || t - last_ask >= 55.0) &&
          t < duration - 5.0) {
        last_ask = t;
        asks.push_back(AskStatus(kAskedStatusPort, "/metrics", p.child->pid()));
      }
    }
    if (!ended && !programs.back().samples.empty() &&
        programs.back().samples.size() % 20 == 1) {
      std::fprintf(stderr, "t=%5.0f s  echo handshakes %d (%d resumed)", now(),
                   fakes.EchoHandshakes(), fakes.EchoResumed());
      for (const Program& p : programs) {
        std::fprintf(stderr, "  |  %s: rss %ld kB private %ld kB threads %ld",
                     p.name.c_str(), p.samples.back().rss_kb,
                     p.samples.back().private_kb, p.samples.back().threads);
      }
      std::fprintf(stderr, "\n");
    }
  }
  for (const Program& p : programs) {
    if (p.child == nullptr || p.child->pid() <= 0) {
      std::fprintf(stderr, "cannot start %s\n", p.name.c_str());
      return false;
    }
  }
  const std::string private_rows =
      PrivateDifference(PrivateByPlace(z.child->pid(), ZARIX_BINARY),
                        PrivateByPlace(l.child->pid(), ZARIX_FLOOR_BINARY));
  KeepSmaps(z.child->pid(), o.smaps_dir, "zarix");
  KeepSmaps(l.child->pid(), o.smaps_dir, "floor");
  // What zarix with the status server and without holds by place, at the
  // end of the run.
  std::map<std::string, long> on_rss, off_rss, off_dirty;
  if (o.status) {
    on_rss = MemoryByPlace(z.child->pid(), ZARIX_BINARY, {"Rss"});
    off_rss = MemoryByPlace(programs[3].child->pid(), ZARIX_BINARY, {"Rss"});
    off_dirty = MemoryByPlace(programs[3].child->pid(), ZARIX_BINARY,
                              {"Private_Dirty"});
  }
  const std::string status_rows = PrivateDifference(on_rss, off_rss);
  for (Program& p : programs) {
    std::fprintf(stderr, "%s log:\n%s\n", p.name.c_str(),
                 p.child->err().c_str());
    p.f = Analyze(p.samples, p.child->line_times());
  }
  if (o.status) {
    // The servers must have listened, and the zarix without the section
    // must not have tried.
    for (Program* p : {&programs[0], &programs[4]}) {
      const std::string& err = p->child->err();
      if (err.find(kStatusServing) == std::string::npos ||
          err.find(kStatusFailed) != std::string::npos) {
        p->f.ok = false;
        p->f.why = "its status server did not start";
      }
    }
    if (programs[3].child->err().find("状态页") != std::string::npos) {
      programs[3].f.ok = false;
      programs[3].f.why = "it started a status server";
    }
  }
  const std::string what = o.families == 2
                               ? "A and AAAA records (two HTTPS GETs per cycle)"
                               : "an A record (one HTTPS GET per cycle)";
  Report report(
      "Footprint of the running program (zarix beside the libcurl floor): " +
      what +
      (o.echo_idle_close_s > 0 ? ", the echo closing connections idle for " +
                                     std::to_string(o.echo_idle_close_s) + " s"
                               : std::string()) +
      ", trust store: " +
      (o.system_store ? "the system's CA bundle and the test CA"
                      : "the test CA alone") +
      (o.status
           ? ", status server on 127.0.0.1:" + std::to_string(kStatusPort) +
                 " (never asked), beside zarix without it"
           : std::string()));
  bool all_ok = true;
  std::string why;
  for (const Program& p : programs) {
    all_ok = all_ok && p.f.ok;
    why +=
        (why.empty() ? "" : "; ") + p.name + ": " + (p.f.ok ? "ok" : p.f.why);
  }
  if (!all_ok) {
    report.Note("The run failed: " + why + ".");
    report.Emit(o.markdown);
    return false;
  }
  const Footprint& zf = z.f;
  const Footprint& lf = l.f;
  const std::string idle = std::to_string(zf.idle_cycles) + " idle cycles";
  report.Add({"resident memory (VmRSS, median of the samples between cycles)",
              Kb(zf.rss_kb), "floor " + Kb(lf.rss_kb),
              Ratio(zf.rss_kb, lf.rss_kb), "ratio <= 1.15",
              MetIf(zf.rss_kb <= 1.15 * lf.rss_kb), command});
  report.Add({"peak resident memory (VmHWM at the end)", Kb(zf.hwm_kb),
              "floor " + Kb(lf.hwm_kb), Ratio(zf.hwm_kb, lf.hwm_kb), "",
              Verdict::kOrientation, command});
  // With other zarix processes beside it, zarix's program file and the
  // libraries only zarix uses are shared with them, and so are not
  // private: the 2 MB bound applies to a zarix running alone.
  const bool private_target = !o.system_store && o.families == 1 && !o.status;
  report.Add(
      {"private memory (Private_Clean + Private_Dirty, between cycles)",
       Kb(zf.private_kb), "floor " + Kb(lf.private_kb),
       Ratio(zf.private_kb, lf.private_kb), private_target ? "<= 2 MB" : "",
       private_target ? MetIf(zf.private_kb <= 2048) : Verdict::kOrientation,
       command});
  const double z_cycle = Median(zf.cycle_cpu_ns),
               l_cycle = Median(lf.cycle_cpu_ns);
  const double lt_cycle = Median(lt.f.cycle_cpu_ns);
  const std::string gets = o.families == 2 ? "two GETs" : "GET";
  report.Add({"CPU per idle cycle (CPU clock of the process; median of the " +
                  std::to_string(zf.cycle_cpu_ns.size()) + " idle cycles)",
              Ms(z_cycle),
              "floor " + Ms(l_cycle) + " per " + gets + " + lines (median of " +
                  std::to_string(lf.cycle_cpu_ns.size()) + ")",
              Ratio(z_cycle, l_cycle), "ratio <= 1.10",
              MetIf(z_cycle <= 1.10 * l_cycle), command});
  report.Add({"CPU per idle cycle beside the floor doing each period's " +
                  gets + " on a new thread, as zarix runs each cycle (median)",
              Ms(z_cycle), "floor, a thread per period " + Ms(lt_cycle),
              Ratio(z_cycle, lt_cycle), "", Verdict::kOrientation, command});
  report.Add({"CPU per idle cycle, mean over the idle phase (" + idle + ")",
              Ms(zf.cpu_per_idle_ns),
              "floor " + Ms(lf.cpu_per_idle_ns) + "; a thread per period " +
                  Ms(lt.f.cpu_per_idle_ns),
              Ratio(zf.cpu_per_idle_ns, lf.cpu_per_idle_ns), "",
              Verdict::kOrientation, command});
  auto each = [](const std::vector<double>& v) {
    std::string out;
    for (double ns : v) out += (out.empty() ? "" : ", ") + Fixed(ns / 1e6, 2);
    return out + " ms";
  };
  report.Add({"CPU of each idle cycle alone", each(zf.cycle_cpu_ns),
              "floor " + each(lf.cycle_cpu_ns) + "; a thread per period " +
                  each(lt.f.cycle_cpu_ns),
              "", "", Verdict::kOrientation, command});
  // With the connection kept, an idle cycle needs no handshake at all; when
  // the server has closed it, zarix must resume where the floor resumes.
  const int z_full = zf.cycle_handshakes - zf.cycle_resumed;
  const int l_full = lf.cycle_handshakes - lf.cycle_resumed;
  report.Add(
      {"TLS handshakes at the echo fake during the idle cycles measured "
       "one by one (" +
           std::to_string(zf.cycle_cpu_ns.size()) + " and " +
           std::to_string(lf.cycle_cpu_ns.size()) + ")",
       Handshakes(zf),
       "floor " + Handshakes(lf) + "; a thread per period " + Handshakes(lt.f),
       "",
       o.echo_idle_close_s > 0 ? "full handshakes <= the floor's"
                               : "0 (the connection is kept)",
       MetIf(o.echo_idle_close_s > 0 ? z_full <= l_full
                                     : zf.cycle_handshakes == 0),
       command});
  // Every program's together, so that none is lost to a window that a late
  // sample missed: start-ups (one per family and program) and idle cycles.
  report.Add(
      {"TLS handshakes at the echo fake over the whole run, every program",
       std::to_string(fakes.EchoHandshakes()) + " (" +
           std::to_string(fakes.EchoResumed()) + " resumed)",
       "", "", "", Verdict::kOrientation, command});
  report.Add({"minor page faults per idle cycle (/proc/PID/stat)",
              Fixed(zf.faults_per_idle, 1),
              "floor " + Fixed(lf.faults_per_idle, 1), "", "",
              Verdict::kOrientation, command});
  report.Add({"CPU from exec to the end of the first cycle",
              Ms(zf.first_cpu_ns),
              "floor " + Ms(lf.first_cpu_ns) + " (" + gets + " + HTTPS POST)",
              Ratio(zf.first_cpu_ns, lf.first_cpu_ns), "",
              Verdict::kOrientation, command});
  report.Add({"utime + stime over the whole run (/proc/PID/stat, 10 ms ticks)",
              std::to_string(zf.ticks_total) + " ticks (" +
                  Ms(static_cast<double>(zf.cpu_total_ns)) +
                  " by the CPU clock)",
              "floor " + std::to_string(lf.ticks_total) + " ticks (" +
                  Ms(static_cast<double>(lf.cpu_total_ns)) + ")",
              "", "", Verdict::kOrientation, command});
  report.Add({"threads between cycles (most seen)",
              std::to_string(zf.quiet_threads_max),
              "floor " + std::to_string(lf.quiet_threads_max), "", "1",
              MetIf(zf.quiet_threads_max == 1), command});
  report.Add({"threads at any sample (most seen)",
              std::to_string(zf.threads_max),
              "floor " + std::to_string(lf.threads_max), "", "",
              Verdict::kOrientation, command});
  report.Add({"context switches of the main thread between cycles (wake-ups)",
              std::to_string(zf.quiet_wakeups),
              "floor " + std::to_string(lf.quiet_wakeups), "", "0",
              MetIf(zf.quiet_wakeups == 0), command});
  report.Add({"voluntary context switches of the main thread per minute",
              Fixed(zf.vcsw_per_minute, 1),
              "floor " + Fixed(lf.vcsw_per_minute, 1), "", "about 2 (<= 2.5)",
              MetIf(zf.vcsw_per_minute <= 2.5), command});
  if (o.families == 2) {
    // The same run's zarix with the A record alone: what the AAAA record
    // (its GET over IPv6 and its line) adds to a cycle.
    const Footprint& z1 = programs[3].f;
    const double z1_cycle = Median(z1.cycle_cpu_ns);
    report.Add(
        {"what the second family adds per idle cycle: CPU (median, A and "
         "AAAA minus A alone)",
         Ms(z_cycle - z1_cycle) + " (" + Ms(z_cycle) + " - " + Ms(z1_cycle) +
             ")",
         "zarix with the A record alone " + Ms(z1_cycle),
         Ratio(z_cycle, z1_cycle), "", Verdict::kOrientation, command});
    report.Add({"what the second family adds: resident memory between cycles",
                Fixed((zf.rss_kb - z1.rss_kb), 0) + " kB (" + Kb(zf.rss_kb) +
                    " - " + Kb(z1.rss_kb) + ")",
                "zarix with the A record alone " + Kb(z1.rss_kb),
                Ratio(zf.rss_kb, z1.rss_kb), "", Verdict::kOrientation,
                command});
    report.Add(
        {"what the second family adds: handshakes, wake-ups between "
         "cycles, threads between cycles",
         Handshakes(zf) + ", " + std::to_string(zf.quiet_wakeups) + ", " +
             std::to_string(zf.quiet_threads_max),
         "zarix with the A record alone " + Handshakes(z1) + ", " +
             std::to_string(z1.quiet_wakeups) + ", " +
             std::to_string(z1.quiet_threads_max),
         "", "", Verdict::kOrientation, command});
  }
  if (o.status) {
    // The same run's zarix without the [status] section: what the server
    // costs while nobody asks it. The rows above are the server's zarix
    // beside the floor.
    const Footprint& off = programs[3].f;
    const Footprint& af = programs[4].f;
    const double off_cycle = Median(off.cycle_cpu_ns);
    const std::string off_name = "zarix, status server off ";
    report.Add(
        {"what the status server adds: resident memory between "
         "cycles (on and never asked, minus off)",
         Fixed(zf.rss_kb - off.rss_kb, 0) + " kB (" + Kb(zf.rss_kb) + " - " +
             Kb(off.rss_kb) + ")",
         off_name + Kb(off.rss_kb) + "; floor " + Kb(lf.rss_kb),
         Ratio(zf.rss_kb, off.rss_kb), "ratio < 1.10",
         MetIf(zf.rss_kb < 1.10 * off.rss_kb), command});
    report.Add(
        {"what the status server adds: peak resident memory (VmHWM "
         "at the end)",
         Fixed(zf.hwm_kb - off.hwm_kb, 0) + " kB (" + Kb(zf.hwm_kb) + " - " +
             Kb(off.hwm_kb) + ")",
         off_name + Kb(off.hwm_kb), Ratio(zf.hwm_kb, off.hwm_kb), "",
         Verdict::kOrientation, command});
    // The server's own allocations: its daemon, its thread's stack.
    const double on_anon = static_cast<double>(on_rss["anonymous"]);
    const double off_anon = static_cast<double>(off_rss["anonymous"]);
    report.Add(
        {"what the status server adds: anonymous memory (heap, "
         "stacks; Rss of anonymous mappings at the end)",
         Fixed(on_anon - off_anon, 0) + " kB (" + Fixed(on_anon, 0) + " kB - " +
             Fixed(off_anon, 0) + " kB)",
         off_name + Fixed(off_anon, 0) + " kB", Ratio(on_anon, off_anon), "",
         Verdict::kOrientation, command});
    // What zarix holds of the server's library without the section: the
    // library is linked in, so it is mapped and its data relocated all the
    // same.
    long mhd_rss = 0, mhd_dirty = 0;
    for (const auto& [place, kb] : off_rss) {
      if (place.rfind("libmicrohttpd", 0) == 0) mhd_rss += kb;
    }
    for (const auto& [place, kb] : off_dirty) {
      if (place.rfind("libmicrohttpd", 0) == 0) mhd_dirty += kb;
    }
    report.Add(
        {"status server off: libmicrohttpd's mappings (Rss at the "
         "end; of it Private_Dirty)",
         std::to_string(mhd_rss) + " kB; " + std::to_string(mhd_dirty) + " kB",
         "", "", "", Verdict::kOrientation, command});
    report.Add(
        {"what the status server adds: private memory between cycles "
         "(shared among the three zarix processes where they map the "
         "same pages)",
         Fixed(zf.private_kb - off.private_kb, 0) + " kB (" +
             Kb(zf.private_kb) + " - " + Kb(off.private_kb) + ")",
         off_name + Kb(off.private_kb), Ratio(zf.private_kb, off.private_kb),
         "", Verdict::kOrientation, command});
    report.Add(
        {"what the status server adds per idle cycle: CPU (median, on "
         "minus off)",
         Ms(z_cycle - off_cycle) + " (" + Ms(z_cycle) + " - " + Ms(off_cycle) +
             ")",
         off_name + Ms(off_cycle) + "; floor " + Ms(l_cycle),
         Ratio(z_cycle, off_cycle), "", Verdict::kOrientation, command});
    report.Add(
        {"CPU per idle cycle, mean over the idle phase, status server "
         "on (" +
             std::to_string(zf.idle_cycles) + " idle cycles)",
         Ms(zf.cpu_per_idle_ns),
         off_name + Ms(off.cpu_per_idle_ns) + " (" +
             std::to_string(off.idle_cycles) + ")",
         Ratio(zf.cpu_per_idle_ns, off.cpu_per_idle_ns), "",
         Verdict::kOrientation, command});
    report.Add({"CPU of each idle cycle alone, status server on",
                each(zf.cycle_cpu_ns), off_name + each(off.cycle_cpu_ns), "",
                "", Verdict::kOrientation, command});
    report.Add(
        {"status server on: threads between cycles (most seen), "
         "context switches of every thread between cycles (wake-ups), "
         "TLS handshakes in the idle cycles",
         std::to_string(zf.quiet_threads_max) + ", " +
             std::to_string(zf.quiet_wakeups_all) + ", " + Handshakes(zf),
         off_name + std::to_string(off.quiet_threads_max) + ", " +
             std::to_string(off.quiet_wakeups_all) + ", " + Handshakes(off),
         "", "", Verdict::kOrientation, command});
    // The third zarix, whose /metrics was asked between its cycles.
    std::vector<double> ask_cpu;
    int answered = 0;
    std::size_t bytes = 0;
    for (const Asked& a : asks) {
      if (!a.ok) continue;
      ++answered;
      bytes = std::max(bytes, a.bytes);
      if (a.cpu_ns >= 0) ask_cpu.push_back(static_cast<double>(a.cpu_ns));
    }
    const std::string asked_what =
        "status server asked for /metrics once a minute (" +
        std::to_string(answered) + " of " + std::to_string(asks.size()) +
        " requests answered 200, up to " + std::to_string(bytes) +
        " bytes each): ";
    report.Add({asked_what + "CPU per request (the process's CPU clock, "
                             "median)",
                Ms(Median(ask_cpu)), "", "", "", Verdict::kOrientation,
                command});
    report.Add({asked_what + "resident memory between cycles", Kb(af.rss_kb),
                "never asked " + Kb(zf.rss_kb) + "; status server off " +
                    Kb(off.rss_kb),
                Ratio(af.rss_kb, off.rss_kb), "", Verdict::kOrientation,
                command});
    report.Add({asked_what +
                    "CPU per idle cycle (median of the cycles, which hold "
                    "no request; mean over the idle phase, requests "
                    "included)",
                Ms(Median(af.cycle_cpu_ns)) + "; " + Ms(af.cpu_per_idle_ns),
                "never asked " + Ms(z_cycle) + "; " + Ms(zf.cpu_per_idle_ns),
                "", "", Verdict::kOrientation, command});
    report.Add({asked_what + "threads between cycles, context switches of "
                             "every thread between cycles",
                std::to_string(af.quiet_threads_max) + ", " +
                    std::to_string(af.quiet_wakeups_all),
                "never asked " + std::to_string(zf.quiet_threads_max) + ", " +
                    std::to_string(zf.quiet_wakeups_all),
                "", "", Verdict::kOrientation, command});
  }
  const double step = period_ms / 1000.0 / static_cast<double>(programs.size());
  std::string roster;
  for (const Program& p : programs) {
    roster += (roster.empty() ? "" : "; ") + p.name + " at +" +
              Fixed(p.offset, 1) + " s";
  }
  report.Note(
      "The programs ran side by side in the private network against the same "
      "fakes for " +
      Fixed(o.minutes * 60 + 10, 0) + " s each, started " + Fixed(step, 1) +
      " s apart so that their cycles take turns: zarix with " + what +
      " that already hold the echoed addresses, asking its compiled-in "
      "echo URLs (https://api.ipify.org/" +
      std::string(o.families == 2
                      ? " over IPv4 and https://api6.ipify.org/ over "
                        "IPv6"
                      : "") +
      "); the floor (`bench/floor.cc`, the same HTTPS URLs, one easy handle "
      "kept "
      "for them, 30 s period) and the same floor running each period's GETs "
      "on a new thread that nobody waits for (`--thread-per-get 1`)" +
      std::string(o.families == 2 ? "; and zarix with the A record alone"
                                  : "") +
      std::string(o.status ? "; zarix with the same records and no [status] "
                             "section; and zarix with its status server on "
                             "127.0.0.1:8054, whose /metrics the bench asked "
                             "for once a minute over loopback, 13 to 17 s "
                             "after that zarix's last log line (a new "
                             "connection each time, `Connection: close`)"
                           : "") +
      " (" + roster +
      "). The echo fake (TLS on 127.0.0.2:443 and [fd00:ec::1]:443) " +
      (o.echo_idle_close_s > 0
           ? "closes a connection idle for " +
                 std::to_string(o.echo_idle_close_s) +
                 " s, as real servers do, so that every cycle needs a new "
                 "connection: a full handshake, or a resumed one where the "
                 "client kept the TLS session."
           : "keeps connections open, as libcurl does for up to 118 s "
             "(`CURLOPT_MAXAGE_CONN`): an idle cycle needs no handshake.") +
      " Handshakes are counted at the fake (`SSL_session_reused` for the "
      "resumed ones) and given to the program whose cycle's window they fall "
      "in. Samples every 0.5 s; \"between cycles\" means at least 3 s away "
      "from any log line of that program. An idle cycle's CPU is the growth "
      "of the process's CPU clock (`clock_getcpuclockid`: nanoseconds, every "
      "thread, ended ones included) from the last sample a second before its "
      "first line to the first sample two seconds after; the mean divides "
      "the growth over the whole idle phase by its idle cycles. Context "
      "switches are those of the main thread (`/proc/PID/status`). Load "
      "(uptime) at the end of the run: " +
      LoadAverage() + "." +
      std::string(
          o.system_store
              ? " Here the private network's trust store also holds the "
                "system's CA bundle, as in service: the parsed store "
                "that each program keeps with its TLS connection "
                "counts in its private memory, so the 2 MB bound (made "
                "for the test CA alone) does not apply."
              : "") +
      std::string(
          o.status
              ? " Here the first zarix has a [status] section (`listen = "
                "127.0.0.1:8053`) and its server is never asked: its idle "
                "cycles are measured as in the other runs, beside the same "
                "zarix without the section. Every thread's context switches "
                "(`/proc/PID/task/*/status`) are counted between two "
                "consecutive samples between cycles that saw the same "
                "threads. Three zarix processes map the same program file "
                "and libraries, so pages that only zarix uses are shared "
                "among them and count as private to none: private memory "
                "compares among them only, and the 2 MB bound does not "
                "apply; resident memory counts shared pages in full and "
                "compares as in the other runs. A request's CPU is the "
                "growth of the server process's CPU clock from before the "
                "connection to 50 ms after the reply's last byte."
              : ""));
  if (o.status) {
    report.Note(
        "Where the resident memory of zarix with the status server (never "
        "asked) differs from zarix without it (16 kB or more; Rss of "
        "/proc/PID/smaps at the end of the run).\n\n"
        "| where | status server on | off | difference |\n|---|---|---|---|\n" +
        status_rows);
  }
  report.Note(
      "Where zarix's private memory differs from the floor's (16 kB or more; "
      "/proc/PID/smaps at the end of the run). File pages count as private "
      "when no other process maps them: the pages of a library only zarix "
      "uses, and its own program file, are private to it; libraries both "
      "programs use are shared between them.\n\n"
      "| where | zarix | floor | difference |\n|---|---|---|---|\n" +
      private_rows);
  return report.Emit(o.markdown);
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long StrippedSize(const std::string& binary, const Scratch& scratch) {
  const std::string copy = scratch.Path("stripped");
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("strip", "strip", "--strip-all", "-o", copy.c_str(), binary.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const long size = FileSize(copy);
  unlink(copy.c_str());
  return size;
}

bool RunStartup(int runs, const std::string& markdown) {
  const std::string command =
      "scripts/bench.sh startup" +
      (runs == 30 ? std::string() : " (--runs " + std::to_string(runs) + ")");
  Fakes fakes;
  Scratch scratch;
  const std::string config = WriteConfig(scratch);
  std::vector<double> zarix_ms, floor_ms;
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 2; ++which) {
      // Alternate which program goes first.
      const bool is_zarix = (which == 0) == (run % 2 == 0);
      std::int64_t exec_ns = 0, arrival = 0;
      {
        Child child(is_zarix ? ZarixArgv(config) : FloorArgv(30000),
                    is_zarix ? ZarixEnv() : ProgramEnv());
        exec_ns = child.exec_ns();
        if (exec_ns > 0) {
          arrival = fakes.WaitForArrival(exec_ns, std::chrono::seconds(5));
        }
      }  // killed and reaped here
      if (exec_ns <= 0 || arrival <= 0) {
        ++failures;
        continue;
      }
      (is_zarix ? zarix_ms : floor_ms)
          .push_back(static_cast<double>(arrival - exec_ns) / 1e6);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const double z = Median(zarix_ms), l = Median(floor_ms);
  Report report("Start-up (exec to the first request on the wire)");
  report.Add({"exec to the first request at the echo fake (median of " +
                  std::to_string(zarix_ms.size()) + ")",
              Fixed(z, 2) + " ms",
              "floor " + Fixed(l, 2) + " ms (median of " +
                  std::to_string(floor_ms.size()) + ")",
              Ratio(z, l), "ratio <= 1.10",
              MetIf(failures == 0 && z <= 1.10 * l), command});
  const long zarix_stripped = StrippedSize(ZARIX_BINARY, scratch);
  const long floor_stripped = StrippedSize(ZARIX_FLOOR_BINARY, scratch);
  report.Add({"size of the program, stripped (`strip --strip-all` of a copy)",
              std::to_string(zarix_stripped) + " bytes (" +
                  std::to_string(FileSize(ZARIX_BINARY)) + " unstripped)",
              "floor " + std::to_string(floor_stripped) + " bytes",
              Ratio(static_cast<double>(zarix_stripped),
                    static_cast<double>(floor_stripped)),
              "", Verdict::kOrientation, command});
  report.Note(
      "Each run starts the program in the private network with standard "
      "output on /dev/null and standard error on a pipe; the start is taken "
      "in the child just before execve, the arrival in the echo fake's "
      "handler when the request has been read, both on CLOCK_MONOTONIC. "
      "zarix reads its configuration (one record) first; the floor's first "
      "request is also its GET to the echo endpoint, both over HTTPS. Failed "
      "runs: " +
      std::to_string(failures) +
      ". Load (uptime) at the end of the "
      "run: " +
      LoadAverage() + ".");
  return report.Emit(markdown);
}

int Main(int argc, char** argv) {
  const std::string markdown = TakeFlag(&argc, argv, "markdown");
  const double minutes =
      std::atof(TakeFlag(&argc, argv, "minutes", "3").c_str());
  const int runs = std::atoi(TakeFlag(&argc, argv, "runs", "30").c_str());
  FootprintOptions footprint;
  footprint.minutes = minutes;
  footprint.markdown = markdown;
  footprint.system_store = TakeSwitch(&argc, argv, "system-store");
  footprint.smaps_dir = TakeFlag(&argc, argv, "smaps-dir");
  footprint.families =
      std::atoi(TakeFlag(&argc, argv, "families", "1").c_str());
  footprint.echo_idle_close_s =
      std::atoi(TakeFlag(&argc, argv, "echo-idle-close-s", "0").c_str());
  footprint.status = TakeSwitch(&argc, argv, "status");
  footprint.part = TakeFlag(&argc, argv, "part",
                            footprint.system_store ? "footprint-system-store"
                            : footprint.status     ? "footprint-status"
                                                   : "footprint");
  const bool system_store = footprint.system_store;
  g_zarix_env = TakeFlag(&argc, argv, "zarix-env");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 2 ||
      (mode != "footprint" && mode != "startup" && mode != "all") ||
      minutes <= 0 || runs <= 0 || footprint.families < 1 ||
      footprint.families > 2 || footprint.echo_idle_close_s < 0 ||
      (footprint.status && footprint.families != 1)) {
    std::fprintf(stderr,
                 "usage: zarix_process_bench [--markdown FILE] [--minutes M] "
                 "[--runs N] [--system-store] [--smaps-dir DIR] "
                 "[--zarix-env NAME=VALUE] [--families 1|2] "
                 "[--echo-idle-close-s S] [--status] [--part NAME] "
                 "footprint|startup|all\n"
                 "(--status takes one family)\n");
    return 2;
  }
  // Read before the private network hides it.
  const std::string system_bundle = ReadAll(kSystemBundle);
  const std::string why = test::EnterPrivateNetwork();
  if (!why.empty()) {
    std::fprintf(stderr, "zarix_process_bench: %s\n", why.c_str());
    return 2;
  }
  if (system_store) {
    std::ofstream(kSystemBundle, std::ios::app | std::ios::binary)
        << system_bundle;
  }
  // The fakes' own TLS and the programs' children must not die of a peer
  // that goes away.
  signal(SIGPIPE, SIG_IGN);
  bool met = true;
  if (mode == "startup" || mode == "all")
    met = RunStartup(runs, markdown) && met;
  if (mode == "footprint" || mode == "all")
    met = RunFootprint(footprint) && met;
  return met ? 0 : 1;
}

}  // namespace
}  // namespace zarix::bench

int main(int argc, char** argv) { return zarix::bench::Main(argc, argv); }

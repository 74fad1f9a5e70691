// The cost of one update cycle, and of the TLS connections under it, at
// library level (Updater, DNSPod and AddressDiscovery for the token API,
// DNSPod3 for API 3.0, against fakes on loopback, verified with the test
// CA):
//
//   BM_Cycle/N/cold   N = 1, 10, 100 records of one zone, the address changed,
//                     fresh clients (so the cycle must connect), every reply
//                     of both fakes delayed by 20 ms: requests, TLS
//                     handshakes, wall time beside the sum of the delays,
//                     CPU of the cycle's thread.
//   BM_Cycle/N/warm   the same with clients kept from cycle to cycle.
//   BM_Cycle3/N/cold  the DNSPod part of a cycle through API 3.0: N records
//                     of one zone, each set with DNSPod3::SetDdnsRecord in
//                     turn (DescribeRecordList, then ModifyDynamicDNS) against
//                     FakeDnspod3, which checks every signature; a new
//                     address each cycle, every reply delayed by 20 ms, a
//                     fresh client each cycle.
//   BM_Cycle3/N/warm  the same with the client kept from cycle to cycle.
//   BM_Tls            CPU of the calling thread per request: a new client
//                     (new connection, full handshake), a kept client whose
//                     server closes every connection, a kept connection,
//                     and OpenSSL alone doing a full handshake with the same
//                     verification, taking turns.
//   BM_CaStore        CPU per new connection with the system's CA bundle
//                     (plus the test CA) and libcurl's default CA directory
//                     (/etc/ssl/certs) in use, or with the directory cleared;
//                     and HttpClient as the program uses it (the system trust
//                     store, no CA file) beside a bare handle with the
//                     system's bundle alone, per connection attempt to the
//                     fake, whose CA the system does not trust.
//
// Usage: zarix_cycle_bench [--reps 3] [--markdown FILE] [benchmark flags]
// Exit status 1 when a target is missed.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dnspod/dnspod3.h"
#include "fake_dnspod.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "net/http.h"
#include "publish.h"
#include "report.h"
#include "schedule.h"

namespace zarix::bench {
namespace {

using test::FakeDnspod;
using test::FakeDnspod3;
using test::FakeRecord3;
using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::RecordedRequest;
using test::TestCaFile;

constexpr char kToken[] = "4242,bench-secret-token";
constexpr char kSecretId[] = "AKIDbenchSecretId0000000000000000000";
constexpr char kSecretKey[] = "benchSecretKey00000000000000000";
constexpr int kDelayMs = 20;
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kSystemCaDir[] = "/etc/ssl/certs";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The echo endpoint: answers a new address whenever told to, after the delay.
class Echo {
 public:
  Echo()
      : server_(FakeServerOptions{false, "server", "127.0.0.1", 0, false},
                [this](const RecordedRequest&) {
                  ++requests_;
                  FakeReply r;
                  r.content_type = "text/plain";
                  r.body =
                      "198.51.100." + std::to_string(1 + serial_ % 250) + "\n";
                  r.delay_ms = kDelayMs;
                  return r;
                }) {}
  void Change() { ++serial_; }
  std::string Address() const {
    return "198.51.100." + std::to_string(1 + serial_ % 250);
  }
  std::string Url() const { return server_.BaseUrl() + "/"; }
  int Requests() const { return requests_; }

 private:
  std::atomic<int> serial_{0};
  std::atomic<int> requests_{0};
  FakeServer server_;
};

struct CycleWorld {
  explicit CycleWorld(int n)
      : api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 0, false}) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "h" + std::to_string(i);
      api.AddRecord("example.com",
                    {std::to_string(100 + i), name, "A", "192.0.2.1"});
      config.DomainList.push_back(
          {"example.com", name, RecordType::kA, std::nullopt, ""});
    }
    config.LoginToken = kToken;
    config.Ipv4From = {{AddressSource::Kind::kEchoUrl, echo.Url()}};
    api.SetDelayMs(kDelayMs);
  }
  Echo echo;
  FakeDnspod api;
  Config config;
};

// Clients and the updater of one program run.
struct Clients {
  Clients(CycleWorld& w, Logger& log)
      : pod(kToken,
            DNSPodOptions{w.api.server().BaseUrl(), {TestCaFile(), 10000}}),
        discovery(EchoOptions{{"", 10000}}),
        updater(w.config, test::PublishWith(pod), discovery, log) {}
  DNSPod pod;
  AddressDiscovery discovery;
  Updater updater;
};

void BM_Cycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  CycleWorld world(n);
  Logger log(open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::unique_ptr<Clients> clients;
  if (warm) {
    // Kept clients have connected in an earlier cycle.
    clients = std::make_unique<Clients>(world, log);
    world.echo.Change();
    clients->updater.UpdateDnspodRecords();
  }
  double requests = 0, handshakes = 0, wall_ns = 0, cpu_ns = 0;
  bool all_updated = true;
  for (auto _ : state) {
    if (!warm) clients = std::make_unique<Clients>(world, log);
    world.echo.Change();
    const int r0 =
        world.echo.Requests() + world.api.ListCount() + world.api.DdnsCount();
    const int h0 = world.api.server().Handshakes();
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t c0 = ThreadCpuNs();
    clients->updater.UpdateDnspodRecords();
    const std::int64_t c1 = ThreadCpuNs();
    const auto t1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(wall);
    wall_ns += wall * 1e9;
    cpu_ns += static_cast<double>(c1 - c0);
    requests += world.echo.Requests() + world.api.ListCount() +
                world.api.DdnsCount() - r0;
    handshakes += world.api.server().Handshakes() - h0;
    const std::string want = world.echo.Address();
    all_updated =
        all_updated && world.api.Value("example.com", "h0") == want &&
        world.api.Value("example.com", "h" + std::to_string(n - 1)) == want;
  }
  if (!all_updated) state.SkipWithError("a record was not updated");
  const double it = static_cast<double>(state.iterations());
  state.counters["requests"] = requests / it;
  state.counters["handshakes"] = handshakes / it;
  state.counters["delays_ms"] = requests / it * kDelayMs;
  state.counters["wall_ms"] = wall_ns / it / 1e6;
  state.counters["cpu_ms"] = cpu_ns / it / 1e6;
}

// The records of the API 3.0 cycle: h0 ... h(N-1) in zone example.com, A
// records whose line and TTL are not the defaults, so that every
// ModifyDynamicDNS carries the record's own.
struct Cycle3World {
  explicit Cycle3World(int n)
      : api(kSecretId, kSecretKey,
            FakeServerOptions{true, "server", "127.0.0.1", 0, false}) {
    for (int i = 0; i < n; ++i) {
      FakeRecord3 record;
      record.id = static_cast<std::uint64_t>(1000 + i);
      record.name = "h" + std::to_string(i);
      record.type = "A";
      record.value = "192.0.2.1";
      record.line = "电信";
      record.line_id = "10=0";
      record.ttl = 120;
      api.AddRecord("example.com", record);
      names.push_back(record.name);
    }
    api.SetDelayMs(kDelayMs);
  }
  std::unique_ptr<DNSPod3> NewClient() {
    return std::make_unique<DNSPod3>(
        kSecretId, kSecretKey,
        DNSPod3Options{api.BaseUrl(), {TestCaFile(), 10000}, {}});
  }
  // Sets every record to `address` in order, as a cycle does; true when
  // each call succeeded.
  static bool SetAll(DNSPod3& client, const std::vector<std::string>& names,
                     const std::string& address) {
    bool ok = true;
    for (const std::string& name : names) {
      ok = client.SetDdnsRecord("example.com", name, RecordType::kA, address)
               .ok() &&
           ok;
    }
    return ok;
  }
  // True when every record holds `address` with its line and TTL kept.
  bool AllAt(const std::string& address) const {
    const std::vector<FakeRecord3> records = api.Records("example.com");
    bool ok = records.size() == names.size();
    for (const FakeRecord3& r : records) {
      ok = ok && r.value == address && r.line == "电信" && r.ttl == 120;
    }
    return ok;
  }
  FakeDnspod3 api;
  std::vector<std::string> names;
};

void BM_Cycle3(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  Cycle3World world(n);
  int serial = 0;
  auto address = [&serial] {
    return "198.51.100." + std::to_string(1 + serial % 250);
  };
  std::unique_ptr<DNSPod3> client;
  bool ok = true;
  if (warm) {
    // A kept client has connected in an earlier cycle.
    client = world.NewClient();
    ++serial;
    ok = Cycle3World::SetAll(*client, world.names, address());
  }
  double requests = 0, handshakes = 0, wall_ns = 0, cpu_ns = 0;
  for (auto _ : state) {
    if (!warm) client = world.NewClient();
    ++serial;
    const std::string want = address();
    const int r0 = world.api.DescribeCount() + world.api.ModifyCount();
    const int h0 = world.api.server().Handshakes();
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t c0 = ThreadCpuNs();
    ok = Cycle3World::SetAll(*client, world.names, want) && ok;
    const std::int64_t c1 = ThreadCpuNs();
    const auto t1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(wall);
    wall_ns += wall * 1e9;
    cpu_ns += static_cast<double>(c1 - c0);
    requests += world.api.DescribeCount() + world.api.ModifyCount() - r0;
    handshakes += world.api.server().Handshakes() - h0;
    ok = ok && world.AllAt(want);
  }
  if (!ok || world.api.AuthFailures() != 0) {
    state.SkipWithError("a record was not updated");
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["requests"] = requests / it;
  state.counters["handshakes"] = handshakes / it;
  state.counters["delays_ms"] = requests / it * kDelayMs;
  state.counters["wall_ms"] = wall_ns / it / 1e6;
  state.counters["cpu_ms"] = cpu_ns / it / 1e6;
}

HttpRequest Get(const FakeServer& server) {
  HttpRequest request;
  request.url = server.BaseUrl() + "/";
  return request;
}

// Several ways of doing one exchange, measured side by side: every iteration
// runs each of them once, in turn, so that the machine's changing load falls
// on all of them alike. Each reports the calling thread's CPU per exchange
// as the counter NAME_ms.
class Paired {
 public:
  void Add(std::string name, std::function<bool()> exchange) {
    ways_.push_back({std::move(name), std::move(exchange), 0});
  }
  void Run(benchmark::State& state) {
    bool ok = true;
    for (auto _ : state) {
      for (Way& way : ways_) {
        const std::int64_t c0 = ThreadCpuNs();
        ok = way.exchange() && ok;
        way.cpu_ns += ThreadCpuNs() - c0;
      }
    }
    if (!ok) state.SkipWithError("an exchange did not go as expected");
    for (const Way& way : ways_) {
      state.counters[way.name + "_ms"] =
          static_cast<double>(way.cpu_ns) / state.iterations() / 1e6;
    }
  }

 private:
  struct Way {
    std::string name;
    std::function<bool()> exchange;
    std::int64_t cpu_ns;
  };
  std::vector<Way> ways_;
};

// OpenSSL alone: a new context, the test CA loaded, a TCP connection, a full
// handshake verifying the certificate and its address, a clean close.
bool OpenSslHandshake(std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool ok = ctx != nullptr && SSL_CTX_load_verify_locations(
                                  ctx, TestCaFile().c_str(), nullptr) == 1;
  if (ok) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = ok && fd >= 0 &&
       connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  ok = ok && ssl != nullptr && SSL_set_fd(ssl, fd) == 1 &&
       X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1 &&
       SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  if (ssl != nullptr) {
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// HttpClient with the test CA: a new client each time (a new connection and
// a full handshake), a kept client whose server closes every connection (a
// new connection, the session resumed), a kept connection (no handshake);
// beside OpenSSL alone doing a full handshake with the same verification.
void BM_Tls(benchmark::State& state) {
  static FakeServer keeps(
      FakeServerOptions{true, "server", "127.0.0.1", 0, false},
      [](const RecordedRequest&) {
        FakeReply r;
        r.body = "{}";
        return r;
      });
  static FakeServer closes(
      FakeServerOptions{true, "server", "127.0.0.1", 0, false},
      [](const RecordedRequest&) {
        FakeReply r;
        r.body = "{}";
        r.headers = {{"Connection", "close"}};
        return r;
      });
  HttpClient kept(HttpOptions{TestCaFile()});
  HttpClient closed(HttpOptions{TestCaFile()});
  (void)kept.Perform(Get(keeps));
  const int handshakes = keeps.Handshakes() + closes.Handshakes();
  Paired paired;
  paired.Add("new_client", [&] {
    HttpClient client(HttpOptions{TestCaFile()});
    return client.Perform(Get(keeps)).ok();
  });
  paired.Add("server_closes", [&] { return closed.Perform(Get(closes)).ok(); });
  paired.Add("kept", [&] { return kept.Perform(Get(keeps)).ok(); });
  paired.Add("openssl", [&] { return OpenSslHandshake(keeps.port()); });
  paired.Run(state);
  // One handshake each for the new client, the closing server and OpenSSL.
  state.counters["handshakes"] =
      static_cast<double>(keeps.Handshakes() + closes.Handshakes() -
                          handshakes) /
      state.iterations();
}

// The system's bundle with the test CA added, so that verification against
// it succeeds; written once.
const std::string& SystemBundleWithTestCa() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/zarix-cycle-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::ofstream(tmpl, std::ios::binary) << ReadAll(kSystemBundle) << "\n"
                                          << ReadAll(TestCaFile());
    return std::string(tmpl);
  }();
  return path;
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// An easy handle for `url` that makes a new connection with a full handshake
// on every transfer (no reuse, no session resumption).
CurlEasy FreshConnections(const std::string& url, const char* ca_file,
                          const char* ca_dir) {
  CurlEasy handle(curl_easy_init());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  return handle;
}

// The CA directory's cost: two kept easy handles, both verifying against the
// system's bundle (with the test CA appended), one with libcurl's default CA
// directory /etc/ssl/certs as well, one with the directory cleared.
//
// Then the program's own client: HttpClient as the program makes it (no CA
// file: the system trust store) beside a bare handle with the system's
// bundle alone. The fake's CA is not in the system store, so every attempt of
// both fails at verification, after the store has been loaded and the
// handshake run; a failed connection is not kept, so each attempt connects
// anew.
void BM_CaStore(benchmark::State& state) {
  static FakeServer target(
      FakeServerOptions{true, "server", "127.0.0.1", 0, false},
      [](const RecordedRequest&) {
        FakeReply r;
        r.body = "{}";
        return r;
      });
  const std::string url = target.BaseUrl() + "/";
  const char* bundle = SystemBundleWithTestCa().c_str();
  CurlEasy with_dir = FreshConnections(url, bundle, kSystemCaDir);
  CurlEasy without_dir = FreshConnections(url, bundle, nullptr);
  HttpClient program;
  CurlEasy bare = FreshConnections(url, kSystemBundle, nullptr);
  Paired paired;
  paired.Add("ca_dir",
             [&] { return curl_easy_perform(with_dir.get()) == CURLE_OK; });
  paired.Add("bundle_only",
             [&] { return curl_easy_perform(without_dir.get()) == CURLE_OK; });
  paired.Add("program_system_store",
             [&] { return !program.Perform(Get(target)).ok(); });
  paired.Add("bare_system_bundle",
             [&] { return curl_easy_perform(bare.get()) != CURLE_OK; });
  paired.Run(state);
}

// What running each cycle on a thread of its own adds: starting a thread and
// ending it, in CPU of the whole process (both threads).
void BM_ThreadStartEnd(benchmark::State& state) {
  std::int64_t cpu = 0;
  for (auto _ : state) {
    const std::int64_t c0 = ProcessCpuNs();
    std::thread([] { benchmark::ClobberMemory(); }).join();
    cpu += ProcessCpuNs() - c0;
  }
  state.counters["cpu_ms"] =
      static_cast<double>(cpu) / state.iterations() / 1e6;
}

// The first line of /proc/loadavg that matters here: the 1, 5 and 15 minute
// load averages, as uptime(1) shows them; "?" when unreadable.
std::string LoadAverages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "?";
  return one + ", " + five + ", " + fifteen;
}

// The CPU model as /proc/cpuinfo names it, and the number of CPUs online.
std::string Machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model = "?";
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  return std::to_string(std::thread::hardware_concurrency()) + " CPUs, " +
         model;
}

int Main(int argc, char** argv) {
  const std::string markdown = TakeFlag(&argc, argv, "markdown");
  const int reps = std::atoi(TakeFlag(&argc, argv, "reps", "3").c_str());
  // Loopback only, whatever the environment says about proxies.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  CurlGlobal curl;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  for (int n : {1, 10, 100}) {
    for (int warm : {0, 1}) {
      benchmark::RegisterBenchmark("BM_Cycle", BM_Cycle)
          ->Args({n, warm})
          ->ArgNames({"records", "warm"})
          ->UseManualTime()
          ->Iterations(n == 100 ? 1 : (n == 10 ? 4 : 20))
          ->Repetitions(reps)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int n : {1, 10, 100}) {
    for (int warm : {0, 1}) {
      benchmark::RegisterBenchmark("BM_Cycle3", BM_Cycle3)
          ->Args({n, warm})
          ->ArgNames({"records", "warm"})
          ->UseManualTime()
          ->Iterations(n == 100 ? 1 : (n == 10 ? 4 : 20))
          ->Repetitions(reps)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_Tls", BM_Tls)
      ->Iterations(150)
      ->Repetitions(reps)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CaStore", BM_CaStore)
      ->Iterations(30)
      ->Repetitions(reps)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ThreadStartEnd", BM_ThreadStartEnd)
      ->Iterations(500)
      ->Repetitions(reps)
      ->Unit(benchmark::kMicrosecond);

  // The machine is shared: the load around the run goes with the figures.
  const std::string load_before = LoadAverages();
  CaptureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string load_after = LoadAverages();
  benchmark::Shutdown();
  std::remove(SystemBundleWithTestCa().c_str());

  const std::string command = "scripts/bench.sh cycle";
  const std::string med = " (median of " + std::to_string(reps) + ")";
  Report report(
      "A cycle's cost (library level, fakes on loopback, 20 ms per reply)");
  // The same rows for each API: the token API's whole cycle (Updater, the
  // echo's GET included) and API 3.0's records (DNSPod3 alone).
  struct Api {
    const char* label;
    const char* benchmark;
    const char* requests;
  };
  const Api apis[] = {
      {"token API", "BM_Cycle",
       "echo GET + Record.List + Record.Ddns per record"},
      {"API 3.0", "BM_Cycle3",
       "DescribeRecordList + ModifyDynamicDNS per record"},
  };
  for (int n : {1, 10, 100}) {
    for (const Api& api : apis) {
      const std::string name =
          std::string(api.benchmark) + "/records:" + std::to_string(n);
      const std::string cold = name + "/warm:0";
      const std::string warm = name + "/warm:1";
      const double requests = reporter.Counter(cold, "requests");
      const double handshakes = reporter.Counter(cold, "handshakes");
      const double kept_handshakes = reporter.Counter(warm, "handshakes");
      const double wall = reporter.Counter(cold, "wall_ms");
      const double delays = reporter.Counter(cold, "delays_ms");
      const std::string what = std::string(api.label) + ": ";
      const std::string records =
          std::to_string(n) + (n == 1 ? " record" : " records");
      report.Add({what + "requests per cycle, " + records +
                      ", address changed (" + api.requests + ")",
                  Fixed(requests, 0), "", "", "", Verdict::kOrientation,
                  command});
      report.Add({what + "TLS handshakes per cycle, " + records +
                      " (fresh clients / kept)",
                  Fixed(handshakes, 2) + " / " + Fixed(kept_handshakes, 2), "",
                  "", "1 per cycle at most, 0 kept",
                  MetIf(handshakes <= 1.0 && kept_handshakes == 0.0), command});
      report.Add(
          {what + "wall time per cycle, " + records + ", fresh clients" + med,
           Fixed(wall, 1) + " ms",
           "sum of the fakes' delays " + Fixed(delays, 0) + " ms",
           Ratio(wall, delays), "ratio <= 1.2", MetIf(wall <= 1.2 * delays),
           command});
      report.Add({what + "CPU of the cycle's thread, " + records +
                      " (fresh clients / kept)",
                  Fixed(reporter.Counter(cold, "cpu_ms"), 2) + " ms / " +
                      Fixed(reporter.Counter(warm, "cpu_ms"), 2) + " ms",
                  "", "", "", Verdict::kOrientation, command});
    }
  }
  {
    // A fresh client's one fixed cost, the new connection, in wall time:
    // the 1-record cycle's fresh minus kept.
    const double api3 =
        reporter.Counter("BM_Cycle3/records:1/warm:0", "wall_ms") -
        reporter.Counter("BM_Cycle3/records:1/warm:1", "wall_ms");
    const double token =
        reporter.Counter("BM_Cycle/records:1/warm:0", "wall_ms") -
        reporter.Counter("BM_Cycle/records:1/warm:1", "wall_ms");
    report.Add(
        {"wall time a new connection adds to a 1-record cycle (fresh "
         "clients minus kept): API 3.0 beside the token API" +
             med,
         Fixed(api3, 1) + " ms", "token API " + Fixed(token, 1) + " ms",
         Ratio(api3, token), "", Verdict::kOrientation, command});
  }
  {
    const double api3 =
        reporter.Counter("BM_Cycle3/records:100/warm:1", "cpu_ms");
    const double token =
        reporter.Counter("BM_Cycle/records:100/warm:1", "cpu_ms");
    report.Add(
        {"CPU of the cycle's thread, 100 records, kept clients: API 3.0 "
         "(signed JSON) beside the token API (form)" +
             med,
         Fixed(api3, 2) + " ms", "token API " + Fixed(token, 2) + " ms",
         Ratio(api3, token), "", Verdict::kOrientation, command});
  }
  const double fresh = reporter.Counter("BM_Tls", "new_client_ms");
  const double kept = reporter.Counter("BM_Tls", "kept_ms");
  const double closes = reporter.Counter("BM_Tls", "server_closes_ms");
  const double openssl = reporter.Counter("BM_Tls", "openssl_ms");
  report.Add(
      {"CPU of a new connection's set-up and full handshake (new client "
       "minus kept connection)" +
           med,
       Fixed(fresh - kept, 3) + " ms (" + Fixed(fresh, 3) + " - " +
           Fixed(kept, 3) + ")",
       "OpenSSL alone, new context + CA + handshake " + Fixed(openssl, 3) +
           " ms",
       Ratio(fresh - kept, openssl), "ratio <= 1.5",
       MetIf(fresh - kept <= 1.5 * openssl), command});
  report.Add(
      {"CPU per request when the server closes every connection (kept "
       "client: new connection, session resumed)" +
           med,
       Fixed(closes, 3) + " ms", "kept connection " + Fixed(kept, 3) + " ms",
       Ratio(closes, kept), "", Verdict::kOrientation, command});
  const double with_dir = reporter.Counter("BM_CaStore", "ca_dir_ms");
  const double without_dir = reporter.Counter("BM_CaStore", "bundle_only_ms");
  report.Add(
      {"CPU per new TLS connection, system CA bundle + CA directory "
       "/etc/ssl/certs (libcurl's defaults on Debian)" +
           med,
       Fixed(with_dir, 2) + " ms",
       "CA directory cleared (bundle only) " + Fixed(without_dir, 2) + " ms",
       Ratio(with_dir, without_dir), "", Verdict::kOrientation, command});
  const double system_store =
      reporter.Counter("BM_CaStore", "program_system_store_ms");
  const double bundle_only =
      reporter.Counter("BM_CaStore", "bare_system_bundle_ms");
  report.Add(
      {"HttpClient with the system trust store: CPU per connection "
       "attempt" +
           med,
       Fixed(system_store, 2) + " ms",
       "bare libcurl, system CA bundle only " + Fixed(bundle_only, 2) + " ms",
       Ratio(system_store, bundle_only), "ratio <= 1.2",
       MetIf(system_store <= 1.2 * bundle_only), command});
  const double thread_ms = reporter.Counter("BM_ThreadStartEnd", "cpu_ms");
  report.Add(
      {"CPU to start and end one thread (each cycle runs on a new one)" + med,
       Fixed(thread_ms * 1000, 1) + " µs", "", "", "", Verdict::kOrientation,
       command});
  report.Note(
      "Cycles run `Updater::UpdateDnspodRecords` on the calling thread against "
      "a FakeDnspod (TLS, test CA) and an echo fake (plain HTTP), both "
      "answering every request after 20 ms; each cycle sees a new address, so "
      "every record is listed and updated. API 3.0 cycles call "
      "`DNSPod3::SetDdnsRecord` for each record in turn on the calling thread "
      "against a FakeDnspod3 (TLS, test CA; it checks every request's TC3 "
      "signature and answers every request after 20 ms), with a new address "
      "each cycle, so every record is listed and modified, its line and TTL "
      "kept; the address is given, so these cycles make no echo request, and "
      "the same fixed cost of a new connection weighs more in the ratio of "
      "their 1-record cycle (40 ms of delays, against 60 ms with the echo). "
      "\"Fresh clients\" builds the clients (DNSPod and AddressDiscovery, or "
      "DNSPod3) anew for each cycle, as after a restart or once the "
      "server has dropped the idle connection; \"kept\" reuses them. CPU "
      "figures are the calling thread's CPU clock (the fakes' threads are not "
      "counted). The CA store runs use the system bundle " +
      std::string(kSystemBundle) +
      " (with the test CA appended so that verification succeeds), a kept "
      "easy handle, no connection reuse and no session resumption. The "
      "system-store attempts fail at verification by design: the host's "
      "trust store does not hold the test CA.");
  report.Note("Run on " + Machine() + ", " + OpenSSL_version(OPENSSL_VERSION) +
              "; load averages (1, 5, 15 minutes, as uptime(1) shows them) " +
              load_before + " at the start and " + load_after + " at the end.");
  return report.Emit(markdown) ? 0 : 1;
}

}  // namespace
}  // namespace zarix::bench

int main(int argc, char** argv) { return zarix::bench::Main(argc, argv); }

// The real program with a [status] section: what its page, JSON, metrics
// and health answers say follows what happens at the fakes, `-health`
// tells a container's health check, and no client can stop it from
// keeping its records or make the server grow past its bounds.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_dnspod3.h"
#include "fake_notify.h"
#include "fake_server.h"
#include "net/http.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

constexpr int kPort = 8053;
constexpr char kNewAddress[] = "203.0.113.9";

std::string StatusConfig() {
  return DefaultConfigText() +
         "\n[status]\nlisten = 127.0.0.1:" + std::to_string(kPort) + "\n";
}

// One request to the program's status server.
HttpReply Ask(const std::string& path, bool post = false) {
  HttpClient http;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(kPort) + path;
  request.direct = true;
  request.is_post = post;
  Result<HttpReply> reply = http.Perform(request);
  EXPECT_TRUE(reply.ok()) << path << ": " << reply.status.message();
  return reply.ok() ? *reply : HttpReply{};
}

// Asks for a cycle through POST /cycle, again while the server answers
// that one was asked for too recently; the last status.
long AskForCycle() {
  long status = 0;
  for (int i = 0; i < 10; ++i) {
    status = Ask("/cycle", true).status;
    if (status != 429) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return status;
}

nlohmann::json AskJson() {
  return nlohmann::json::parse(Ask("/status.json").body, nullptr, false);
}

const nlohmann::json& RecordOf(const nlohmann::json& status,
                               const std::string& prefix) {
  for (const nlohmann::json& r : status["records"]) {
    if (r["prefix"] == prefix) return r;
  }
  static const nlohmann::json none;
  return none;
}

std::function<bool(const std::string&, const std::string&)> ErrHas(
    const std::string& text, std::size_t times = 1) {
  return [text, times](const std::string&, const std::string& err) {
    std::size_t n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos;
         at = err.find(text, at + 1)) {
      ++n;
    }
    return n >= times;
  };
}

ProcessResult Health(const Install& install) {
  return RunProcess({install.Binary(), "-health", "-c", install.Config()},
                    seconds(20));
}

FakeReply EchoOf(const char* address) {
  FakeReply r;
  r.content_type = "text/plain";
  r.body = std::string(address) + "\n";
  return r;
}

TEST(StatusTest, AnswersFollowWhatHappensAtTheFakes) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"2", "nas", "A", "198.51.100.2"});
  api.FailDdns("nas", true);
  Install install(StatusConfig());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(ErrHas("nas.example.org"), seconds(20)))
      << zarix.err();
  std::vector<std::string> responses;

  // www changed, nas failed with the API's reason.
  nlohmann::json status = AskJson();
  ASSERT_TRUE(status.is_object());
  const nlohmann::json& www = RecordOf(status, "www");
  EXPECT_EQ(www["outcome"], "changed");
  EXPECT_EQ(www["holds"], true);
  EXPECT_EQ(www["last_change"]["from"], "198.51.100.1");
  EXPECT_EQ(www["last_change"]["to"], kAddress);
  const nlohmann::json& nas = RecordOf(status, "nas");
  EXPECT_EQ(nas["outcome"], "failed");
  EXPECT_EQ(nas["holds"], false);
  EXPECT_FALSE(nas["reason"].get<std::string>().empty());
  EXPECT_EQ(status["families"]["ipv4"]["address"], kAddress);
  EXPECT_TRUE(status["backoff_until"].is_null());

  HttpReply health = Ask("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("nas.example.org"), std::string::npos)
      << health.body;
  ProcessResult asked = Health(install);
  EXPECT_EQ(asked.exit_status, 1) << asked.out << asked.err;
  EXPECT_NE(asked.out.find("nas.example.org"), std::string::npos) << asked.out;

  HttpReply metrics = Ask("/metrics");
  EXPECT_NE(metrics.body.find("zarix_updates_total{outcome=\"changed\"} 1"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("zarix_backoff_active 0"), std::string::npos);
  HttpReply page = Ask("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("www"), std::string::npos);
  responses.insert(responses.end(),
                   {health.body, metrics.body, page.body, status.dump()});

  // nas recovers on a cycle asked for through the server.
  api.FailDdns("nas", false);
  EXPECT_EQ(AskForCycle(), 202);
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Succeeded("nas.example.org")), seconds(20)))
      << zarix.err();
  EXPECT_EQ(Ask("/healthz").status, 200);
  asked = Health(install);
  EXPECT_EQ(asked.exit_status, 0) << asked.out << asked.err;

  // The API refuses the token: the back-off starts, both records fail.
  api.SetOverride([](const RecordedRequest&) {
    FakeReply r;
    r.body = R"({"status":{"code":"-1","message":"登录失败"}})";
    return r;
  });
  echo.SetFault([](const RecordedRequest&) { return EchoOf(kNewAddress); });
  EXPECT_EQ(AskForCycle(), 202);
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Failed("nas.example.org", kNewAddress)),
                            seconds(20)))
      << zarix.err();
  status = AskJson();
  EXPECT_FALSE(status["backoff_until"].is_null());
  EXPECT_GE(status["api_requests"]["refused"].get<int>(), 1);
  metrics = Ask("/metrics");
  EXPECT_NE(metrics.body.find("zarix_backoff_active 1"), std::string::npos);
  EXPECT_EQ(Ask("/healthz").status, 503);
  responses.insert(responses.end(), {metrics.body, status.dump()});

  // The token works again: once the wait is over a cycle updates both.
  api.SetOverride(nullptr);
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Succeeded("nas.example.org", kNewAddress)),
                            seconds(70)))
      << zarix.err();
  status = AskJson();
  EXPECT_TRUE(status["backoff_until"].is_null());
  EXPECT_EQ(RecordOf(status, "nas")["wanted"], kNewAddress);
  EXPECT_EQ(Ask("/healthz").status, 200);
  EXPECT_NE(Ask("/metrics").body.find("zarix_backoff_active 0"),
            std::string::npos);

  for (const std::string& body : responses) {
    EXPECT_EQ(body.find(kSecret), std::string::npos) << body;
  }
  EXPECT_TRUE(zarix.Running());
  ExpectNoSecret(zarix);
}

TEST(StatusTest, OnlyReadsAndOnlyFromKnownPaths) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", kAddress});
  api.AddRecord("example.org", {"2", "nas", "A", kAddress});
  Install install(StatusConfig());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Succeeded("nas.example.org")), seconds(20)))
      << zarix.err();
  struct Case {
    const char* path;
    bool post;
    long status;
  } cases[] = {
      {"/", false, 200},
      {"/status.json", false, 200},
      {"/metrics", false, 200},
      {"/healthz", false, 200},
      {"/../../etc/passwd", false, 404},
      {"/%2e%2e/zarix.ini", false, 404},
      {"/zarix.ini", false, 404},
      {"/metrics/", false, 404},
      {"/", true, 405},
      {"/cycle", false, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = Ask(c.path, c.post);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    EXPECT_EQ(reply.body.find("4242"), std::string::npos);
  }
  // A client asking for cycles in a loop gets one, then 429s.
  EXPECT_EQ(Ask("/cycle", true).status, 202);
  HttpReply again = Ask("/cycle", true);
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_TRUE(zarix.Running());
}

// A configuration whose every kind of secret an answer of a service quotes:
// the token or the key pair, a notification target's key in its URL's
// path, an echo source's user name, password and query value. None
// reaches any answer of the status server or the line -health prints.
TEST(StatusTest, NoConfiguredSecretInAnyAnswer) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const std::string id = "AKIDstatusTestKeyPairId000000001";
  const std::string key = "statusTestSecretKeyNeverShown001";
  const FakeServerOptions on_api{true, "server", "127.0.0.1", 443};
  // The third way holds the key pair in an [account<NAME>] section, which
  // the record names, beside an empty [common].
  for (const char* way : {"token API", "API 3.0", "API 3.0 account"}) {
    SCOPED_TRACE(way);
    const bool api3 = std::string(way) != "token API";
    const bool account = std::string(way) == "API 3.0 account";
    std::vector<std::string> secrets = {kNotifyKey, "zx-user", "pa55word",
                                        "qu3ry-v4lue"};
    std::string credentials;
    if (api3) {
      secrets.insert(secrets.end(), {id, key});
      credentials = "secret_id = " + id + "\nsecret_key = " + key + "\n";
    } else {
      secrets.push_back(kSecret);
      credentials = std::string("id = 4242\ntoken = ") + kSecret + "\n";
    }
    std::string quoted = "refused:";
    for (const std::string& secret : secrets) quoted += " " + secret;
    Echo echo;
    std::optional<FakeDnspod> token_api;
    std::optional<FakeDnspod3> key_api;
    if (api3) {
      key_api.emplace(id, key, on_api);
      key_api->AddRecord("example.com", {1, "www", "A", "198.51.100.1"});
      key_api->SetError("ModifyDynamicDNS", "FailedOperation", quoted);
    } else {
      token_api.emplace(kToken, on_api);
      token_api->AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
      token_api->FailDdns("www", true, quoted);
    }
    FakeNotify notify;
    notify.SetMode("sctapi.ftqq.com", FakeNotify::Mode::kRefuseQuotingKey);
    Install install(
        "[common]\n" + (account ? "" : credentials) +
        "ipv4_from = https://zx-user:pa55word@api.ipify.org/?token=qu3ry-v4lue"
        "\n\n" +
        (account ? "[account<office>]\n" + credentials + "\n" : "") +
        "[domain<www>]\ndomain = example.com\nprefix = www\n" +
        (account ? "account = office\n" : "") +
        "\n[notify<chan>]\nurl = https://sctapi.ftqq.com/" +
        std::string(kNotifyKey) + ".send\n\n[status]\nlisten = 127.0.0.1:" +
        std::to_string(kPort) + "\n");
    ChildProcess zarix({install.Binary(), "-c", install.Config()},
                       ProgramEnv());
    ASSERT_TRUE(zarix.WaitFor(ErrHas(Failed("www.example.com")), seconds(20)))
        << zarix.err();
    // The reason is there, with the secrets taken out.
    const nlohmann::json status = AskJson();
    EXPECT_NE(RecordOf(status, "www")["reason"].get<std::string>().find(
                  "refused: … …"),
              std::string::npos)
        << status.dump();

    std::vector<std::string> answers = {status.dump()};
    for (const char* path : {"/", "/metrics", "/healthz"}) {
      answers.push_back(Ask(path).body);
    }
    const ProcessResult asked = Health(install);
    EXPECT_EQ(asked.exit_status, 1);
    answers.push_back(asked.out + asked.err);
    for (const std::string& answer : answers) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in\n"
                                                          << answer;
      }
    }
  }
}

// The program named `name` on PATH, or "" when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// promtool: unpacked by scripts/install-deps.sh (page) beside the tree,
// else from PATH.
std::string Promtool() {
  const std::string unpacked =
      std::string(ZARIX_SOURCE_DIR) + "/build-tools/bin/promtool";
  return access(unpacked.c_str(), X_OK) == 0 ? unpacked : OnPath("promtool");
}

// The opening tag of the page's row for `record`, "" when there is none.
std::string RowOf(const std::string& dom, const std::string& record) {
  const std::size_t at = dom.find("data-record=\"" + record + "\"");
  if (at == std::string::npos) return "";
  const std::size_t open = dom.rfind("<tr", at);
  const std::size_t close = dom.find('>', at);
  return dom.substr(open, close - open + 1);
}

// Headless Chromium loads the page as a phone and a desktop would and shows
// the DOM it built; the screenshots stay in the build tree. promtool, the
// Prometheus project's own checker, parses and lints the metrics.
TEST(StatusTest, ABrowserAndPrometheusReadWhatTheServerSends) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const std::string chromium = OnPath("chromium");
  const std::string promtool = Promtool();
  if (chromium.empty() || promtool.empty()) {
    GTEST_SKIP() << "chromium or promtool missing: "
                    "scripts/install-deps.sh page installs them";
  }
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"2", "nas", "A", "198.51.100.2"});
  // A reason that would be markup if the page did not escape it.
  const std::string markup = "<img src=x onerror=alert(1)><b>记录被锁定</b>";
  api.FailDdns("nas", true, markup);
  Install install(StatusConfig());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(ErrHas("nas.example.org"), seconds(20)))
      << zarix.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/";
  const std::string profile = install.Dir() + "/chromium";
  const std::vector<std::string> browser = {
      chromium,        "--headless=new", "--no-sandbox",
      "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile};

  std::vector<std::string> argv = browser;
  argv.insert(argv.end(), {"--dump-dom", url});
  const ProcessResult dom = RunProcess(argv, seconds(90));
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  const std::string www = RowOf(dom.out, "www.example.com A");
  EXPECT_NE(www.find("data-outcome=\"changed\""), std::string::npos) << www;
  EXPECT_NE(www.find("data-holds=\"yes\""), std::string::npos) << www;
  const std::string nas = RowOf(dom.out, "nas.example.org A");
  EXPECT_NE(nas.find("data-outcome=\"failed\""), std::string::npos) << nas;
  EXPECT_NE(nas.find("data-holds=\"no\""), std::string::npos) << nas;
  // The reason is text on the page, not an element.
  EXPECT_NE(
      dom.out.find("&lt;img src=x onerror=alert(1)&gt;&lt;b&gt;记录被锁定"),
      std::string::npos)
      << dom.out;
  EXPECT_EQ(dom.out.find("<img"), std::string::npos);
  EXPECT_EQ(dom.out.find("<b>"), std::string::npos);
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  EXPECT_EQ(dom.out.find(kSecret), std::string::npos);

  const std::string artefacts = ZARIX_ARTEFACT_DIR;
  std::error_code made;
  std::filesystem::create_directories(artefacts, made);
  ASSERT_FALSE(made) << artefacts << ": " << made.message();
  const struct {
    const char* file;
    const char* size;
  } shots[] = {{"status-page-phone.png", "412,915"},
               {"status-page.png", "1100,900"}};
  for (const auto& shot : shots) {
    const std::string file = artefacts + "/" + shot.file;
    argv = browser;
    argv.insert(argv.end(),
                {"--hide-scrollbars", std::string("--window-size=") + shot.size,
                 "--screenshot=" + file, url});
    const ProcessResult taken = RunProcess(argv, seconds(90));
    EXPECT_EQ(taken.exit_status, 0) << taken.err;
    std::ifstream png(file, std::ios::binary);
    std::string magic(8, '\0');
    png.read(&magic[0], 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << file;
  }

  const std::string metrics = install.Dir() + "/metrics.txt";
  std::ofstream(metrics) << Ask("/metrics").body;
  const ProcessResult checked =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                  promtool, metrics});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_TRUE(zarix.Running());
}

// The file descriptors and threads the process holds now.
std::size_t OpenFiles(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A connection to the status server. A blocking one waits until the server
// accepts it, and its reads and writes give up after 30 seconds; one that
// does not block is only begun: with the server's slots and its listen
// queue full, it waits in the kernel as an attacker's would.
int Connect(bool blocking = true) {
  const int fd =
      socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (blocking) {
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      (blocking || errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(StatusTest, AbusiveClientsNeitherStopUpdatesNorGrowTheServer) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"1", "www", "A", kAddress});
  api.AddRecord("example.org", {"2", "nas", "A", kAddress});
  Install install(StatusConfig());
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Succeeded("nas.example.org")), seconds(20)))
      << zarix.err();
  EXPECT_EQ(Ask("/healthz").status, 200);
  const std::size_t files_before = OpenFiles(zarix.pid());
  const int threads_before = Threads(zarix.pid());

  // 1,000 connections that send nothing.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(false);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1000u);
  // A client that sends its request a byte a second, and one that sends a
  // request line of 1 MiB.
  std::thread slow([] {
    const int fd = Connect();
    if (fd < 0) return;
    const std::string request = "GET /metrics HTTP/1.1\r\n";
    for (std::size_t i = 0; i < 12 && i < request.size(); ++i) {
      (void)send(fd, &request[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(seconds(1));
    }
    close(fd);
  });
  std::string huge_reply;
  std::thread huge([&huge_reply] {
    const int fd = Connect();
    if (fd < 0) return;
    const std::string line =
        "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) huge_reply.append(buf, n);
    close(fd);
  });

  // Meanwhile the address changes and a cycle (asked for by the signal, as
  // a hook would) updates both records.
  echo.SetFault([](const RecordedRequest&) { return EchoOf(kNewAddress); });
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
  ASSERT_TRUE(zarix.WaitFor(ErrHas(Succeeded("nas.example.org", kNewAddress)),
                            seconds(20)))
      << zarix.err();
  // Within bounds: at most 32 connections held and no thread per client.
  EXPECT_LE(OpenFiles(zarix.pid()), files_before + 32 + 4);
  EXPECT_LE(Threads(zarix.pid()), threads_before + 2);

  slow.join();
  huge.join();
  EXPECT_EQ(huge_reply.find("200 OK"), std::string::npos) << huge_reply;
  for (int fd : idle) close(fd);
  // Once the idle clients are gone, the server answers again.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    HttpClient http;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(kPort) + "/healthz";
    request.direct = true;
    Result<HttpReply> reply = http.Perform(request);
    answered = reply.ok() && reply->status == 200;
    if (!answered) std::this_thread::sleep_for(seconds(1));
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(zarix.Running());
}

}  // namespace
}  // namespace zarix::test

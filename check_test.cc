/*
 * Runs CheckConfig and CheckNotify against fake servers on loopback and compares the text they
 * append to a report. Target and TestClient build the notification targets and an HTTP client;
 * each test then supplies a server handler that decides the answers. The cases cover requests sent
 * concurrently, the choice of ping for health monitors, and the removal of configured secrets from
 * failure texts. Handlers capture test locals by reference, so those locals are declared before
 * the server that uses them.
 */
#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "net/public_ip.h"

namespace zarix {
namespace {

using ::testing::HasSubstr;

NotifyTarget Target(NotifyKind kind, const std::string& url,
                    const std::string& host = "127.0.0.1",
                    const std::string& secret = "",
                    const std::string& chat_id = "") {
  NotifyTarget t;
  t.kind = kind;
  t.url = url;
  t.host = host;
  t.secret = secret;
  t.chat_id = chat_id;
  t.content_type = "text/plain";
  t.body = "{event}";
  return t;
}

HttpClient TestClient() {
  HttpOptions options;
  options.ca_file = test::TestCaFile();
  return HttpClient(options);
}

TEST(CheckNotifyTest, AsksEveryTargetAtOnce) {
  // The fake answers only once every target's request has arrived; a check
  // that asks one target after another gets a 503 from each after 2 s.
  constexpr int kTargets = 6;
  // Guards `count`, which handlers of simultaneous requests change.
  std::mutex mu;
  std::condition_variable arrived;
  int count = 0;
  test::FakeServer server({}, [&](const test::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    ++count;
    arrived.notify_all();
    test::FakeReply r;
    // Waiting releases `mu`, so the next handler can enter and count itself. Requests 1 to 5 sleep
    // here; the sixth raises `count` to 6, finds the condition already true and returns at once,
    // and its notify_all lets the others answer 204 too.
    const bool all = arrived.wait_for(lock, std::chrono::seconds(2),
                                      [&] { return count >= kTargets; });
    r.status = all ? 204 : 503;
    return r;
  });
  Config config;
  for (int i = 0; i < kTargets; ++i) {
    config.Notify.push_back(Target(
        NotifyKind::kWebhook, server.BaseUrl() + "/hook/" + std::to_string(i)));
  }
  HttpClient http = TestClient();
  std::string report;
  CheckNotify(config, http, true, &report);
  // The path /hook/0 to /hook/5 is not part of a report line, so all six lines are equal and the
  // test checks their number and text, not their order.
  const std::string line = "notify  webhook 127.0.0.1  test message sent\n";
  std::string want;
  for (int i = 0; i < kTargets; ++i) want += line;
  EXPECT_EQ(report, want);
}

TEST(CheckNotifyTest, HealthMonitorsHearTheOutcomeOfTheCheck) {
  test::FakeServer server({}, [](const test::RecordedRequest& request) {
    test::FakeReply r;
    r.content_type = "text/plain";
    // rfind with position 0 matches only at the start of the path, making this a prefix test.
    r.body = request.path.rfind("/api/push/", 0) == 0 ? "{\"ok\":true}" : "OK";
    return r;
  });
  const struct {
    const char* name;
    bool check_ok;
    std::vector<std::string> paths;
    const char* line;
  } cases[] = {
      {"the check passed",
       true,
       {"/ping-uuid", "/api/push/kuma-token?status=up&msg=OK&ping="},
       "success ping sent"},
      {"the check failed",
       false,
       {"/ping-uuid/fail",
        "/api/push/kuma-token?status=down&msg=zarix%20-check%20%E6%9C%AA%E9%"
        "80%9A%E8%BF%87&ping="},
       "failure ping sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves both cases and keeps its earlier requests. The first case starts at 0 and
    // the second at 2, so each compares only its own two pings.
    const std::size_t before = server.Requests().size();
    Config config;
    config.Notify = {
        Target(NotifyKind::kHealthchecks, server.BaseUrl() + "/ping-uuid"),
        Target(NotifyKind::kUptimeKuma,
               server.BaseUrl() + "/api/push/kuma-token")};
    HttpClient http = TestClient();
    std::string report;
    CheckNotify(config, http, c.check_ok, &report);
    EXPECT_THAT(report, HasSubstr("healthchecks 127.0.0.1  " +
                                  std::string(c.line) + "\n"));
    EXPECT_THAT(report, HasSubstr("uptime-kuma 127.0.0.1   " +
                                  std::string(c.line) + "\n"));
    std::vector<std::string> paths;
    for (std::size_t i = before; i < server.Requests().size(); ++i) {
      paths.push_back(server.Requests()[i].path);
    }
    // The pings leave on separate threads, so their order of arrival is not fixed.
    EXPECT_THAT(paths, ::testing::UnorderedElementsAreArray(c.paths));
  }
}

// -check's report against fakes on loopback whose answers quote the
// configured secrets: an echo that redirects to a closed port named in its
// URL's query, an API that quotes the login token, and chat services that
// quote their keys.
TEST(CheckRedactTest, ReportHoldsNoConfiguredSecret) {
  // Port 0 lets the system pick a free port; leaving the block destroys the server, so a later
  // connection to that port is refused.
  std::uint16_t closed_port;
  {
    test::FakeServer gone(
        {false, "server", "127.0.0.1", 0},
        [](const test::RecordedRequest&) { return test::FakeReply(); });
    closed_port = gone.port();
  }
  // The same number is the redirect's port and the value of `to` in the configured URL. The
  // connection error therefore quotes a configured query value, and "port N after" must become
  // "port … after".
  const std::string closed = std::to_string(closed_port);
  test::FakeServer echo(
      {false, "server", "127.0.0.1", 0}, [&](const test::RecordedRequest& r) {
        test::FakeReply reply;
        if (r.path.rfind("/hop", 0) == 0) {
          reply.status = 302;
          reply.headers = {{"Location", "http://127.0.0.1:" + closed + "/"}};
          return reply;
        }
        reply.content_type = "text/plain";
        reply.body = "203.0.113.7\n";
        return reply;
      });
  test::FakeServer chat({}, [](const test::RecordedRequest& r) {
    test::FakeReply reply;
    // Both chat targets share this server; the key in the path tells them apart.
    if (r.path.find("SCTkey5678") != std::string::npos) {
      reply.body = R"({"code":40001,"message":"bad pushtoken SCTkey5678"})";
    } else {
      reply.body = R"({"ok":false,"description":"Unauthorized: bot 123456789, )"
                   R"(token AAHdEfGhIjK, chat -100555666777, 0123abcdef4567"})";
    }
    return reply;
  });

  Config config;
  // The reports must lose this both whole, as the API error quotes it, and as the half after the
  // comma, which the chat reply quotes alone.
  config.LoginToken = "4242,0123abcdef4567";
  config.DomainList.resize(1);
  config.DomainList[0].Domain = "example.com";
  config.DomainList[0].Prefix = "www";
  config.Ipv4From = {
      {AddressSource::Kind::kEchoUrl,
       echo.BaseUrl().replace(7, 0, "user:pass@") + "/ip?token=abcdef"},
      {AddressSource::Kind::kEchoUrl, echo.BaseUrl() + "/hop?to=" + closed}};
  config.Notify = {
      Target(NotifyKind::kServerchan, chat.BaseUrl() + "/SCTkey5678.send",
             "127.0.0.1"),
      Target(NotifyKind::kTelegram,
             chat.BaseUrl() + "/bot123456789:AAHdEfGhIjK/sendMessage",
             "127.0.0.1", "", "-100555666777")};
  ApiAccess api;
  api.find = [](const DomainConfig&,
                FailureDetail* detail) -> Result<ListedRecord> {
    // The lookup fails without any network exchange, its text carrying the whole login token.
    detail->credential_refused = true;
    return Status::Error("Login failed: 4242,0123abcdef4567");
  };

  AddressDiscovery discovery;
  std::string report;
  // The refused lookup alone makes the status 1. CheckNotify below appends to the same report, so
  // the final search covers both.
  EXPECT_EQ(CheckConfig(config, discovery, api, &report), 1);
  HttpOptions options;
  options.ca_file = test::TestCaFile();
  HttpClient http(options);
  CheckNotify(config, http, /*check_ok=*/false, &report);

  EXPECT_THAT(report,
              HasSubstr("http://…@127.0.0.1:" + std::to_string(echo.port()) +
                        "/ip?token=…  203.0.113.7\n"));
  EXPECT_THAT(report, HasSubstr("/hop?to=…"));
  EXPECT_THAT(report, HasSubstr("failed: Failed to connect to 127.0.0.1 "
                                "port … after"));
  EXPECT_THAT(report, HasSubstr("failed: Login failed: …\n"));
  // The configured URL ends in "SCTkey5678.send", yet the reply quotes the key without the suffix,
  // so the bare key has to be recognised.
  EXPECT_THAT(report, HasSubstr("failed: code 40001: bad pushtoken …\n"));
  EXPECT_THAT(report, HasSubstr("failed: ok false: Unauthorized: bot …, "
                                "token …, chat …, …\n"));
  const std::string secrets[] = {
      "user",      "pass",           "abcdef",
      closed,      "0123abcdef4567", "SCTkey5678",
      "123456789", "AAHdEfGhIjK",    "-100555666777"};
  // The search covers the entire report, fixed wording included: a new report text containing
  // "user" or "pass" would fail here as well.
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(report.find(secret), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace zarix

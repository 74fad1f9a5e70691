#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"

namespace zarix {
namespace {

using ::testing::HasSubstr;

NotifyTarget Target(NotifyKind kind, const std::string& url) {
  NotifyTarget t;
  t.kind = kind;
  t.url = url;
  t.host = "127.0.0.1";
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
  std::mutex mu;
  std::condition_variable arrived;
  int count = 0;
  test::FakeServer server({}, [&](const test::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    ++count;
    arrived.notify_all();
    test::FakeReply r;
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
  const std::string line = "notify  webhook 127.0.0.1  test message sent\n";
  std::string want;
  for (int i = 0; i < kTargets; ++i) want += line;
  EXPECT_EQ(report, want);
}

TEST(CheckNotifyTest, HealthMonitorsHearTheOutcomeOfTheCheck) {
  test::FakeServer server({}, [](const test::RecordedRequest& request) {
    test::FakeReply r;
    r.content_type = "text/plain";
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
    EXPECT_THAT(paths, ::testing::UnorderedElementsAreArray(c.paths));
  }
}

}  // namespace
}  // namespace zarix

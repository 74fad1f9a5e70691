#include "notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace zarix {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

DomainConfig Record(const char* domain, const char* prefix, RecordType type) {
  DomainConfig d;
  d.Domain = domain;
  d.Prefix = prefix;
  d.Type = type;
  return d;
}

Config TwoRecords() {
  Config c;
  c.DomainList = {Record("example.com", "www", RecordType::kA),
                  Record("example.org", "@", RecordType::kAaaa)};
  return c;
}

// "EVENT DOMAIN/PREFIX/TYPE OLD NEW REASON" per notice, for comparing runs.
std::vector<std::string> Describe(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const Notice& n : notices) {
    out.push_back(std::string(NotifyEventName(n.event)) +
                  (n.reminder ? "(again) " : " ") + n.domain + "/" + n.prefix +
                  "/" + n.type + " " + n.old_address + " " + n.new_address +
                  " " + n.reason);
  }
  return out;
}

void Append(std::vector<Notice>* all, std::vector<Notice> some) {
  all->insert(all->end(), some.begin(), some.end());
}

TEST(NoticeTrackerTest, EventsInOrderAcrossAFailureAndARecovery) {
  const Config config = TwoRecords();
  NoticeTracker tracker(config, hours(6));
  const Clock::time_point t0 = Clock::time_point() + hours(1);
  std::vector<Notice> all;
  // Start: www changes, the apex already holds its address.
  Append(&all, tracker.Learned(IpFamily::kIpv4, "203.0.113.7"));
  Append(&all, tracker.Holds(0, "203.0.113.7", {"198.51.100.1", true}, t0));
  Append(&all, tracker.Holds(1, "2001:db8::7", {"2001:db8::7", false}, t0));
  // The API fails for an hour, a cycle every 30 s.
  for (int cycle = 0; cycle < 120; ++cycle) {
    Append(&all, tracker.Failed(0, "Login failed", t0 + seconds(30 * cycle)));
  }
  // It comes back, with a new address.
  Append(&all,
         tracker.Holds(0, "203.0.113.8", {"203.0.113.7", true}, t0 + hours(1)));
  // A later success is quiet.
  Append(&all, tracker.Holds(0, "203.0.113.8", {"203.0.113.8", false},
                             t0 + hours(2)));
  EXPECT_EQ(Describe(all),
            (std::vector<std::string>{
                "changed example.com/www/A 198.51.100.1 203.0.113.7 ",
                "failed example.com/www/A   Login failed",
                "changed example.com/www/A 203.0.113.7 203.0.113.8 ",
                "recovered example.com/www/A  203.0.113.8 ",
            }));
}

TEST(NoticeTrackerTest, LongFailuresGetOneReminderPerPeriod) {
  const Config config = TwoRecords();
  NoticeTracker tracker(config, hours(6));
  const Clock::time_point t0 = Clock::time_point() + hours(1);
  std::vector<Notice> records;
  std::vector<Notice> families;
  // A day of failures, a cycle every 30 s: the first failure and one
  // reminder every 6 hours, not 2880 notices.
  for (int cycle = 0; cycle < 2880; ++cycle) {
    const Clock::time_point now = t0 + seconds(30 * cycle);
    Append(&records, tracker.Failed(1, "timeout", now));
    Append(&families, tracker.Lost(IpFamily::kIpv4, "no answer", now));
  }
  EXPECT_EQ(Describe(records), (std::vector<std::string>{
                                   "failed example.org/@/AAAA   timeout",
                                   "failed(again) example.org/@/AAAA   timeout",
                                   "failed(again) example.org/@/AAAA   timeout",
                                   "failed(again) example.org/@/AAAA   timeout",
                               }));
  EXPECT_EQ(families.size(), 4u);
  EXPECT_EQ(tracker.Trouble(), "无法获得公网 IPv4 地址");
  // The family comes back: one recovered, for the family.
  EXPECT_EQ(Describe(tracker.Learned(IpFamily::kIpv4, "203.0.113.7")),
            (std::vector<std::string>{"recovered //A  203.0.113.7 "}));
  EXPECT_TRUE(tracker.Learned(IpFamily::kIpv4, "203.0.113.7").empty());
  EXPECT_EQ(tracker.Trouble(), "1 条记录更新失败");
  // A failure after recovery is a new failure, told at once.
  tracker.Holds(1, "2001:db8::7", {"2001:db8::7", false}, t0 + hours(30));
  EXPECT_EQ(Describe(tracker.Failed(1, "timeout", t0 + hours(30))),
            (std::vector<std::string>{"failed example.org/@/AAAA   timeout"}));
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A webhook target at a fake on loopback, which the test CA covers.
Config WithWebhook(const test::FakeServer& server, const std::string& path) {
  Config c = TwoRecords();
  NotifyTarget t;
  t.kind = NotifyKind::kWebhook;
  t.url = server.BaseUrl() + path;
  t.host = "127.0.0.1";
  t.body = "{event} {prefix}";
  t.content_type = "text/plain";
  c.Notify.push_back(t);
  return c;
}

HttpOptions TestHttp(long timeout_ms = 10000) {
  HttpOptions o;
  o.ca_file = test::TestCaFile();
  o.timeout_ms = timeout_ms;
  return o;
}

std::vector<std::string> Bodies(const test::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.body);
  return out;
}

TEST(NotifierTest, RefusedNoticeIsRetriedInOrderThenTheRestFollow) {
  std::atomic<int> refusals{2};
  test::FakeServer server({}, [&](const test::RecordedRequest&) {
    test::FakeReply r;
    if (refusals.fetch_sub(1) > 0) r.status = 503;
    r.status = r.status == 200 ? 204 : r.status;
    return r;
  });
  const Config config = WithWebhook(server, "/hook/secret-path-123");
  test::CapturedLog log;
  {
    NotifierTimings timings;
    timings.first_retry = milliseconds(20);
    Notifier notifier(config, log.logger(), TestHttp(), timings);
    notifier.RecordHolds(0, "203.0.113.7", {"198.51.100.1", true});
    notifier.RecordFailed(1, "2001:db8::7", "timeout");
    EXPECT_TRUE(notifier.Drain(seconds(20)));
  }
  EXPECT_EQ(log.Text(), "") << "nothing logged when delivered in the end";
  EXPECT_EQ(Bodies(server),
            (std::vector<std::string>{"changed www", "changed www",
                                      "changed www", "failed @"}));
}

TEST(NotifierTest, UndeliverableNoticeIsDroppedWithOneLineNamingKindAndHost) {
  test::FakeServer server({}, [&](const test::RecordedRequest&) {
    test::FakeReply r;
    r.status = 500;
    return r;
  });
  const Config config = WithWebhook(server, "/hook/secret-path-123");
  test::CapturedLog log;
  {
    NotifierTimings timings;
    timings.first_retry = milliseconds(10);
    timings.give_up = milliseconds(300);
    Notifier notifier(config, log.logger(), TestHttp(), timings);
    notifier.RecordFailed(0, "203.0.113.7", "Login failed");
    EXPECT_TRUE(notifier.Drain(seconds(20)));
  }
  const std::string logged = log.Text();
  // Tried again, but never past the give-up time: with retries after 10,
  // 20, 40 and 80 ms, a sixth try would start after 300 ms. Slow exchanges
  // (an emulated or loaded machine) leave room for fewer.
  EXPECT_GE(server.Requests().size(), 2u);
  EXPECT_LE(server.Requests().size(), 5u);
  EXPECT_NE(
      logged.find("通知：webhook 127.0.0.1，多次重试仍未能送达，丢弃一条"),
      std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("secret-path"), std::string::npos);
}

TEST(NotifierTest, FinishSaysHowManyNoticesEachTargetDidNotDeliver) {
  test::FakeServer stalled({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.stall = true;
    return r;
  });
  test::FakeServer working({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.status = 204;
    return r;
  });
  Config config = WithWebhook(stalled, "/hook/secret-path-123");
  config.Notify.push_back(WithWebhook(working, "/ok").Notify[0]);
  config.Notify.back().host = "localhost";
  test::CapturedLog log;
  {
    Notifier notifier(config, log.logger(), TestHttp(300));
    notifier.RecordHolds(0, "203.0.113.7", {"198.51.100.1", true});
    notifier.RecordFailed(1, "2001:db8::7", "timeout");
    notifier.RecordFailed(0, "203.0.113.7", "timeout");
    notifier.Finish(seconds(2));
    // Stopped: nothing more goes out, and nothing more is said.
    notifier.RecordFailed(1, "2001:db8::7", "timeout again");
  }
  // The first notice was under way when the run ended, two were waiting.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "通知：webhook 127.0.0.1，程序结束时还有 3 条消息未送达"}));
  EXPECT_EQ(working.Requests().size(), 3u);
}

TEST(NotifierTest, ReasonsReachTargetsWithoutConfiguredSecrets) {
  test::FakeServer server({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.status = 204;
    return r;
  });
  Config config = WithWebhook(server, "/hook/secret-path-123");
  config.Notify[0].body = "{event} {reason}";
  config.LoginToken = "4242,0123abcdef4567";
  config.Ipv4From = {{AddressSource::Kind::kEchoUrl,
                      "https://user:pass@echo.example/ip?token=abcdef"}};
  const struct {
    const char* name;
    bool lost;  // AddressLost, else RecordFailed
    std::string reason;
    std::string body;
  } cases[] = {
      {"the API quotes the login token", false,
       "Login failed: 4242,0123abcdef4567", "failed Login failed: …"},
      {"the API quotes the token alone", false, "bad token 0123abcdef4567",
       "failed bad token …"},
      {"an echo's error quotes its URL's secrets", true,
       "401 for pass, token abcdef", "address-lost 401 for …, token …"},
      // A long message is cut to kMaxReasonBytes at a character's boundary
      // (170 three-byte characters make 510 bytes).
      {"a long message", false, Repeat("域", 1000),
       "failed " + Repeat("域", 170) + "…"},
      // The secret goes before the cut, which therefore leaves none of it.
      {"a secret where the cut falls", false,
       std::string(500, 'x') + "0123abcdef4567" + std::string(100, 'y'),
       "failed " + std::string(500, 'x') + "…" + std::string(9, 'y') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.Requests().size();
    {
      test::CapturedLog log;
      Notifier notifier(config, log.logger(), TestHttp());
      if (c.lost) {
        notifier.AddressLost(IpFamily::kIpv4, c.reason);
      } else {
        notifier.RecordFailed(0, "203.0.113.7", c.reason);
      }
      EXPECT_TRUE(notifier.Drain(seconds(20)));
    }
    const std::vector<std::string> bodies = Bodies(server);
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), c.body);
  }
}

TEST(NotifierTest, StalledTargetNeitherDelaysTheCallerNorAnotherTarget) {
  test::FakeServer stalled({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.stall = true;
    return r;
  });
  test::FakeServer fine({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.status = 204;
    return r;
  });
  Config config = WithWebhook(stalled, "/a");
  config.Notify.push_back(WithWebhook(fine, "/b").Notify[0]);
  test::CapturedLog log;
  {
    Notifier notifier(config, log.logger(), TestHttp(3000));
    const Clock::time_point start = Clock::now();
    // Three notices per round: failed, changed, recovered.
    const std::size_t kRounds = 20;
    for (std::size_t i = 0; i < kRounds; ++i) {
      notifier.RecordFailed(0, "203.0.113.7", "x");
      notifier.RecordHolds(0, "203.0.113.7", {"198.51.100.1", true});
    }
    EXPECT_LT(Clock::now() - start, seconds(5));
    // The other target gets every notice in order while the stalled one
    // holds its first.
    for (int i = 0; i < 400 && fine.Requests().size() < 3 * kRounds; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    const std::vector<std::string> got = Bodies(fine);
    ASSERT_EQ(got.size(), 3 * kRounds);
    EXPECT_EQ(got[0], "failed www");
    EXPECT_EQ(got[1], "changed www");
    EXPECT_EQ(got[2], "recovered www");
    // Its first try, and on a slow machine a second one after the first
    // timed out: the same notice. The fake records a request once it has
    // read it, which under an emulator may come after the other target's
    // last notice.
    for (int i = 0; i < 100 && stalled.Requests().empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_GE(stalled.Requests().size(), 1u);
    EXPECT_LE(stalled.Requests().size(), 2u);
    // More than the stalled target's queue holds: the oldest are dropped,
    // each with a line, and the caller still never waits.
    const Clock::time_point again = Clock::now();
    for (std::size_t i = 0; i < kRounds; ++i) {
      notifier.RecordFailed(0, "203.0.113.7", "x");
      notifier.RecordHolds(0, "203.0.113.7", {"198.51.100.1", true});
    }
    EXPECT_LT(Clock::now() - again, seconds(5));
  }
  const std::string logged = log.Text();
  // 120 notices, one under way, 64 waiting.
  std::size_t drops = 0;
  const std::string line = "待发消息已满 64 条，丢弃最早的一条";
  for (std::size_t at = logged.find(line); at != std::string::npos;
       at = logged.find(line, at + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 6 * 20 - 1 - kNotifyQueueLimit) << logged;
}

TEST(NotifierTest, HealthMonitorsGetAtMostOnePingPerGap) {
  test::FakeServer server({}, [](const test::RecordedRequest&) {
    test::FakeReply r;
    r.body = "OK";
    r.content_type = "text/plain";
    return r;
  });
  Config config = TwoRecords();
  NotifyTarget t;
  t.kind = NotifyKind::kHealthchecks;
  t.url = server.BaseUrl() + "/ping-uuid/";
  t.host = "127.0.0.1";
  config.Notify.push_back(t);
  Logger log(-1);
  NotifierTimings timings;
  timings.ping_gap = hours(1);
  Notifier notifier(config, log, TestHttp(), timings);
  notifier.RecordFailed(0, "203.0.113.7", "x");  // no ping for a notice
  notifier.CycleEnded(false);
  notifier.CycleEnded(true);
  notifier.CycleEnded(true);
  EXPECT_TRUE(notifier.Drain(seconds(20)));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/ping-uuid/fail");
}

// Writes the executable shell script NAME running `body` into `dir`;
// returns its path.
std::string WriteScript(const test::TempDir& dir, const std::string& name,
                        const std::string& body) {
  return dir.Write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

NotifyTarget CommandTarget(const std::string& path,
                           std::vector<std::string> args = {}) {
  NotifyTarget t;
  t.kind = NotifyKind::kCommand;
  t.command = path;
  t.host = path.substr(path.rfind('/') + 1);
  t.args = std::move(args);
  return t;
}

TEST(NotifierTest,
     CommandRunsOncePerNoticeInOrderAndIsRetriedUntilItExitsZero) {
  const test::TempDir scripts;
  const std::string d = scripts.path();
  // Notes each run, and any run that overlaps another; fails its first.
  const std::string hook = WriteScript(
      scripts, "hook",
      "if [ -e " + d + "/running ]; then echo overlap >> " + d +
          "/runs; fi\n"
          "touch " +
          d +
          "/running\n"
          "echo \"$ZARIX_EVENT $ZARIX_PREFIX $ZARIX_NEW $ZARIX_REASON\" >> " +
          d + "/runs\nsleep 0.05\nrm " + d +
          "/running\n"
          "if [ -e " +
          d +
          "/failed-once ]; then exit 0; fi\n"
          "touch " +
          d + "/failed-once\necho not yet; exit 1");
  Config config = TwoRecords();
  config.Notify.push_back(CommandTarget(hook));
  test::CapturedLog log;
  {
    NotifierTimings timings;
    timings.first_retry = milliseconds(20);
    Notifier notifier(config, log.logger(), TestHttp(), timings);
    notifier.RecordHolds(0, "203.0.113.7", {"198.51.100.1", true});
    notifier.RecordFailed(1, "2001:db8::7", "timeout");
    // No health ping for a command.
    notifier.CycleEnded(false);
    EXPECT_TRUE(notifier.Drain(seconds(30)));
    StatusFacts facts;
    notifier.FillFacts(&facts);
    ASSERT_EQ(facts.targets.size(), 1u);
    EXPECT_EQ(facts.targets[0].kind, "command");
    EXPECT_EQ(facts.targets[0].host, "hook");
    EXPECT_EQ(facts.targets[0].delivered, 2u);
    EXPECT_EQ(facts.targets[0].failed, 1u);
  }
  EXPECT_EQ(log.Text(), "") << "nothing logged when delivered in the end";
  EXPECT_EQ(scripts.Read("runs"),
            "changed www 203.0.113.7 \n"
            "changed www 203.0.113.7 \n"
            "failed @  timeout\n");
}

TEST(NotifierTest, DroppedCommandNoticeSaysHowTheLastRunEndedWithoutSecrets) {
  const test::TempDir scripts;
  Config config = TwoRecords();
  config.LoginToken = "4242,0123abcdef4567";
  const struct {
    const char* name;
    std::string body;
    std::string line;
  } cases[] = {
      {"its output quotes a configured secret and its argument",
       "echo \"token 0123abcdef4567 refused for $1\" >&2; exit 3",
       "通知：command c0，多次重试仍未能送达，丢弃一条：exited with status 3: "
       "token … refused for …"},
      {"over its time limit", "sleep 30",
       "通知：command c1，多次重试仍未能送达，丢弃一条：timed out after 200 "
       "ms"},
      {"killed", "echo bye\nkill -KILL $$",
       "通知：command c2，多次重试仍未能送达，丢弃一条：killed by signal 9: "
       "bye"},
      // The argument's value straddles the 200 bytes kept of the line: it
      // leaves before the cut, so no start of it survives.
      {"its argument's value where the line is cut",
       "printf '%0190d argS3cretValue and more\\n' 0; exit 4",
       "通知：command c3，多次重试仍未能送达，丢弃一条：exited with status "
       "4: " +
           std::string(190, '0') + " … and m…"},
      {"only the value of its argument", "echo \"bad ${1#--key=}\"; exit 5",
       "通知：command c4，多次重试仍未能送达，丢弃一条：exited with status 5: "
       "bad …"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config one = config;
    one.Notify.push_back(
        CommandTarget(WriteScript(scripts, "c" + std::to_string(i++), c.body),
                      {"--key=argS3cretValue"}));
    test::CapturedLog log;
    {
      NotifierTimings timings;
      timings.give_up = milliseconds(0);  // one try
      timings.command.time = milliseconds(200);
      timings.command.grace = milliseconds(200);
      Notifier notifier(one, log.logger(), TestHttp(), timings);
      notifier.RecordFailed(0, "203.0.113.7", "x");
      EXPECT_TRUE(notifier.Drain(seconds(20)));
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace zarix

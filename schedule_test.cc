#include "schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "publish.h"
#include "re2/re2.h"

namespace zarix {
namespace {

using test::CapturedLog;
using test::Failed;
using test::FakeDnspod;
using test::FakeDnspod3;
using test::FakeRecord3;
using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::RecordedRequest;
using test::Succeeded;
using test::Unchanged;

const char kToken[] = "4242,s3cr3t-t0ken";

// A plain-http echo endpoint on `address` answering with whatever address
// is set.
class FakeEcho {
 public:
  FakeEcho(const std::string& address = "127.0.0.1",
           const std::string& answer = "203.0.113.7\n")
      : address_(answer),
        server_(FakeServerOptions{false, "server", address},
                [this](const RecordedRequest&) {
                  std::unique_lock<std::mutex> lock(mu_);
                  FakeReply r;
                  r.content_type = "text/plain";
                  r.body = address_;
                  ++asked_;
                  asked_cv_.notify_all();
                  // A held request answers with the address it was asked
                  // at, once released.
                  if (hold_next_) {
                    hold_next_ = false;
                    asked_cv_.wait(lock, [this] { return released_; });
                  }
                  r.status = down_ ? 503 : 200;
                  if (down_) r.body = "<html>unavailable</html>";
                  return r;
                }) {}
  void Set(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    address_ = address;
  }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  // The next request gets its answer only after Release.
  void HoldNext() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_next_ = true;
    released_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    asked_cv_.notify_all();
  }
  // Waits until `n` requests have arrived in all.
  void WaitForRequests(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    asked_cv_.wait(lock, [&] { return asked_ >= n; });
  }
  std::vector<AddressSource> Sources() {
    return {{AddressSource::Kind::kEchoUrl, server_.BaseUrl() + "/"}};
  }
  std::size_t Requests() const { return server_.Requests().size(); }

 private:
  std::mutex mu_;
  std::condition_variable asked_cv_;
  std::string address_;
  bool down_ = false;
  bool hold_next_ = false;
  bool released_ = true;
  int asked_ = 0;
  FakeServer server_;
};

// Everything one cycle needs, pointed at the fakes: an IPv4 echo on
// 127.0.0.1 and an IPv6 echo on ::1.
struct Rig {
  Rig()
      : pod(kToken,
            DNSPodOptions{api.server().BaseUrl(), {test::TestCaFile()}}) {}

  // Configures `domains`, with each family's echo as its only source.
  void Configure(std::vector<DomainConfig> domains) {
    config.LoginToken = kToken;
    config.DomainList = std::move(domains);
    config.Ipv4From = echo.Sources();
    config.Ipv6From = echo6.Sources();
  }

  Updater MakeUpdater() {
    return Updater(config, test::PublishWith(pod), discovery, log.logger());
  }

  FakeDnspod api{kToken};
  FakeEcho echo;
  FakeEcho echo6{"::1", "2001:db8::7\n"};
  CapturedLog log;
  Config config;
  DNSPod pod;
  AddressDiscovery discovery;
};

TEST(ScheduleTest, UnchangedAddressLogsOnceAndSendsNothing) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  rig.Configure({{"example.com", "www"}});
  Updater updater = rig.MakeUpdater();

  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www"), "203.0.113.7");
  const int lists = rig.api.ListCount();
  updater.UpdateDnspodRecords();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.ListCount(), lists);
  EXPECT_EQ(rig.api.DdnsCount(), 1);
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{
                Succeeded("www.example.com", "203.0.113.7"),
                Unchanged("203.0.113.7"), Unchanged("203.0.113.7")}));
}

TEST(ScheduleTest, EchoFailureLogsNothingAndNextCycleRecovers) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  rig.Configure({{"example.com", "www"}});
  Updater updater = rig.MakeUpdater();

  rig.echo.SetDown(true);
  updater.UpdateDnspodRecords();
  EXPECT_TRUE(rig.log.Lines().empty());
  EXPECT_EQ(rig.api.ListCount(), 0);

  rig.echo.SetDown(false);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(
      rig.log.Lines(),
      (std::vector<std::string>{Succeeded("www.example.com", "203.0.113.7")}));
}

TEST(ScheduleTest, FailedRecordIsRetriedUntilItHoldsTheAddress) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  rig.api.AddRecord("example.org", {"2", "nas", "A", "198.51.100.1"});
  rig.Configure({{"example.com", "www"}, {"example.org", "nas"}});
  Updater updater = rig.MakeUpdater();
  const std::string ip = "203.0.113.7";

  rig.api.FailDdns("www", true);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.org", "nas"), ip);
  EXPECT_EQ(rig.api.Value("example.com", "www"), "198.51.100.1");

  // Still failing: only the failed record is tried again.
  const int lists = rig.api.ListCount();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.ListCount(), lists + 1);

  rig.api.FailDdns("www", false);
  updater.UpdateDnspodRecords();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www"), ip);
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{
                Failed("www.example.com", ip), Succeeded("nas.example.org", ip),
                Failed("www.example.com", ip), Succeeded("www.example.com", ip),
                Unchanged(ip)}));

  // A new address walks every record again.
  rig.echo.Set("203.0.113.8");
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www"), "203.0.113.8");
  EXPECT_EQ(rig.api.Value("example.org", "nas"), "203.0.113.8");
}

TEST(ScheduleTest, RecordAlreadyHoldingAddressSucceedsWithoutUpdate) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "203.0.113.7"});
  rig.Configure({{"example.com", "www"}});
  Updater updater = rig.MakeUpdater();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.DdnsCount(), 0);
  EXPECT_EQ(rig.api.ListCount(), 1);
  EXPECT_EQ(
      rig.log.Lines(),
      (std::vector<std::string>{Succeeded("www.example.com", "203.0.113.7")}));
}

TEST(ScheduleTest, MissingRecordLogsFailure) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "WWW", "A", "198.51.100.1"});
  rig.api.AddRecord("example.com", {"2", "www", "AAAA", "2001:db8::1"});
  rig.Configure({{"example.com", "www"}, {"nowhere.example", "x"}});
  Updater updater = rig.MakeUpdater();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.DdnsCount(), 0);
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                 Failed("www.example.com", "203.0.113.7"),
                                 Failed("x.nowhere.example", "203.0.113.7")}));
}

// A and AAAA records side by side: each gets its own family's address, and
// each family has its own unchanged line.
TEST(ScheduleTest, EachFamilyPublishesItsOwnAddressAndReportsItsOwnUnchanged) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  rig.api.AddRecord("example.com",
                    {"2", "www", "AAAA", "2001:db8::1", "联通", "120", "10=1"});
  rig.api.AddRecord("example.org", {"3", "nas", "A", "203.0.113.7"});
  rig.Configure({{"example.com", "www", RecordType::kAaaa},
                 {"example.com", "www", RecordType::kA},
                 {"example.org", "nas", RecordType::kA}});
  Updater updater = rig.MakeUpdater();
  const std::string v4 = "203.0.113.7", v6 = "2001:db8::7";

  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www", "A"), v4);
  const test::FakeRecord aaaa = rig.api.Find("example.com", "www", "AAAA");
  EXPECT_EQ(aaaa.value, v6);
  EXPECT_EQ(aaaa.line, "联通");
  EXPECT_EQ(aaaa.ttl, "120");
  EXPECT_EQ(rig.api.DdnsCount(), 1);
  EXPECT_EQ(rig.api.ModifyCount(), 1);

  updater.UpdateDnspodRecords();
  // Only the IPv6 address moves.
  rig.echo6.Set("2001:db8::8");
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www", "AAAA"), "2001:db8::8");
  EXPECT_EQ(
      rig.log.Lines(),
      (std::vector<std::string>{
          Succeeded("www.example.com", v6), Succeeded("www.example.com", v4),
          Succeeded("nas.example.org", v4), Unchanged(v4), Unchanged(v6),
          Unchanged(v4), Succeeded("www.example.com", "2001:db8::8")}));
}

// Records with sources of their own: each distinct list is asked once per
// cycle however many records use it, each record gets its own list's
// address, and a change on one list moves only its records while the
// other's address is said unchanged.
TEST(ScheduleTest, EachSourceListIsAskedOnceAndFeedsOnlyItsRecords) {
  Rig rig;
  FakeEcho uplink2("127.0.0.1", "198.51.100.20\n");
  int id = 0;
  for (const char* name : {"a", "b", "c", "d"}) {
    rig.api.AddRecord("example.com",
                      {std::to_string(++id), name, "A", "192.0.2.1"});
  }
  rig.Configure({{"example.com", "a"},
                 {"example.com", "b"},
                 {"example.com", "c"},
                 {"example.com", "d"}});
  // b names [common]'s list itself: the same list, asked once.
  rig.config.DomainList[1].From = rig.config.Ipv4From;
  rig.config.DomainList[2].From = uplink2.Sources();
  rig.config.DomainList[3].From = uplink2.Sources();
  Updater updater = rig.MakeUpdater();

  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.echo.Requests(), 1u);
  EXPECT_EQ(uplink2.Requests(), 1u);
  EXPECT_EQ(rig.echo6.Requests(), 0u);
  const std::string v4 = "203.0.113.7", second = "198.51.100.20";
  uplink2.Set("198.51.100.21\n");
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "a"), v4);
  EXPECT_EQ(rig.api.Value("example.com", "b"), v4);
  EXPECT_EQ(rig.api.Value("example.com", "c"), "198.51.100.21");
  EXPECT_EQ(rig.api.Value("example.com", "d"), "198.51.100.21");
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{
                Succeeded("a.example.com", v4), Succeeded("b.example.com", v4),
                Succeeded("c.example.com", second),
                Succeeded("d.example.com", second), Unchanged(v4),
                Succeeded("c.example.com", "198.51.100.21"),
                Succeeded("d.example.com", "198.51.100.21")}));
}

// A family no record needs is never asked; the other family's lines are as
// they would be alone.
TEST(ScheduleTest, OnlyTheFamiliesOfConfiguredRecordsAreAsked) {
  {
    Rig rig;
    rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
    rig.Configure({{"example.com", "www"}});
    Updater updater = rig.MakeUpdater();
    updater.UpdateDnspodRecords();
    updater.UpdateDnspodRecords();
    EXPECT_EQ(rig.echo.Requests(), 2u);
    EXPECT_EQ(rig.echo6.Requests(), 0u);
    EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                   Succeeded("www.example.com", "203.0.113.7"),
                                   Unchanged("203.0.113.7")}));
  }
  {
    Rig rig;
    rig.api.AddRecord("example.com", {"1", "www", "AAAA", "2001:db8::1"});
    rig.Configure({{"example.com", "www", RecordType::kAaaa}});
    Updater updater = rig.MakeUpdater();
    updater.UpdateDnspodRecords();
    updater.UpdateDnspodRecords();
    EXPECT_EQ(rig.echo.Requests(), 0u);
    EXPECT_EQ(rig.echo6.Requests(), 2u);
    EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                   Succeeded("www.example.com", "2001:db8::7"),
                                   Unchanged("2001:db8::7")}));
  }
}

// A family whose sources give no usable address logs nothing and touches
// none of its records; the other family carries on.
TEST(ScheduleTest, FamilyWithoutUsableAddressIsLeftAloneThatCycle) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
  rig.api.AddRecord("example.com", {"2", "www", "AAAA", "2001:db8::1"});
  rig.Configure({{"example.com", "www", RecordType::kAaaa},
                 {"example.com", "www", RecordType::kA}});
  Updater updater = rig.MakeUpdater();

  rig.echo6.Set("fd00::7");  // unique-local: not public
  updater.UpdateDnspodRecords();
  rig.echo.SetDown(true);
  rig.echo6.Set("2001:db8::7");
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.api.Value("example.com", "www", "A"), "203.0.113.7");
  EXPECT_EQ(rig.api.Value("example.com", "www", "AAAA"), "2001:db8::7");
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{
                                 Succeeded("www.example.com", "203.0.113.7"),
                                 Succeeded("www.example.com", "2001:db8::7")}));
}

// The program's choice of API: a key pair goes through API 3.0, also beside
// a token; a token alone through the token API. Both fakes hold the same
// records and the other API's fake must see nothing; the log cannot tell
// the two apart.
TEST(ScheduleTest, KeyPairPublishesThroughApi3AndTokenThroughTheTokenApi) {
  const char kId[] = "AKIDscheduleTestId000000000000001";
  const char kKey[] = "scheduleTestSecretKey00000000001";
  const std::string v4 = "203.0.113.7", v6 = "2001:db8::7";
  const struct {
    const char* name;
    const char* token;
    const char* secret_id;
    const char* secret_key;
    bool api3;
  } cases[] = {
      {"token", kToken, "", "", false},
      {"key pair", "", kId, kKey, true},
      {"key pair and token", kToken, kId, kKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod api(kToken);
    api.AddRecord("example.com", {"1", "www", "A", "198.51.100.1"});
    api.AddRecord("example.com",
                  {"2", "www", "AAAA", "2001:db8::1", "联通", "120", "10=1"});
    api.AddRecord("example.org", {"3", "nas", "A", v4});
    FakeDnspod3 api3(kId, kKey);
    api3.AddRecord("example.com", {1, "www", "A", "198.51.100.1"});
    api3.AddRecord("example.com",
                   {2, "www", "AAAA", "2001:db8::1", "联通", "10=1", 120});
    api3.AddRecord("example.org", {3, "nas", "A", v4});
    FakeEcho echo;
    FakeEcho echo6{"::1", v6 + "\n"};
    CapturedLog log;
    AddressDiscovery discovery;

    Config config;
    config.LoginToken = c.token;
    config.SecretId = c.secret_id;
    config.SecretKey = c.secret_key;
    // The zone gone.example exists at neither API.
    config.DomainList = {{"example.com", "www", RecordType::kA},
                         {"example.com", "www", RecordType::kAaaa},
                         {"gone.example", "x", RecordType::kA},
                         {"example.org", "nas", RecordType::kA}};
    config.Ipv4From = echo.Sources();
    config.Ipv6From = echo6.Sources();
    DNSPod3Options options3;
    options3.base_url = api3.BaseUrl();
    options3.http.ca_file = test::TestCaFile();
    Updater updater(
        config,
        PublishFor(config,
                   DNSPodOptions{api.server().BaseUrl(), {test::TestCaFile()}},
                   options3),
        discovery, log.logger());
    updater.UpdateDnspodRecords();
    updater.UpdateDnspodRecords();

    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::string>{
            Succeeded("www.example.com", v4), Succeeded("www.example.com", v6),
            Failed("x.gone.example", v4), Succeeded("nas.example.org", v4),
            Unchanged(v6), Failed("x.gone.example", v4)}));
    EXPECT_EQ(api.Value("example.com", "www", "A"),
              c.api3 ? "198.51.100.1" : v4);
    EXPECT_EQ(api.Value("example.com", "www", "AAAA"),
              c.api3 ? "2001:db8::1" : v6);
    const std::vector<FakeRecord3> zone = api3.Records("example.com");
    ASSERT_EQ(zone.size(), 2u);
    EXPECT_EQ(zone[0].value, c.api3 ? v4 : "198.51.100.1");
    EXPECT_EQ(zone[1].value, c.api3 ? v6 : "2001:db8::1");
    EXPECT_EQ(api.server().Requests().empty(), c.api3);
    EXPECT_EQ(api3.server().Requests().empty(), !c.api3);
    EXPECT_EQ(api3.AuthFailures(), 0);
  }
}

TEST(ScheduleTest, RunCyclesStartsOneCyclePerTickWithoutWaiting) {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  // As many cycles as may run at once, each lasting six periods.
  RunCycles(
      [&] {
        ++started;
        if (++running > 1) ++overlap;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        --running;
      },
      std::chrono::milliseconds(10), kMaxCyclesRunning - 1);
  // The first cycle at once plus one per tick; all ended before returning.
  EXPECT_EQ(started.load(), kMaxCyclesRunning);
  EXPECT_EQ(running.load(), 0);
  EXPECT_GT(overlap.load(), 0);
}

TEST(ScheduleTest, CycleThatThrowsEndsAloneAndTheScheduleGoesOn) {
  // What a library may throw from anywhere in a cycle: out of memory, its
  // own exceptions, anything at all.
  std::atomic<int> started{0};
  RunCycles(
      [&] {
        switch (started++ % 3) {
          case 0:
            throw std::bad_alloc();
          case 1:
            throw std::runtime_error("thrown by a library");
          default:
            throw 42;
        }
      },
      std::chrono::milliseconds(5), kMaxCyclesRunning - 1);
  // This process is still here, and every tick started its cycle (too few
  // for the ceiling to skip one).
  EXPECT_EQ(started.load(), kMaxCyclesRunning);
}

TEST(ScheduleTest, CyclesThatDoNotEndHoldTheScheduleAtTheCeiling) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // while false, every cycle waits
  int started = 0;
  int running = 0;
  int most_running = 0;
  auto cycle = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  };
  // Ticks enough that the schedule outlasts the closed gate by far.
  std::thread schedule(
      [&] { RunCycles(cycle, std::chrono::milliseconds(1), 1500); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started == kMaxCyclesRunning; });
  }
  // Dozens of ticks pass while the cycles wait: none may start another.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(started, kMaxCyclesRunning);
    open = true;
  }
  cv.notify_all();
  schedule.join();
  // Once the blocked cycles ended, later ticks started cycles again.
  EXPECT_GT(started, kMaxCyclesRunning);
  EXPECT_EQ(most_running, kMaxCyclesRunning);
  EXPECT_EQ(running, 0);
}

// Cycles run on long-lived workers: however many cycles a schedule runs,
// whether they end within a period or overlap, it never starts more than
// kMaxCyclesRunning threads for them.
TEST(ScheduleTest, CyclesReuseTheirWorkerThreads) {
  const struct {
    const char* name;
    std::chrono::milliseconds cycle;
  } cases[] = {
      {"cycles that end within a period", std::chrono::milliseconds(0)},
      {"cycles that overlap", std::chrono::milliseconds(25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> started{0};
    std::atomic<int> threads{0};
    std::atomic<bool> on_caller{false};
    static thread_local int runs_here = 0;
    runs_here = 0;
    RunCycles(
        [&] {
          // A new thread starts with its own runs_here at 0.
          if (runs_here++ == 0) ++threads;
          ++started;
          std::this_thread::sleep_for(c.cycle);
        },
        std::chrono::milliseconds(5), 40);
    on_caller = runs_here != 0;
    EXPECT_GT(started.load(), kMaxCyclesRunning);
    EXPECT_GE(threads.load(), 1);
    EXPECT_LE(threads.load(), kMaxCyclesRunning);
    EXPECT_FALSE(on_caller.load());
  }
}

TEST(CycleTriggerTest, ChangesSettleIntoOneCycleAndCyclesKeepTheirGap) {
  using std::chrono::milliseconds;
  using Clock = CycleTrigger::Clock;
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  // Each step: a change noted at `change` (when >= 0), then a look at
  // `look`; whether a cycle starts then.
  struct Step {
    int change;
    int look;
    bool starts;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing changed", {{-1, 5000, false}}},
      {"one change waits for the settle time",
       {{100, 1099, false}, {-1, 1100, true}, {-1, 9000, false}}},
      {"a burst within the settle time is one cycle",
       {{0, 0, false},
        {200, 200, false},
        {900, 999, false},
        {-1, 1000, true},
        {-1, 20000, false}}},
      {"a change soon after a cycle waits for the gap",
       {{0, 1000, true},
        {1500, 2500, false},
        {-1, 5999, false},
        {-1, 6000, true}}},
      {"a change well after a cycle only settles",
       {{0, 1000, true}, {10000, 10999, false}, {-1, 11000, true}}},
      {"changes during the gap's wait join it",
       {{0, 1000, true},
        {1200, 1200, false},
        {3000, 4000, false},
        {-1, 6000, true},
        {-1, 12000, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleTrigger trigger(milliseconds(1000), milliseconds(5000));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.change >= 0) trigger.Changed(at(s.change));
      EXPECT_EQ(trigger.TakeDue(at(s.look)), s.starts);
    }
  }
}

TEST(ScheduleTest, OverlappingCyclesWriteWholeLines) {
  Rig rig;
  rig.api.SetDelayMs(40);
  std::vector<DomainConfig> domains;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "h" + std::to_string(i);
    rig.api.AddRecord("example.com",
                      {std::to_string(i + 1), name, "A", "198.51.100.1"});
    domains.push_back({"example.com", name});
  }
  rig.Configure(domains);
  Updater updater = rig.MakeUpdater();
  RunCycles([&] { updater.UpdateDnspodRecords(); },
            std::chrono::milliseconds(15), 8);
  const RE2 line(
      "公网IP：203\\.0\\.113\\.7，(没有变化|域名记录：h[0-3]\\.example\\.com，"
      "刷新(成功|失败))");
  std::vector<std::string> lines = rig.log.Lines();
  EXPECT_GE(lines.size(), 4u);
  for (const std::string& l : lines) EXPECT_TRUE(RE2::FullMatch(l, line)) << l;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rig.api.Value("example.com", "h" + std::to_string(i)),
              "203.0.113.7");
  }
}

// A stand-in for an API client: a "server" holding one value per record
// prefix, every publish recorded, calls held until released, and failures
// scripted per call.
class ScriptedApi {
 public:
  struct Failure {
    bool uncertain = false;
    bool refused = false;  // the API refuses the credential
  };

  PublishRecord Publisher() {
    return [this](const DomainConfig& d, const std::string& value,
                  FailureDetail* detail) -> Result<RecordUpdate> {
      const std::string& prefix = d.Prefix;
      std::unique_lock<std::mutex> lock(mu_);
      calls_.push_back(prefix + "=" + value);
      if (d.Create) creating_.push_back(prefix + "=" + value);
      ++running_[prefix];
      most_running_ = std::max(most_running_, running_[prefix]);
      cv_.notify_all();
      cv_.wait(lock, [&] { return held_.count(prefix) == 0; });
      --running_[prefix];
      const bool refuse = refuse_all_ || refused_.count(prefix) != 0;
      if (!failures_.empty() || refuse) {
        const Failure f = refuse ? Failure{false, true} : failures_.front();
        if (!refuse) failures_.erase(failures_.begin());
        detail->uncertain = f.uncertain;
        detail->credential_refused = f.refused;
        return Status::Error("scripted failure");
      }
      *detail = FailureDetail();
      RecordUpdate update;
      update.previous = values_[prefix];
      update.changed = update.previous != value;
      update.created = d.Create && update.previous.empty();
      values_[prefix] = value;
      return update;
    };
  }

  void Hold(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(prefix);
  }
  void Release(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(prefix);
    cv_.notify_all();
  }
  // Waits until `n` calls have been made in all.
  void WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // While set, every call fails as a refused credential.
  void RefuseAll(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_all_ = refuse;
  }
  void FailNext(Failure f) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back(f);
  }
  // What the server holds changes behind the program's back (a late
  // request applied, a person's edit).
  void SetValue(const std::string& prefix, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[prefix] = value;
  }
  std::string Value(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return values_[prefix];
  }
  // While set, every call for the record `prefix` fails as a refused
  // credential.
  void RefusePrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.insert(prefix);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls that were allowed to create their record.
  std::vector<std::string> Creating() {
    std::lock_guard<std::mutex> lock(mu_);
    return creating_;
  }
  int MostRunningForOneRecord() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<Failure> failures_;
  bool refuse_all_ = false;
  std::set<std::string> refused_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> running_;
  int most_running_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> creating_;
};

// An Updater over ScriptedApi with the records `prefixes` of example.com and
// an echo whose answer the test sets.
struct ScriptedRig {
  explicit ScriptedRig(std::vector<std::string> prefixes,
                       UpdaterTimings timings = {},
                       CycleWatcher* watcher = nullptr) {
    for (const std::string& p : prefixes) {
      config.DomainList.push_back({"example.com", p});
    }
    config.LoginToken = kToken;
    config.Ipv4From = echo.Sources();
    updater = std::make_unique<Updater>(config, api.Publisher(), discovery,
                                        log.logger(), timings, watcher);
  }
  void Cycle() { updater->UpdateDnspodRecords(); }

  ScriptedApi api;
  FakeEcho echo;
  CapturedLog log;
  Config config;
  AddressDiscovery discovery;
  std::unique_ptr<Updater> updater;
};

TEST(UpdaterOverlapTest, ACycleLeavesARecordToTheCycleAlreadyPublishingIt) {
  ScriptedRig rig({"www"});
  const std::string ip = "203.0.113.7";
  rig.api.Hold("www");
  std::thread first([&] { rig.Cycle(); });
  rig.api.WaitForCalls(1);
  // The same address while the first publish is in flight: nothing to add.
  rig.Cycle();
  rig.api.Release("www");
  first.join();
  EXPECT_EQ(rig.api.Calls(), (std::vector<std::string>{"www=" + ip}));
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{Succeeded("www.example.com", ip)}));
  // Confirmed: a later cycle has nothing to do.
  rig.Cycle();
  EXPECT_EQ(rig.api.Calls().size(), 1u);
  EXPECT_EQ(rig.log.Lines().back(), Unchanged(ip));
}

TEST(UpdaterOverlapTest, ANewerAddressWaitsForTheOlderPublishAndIsSentLast) {
  ScriptedRig rig({"a", "b"});
  const std::string old_ip = "203.0.113.1", new_ip = "203.0.113.2";
  rig.echo.Set(old_ip);
  rig.api.Hold("a");
  std::thread older([&] { rig.Cycle(); });
  rig.api.WaitForCalls(1);

  rig.echo.Set(new_ip);
  std::thread newer([&] { rig.Cycle(); });
  // The newer cycle must not send a second request for "a" while the
  // first is in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.api.Calls().size(), 1u);
  rig.api.Release("a");
  older.join();
  newer.join();

  // "b" never gets the older address: the older cycle gives way once a
  // newer address is known.
  EXPECT_EQ(rig.api.Calls(), (std::vector<std::string>{
                                 "a=" + old_ip, "a=" + new_ip, "b=" + new_ip}));
  EXPECT_EQ(rig.api.Value("a"), new_ip);
  EXPECT_EQ(rig.api.Value("b"), new_ip);
  EXPECT_EQ(rig.api.MostRunningForOneRecord(), 1);
  std::vector<std::string> lines = rig.log.Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {Succeeded("a.example.com", old_ip),
                                   Succeeded("a.example.com", new_ip),
                                   Succeeded("b.example.com", new_ip)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST(UpdaterOverlapTest, ManyOverlappingCyclesPublishEachRecordOnce) {
  std::vector<std::string> prefixes;
  for (int i = 0; i < 12; ++i) prefixes.push_back("h" + std::to_string(i));
  ScriptedRig rig(prefixes);
  for (const std::string& p : prefixes) rig.api.Hold(p);
  std::vector<std::thread> cycles;
  for (int i = 0; i < kMaxCyclesRunning; ++i) {
    cycles.emplace_back([&] { rig.Cycle(); });
  }
  // Release the records one by one while the cycles walk them.
  for (const std::string& p : prefixes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.api.Release(p);
  }
  for (std::thread& t : cycles) t.join();
  std::vector<std::string> calls = rig.api.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
  EXPECT_EQ(calls.size(), prefixes.size());
  EXPECT_EQ(rig.log.Lines().size(), prefixes.size());
}

TEST(UpdaterOverlapTest, FailedPublishIsCheckedAgainUntilTrusted) {
  const std::string ip = "203.0.113.7";
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool uncertain;
    milliseconds window;
    // The calls of the cycles after the failure: the one that publishes
    // and the two after it.
    std::vector<std::size_t> calls_after;
  } cases[] = {
      // The API refused: the next cycle publishes, and then it is trusted.
      {"refused by the API", false, milliseconds(0), {1, 1, 1}},
      // No answer of the API's own: after the publish, one more check that
      // finds the record as published ends the doubt.
      {"outcome unknown", true, milliseconds(0), {1, 2, 2}},
      // A quiet check before the late request can have landed is not
      // enough.
      {"outcome unknown, window open", true, hours(1), {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTimings timings;
    timings.late_apply_window = c.window;
    ScriptedRig rig({"www"}, timings);
    rig.api.FailNext({c.uncertain});
    rig.Cycle();
    ASSERT_EQ(rig.api.Calls().size(), 1u);
    std::vector<std::size_t> got;
    for (int i = 0; i < 3; ++i) {
      rig.Cycle();
      got.push_back(rig.api.Calls().size() - 1);
    }
    EXPECT_EQ(got, c.calls_after);
    EXPECT_EQ(rig.api.Value("www"), ip);
  }
}

TEST(UpdaterOverlapTest, LateAppliedRequestIsFoundAndOverwritten) {
  // A publish of the old address times out; the next cycle publishes the
  // new one; then the server carries out the old request after all.
  UpdaterTimings timings;
  timings.late_apply_window = std::chrono::milliseconds(0);
  ScriptedRig rig({"www"}, timings);
  const std::string old_ip = "203.0.113.1", new_ip = "203.0.113.2";
  rig.echo.Set(old_ip);
  rig.api.FailNext({/*uncertain=*/true});
  rig.Cycle();
  rig.echo.Set(new_ip);
  rig.Cycle();
  ASSERT_EQ(rig.api.Value("www"), new_ip);
  rig.api.SetValue("www", old_ip);
  rig.Cycle();
  EXPECT_EQ(rig.api.Value("www"), new_ip);
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{Failed("www.example.com", old_ip),
                                      Succeeded("www.example.com", new_ip),
                                      Succeeded("www.example.com", new_ip)}));
}

// What an Updater tells its watcher, one line per call.
class RecordingWatcher : public CycleWatcher {
 public:
  void AddressLearned(IpFamily, const std::string& address) override {
    add("learned " + address);
  }
  void AddressLost(IpFamily, const std::string&) override { add("lost"); }
  void RecordHolds(std::size_t record, const std::string& address,
                   const RecordUpdate& update) override {
    add("holds " + std::to_string(record) + " " + address +
        (update.changed ? " changed from " + update.previous : ""));
  }
  void RecordFailed(std::size_t record, const std::string& address,
                    const std::string&) override {
    add("failed " + std::to_string(record) + " " + address);
  }
  void CycleEnded(bool) override {}
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(UpdaterOverlapTest, SlowLookupNeverOvertakesOneStartedAfterIt) {
  // A lookup asks while the old address is current and answers late; a
  // lookup started after it (a signal, an address event) has already
  // published the new address.
  RecordingWatcher watcher;
  ScriptedRig rig({"www"}, {}, &watcher);
  const std::string old_ip = "203.0.113.1", new_ip = "203.0.113.2";
  rig.echo.Set(old_ip);
  rig.echo.HoldNext();
  std::thread slow([&] { rig.Cycle(); });
  rig.echo.WaitForRequests(1);
  rig.echo.Set(new_ip);
  rig.Cycle();
  ASSERT_EQ(rig.api.Value("www"), new_ip);
  rig.echo.Release();
  slow.join();

  EXPECT_EQ(rig.api.Calls(), (std::vector<std::string>{"www=" + new_ip}));
  EXPECT_EQ(rig.api.Value("www"), new_ip);
  // The slow cycle found the newer address already published.
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{Succeeded("www.example.com", new_ip),
                                      Unchanged(new_ip)}));
  EXPECT_EQ(watcher.Calls(),
            (std::vector<std::string>{"learned " + new_ip,
                                      "holds 0 " + new_ip + " changed from "}));
}

TEST(UpdaterOverlapTest, UpdateAppliedAfterAnUnknownOutcomeCountsAsAChange) {
  RecordingWatcher watcher;
  UpdaterTimings timings;
  timings.late_apply_window = std::chrono::milliseconds(0);
  ScriptedRig rig({"www"}, timings, &watcher);
  const std::string old_ip = "203.0.113.1", new_ip = "203.0.113.2";
  rig.api.SetValue("www", old_ip);
  rig.echo.Set(old_ip);
  rig.Cycle();
  rig.echo.Set(new_ip);
  rig.api.FailNext({/*uncertain=*/true});
  rig.Cycle();
  // The request that timed out was carried out after all.
  rig.api.SetValue("www", new_ip);
  rig.Cycle();
  EXPECT_EQ(watcher.Calls(),
            (std::vector<std::string>{
                "learned " + old_ip, "holds 0 " + old_ip, "learned " + new_ip,
                "failed 0 " + new_ip, "learned " + new_ip,
                "holds 0 " + new_ip + " changed from " + old_ip}));
}

TEST(ScheduleTest, JoinedAddressThatIsNotPublicFailsWithoutARequest) {
  Rig rig;
  rig.api.AddRecord("example.com", {"1", "www", "AAAA", "2001:db8::1"});
  rig.Configure({{"example.com", "www", RecordType::kAaaa}});
  // A one-bit prefix of 2001:db8::7 is 0, so the host part ::1 makes ::1.
  rig.config.Ipv6PrefixLength = 1;
  std::string why;
  rig.config.DomainList[0].Ipv6Host = ParseHostPart("::1", 1, &why);
  Updater updater = rig.MakeUpdater();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{Failed("www.example.com", "::1")}));
  EXPECT_TRUE(rig.api.server().Requests().empty());
}

TEST(UpdaterCredentialTest, RefusedCredentialStopsRequestsAndBacksOff) {
  using std::chrono::milliseconds;
  UpdaterTimings timings;
  timings.period = milliseconds(500);
  timings.max_backoff = milliseconds(1000);
  const std::vector<std::string> prefixes = {"a", "b", "c", "d"};
  ScriptedRig rig(prefixes, timings);
  const std::string ip = "203.0.113.7";
  std::vector<std::string> all_failed;
  for (const std::string& p : prefixes) {
    all_failed.push_back(Failed(p + ".example.com", ip));
  }
  auto cycle = [&](const char* name, std::size_t calls_after) {
    SCOPED_TRACE(name);
    const std::size_t lines = rig.log.Lines().size();
    rig.Cycle();
    std::vector<std::string> got = rig.log.Lines();
    got.erase(got.begin(), got.begin() + lines);
    EXPECT_EQ(got, all_failed);
    EXPECT_EQ(rig.api.Calls().size(), calls_after);
  };

  rig.api.RefuseAll(true);
  // One refused request; the other records fail without one.
  cycle("first refusal", 1);
  // Within the first wait (one period) nothing is sent.
  cycle("right after", 1);
  std::this_thread::sleep_for(milliseconds(600));
  cycle("after one period", 2);
  // The wait has doubled: one period later it still holds.
  std::this_thread::sleep_for(milliseconds(600));
  cycle("one period after the second refusal", 2);
  std::this_thread::sleep_for(milliseconds(500));
  cycle("after two periods", 3);

  // A working credential after the wait: the first success ends the waits.
  rig.api.RefuseAll(false);
  std::this_thread::sleep_for(milliseconds(1100));
  const std::size_t before = rig.api.Calls().size();
  rig.Cycle();
  EXPECT_EQ(rig.api.Calls().size(), before + prefixes.size());
  EXPECT_EQ(rig.log.Lines().back(), Succeeded("d.example.com", ip));
}

// Records of two accounts: a refusal of one account's credential holds back
// that account's records only; the other account's keep being published
// as their address changes.
TEST(UpdaterCredentialTest, RefusedAccountWaitsAlone) {
  ScriptedRig rig({"home", "vpn"});
  AccountConfig office;
  office.Name = "office";
  office.LoginToken = "5555,office-token";
  rig.config.Accounts = {office};
  rig.config.DomainList[1].Account = "office";
  rig.updater =
      std::make_unique<Updater>(rig.config, rig.api.Publisher(), rig.discovery,
                                rig.log.logger(), UpdaterTimings{});
  rig.api.RefusePrefix("vpn");

  rig.Cycle();
  rig.echo.Set("203.0.113.8\n");
  rig.Cycle();
  rig.echo.Set("203.0.113.9\n");
  rig.Cycle();
  // vpn was asked once: its account waits a period after the refusal.
  EXPECT_EQ(rig.api.Calls(),
            (std::vector<std::string>{"home=203.0.113.7", "vpn=203.0.113.7",
                                      "home=203.0.113.8", "home=203.0.113.9"}));
  EXPECT_EQ(rig.api.Value("home"), "203.0.113.9");
  EXPECT_EQ(rig.log.Lines().back(), Failed("vpn.example.com", "203.0.113.9"));
}

// create = yes: the publish may create the record until one has; after a
// success it never may again (a new record can be missing from the lists
// for a while), and after an uncertain outcome not before the late-apply
// window has passed.
TEST(UpdaterOverlapTest, ARecordIsCreatedOnce) {
  using std::chrono::milliseconds;
  UpdaterTimings timings;
  timings.late_apply_window = milliseconds(300);
  ScriptedRig rig({"lab", "new"}, timings);
  rig.config.DomainList[0].Create = true;
  rig.config.DomainList[1].Create = true;
  rig.updater =
      std::make_unique<Updater>(rig.config, rig.api.Publisher(), rig.discovery,
                                rig.log.logger(), timings);
  rig.api.FailNext({/*uncertain=*/true, false});  // lab's first try
  rig.Cycle();
  EXPECT_EQ(rig.log.Lines()[1],
            "公网IP：203.0.113.7，域名记录：new.example.com，创建成功");
  rig.echo.Set("203.0.113.8\n");
  rig.Cycle();  // within the window: lab may not create, new never again
  std::this_thread::sleep_for(milliseconds(400));
  rig.echo.Set("203.0.113.9\n");
  rig.Cycle();
  EXPECT_EQ(rig.api.Creating(),
            (std::vector<std::string>{"lab=203.0.113.7", "new=203.0.113.7",
                                      "lab=203.0.113.9"}));
}

}  // namespace
}  // namespace zarix

// Notifications of what the cycles did: which notices go out when
// (NoticeTracker) and their delivery to the configured targets (Notifier),
// off the cycles' threads so that no target can delay an update.
//
// Events (notify.h, NotifyEvent): `changed` when an update changed a
// record's address; `failed` when a record that was fine (or had not
// succeeded since start) fails, then, while it keeps failing, at most one
// reminder per kFailureReminder (6 hours); `recovered` when a failing record
// holds its address again (after its `changed`, when the update changed
// it); `address-lost` when no source gives a needed family's address, with
// the same reminders as `failed`, and `recovered` (domain and prefix empty)
// when the family's address comes back.
//
// Delivery: each target has a queue of at most kNotifyQueueLimit (64)
// notices waiting, the oldest dropped with one log line when a new one
// finds it full, and one thread of its own that sends them in order through
// a shared HttpClient (10 s per exchange, certificates verified, the strict
// same-host https redirect policy); a command target runs its program once
// per notice instead (RunCommand, base/command.h: the notice in its
// environment, CommandEnvironment; 30 s, then SIGTERM, and SIGKILL 5 s
// later). A notice the service does not take (transport failure, a status
// other than 2xx, the service's own error answer, see JudgeReply; a command
// that does not exit with status 0) is sent again after 5 s, then 10 s,
// 20 s and so on, doubling, as long as the next try starts within 10
// minutes of the first; then it is dropped with one log line naming the
// target by kind and host (for a command, with the last try's outcome after
// it, see below). Health monitors get a ping after a cycle ends, at most one
// per kPingGap (a minute) for all of them; a ping is not retried and a newer
// one replaces one still waiting; a failed ping is logged once until one
// succeeds.
//
// Secrets: the reason of a `failed` or `address-lost` notice is an error's
// text, and every configured secret is taken out of it (SecretValues,
// secrets.h) before any target sees it; a failed delivery's text is passed
// through RedactTarget and never logged: the log lines name a target by
// kind and host only. The one exception is a command's: the program and
// what it printed are the user's own, so the line that drops a notice ends
// with how its last run ended ("exited with status 3: FIRST LINE"), every
// configured secret taken out and cut as a reason is (ToldReason).
//
// A thread per target: a target that stalls for its 10 s on every try (a
// command for its 35 s), for 10 minutes, delays only its own notices, never
// another target's nor a cycle (whose workers never wait for a delivery);
// one target never runs two deliveries at once.
//
// Thread safety: every method of Notifier may be called from any thread.
// NoticeTracker is not locked; Notifier locks it.
#ifndef ZARIX_NOTIFIER_H_
#define ZARIX_NOTIFIER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "config.h"
#include "net/http.h"
#include "notify/notify.h"
#include "secrets.h"
#include "status/facts.h"
#include "watcher.h"

namespace zarix {

// The most notices waiting per target.
inline constexpr std::size_t kNotifyQueueLimit = 64;

// How long a record or a family may keep failing before a reminder.
inline constexpr std::chrono::milliseconds kFailureReminder{6 * 3600 * 1000};

// The least time between two health pings.
inline constexpr std::chrono::milliseconds kPingGap{60000};

// The times a Notifier works with, each with its production value.
struct NotifierTimings {
  std::chrono::milliseconds first_retry{5000};  // doubled after each try
  std::chrono::milliseconds give_up{600000};    // no try starts later
  std::chrono::milliseconds reminder = kFailureReminder;
  std::chrono::milliseconds ping_gap = kPingGap;
  CommandLimits command;  // a command target's run
};

// Decides which notices the outcomes of cycles call for, as described
// above. Holds no clock: the caller passes the time. Each call returns the
// notices to send, in order (their `time` left 0 for the caller to set).
class NoticeTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // For the records of `config` (which must outlive it).
  explicit NoticeTracker(const Config& config,
                         std::chrono::milliseconds reminder = kFailureReminder);

  std::vector<Notice> Holds(std::size_t record, const std::string& address,
                            const RecordUpdate& update, Clock::time_point now);
  std::vector<Notice> Failed(std::size_t record, const std::string& reason,
                             Clock::time_point now);
  std::vector<Notice> Learned(IpFamily family, const std::string& address);
  std::vector<Notice> Lost(IpFamily family, const std::string& reason,
                           Clock::time_point now);

  // A short text of what fails now, for a health monitor's down ping:
  // "2 条记录更新失败", "无法获得公网 IPv4 地址", or a general text.
  std::string Trouble() const;

 private:
  // Whether something is failing, and when the next reminder is due.
  struct Failing {
    bool failing = false;
    Clock::time_point remind_at{};
  };

  // Notes a failure at `now`: true when it calls for a notice, with
  // `*reminder` telling a reminder from the first one.
  bool noteFailure(Failing* f, Clock::time_point now, bool* reminder);

  Notice recordNotice(std::size_t record, NotifyEvent event) const;

  const Config& config_;
  const std::chrono::milliseconds reminder_;
  std::vector<Failing> records_;
  ByFamily<Failing> families_;
};

// Delivers notices and pings to `config`'s targets, as described above. As
// a CycleWatcher, it hears of an Updater's cycles.
class Notifier : public CycleWatcher {
 public:
  // Starts one thread per target of config.Notify (none without targets).
  // `config` and `log` must outlive it. `http` and `timings` keep their
  // defaults but in tests.
  Notifier(const Config& config, Logger& log, HttpOptions http = {},
           NotifierTimings timings = {});
  // Drops what waits and joins the threads; an exchange under way ends
  // first, within its time limit.
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void AddressLearned(IpFamily family, const std::string& address) override;
  void AddressLost(IpFamily family, const std::string& reason) override;
  void RecordHolds(std::size_t record, const std::string& address,
                   const RecordUpdate& update) override;
  void RecordFailed(std::size_t record, const std::string& address,
                    const std::string& reason) override;
  void CycleEnded(bool ok) override;

  // Waits until no target has anything waiting or under way, or until
  // `limit` has passed; returns whether everything was sent (or dropped).
  bool Drain(std::chrono::milliseconds limit);

  // For a program about to exit: Drain(limit), then stops every target
  // (an exchange under way ends first, within its time limit) and logs one
  // line per target that still held notices, saying how many were not
  // delivered: "通知：KIND HOST，程序结束时还有 N 条消息未送达". Health pings
  // that were not sent are not counted. Nothing is delivered afterwards.
  void Finish(std::chrono::milliseconds limit);

  // Appends one TargetFacts per target, in file order, to `facts->targets`:
  // its kind and host, the outcome of its last delivery try and when, what
  // waits, and the counts of tries delivered and failed and of notices
  // dropped. Health pings count as deliveries too. Takes each target's
  // lock briefly.
  void FillFacts(StatusFacts* facts) const;

 private:
  struct Target;

  // Queues `notices` for every target that wants them. mu_ held.
  void post(std::vector<Notice> notices);

  Logger& log_;
  const NotifierTimings timings_;
  // Taken out of every reason before a notice is made of it: the reasons
  // are the texts of errors, which may quote a configured secret.
  const SecretValues secrets_;
  HttpClient http_;
  std::mutex mu_;  // guards tracker_ and last_ping_
  NoticeTracker tracker_;
  std::optional<std::chrono::steady_clock::time_point> last_ping_;
  std::vector<std::unique_ptr<Target>> targets_;
};

// Sends `notice` to `target` once through `http` and judges the answer;
// the error's text names nothing of the target's URL. Health monitors get a
// success ping. A command target's program is run once under `command`
// (RunCommand with CommandEnvironment(notice)) and judged by CommandStatus;
// the error's text may quote its output, without its arguments.
Status SendNotice(HttpClient& http, const NotifyTarget& target,
                  const Notice& notice, const CommandLimits& command = {});

// Sends health monitor `target` one ping through `http` (PingRequest: `up`,
// and `message` for Uptime Kuma) and judges the answer, as SendNotice does.
Status SendPing(HttpClient& http, const NotifyTarget& target, bool up,
                const std::string& message);

}  // namespace zarix

#endif  // ZARIX_NOTIFIER_H_

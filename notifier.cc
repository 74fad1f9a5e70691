#include "notifier.h"

#include <utility>

#include "net/events.h"

namespace zarix {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* typeOfFamily(IpFamily family) {
  return family == IpFamily::kIpv6 ? "AAAA" : "A";
}

}  // namespace

NoticeTracker::NoticeTracker(const Config& config,
                             std::chrono::milliseconds reminder)
    : config_(config),
      reminder_(reminder),
      records_(config.DomainList.size()) {}

bool NoticeTracker::noteFailure(Failing* f, Clock::time_point now,
                                bool* reminder) {
  *reminder = f->failing;
  if (f->failing && now < f->remind_at) return false;
  f->failing = true;
  f->remind_at = now + reminder_;
  return true;
}

Notice NoticeTracker::recordNotice(std::size_t record,
                                   NotifyEvent event) const {
  const DomainConfig& d = config_.DomainList[record];
  Notice n;
  n.event = event;
  n.domain = d.Domain;
  n.prefix = d.Prefix;
  n.type = RecordTypeName(d.Type);
  n.line = d.Line;
  n.account = d.Account;
  return n;
}

std::vector<Notice> NoticeTracker::Holds(std::size_t record,
                                         const std::string& address,
                                         const RecordUpdate& update,
                                         Clock::time_point /*now*/) {
  std::vector<Notice> out;
  if (update.changed) {
    Notice n = recordNotice(record, NotifyEvent::kChanged);
    n.old_address = update.previous;
    n.new_address = address;
    out.push_back(std::move(n));
  }
  if (records_[record].failing) {
    Notice n = recordNotice(record, NotifyEvent::kRecovered);
    n.new_address = address;
    out.push_back(std::move(n));
  }
  records_[record].failing = false;
  return out;
}

std::vector<Notice> NoticeTracker::Failed(std::size_t record,
                                          const std::string& reason,
                                          Clock::time_point now) {
  bool reminder = false;
  if (!noteFailure(&records_[record], now, &reminder)) return {};
  Notice n = recordNotice(record, NotifyEvent::kFailed);
  n.reason = reason;
  n.reminder = reminder;
  return {std::move(n)};
}

std::vector<Notice> NoticeTracker::Learned(IpFamily family,
                                           const std::string& address) {
  if (!families_[family].failing) return {};
  families_[family].failing = false;
  Notice n;
  n.event = NotifyEvent::kRecovered;
  n.type = typeOfFamily(family);
  n.new_address = address;
  return {std::move(n)};
}

std::vector<Notice> NoticeTracker::Lost(IpFamily family,
                                        const std::string& reason,
                                        Clock::time_point now) {
  bool reminder = false;
  if (!noteFailure(&families_[family], now, &reminder)) return {};
  Notice n;
  n.event = NotifyEvent::kAddressLost;
  n.type = typeOfFamily(family);
  n.reason = reason;
  n.reminder = reminder;
  return {std::move(n)};
}

std::string NoticeTracker::Trouble() const {
  for (IpFamily family : kIpFamilies) {
    if (families_[family].failing) {
      return std::string("无法获得公网 ") + FamilyName(family) + " 地址";
    }
  }
  std::size_t failing = 0;
  for (const Failing& f : records_) failing += f.failing;
  if (failing > 0) return std::to_string(failing) + " 条记录更新失败";
  return "有记录未能更新";
}

Status SendNotice(HttpClient& http, const NotifyTarget& target,
                  const Notice& notice, const CommandLimits& command) {
  if (target.kind == NotifyKind::kCommand) {
    Result<CommandOutcome> run = RunCommand(
        target.command, target.args, CommandEnvironment(notice), command);
    // The output may echo the arguments, which may hold secrets: they are
    // taken out of the whole output before its first line is cut, so that
    // no cut leaves the start of one.
    if (run.ok()) run->output = RedactTarget(target, run->output);
    const Status status =
        run.ok() ? CommandStatus(*run, command) : std::move(run.status);
    if (status.ok()) return status;
    return Status::Error(RedactTarget(target, status.message()));
  }
  Result<HttpRequest> request =
      NoticeRequest(target, notice, wallMilliseconds());
  if (!request.ok()) return request.status;
  Result<HttpReply> reply = http.Perform(*request);
  // libcurl's texts name hosts, but a URL it cannot read may come back
  // whole: nothing of the URL leaves here.
  if (!reply.ok()) {
    return Status::Error(RedactTarget(target, reply.status.message()));
  }
  return JudgeReply(target, *reply);
}

Status SendPing(HttpClient& http, const NotifyTarget& target, bool up,
                const std::string& message) {
  Result<HttpReply> reply = http.Perform(PingRequest(target, up, message));
  if (!reply.ok()) {
    return Status::Error(RedactTarget(target, reply.status.message()));
  }
  return JudgeReply(target, *reply);
}

// One target's queue and delivery thread.
struct Notifier::Target {
  // A notice, or a health ping.
  struct Item {
    Notice notice;
    bool ping = false;
    bool up = false;
    std::string message;
  };

  Target(const NotifyTarget& target, HttpClient& http, Logger& log,
         const NotifierTimings& timings, const SecretValues& secrets)
      : target(target),
        http(http),
        log(log),
        timings(timings),
        secrets(secrets) {}

  // Queues `item`; for a health monitor it replaces one still waiting.
  void Add(Item item) {
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!running || stopping) return;
      if (item.ping) {
        queue.clear();
      } else if (queue.size() >= kNotifyQueueLimit) {
        queue.pop_front();
        dropped = true;
        note(DeliveryOutcome::kDropped);
      }
      queue.push_back(std::move(item));
    }
    wake.notify_all();
    if (dropped) {
      log.Log("通知：" + target.Name() + "，待发消息已满 " +
              std::to_string(kNotifyQueueLimit) + " 条，丢弃最早的一条\n");
    }
  }

  Status Send(const Item& item) {
    if (!item.ping) {
      return SendNotice(http, target, item.notice, timings.command);
    }
    return SendPing(http, target, item.up, item.message);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      const Item item = std::move(queue.front());
      queue.pop_front();
      busy = true;
      const Clock::time_point first = Clock::now();
      std::chrono::milliseconds delay = timings.first_retry;
      for (;;) {
        lock.unlock();
        const Status sent = Send(item);
        lock.lock();
        note(sent.ok() ? DeliveryOutcome::kDelivered
                       : DeliveryOutcome::kFailed);
        if (sent.ok()) {
          ping_failing = ping_failing && !item.ping;
          break;
        }
        if (item.ping) {
          if (!ping_failing) {
            ping_failing = true;
            lock.unlock();
            log.Log("通知：" + target.Name() + "，未能送达\n");
            lock.lock();
          }
          break;
        }
        const Clock::time_point next = Clock::now() + delay;
        if (next - first > timings.give_up) {
          note(DeliveryOutcome::kDropped);
          lock.unlock();
          // A command's outcome is the user's own program's: said, as a
          // reason is (see notifier.h). Other kinds' answers are not.
          const std::string why =
              target.kind == NotifyKind::kCommand
                  ? "：" + ToldReason(secrets, sent.message())
                  : "";
          log.Log("通知：" + target.Name() + "，多次重试仍未能送达，丢弃一条" +
                  why + "\n");
          lock.lock();
          break;
        }
        if (wake.wait_until(lock, next, [this] { return stopping; })) {
          ++abandoned;
          return;
        }
        delay *= 2;
      }
      busy = false;
      idle.notify_all();
    }
  }

  // Notes a delivery's outcome for the status facts. mu held.
  void note(DeliveryOutcome outcome) {
    last = outcome;
    last_at = WallSecondsNow();
    switch (outcome) {
      case DeliveryOutcome::kDelivered:
        ++delivered;
        break;
      case DeliveryOutcome::kFailed:
        ++failed;
        break;
      case DeliveryOutcome::kDropped:
        ++dropped;
        break;
      case DeliveryOutcome::kNone:
        break;
    }
  }

  // Waits until nothing waits or is under way, up to `deadline`.
  bool WaitIdle(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    return idle.wait_until(lock, deadline, [this] {
      return !running || (queue.empty() && !busy);
    });
  }

  // Drops what waits and ends the thread once an exchange under way has
  // ended. Returns how many messages were given up undelivered: those
  // waiting, and one under way or waiting for its next try that was not
  // taken.
  std::size_t Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      for (const Item& item : queue) abandoned += !item.ping;
      queue.clear();
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mu);
    const std::size_t n = abandoned;
    abandoned = 0;
    return n;
  }

  const NotifyTarget& target;
  HttpClient& http;
  Logger& log;
  const NotifierTimings& timings;
  const SecretValues& secrets;
  std::mutex mu;
  std::condition_variable wake;  // something waits, or stopping
  std::condition_variable idle;  // an item's delivery ended
  std::deque<Item> queue;        // waiting, oldest first; guarded by mu
  bool busy = false;             // an item is under way; guarded by mu
  bool stopping = false;         // guarded by mu
  bool running = false;          // the thread started; set before it runs
  bool ping_failing = false;     // the last ping failed; the thread's own
  std::size_t abandoned = 0;     // notices given up by Stop; guarded by mu
  // For the status facts; guarded by mu.
  DeliveryOutcome last = DeliveryOutcome::kNone;
  std::int64_t last_at = 0;
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
  std::thread thread;
};

Notifier::Notifier(const Config& config, Logger& log, HttpOptions http,
                   NotifierTimings timings)
    : log_(log),
      timings_(timings),
      secrets_(SecretsOf(config)),
      http_(std::move(http)),
      tracker_(config, timings.reminder) {
  for (const NotifyTarget& target : config.Notify) {
    targets_.push_back(
        std::make_unique<Target>(target, http_, log_, timings_, secrets_));
    Target& t = *targets_.back();
    // Like the cycles' workers, a delivery thread blocks SIGUSR1, so that
    // the signal always reaches the event loop. Without a thread the target
    // gets nothing.
    t.running = true;
    if (!StartThreadWithoutWakeSignal(&t.thread, [&t] { t.Run(); })) {
      t.running = false;
    }
  }
}

void Notifier::FillFacts(StatusFacts* facts) const {
  for (const auto& t : targets_) {
    std::lock_guard<std::mutex> lock(t->mu);
    TargetFacts out;
    out.kind = NotifyKindName(t->target.kind);
    out.host = t->target.host;
    out.last = t->last;
    out.last_at = t->last_at;
    out.waiting = t->queue.size() + (t->busy ? 1 : 0);
    out.delivered = t->delivered;
    out.failed = t->failed;
    out.dropped = t->dropped;
    facts->targets.push_back(std::move(out));
  }
}

Notifier::~Notifier() {
  for (auto& t : targets_) t->Stop();
}

void Notifier::post(std::vector<Notice> notices) {
  const std::int64_t now = wallSeconds();
  for (Notice& n : notices) {
    n.time = now;
    for (auto& t : targets_) {
      if (!IsHealthMonitor(t->target.kind) && t->target.Wants(n.event)) {
        t->Add(Target::Item{n, false, false, ""});
      }
    }
  }
}

void Notifier::AddressLearned(IpFamily family, const std::string& address) {
  if (targets_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  post(tracker_.Learned(family, address));
}

void Notifier::AddressLost(IpFamily family, const std::string& reason) {
  if (targets_.empty()) return;
  const std::string told = ToldReason(secrets_, reason);
  std::lock_guard<std::mutex> lock(mu_);
  post(tracker_.Lost(family, told, Clock::now()));
}

void Notifier::RecordHolds(std::size_t record, const std::string& address,
                           const RecordUpdate& update) {
  if (targets_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  post(tracker_.Holds(record, address, update, Clock::now()));
}

void Notifier::RecordFailed(std::size_t record, const std::string& /*address*/,
                            const std::string& reason) {
  if (targets_.empty()) return;
  const std::string told = ToldReason(secrets_, reason);
  std::lock_guard<std::mutex> lock(mu_);
  post(tracker_.Failed(record, told, Clock::now()));
}

void Notifier::CycleEnded(bool ok) {
  if (targets_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  if (last_ping_ && now - *last_ping_ < timings_.ping_gap) return;
  bool any = false;
  const std::string message = ok ? "OK" : tracker_.Trouble();
  for (auto& t : targets_) {
    if (!IsHealthMonitor(t->target.kind)) continue;
    t->Add(Target::Item{Notice(), true, ok, message});
    any = true;
  }
  if (any) last_ping_ = now;
}

void Notifier::Finish(std::chrono::milliseconds limit) {
  (void)Drain(limit);
  for (auto& t : targets_) {
    const std::size_t left = t->Stop();
    if (left > 0) {
      log_.Log("通知：" + t->target.Name() + "，程序结束时还有 " +
               std::to_string(left) + " 条消息未送达\n");
    }
  }
}

bool Notifier::Drain(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  bool all = true;
  for (auto& t : targets_) all = t->WaitIdle(deadline) && all;
  return all;
}

}  // namespace zarix

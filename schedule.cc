#include "schedule.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace zarix {

namespace {

// Publishes through `pod`, a DNSPod or a DNSPod3 or a pointer owning one.
template <typename Pod>
PublishRecord publishThrough(Pod pod) {
  return [pod](const DomainConfig& d, const std::string& value,
               FailureDetail* detail) -> Result<RecordUpdate> {
    return pod->SetDdnsRecord(d.Domain, d.Prefix, d.Type, value, detail,
                              d.Line);
  };
}

ListedRecord listed(const RecordInfo& r) {
  return {r.Value, r.Line, r.Ttl, r.Enabled != "0"};
}

ListedRecord listed(const RecordListItem& r) {
  return {r.Value, r.Line, r.TTL ? std::to_string(*r.TTL) : "",
          r.Status != "DISABLE"};
}

// Looks up through `pod`, as publishThrough publishes.
template <typename Pod>
FindRecordFn findThrough(Pod pod) {
  return [pod](const DomainConfig& d,
               FailureDetail* detail) -> Result<ListedRecord> {
    auto found = pod->FindRecord(d.Domain, d.Prefix, d.Type, detail, d.Line);
    if (!found.ok()) return found.status;
    return listed(*found);
  };
}

}  // namespace

ApiAccess AccessFor(const Config& config, DNSPodOptions dnspod,
                    DNSPod3Options dnspod3) {
  if (config.UsesApi3()) {
    // The international site's host, unless the caller (a test) named one.
    if (config.Site == ApiSite::kInternational &&
        dnspod3.base_url == kDnspod3BaseUrl) {
      dnspod3.base_url = kDnspod3IntlBaseUrl;
    }
    auto pod = std::make_shared<DNSPod3>(config.SecretId, config.SecretKey,
                                         std::move(dnspod3));
    return {"API 3.0", publishThrough(pod), findThrough(pod)};
  }
  auto pod = std::make_shared<DNSPod>(config.LoginToken, std::move(dnspod));
  return {"token API", publishThrough(pod), findThrough(pod)};
}

PublishRecord PublishFor(const Config& config, DNSPodOptions dnspod,
                         DNSPod3Options dnspod3) {
  return AccessFor(config, std::move(dnspod), std::move(dnspod3)).publish;
}

Updater::Updater(const Config& config, PublishRecord publish,
                 AddressDiscovery& discovery, Logger& log,
                 UpdaterTimings timings, CycleWatcher* watcher)
    : config_(config),
      publish_(std::move(publish)),
      discovery_(discovery),
      log_(log),
      timings_(timings),
      watcher_(watcher),
      records_(config.DomainList.size()) {}

bool Updater::UpdateDnspodRecords() {
  const Clock::time_point cycle_start = Clock::now();
  // The address of each family learned in this cycle, or "", and its
  // number.
  ByFamily<std::string> addresses;
  ByFamily<std::uint64_t> numbers;
  for (IpFamily family : kIpFamilies) {
    bool needed = false;
    for (const DomainConfig& d : config_.DomainList) {
      needed = needed || FamilyOf(d.Type) == family;
    }
    if (!needed) continue;
    // A lookup is numbered when it starts: one that started later asked
    // later, whichever answers first.
    std::uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      number = ++next_number_;
    }
    std::size_t source = 0;
    Result<std::string> ip = discovery_.GetPublicNetworkIp(
        family, config_.SourcesOf(family), &source);
    std::lock_guard<std::mutex> lock(mu_);
    Learned& newest = learned_[family];
    if (newest.number > number) {
      // A lookup that started after this one has already answered: its
      // address is the newer one, and this cycle publishes that instead of
      // its own older answer (or of its failure), and tells nobody of it.
      addresses[family] = newest.address;
      numbers[family] = newest.number;
      continue;
    }
    if (ip.ok()) {
      if (!newest.address.empty() && newest.address != ip.value()) {
        ++newest.changes;
      }
      newest.number = number;
      newest.address = ip.value();
      newest.source = static_cast<int>(source);
      newest.at = WallSecondsNow();
      newest.lost_reason.clear();
      addresses[family] = ip.value();
      numbers[family] = number;
    } else {
      newest.lost_reason = ip.status.message();
    }
    // Under mu_, so that the watcher hears of addresses in the order they
    // count here.
    if (watcher_ == nullptr) continue;
    if (ip.ok()) {
      watcher_->AddressLearned(family, addresses[family]);
    } else {
      watcher_->AddressLost(family, ip.status.message());
    }
  }

  std::vector<std::size_t> pending;
  ByFamily<bool> family_pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const IpFamily f = FamilyOf(config_.DomainList[i].Type);
      const RecordState& r = records_[i];
      if (addresses[f].empty()) continue;
      if (r.confirmed == targetOf(i, addresses[f]) && !r.recheck) {
        noteOutcome(i, RecordOutcome::kUnchanged, "", nullptr);
        continue;
      }
      pending.push_back(i);
      family_pending[f] = true;
    }
  }
  for (IpFamily f : kIpFamilies) {
    if (!addresses[f].empty() && !family_pending[f]) {
      log_.Log("公网IP：" + addresses[f] + "，没有变化\n");
    }
  }

  for (std::size_t i : pending) {
    const IpFamily f = FamilyOf(config_.DomainList[i].Type);
    publish(i, numbers[f], addresses[f]);
  }

  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < records_.size() && ok; ++i) {
      const std::string& learned =
          addresses[FamilyOf(config_.DomainList[i].Type)];
      ok = !learned.empty() && records_[i].confirmed == targetOf(i, learned);
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - cycle_start).count();
    ++cycles_.count;
    cycles_.seconds_sum += seconds;
    for (std::size_t b = 0; b < kCycleSecondsBuckets.size(); ++b) {
      if (seconds <= kCycleSecondsBuckets[b]) ++cycles_.at_most[b];
    }
    cycles_.last_end_at = WallSecondsNow();
    cycles_.last_ok = ok;
    if (ok) cycles_.last_ok_at = cycles_.last_end_at;
  }
  if (watcher_ != nullptr) watcher_->CycleEnded(ok);
  return ok;
}

void Updater::noteCredential(bool ok, bool refused) {
  if (ok) {
    backoff_ = std::chrono::milliseconds(0);
    refused_until_ = Clock::time_point();
    return;
  }
  const Clock::time_point now = Clock::now();
  // A refusal of a request sent before the current wait began is already
  // counted.
  if (!refused || now < refused_until_) return;
  backoff_ = backoff_.count() == 0
                 ? timings_.period
                 : std::min(2 * backoff_, timings_.max_backoff);
  refused_until_ = now + backoff_;
}

void Updater::noteOutcome(std::size_t i, RecordOutcome outcome,
                          const std::string& reason,
                          const RecordUpdate* update) {
  RecordState& r = records_[i];
  const std::int64_t now = WallSecondsNow();
  r.outcome = outcome;
  r.reason = reason;
  r.outcome_at = now;
  switch (outcome) {
    case RecordOutcome::kChanged:
      ++updates_.changed;
      r.changed_at = now;
      r.changed_from = update != nullptr ? update->previous : "";
      r.changed_to = r.confirmed;
      r.held_at = now;
      break;
    case RecordOutcome::kUnchanged:
      ++updates_.unchanged;
      r.held_at = now;
      break;
    case RecordOutcome::kFailed:
      ++updates_.failed;
      break;
    case RecordOutcome::kNone:
      break;
  }
}

void Updater::noteFailed(std::size_t i, const std::string& address,
                         const std::string& reason) {
  noteOutcome(i, RecordOutcome::kFailed, reason, nullptr);
  if (watcher_ != nullptr) watcher_->RecordFailed(i, address, reason);
}

void Updater::FillFacts(StatusFacts* facts) const {
  std::lock_guard<std::mutex> lock(mu_);
  facts->records.resize(records_.size());
  for (IpFamily f : kIpFamilies) {
    const Learned& l = learned_[f];
    FamilyFacts& family = facts->families[f];
    family.answered = l.address.empty() ? -1 : l.source;
    family.address = l.address;
    family.learned_at = l.at;
    family.lost_reason = l.lost_reason;
    family.changes = l.changes;
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const DomainConfig& d = config_.DomainList[i];
    const RecordState& r = records_[i];
    RecordFacts& out = facts->records[i];
    out.domain = d.Domain;
    out.prefix = d.Prefix;
    out.line = d.Line;
    out.type = d.Type;
    out.confirmed = r.confirmed;
    const std::string& learned = learned_[FamilyOf(d.Type)].address;
    out.wanted = learned.empty() ? "" : targetOf(i, learned);
    out.holds = !out.wanted.empty() && r.confirmed == out.wanted;
    out.failing_since =
        out.holds ? 0 : (r.held_at != 0 ? r.held_at : facts->started_at);
    out.outcome = r.outcome;
    out.reason = r.reason;
    out.outcome_at = r.outcome_at;
    out.changed_at = r.changed_at;
    out.changed_from = r.changed_from;
    out.changed_to = r.changed_to;
  }
  facts->cycles = cycles_;
  facts->updates = updates_;
  facts->api_requests = api_requests_;
  facts->backoff_until =
      Clock::now() < refused_until_ ? WallSecondsOf(refused_until_) : 0;
}

std::string Updater::targetOf(std::size_t i, const std::string& learned) const {
  return AddressFor(config_, config_.DomainList[i], learned);
}

void Updater::publish(std::size_t i, std::uint64_t number,
                      const std::string& learned) {
  const DomainConfig& d = config_.DomainList[i];
  const IpFamily f = FamilyOf(d.Type);
  RecordState& r = records_[i];
  // The address this record gets: the learned one, or its prefix joined
  // with the record's host part, which must be public too.
  const std::string address = targetOf(i, learned);
  if (!IsPublicAddress(*ParseIpAddress(address))) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      noteFailed(i, address, address + " is not public");
    }
    log_.Log("公网IP：" + address + "，域名记录：" + d.Label() +
             "，刷新失败\n");
    return;
  }
  Clock::time_point started;
  bool rechecking = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Learned& newest = learned_[f];
      if (newest.number != number && newest.address != learned) return;
      if (r.claimed > number) return;
      if (!r.in_flight) break;
      if (r.publishing == address) return;
      changed_.wait(lock);
    }
    // Another cycle may have confirmed it while this one got here.
    if (r.confirmed == address && !r.recheck) return;
    if (Clock::now() < refused_until_) {
      noteFailed(
          i, address,
          "the API refused the credential; waiting before the next request");
      lock.unlock();
      log_.Log("公网IP：" + address + "，域名记录：" + d.Label() +
               "，刷新失败\n");
      return;
    }
    r.in_flight = true;
    r.publishing = address;
    r.claimed = number;
    rechecking = r.recheck;
    started = Clock::now();
  }

  // Nothing a publish throws may leave the record marked in flight: every
  // later cycle would wait for it for ever.
  Result<RecordUpdate> outcome = Status::Error("publish did not end");
  FailureDetail detail;
  detail.uncertain = true;
  try {
    outcome = publish_(d, address, &detail);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    r.in_flight = false;
    r.confirmed.clear();
    r.recheck = true;
    r.recheck_from = Clock::now() + timings_.late_apply_window;
    ++api_requests_.uncertain;
    noteFailed(i, address, "the update ended in an exception");
    changed_.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.in_flight = false;
    noteCredential(outcome.ok(), detail.credential_refused);
    if (outcome.ok()) {
      ++api_requests_.ok;
    } else if (detail.credential_refused) {
      ++api_requests_.refused;
    } else if (detail.uncertain) {
      ++api_requests_.uncertain;
    } else {
      ++api_requests_.failed;
    }
    if (outcome.ok()) {
      r.confirmed = address;
      if (r.recheck && !outcome.value().changed && started >= r.recheck_from) {
        r.recheck = false;
      }
    } else {
      r.confirmed.clear();
      if (detail.uncertain) {
        r.recheck = true;
        r.recheck_from = Clock::now() + timings_.late_apply_window;
      }
    }
    if (outcome.ok()) {
      RecordUpdate update = outcome.value();
      // An update whose outcome was unknown was carried out after all: the
      // check finds the record holding the address, which it did not hold
      // when it was last seen.
      if (!update.changed && rechecking && !r.held.empty() &&
          r.held != address) {
        update.previous = r.held;
        update.changed = true;
      }
      r.held = address;
      noteOutcome(
          i,
          update.changed ? RecordOutcome::kChanged : RecordOutcome::kUnchanged,
          "", &update);
      if (watcher_ != nullptr) watcher_->RecordHolds(i, address, update);
    } else {
      noteFailed(i, address, outcome.status.message());
    }
    changed_.notify_all();
  }
  log_.Log("公网IP：" + address + "，域名记录：" + d.Label() +
           (outcome.ok() ? "，刷新成功\n" : "，刷新失败\n"));
}

void CycleTrigger::Changed(Clock::time_point now) {
  if (pending_) return;  // joins the wait already running
  pending_ = true;
  due_ = now + settle_;
  if (started_ && due_ < last_ + gap_) due_ = last_ + gap_;
}

bool CycleTrigger::TakeDue(Clock::time_point now) {
  if (!pending_ || now < due_) return false;
  pending_ = false;
  started_ = true;
  last_ = now;
  return true;
}

namespace {

// The worker threads that run cycles: at most kMaxCyclesRunning, each
// started the first time a cycle finds every worker started so far busy,
// and then kept, waiting for the next cycle, until Stop. An idle schedule
// thus holds the same threads from one cycle to the next, and starts none.
//
// Every worker is joined by Stop, never detached: a thread has ended only
// once its thread-exit handlers (OpenSSL's among them) have run, and a
// bounded run must not return, nor the process clean up libcurl, before
// that.
class Workers {
 public:
  explicit Workers(const std::function<void()>& cycle) : cycle_(cycle) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Stop(); }

  // Hands one cycle to a worker, starting one when none is free, unless
  // kMaxCyclesRunning cycles are waiting or running, or no thread can be
  // had; the caller tries again later.
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || running_ >= kMaxCyclesRunning) return;
    // A worker is free when fewer cycles are handed out than workers exist:
    // each worker runs one cycle at a time.
    if (threads_.size() <= static_cast<std::size_t>(running_)) {
      // A worker blocks SIGUSR1 (see StartThreadWithoutWakeSignal).
      std::thread worker;
      const bool started =
          StartThreadWithoutWakeSignal(&worker, [this] { work(); });
      if (started) threads_.push_back(std::move(worker));
      if (!started) return;  // no thread now; the next tick tries again
    }
    ++running_;
    ++waiting_;
    wake_.notify_one();
  }

  // Waits for every cycle handed out to end, then ends and joins the
  // workers.
  void Stop() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
      if (waiting_ == 0) return;  // stopping, and nothing left to run
      --waiting_;
      lock.unlock();
      // Nothing a cycle throws (std::bad_alloc, a library's exception) may
      // reach the end of the worker, where it would end the process: the
      // cycle ends there as a failed cycle, and the worker waits for the
      // next.
      try {
        cycle_();
      } catch (...) {
      }
      lock.lock();
      --running_;
      idle_.notify_all();
    }
  }

  const std::function<void()>& cycle_;
  std::mutex mu_;
  std::condition_variable wake_;  // a cycle is waiting, or Stop was called
  std::condition_variable idle_;  // a cycle ended
  // Changed only by the thread that calls Start and Stop, under mu_.
  std::vector<std::thread> threads_;
  int running_ = 0;  // cycles handed out and not ended
  int waiting_ = 0;  // cycles handed out that no worker has taken yet
  bool stopping_ = false;
};

using Clock = std::chrono::steady_clock;

// The next tick after `tick`, of `period`. After a long stall (a suspended
// machine), the missed ticks are skipped rather than run as a burst.
Clock::time_point nextTick(Clock::time_point tick,
                           std::chrono::milliseconds period) {
  tick += period;
  const Clock::time_point now = Clock::now();
  return tick < now ? now + period : tick;
}

// Milliseconds from now until `when`, for poll(): 0 when past, and at most
// a minute, so that the number fits an int whatever its size.
int pollTimeout(Clock::time_point when) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
}

}  // namespace

void RunCycles(const std::function<void()>& cycle,
               std::chrono::milliseconds period, std::int64_t ticks) {
  Workers workers(cycle);
  workers.Start();
  Clock::time_point next = Clock::now() + period;
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(next);
    next = nextTick(next, period);
    workers.Start();
  }
  workers.Stop();
}

void RunEventLoop(const std::function<void()>& cycle,
                  std::chrono::milliseconds period, AddressEvents& events,
                  std::atomic<std::int64_t>* next_cycle_at) {
  // Lives as long as the process, since this never returns: the workers
  // use it (and `cycle`) at any time.
  Workers workers(cycle);
  CycleTrigger trigger;
  const int signal_fd = WakeSignalFd();
  // A SIGUSR1 that came before now asked for the cycle that starts here.
  if (signal_fd >= 0) (void)DrainWakeSignal(signal_fd);
  workers.Start();
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (signal_fd >= 0) fds[count++] = pollfd{signal_fd, POLLIN, 0};
    const int events_fd = events.Fd();
    if (events_fd >= 0) fds[count++] = pollfd{events_fd, POLLIN, 0};
    Clock::time_point wake = next;
    if (trigger.Pending()) wake = std::min(wake, trigger.Due());
    if (next_cycle_at != nullptr) next_cycle_at->store(WallSecondsOf(wake));
    // A failure (EINTR among them) only means an early look at the clock.
    (void)poll(fds, count, pollTimeout(wake));

    bool now_wanted = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == signal_fd) {
        now_wanted = DrainWakeSignal(signal_fd) || now_wanted;
      } else if (events.Read()) {
        trigger.Changed(Clock::now());
      }
    }
    const Clock::time_point now = Clock::now();
    if (trigger.TakeDue(now)) now_wanted = true;
    if (now >= next) {
      next = nextTick(next, period);
      now_wanted = true;
    }
    // One cycle, however many reasons came together.
    if (now_wanted) workers.Start();
  }
}

}  // namespace zarix

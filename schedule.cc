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
    RecordCreation create;
    create.ttl = d.CreateTtl;
    return pod->SetDdnsRecord(d.Domain, d.Prefix, d.Type, value, detail, d.Line,
                              d.Create ? &create : nullptr);
  };
}

ListedRecord listed(const RecordInfo& r) {
  return {r.Value, r.Line, r.Ttl, r.Enabled != "0", {}};
}

ListedRecord listed(const RecordListItem& r) {
  return {r.Value,
          r.Line,
          r.TTL ? std::to_string(*r.TTL) : "",
          r.Status != "DISABLE",
          {}};
}

// Looks up through `pod`, as publishThrough publishes.
template <typename Pod>
FindRecordFn findThrough(Pod pod) {
  return [pod](const DomainConfig& d,
               FailureDetail* detail) -> Result<ListedRecord> {
    std::vector<std::string> others;
    auto found =
        pod->FindRecord(d.Domain, d.Prefix, d.Type, detail, d.Line, &others);
    if (!found.ok()) return found.status;
    ListedRecord record = listed(*found);
    record.other_lines = std::move(others);
    return record;
  };
}

}  // namespace

namespace {

// The client of one account: a DNSPod3 client (made with `dnspod3`, whose
// default host becomes the international one for the international site)
// when it holds a key pair, a DNSPod client (with `dnspod`) otherwise; an
// access that fails every call when it holds no credential.
ApiAccess accessOf(const AccountConfig& account, DNSPodOptions dnspod,
                   DNSPod3Options dnspod3) {
  if (account.UsesApi3()) {
    // The international site's host, unless the caller (a test) named one.
    if (account.Site == ApiSite::kInternational &&
        dnspod3.base_url == kDnspod3BaseUrl) {
      dnspod3.base_url = kDnspod3IntlBaseUrl;
    }
    auto pod = std::make_shared<DNSPod3>(account.SecretId, account.SecretKey,
                                         std::move(dnspod3));
    return {publishThrough(pod), findThrough(pod)};
  }
  if (!account.LoginToken.empty()) {
    auto pod = std::make_shared<DNSPod>(account.LoginToken, std::move(dnspod));
    return {publishThrough(pod), findThrough(pod)};
  }
  const Status none = Status::Error("no credential for this record's account");
  return {[none](const DomainConfig&, const std::string&,
                 FailureDetail*) -> Result<RecordUpdate> { return none; },
          [none](const DomainConfig&, FailureDetail*) -> Result<ListedRecord> {
            return none;
          }};
}

}  // namespace

ApiAccess AccessFor(const Config& config, DNSPodOptions dnspod,
                    DNSPod3Options dnspod3) {
  // One client per account, each with its own connections; a record is
  // sent through its account's.
  auto accesses = std::make_shared<std::vector<ApiAccess>>();
  std::vector<std::string> names;
  for (const AccountConfig& account : config.AllAccounts()) {
    accesses->push_back(accessOf(account, dnspod, dnspod3));
    names.push_back(account.Name);
  }
  auto index = [names](const DomainConfig& d) {
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (names[i] == d.Account) return i;
    }
    return std::size_t{0};
  };
  return {[accesses, index](const DomainConfig& d, const std::string& value,
                            FailureDetail* detail) {
            return (*accesses)[index(d)].publish(d, value, detail);
          },
          [accesses, index](const DomainConfig& d, FailureDetail* detail) {
            return (*accesses)[index(d)].find(d, detail);
          }};
}

PublishRecord PublishFor(const Config& config, DNSPodOptions dnspod,
                         DNSPod3Options dnspod3) {
  return AccessFor(config, std::move(dnspod), std::move(dnspod3)).publish;
}

ApiAccess AccessFor(const Config& config) {
  DNSPodOptions dnspod;
  dnspod.http = HttpOptionsOf(config);
  DNSPod3Options dnspod3;
  dnspod3.http = dnspod.http;
  return AccessFor(config, std::move(dnspod), std::move(dnspod3));
}

PublishRecord PublishFor(const Config& config) {
  return AccessFor(config).publish;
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
      records_(config.DomainList.size()),
      credentials_(config.Accounts.size() + 1) {
  // The distinct source lists, IPv4's first, each in the order a record
  // first uses it: [common]'s list of a family is one list however many
  // records use it, and records with lists of their own add theirs.
  for (IpFamily family : kIpFamilies) {
    for (const DomainConfig& d : config.DomainList) {
      if (FamilyOf(d.Type) != family) continue;
      const std::vector<AddressSource>& sources = config.SourcesFor(d);
      bool known = false;
      for (const SourceList& l : lists_) {
        known = known || (l.family == family && *l.sources == sources);
      }
      if (!known) lists_.push_back({family, &sources});
    }
  }
  for (const DomainConfig& d : config.DomainList) {
    const std::vector<AddressSource>& sources = config.SourcesFor(d);
    std::size_t l = 0;
    while (lists_[l].family != FamilyOf(d.Type) ||
           *lists_[l].sources != sources) {
      ++l;
    }
    list_of_.push_back(l);
    account_of_.push_back(config.AccountIndex(d));
  }
  learned_.resize(lists_.size());
}

bool Updater::UpdateDnspodRecords() {
  const Clock::time_point cycle_start = Clock::now();
  // The address each source list gave in this cycle, or "", and its
  // number.
  std::vector<std::string> addresses(lists_.size());
  std::vector<std::uint64_t> numbers(lists_.size());
  // The number of this cycle's own lookup of each list.
  std::vector<std::uint64_t> asked(lists_.size());
  // What the watcher hears of each family: the first failure's reason of
  // this cycle's lookups, else the first address learned.
  ByFamily<std::string> lost;
  ByFamily<std::string> found;
  // Some lookup of the family in this cycle was overtaken by a newer one:
  // that cycle tells the watcher instead, so that it never hears of an
  // older lookup after a newer one.
  ByFamily<bool> overtaken;
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    const IpFamily family = lists_[l].family;
    // A lookup is numbered when it starts: one that started later asked
    // later, whichever answers first.
    std::uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      number = ++next_number_;
    }
    asked[l] = number;
    std::size_t source = 0;
    Result<std::string> ip =
        discovery_.GetPublicNetworkIp(family, *lists_[l].sources, &source);
    std::lock_guard<std::mutex> lock(mu_);
    Learned& newest = learned_[l];
    if (newest.number > number) {
      // A lookup that started after this one has already answered: its
      // address is the newer one, and this cycle publishes that instead of
      // its own older answer (or of its failure), and tells nobody of it.
      addresses[l] = newest.address;
      numbers[l] = newest.number;
      overtaken[family] = true;
    } else if (ip.ok()) {
      if (!newest.address.empty() && newest.address != ip.value()) {
        ++newest.changes;
      }
      newest.number = number;
      newest.address = ip.value();
      newest.source = static_cast<int>(source);
      newest.at = WallSecondsNow();
      newest.lost_reason.clear();
      addresses[l] = ip.value();
      numbers[l] = number;
      if (found[family].empty()) found[family] = ip.value();
    } else {
      newest.lost_reason = ip.status.message();
      if (lost[family].empty()) lost[family] = ip.status.message();
    }
    // The watcher hears of a family once its last list has answered, under
    // mu_, so that it hears of addresses in the order they count here: lost
    // when any list of the family failed.
    const bool last = l + 1 == lists_.size() || lists_[l + 1].family != family;
    if (watcher_ == nullptr || !last || overtaken[family]) continue;
    // Nor after a newer lookup of another list of the family has answered.
    bool newest_everywhere = true;
    for (std::size_t k = 0; k <= l; ++k) {
      if (lists_[k].family == family && learned_[k].number > asked[k]) {
        newest_everywhere = false;
      }
    }
    if (!newest_everywhere) continue;
    if (!lost[family].empty()) {
      watcher_->AddressLost(family, lost[family]);
    } else if (!found[family].empty()) {
      watcher_->AddressLearned(family, found[family]);
    }
  }

  std::vector<std::size_t> pending;
  // The addresses learned whose records all hold them, in list order.
  std::vector<std::string> unchanged;
  std::vector<std::string> changing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const std::string& learned = addresses[list_of_[i]];
      const RecordState& r = records_[i];
      if (learned.empty()) continue;
      if (r.confirmed == targetOf(i, learned) && !r.recheck) {
        noteOutcome(i, RecordOutcome::kUnchanged, "", nullptr);
        continue;
      }
      pending.push_back(i);
      changing.push_back(learned);
    }
  }
  for (const std::string& address : addresses) {
    if (address.empty() ||
        std::find(changing.begin(), changing.end(), address) !=
            changing.end() ||
        std::find(unchanged.begin(), unchanged.end(), address) !=
            unchanged.end()) {
      continue;
    }
    unchanged.push_back(address);
  }
  // IPv4 lists come first, so the lines keep the family order.
  for (const std::string& address : unchanged) {
    log_.Log("公网IP：" + address + "，没有变化\n");
  }

  for (std::size_t i : pending) {
    publish(i, numbers[list_of_[i]], addresses[list_of_[i]]);
  }

  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < records_.size() && ok; ++i) {
      const std::string& learned = addresses[list_of_[i]];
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

void Updater::noteCredential(std::size_t account, bool ok, bool refused) {
  Credential& c = credentials_[account];
  if (ok) {
    c.backoff = std::chrono::milliseconds(0);
    c.refused_until = Clock::time_point();
    return;
  }
  const Clock::time_point now = Clock::now();
  // A refusal of a request sent before the current wait began is already
  // counted.
  if (!refused || now < c.refused_until) return;
  c.backoff = c.backoff.count() == 0
                  ? timings_.period
                  : std::min(2 * c.backoff, timings_.max_backoff);
  c.refused_until = now + c.backoff;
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
  facts->source_lists.resize(lists_.size());
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    const Learned& learned = learned_[l];
    SourceListFacts& list = facts->source_lists[l];
    list.family = lists_[l].family;
    list.answered = learned.address.empty() ? -1 : learned.source;
    list.address = learned.address;
    list.learned_at = learned.at;
    list.lost_reason = learned.lost_reason;
    list.changes = learned.changes;
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const DomainConfig& d = config_.DomainList[i];
    const RecordState& r = records_[i];
    RecordFacts& out = facts->records[i];
    out.domain = d.Domain;
    out.prefix = d.Prefix;
    out.line = d.Line;
    out.account = d.Account;
    out.type = d.Type;
    out.source_list = list_of_[i];
    out.confirmed = r.confirmed;
    const std::string& learned = learned_[list_of_[i]].address;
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
  const Clock::time_point now = Clock::now();
  facts->accounts.resize(credentials_.size());
  facts->backoff_until = 0;
  for (std::size_t a = 0; a < credentials_.size(); ++a) {
    const Clock::time_point until = credentials_[a].refused_until;
    facts->accounts[a].backoff_until = now < until ? WallSecondsOf(until) : 0;
    facts->backoff_until =
        std::max(facts->backoff_until, facts->accounts[a].backoff_until);
  }
}

std::string Updater::targetOf(std::size_t i, const std::string& learned) const {
  return AddressFor(config_, config_.DomainList[i], learned);
}

void Updater::publish(std::size_t i, std::uint64_t number,
                      const std::string& learned) {
  const DomainConfig& d = config_.DomainList[i];
  RecordState& r = records_[i];
  Credential& credential = credentials_[account_of_[i]];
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
  bool may_create = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Learned& newest = learned_[list_of_[i]];
      if (newest.number != number && newest.address != learned) return;
      if (r.claimed > number) return;
      if (!r.in_flight) break;
      if (r.publishing == address) return;
      changed_.wait(lock);
    }
    // Another cycle may have confirmed it while this one got here.
    if (r.confirmed == address && !r.recheck) return;
    if (Clock::now() < credential.refused_until) {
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
    // A missing record is created once: never again after a create
    // succeeded (a new record may be missing from the lists for a while,
    // and a second create would double it), and not while one may still be
    // under way: after one whose outcome is unknown, not before
    // kLateApplyWindow, so that a late one is found instead of doubled.
    may_create =
        d.Create && !r.created && (!rechecking || started >= r.recheck_from);
  }
  DomainConfig attempt = d;
  attempt.Create = may_create;

  // Nothing a publish throws may leave the record marked in flight: every
  // later cycle would wait for it for ever.
  Result<RecordUpdate> outcome = Status::Error("publish did not end");
  FailureDetail detail;
  detail.uncertain = true;
  try {
    outcome = publish_(attempt, address, &detail);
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
    noteCredential(account_of_[i], outcome.ok(), detail.credential_refused);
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
      if (update.created) r.created = true;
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
  const char* said = "，刷新失败\n";
  if (outcome.ok()) said = outcome->created ? "，创建成功\n" : "，刷新成功\n";
  log_.Log("公网IP：" + address + "，域名记录：" + d.Label() + said);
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

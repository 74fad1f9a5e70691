#include "schedule.h"

#include <algorithm>
#include <condition_variable>
#include <list>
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
  return [pod](const std::string& domain, const std::string& prefix,
               RecordType type, const std::string& value,
               FailureDetail* detail) -> Result<RecordUpdate> {
    return pod->SetDdnsRecord(domain, prefix, type, value, detail);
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
  return [pod](const std::string& domain, const std::string& prefix,
               RecordType type, FailureDetail* detail) -> Result<ListedRecord> {
    auto found = pod->FindRecord(domain, prefix, type, detail);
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
                 UpdaterTimings timings)
    : config_(config),
      publish_(std::move(publish)),
      discovery_(discovery),
      log_(log),
      timings_(timings),
      records_(config.DomainList.size()) {}

bool Updater::UpdateDnspodRecords() {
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
    Result<std::string> ip =
        discovery_.GetPublicNetworkIp(family, config_.SourcesOf(family));
    if (!ip.ok()) continue;
    addresses[family] = std::move(ip.value());
    std::lock_guard<std::mutex> lock(mu_);
    numbers[family] = ++next_number_;
    learned_[family] = {numbers[family], addresses[family]};
  }

  std::vector<std::size_t> pending;
  ByFamily<bool> family_pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const IpFamily f = FamilyOf(config_.DomainList[i].Type);
      const RecordState& r = records_[i];
      if (addresses[f].empty()) continue;
      if (r.confirmed == targetOf(i, addresses[f]) && !r.recheck) continue;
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

  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const std::string& learned =
        addresses[FamilyOf(config_.DomainList[i].Type)];
    if (learned.empty() || records_[i].confirmed != targetOf(i, learned)) {
      return false;
    }
  }
  return true;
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
    log_.Log("公网IP：" + address + "，域名记录：" + d.Prefix + "." + d.Domain +
             "，刷新失败\n");
    return;
  }
  Clock::time_point started;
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
      lock.unlock();
      log_.Log("公网IP：" + address + "，域名记录：" + d.Prefix + "." +
               d.Domain + "，刷新失败\n");
      return;
    }
    r.in_flight = true;
    r.publishing = address;
    r.claimed = number;
    started = Clock::now();
  }

  // Nothing a publish throws may leave the record marked in flight: every
  // later cycle would wait for it for ever.
  Result<RecordUpdate> outcome = Status::Error("publish did not end");
  FailureDetail detail;
  detail.uncertain = true;
  try {
    outcome = publish_(d.Domain, d.Prefix, d.Type, address, &detail);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    r.in_flight = false;
    r.confirmed.clear();
    r.recheck = true;
    r.recheck_from = Clock::now() + timings_.late_apply_window;
    changed_.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.in_flight = false;
    noteCredential(outcome.ok(), detail.credential_refused);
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
    changed_.notify_all();
  }
  const std::string record = d.Prefix + "." + d.Domain;
  log_.Log("公网IP：" + address + "，域名记录：" + record +
           (outcome.ok() ? "，刷新成功\n" : "，刷新失败\n"));
}

namespace {

// The cycles started and not yet joined. Every cycle's thread is joined, on
// a later tick or at the end of a bounded run, never detached: a thread has
// ended only once its thread-exit handlers (OpenSSL's among them) have run,
// and a bounded run must not return, nor the process clean up libcurl,
// before that.
class Cycles {
 public:
  explicit Cycles(const std::function<void()>& cycle) : cycle_(cycle) {}
  Cycles(const Cycles&) = delete;
  Cycles& operator=(const Cycles&) = delete;

  // Joins the threads of the cycles that have ended, then starts one more
  // cycle on a thread of its own, unless kMaxCyclesRunning cycles are still
  // running or no thread can be had; the next tick tries again.
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    joinEndedLocked();
    if (running_ >= kMaxCyclesRunning) return;
    try {
      threads_.emplace_back();
    } catch (const std::bad_alloc&) {
      return;  // no memory now; the next tick tries again
    }
    Entry& entry = threads_.back();
    try {
      entry.thread = std::thread([this, &entry] { run(entry); });
      ++running_;
    } catch (const std::system_error&) {
      threads_.pop_back();
    }
  }

  // Waits for every cycle started to end and joins its thread.
  void JoinAll() {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [this] { return running_ == 0; });
    joinEndedLocked();
  }

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };

  void run(Entry& entry) {
    // Nothing a cycle throws (std::bad_alloc, a library's exception) may
    // reach the end of the thread, where it would end the process: the
    // cycle ends there as a failed cycle, and the next tick tries again.
    try {
      cycle_();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    entry.ended = true;
    --running_;
    ended_.notify_all();
  }

  // The threads joined here no longer take mu_, so holding it is safe.
  void joinEndedLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
  }

  const std::function<void()>& cycle_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<Entry> threads_;  // a list: each thread holds its entry's address
  int running_ = 0;
};

// The ticks of a schedule: when the next one is due.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period)
      : period_(period), next_(Clock::now() + period) {}

  // Sleeps until the next tick is due.
  void Wait() {
    std::this_thread::sleep_until(next_);
    next_ += period_;
    // After a long stall (a suspended machine), skip the missed ticks
    // rather than start a burst of cycles.
    const Clock::time_point now = Clock::now();
    if (next_ < now) next_ = now + period_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds period_;
  Clock::time_point next_;
};

}  // namespace

void RunCycles(const std::function<void()>& cycle,
               std::chrono::milliseconds period, std::int64_t ticks) {
  Cycles cycles(cycle);
  cycles.Start();
  Ticker ticker(period);
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    ticker.Wait();
    cycles.Start();
  }
  cycles.JoinAll();
}

void RunCyclesForever(const std::function<void()>& cycle,
                      std::chrono::milliseconds period) {
  // Lives as long as the process, since this never returns: the cycles'
  // threads use it (and `cycle`) at any time.
  Cycles cycles(cycle);
  cycles.Start();
  Ticker ticker(period);
  for (;;) {
    ticker.Wait();
    cycles.Start();
  }
}

void RunUpdateSchedule(const Config& config) {
  // These live until the process ends, since RunCyclesForever never
  // returns; cycles still running use them.
  Logger log(2);
  AddressDiscovery discovery;
  Updater updater(config, PublishFor(config, {}, {}), discovery, log);
  RunCyclesForever([&updater] { updater.UpdateDnspodRecords(); },
                   kSchedulePeriod);
}

int RunOnce(const Config& config) {
  Logger log(2);
  AddressDiscovery discovery;
  Updater updater(config, PublishFor(config, {}, {}), discovery, log);
  return updater.UpdateDnspodRecords() ? 0 : 1;
}

}  // namespace zarix

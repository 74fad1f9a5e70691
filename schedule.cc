#include "schedule.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace zarix {

Updater::Updater(const Config& config, DNSPod& pod,
                 AddressDiscovery& discovery, Logger& log)
    : config_(config),
      pod_(pod),
      discovery_(discovery),
      log_(log),
      confirmed_(config.DomainList.size()) {}

void Updater::UpdateDnspodRecords() {
  Result<std::string> ip = discovery_.GetPublicNetworkIp();
  if (!ip.ok()) return;
  const std::string& addr = ip.value;

  std::vector<std::size_t> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < confirmed_.size(); ++i) {
      if (confirmed_[i] != addr) pending.push_back(i);
    }
  }
  if (pending.empty()) {
    log_.Log("公网IP：" + addr + "，没有变化\n");
    return;
  }

  for (std::size_t i : pending) {
    const DomainConfig& d = config_.DomainList[i];
    const std::string record = d.Prefix + "." + d.Domain;
    Status s = pod_.SetDdnsRecord(d.Domain, d.Prefix, addr);
    if (!s.ok()) {
      log_.Log("公网IP：" + addr + "，域名记录：" + record + "，刷新失败\n");
      continue;
    }
    log_.Log("公网IP：" + addr + "，域名记录：" + record + "，刷新成功\n");
    std::lock_guard<std::mutex> lock(mu_);
    confirmed_[i] = addr;
  }
}

namespace {

// Counts the cycles still running: a tick starts none while there are
// kMaxCyclesRunning, and a bounded run waits for them before it returns.
class InFlight {
 public:
  // Counts one more cycle and returns true, unless kMaxCyclesRunning are
  // already running.
  bool TryAdd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ >= kMaxCyclesRunning) return false;
    ++count_;
    return true;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

void startCycle(const std::function<void()>& cycle, InFlight& in_flight) {
  if (!in_flight.TryAdd()) return;  // at the ceiling; the next tick tries
  try {
    std::thread([&cycle, &in_flight] {
      // Nothing a cycle throws (std::bad_alloc, a library's exception) may
      // reach the end of the thread, where it would end the process: the
      // cycle ends there as a failed cycle, and the next tick tries again.
      try {
        cycle();
      } catch (...) {
      }
      in_flight.Done();
    }).detach();
  } catch (const std::system_error&) {
    in_flight.Done();  // no thread to be had now; the next tick tries again
  }
}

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
  InFlight in_flight;
  startCycle(cycle, in_flight);
  Ticker ticker(period);
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    ticker.Wait();
    startCycle(cycle, in_flight);
  }
  in_flight.Wait();
}

void RunCyclesForever(const std::function<void()>& cycle,
                      std::chrono::milliseconds period) {
  // Lives as long as the process, since this never returns: the cycles'
  // threads may use it (and `cycle`) at any time.
  InFlight in_flight;
  startCycle(cycle, in_flight);
  Ticker ticker(period);
  for (;;) {
    ticker.Wait();
    startCycle(cycle, in_flight);
  }
}

void RunUpdateSchedule(const Config& config, ScheduleOptions options) {
  // These live until the process ends, since RunCyclesForever never
  // returns; cycles still running use them.
  Logger log(2);
  DNSPod pod(config.LoginToken, std::move(options.dnspod));
  AddressDiscovery discovery(std::move(options.echo));
  Updater updater(config, pod, discovery, log);
  RunCyclesForever([&updater] { updater.UpdateDnspodRecords(); },
                   options.period);
}

}  // namespace zarix

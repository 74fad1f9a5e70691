#include "schedule.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace zarix {

namespace {

IpFamily familyOf(const DomainConfig& d) {
  return d.Type == "AAAA" ? IpFamily::kIpv6 : IpFamily::kIpv4;
}

}  // namespace

PublishRecord PublishWith(DNSPod& pod) {
  return [&pod](const std::string& domain, const std::string& prefix,
                const std::string& type, const std::string& value) {
    return pod.SetDdnsRecord(domain, prefix, type, value);
  };
}

Updater::Updater(const Config& config, PublishRecord publish,
                 AddressDiscovery& discovery, Logger& log)
    : config_(config),
      publish_(std::move(publish)),
      discovery_(discovery),
      log_(log),
      confirmed_(config.DomainList.size()) {}

void Updater::UpdateDnspodRecords() {
  constexpr IpFamily kFamilies[] = {IpFamily::kIpv4, IpFamily::kIpv6};
  // addresses[f]: the address of family f learned in this cycle, or "".
  std::string addresses[2];
  for (IpFamily family : kFamilies) {
    bool needed = false;
    for (const DomainConfig& d : config_.DomainList) {
      needed = needed || familyOf(d) == family;
    }
    if (!needed) continue;
    const std::vector<AddressSource>& sources =
        family == IpFamily::kIpv4 ? config_.Ipv4From : config_.Ipv6From;
    Result<std::string> ip = discovery_.GetPublicNetworkIp(family, sources);
    if (ip.ok()) addresses[static_cast<int>(family)] = std::move(ip.value);
  }

  std::vector<std::size_t> pending;
  bool family_pending[2] = {false, false};
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < confirmed_.size(); ++i) {
      const int f = static_cast<int>(familyOf(config_.DomainList[i]));
      if (addresses[f].empty() || confirmed_[i] == addresses[f]) continue;
      pending.push_back(i);
      family_pending[f] = true;
    }
  }
  for (IpFamily family : kFamilies) {
    const int f = static_cast<int>(family);
    if (!addresses[f].empty() && !family_pending[f]) {
      log_.Log("公网IP：" + addresses[f] + "，没有变化\n");
    }
  }

  for (std::size_t i : pending) {
    const DomainConfig& d = config_.DomainList[i];
    const std::string& addr = addresses[static_cast<int>(familyOf(d))];
    const std::string record = d.Prefix + "." + d.Domain;
    Status s = publish_(d.Domain, d.Prefix, d.Type, addr);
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

// Counts the cycles still running so that a bounded run can wait for them.
class InFlight {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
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
  std::int64_t count_ = 0;
};

void startCycle(const std::function<void()>& cycle, InFlight& in_flight) {
  in_flight.Add();
  try {
    std::thread([&cycle, &in_flight] {
      cycle();
      in_flight.Done();
    }).detach();
  } catch (const std::system_error&) {
    in_flight.Done();  // no thread to be had now; the next tick tries again
  }
}

}  // namespace

void RunCycles(const std::function<void()>& cycle,
               std::chrono::milliseconds period, std::int64_t ticks) {
  InFlight in_flight;
  startCycle(cycle, in_flight);
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  for (std::int64_t tick = 0; ticks < 0 || tick < ticks; ++tick) {
    std::this_thread::sleep_until(next);
    startCycle(cycle, in_flight);
    next += period;
    // After a long stall (a suspended machine), skip the missed ticks
    // rather than start a burst of cycles.
    const Clock::time_point now = Clock::now();
    if (next < now) next = now + period;
  }
  in_flight.Wait();
}

void RunUpdateSchedule(const Config& config, ScheduleOptions options) {
  // These live until the process ends: cycles still running hold them.
  static Logger log(2);
  static DNSPod pod(config.LoginToken, std::move(options.dnspod));
  static AddressDiscovery discovery(std::move(options.echo));
  static Updater updater(config, PublishWith(pod), discovery, log);
  RunCycles([] { updater.UpdateDnspodRecords(); }, options.period, -1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zarix

// The update schedule and the update cycle: the program's main loop.
//
// A cycle asks the echo endpoint for the public address and points every
// configured A record that does not yet hold it at it, logging one line per
// record (or one "unchanged" line when every record already holds it). The
// schedule runs a cycle at once and then one per period (30 s), each on a
// thread of its own, never waiting for one cycle to end before starting the
// next; cycles may overlap, up to kMaxCyclesRunning at once. A cycle that
// throws ends as a failed cycle.
//
// Log lines (after the date and time prefix):
//   公网IP：ADDR，没有变化                         every record holds ADDR
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新失败   that record failed
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新成功   that record holds ADDR
// A cycle that cannot learn the address logs nothing.
//
// Thread safety: one Updater is shared by every cycle; UpdateDnspodRecords
// may run on any number of threads at once.
#ifndef ZARIX_SCHEDULE_H_
#define ZARIX_SCHEDULE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "dnspod.h"
#include "log.h"
#include "public_ip.h"

namespace zarix {

// The most cycles that run at once. A slow cycle (a stalled API, a log
// nobody reads) must not delay the next one, so cycles overlap; but each
// running cycle is a thread, and without a ceiling a schedule whose cycles
// never end would start a thread per period until the process dies. While
// this many cycles are still running, a tick starts none and the next tick
// tries again. Every exchange has a time limit (10 s), so a cycle for a few
// records ends within a period or two even against a stalled API; four
// running at once means cycles that cannot end, and more threads would not
// help them.
inline constexpr int kMaxCyclesRunning = 4;

struct ScheduleOptions {
  std::chrono::milliseconds period{30000};
  DnspodOptions dnspod;
  EchoOptions echo;
};

class Updater {
 public:
  // All four must outlive the Updater; `config` is read-only.
  Updater(const Config& config, DNSPod& pod, AddressDiscovery& discovery,
          Logger& log);

  // One update cycle. The address last confirmed is kept per configured
  // record, so a record that failed is tried again on the next cycle even
  // when the others already hold the address.
  void UpdateDnspodRecords();

 private:
  const Config& config_;
  DNSPod& pod_;
  AddressDiscovery& discovery_;
  Logger& log_;
  // confirmed_[i]: the address DomainList[i] was last seen to hold. Locked
  // only to compare and to assign, never across a network exchange.
  std::mutex mu_;
  std::vector<std::string> confirmed_;
};

// Runs `cycle` on a new thread at once and then once per `period` for
// `ticks` (>= 0) periods, never waiting for a cycle before starting the
// next; returns once every cycle it started has ended. A tick starts no
// cycle while kMaxCyclesRunning cycles are still running, nor when no thread
// can be started; the next tick tries again. An exception thrown by `cycle`
// ends that cycle and nothing else.
void RunCycles(const std::function<void()>& cycle,
               std::chrono::milliseconds period, std::int64_t ticks);

// RunCycles without an end: ticks forever and never returns.
[[noreturn]] void RunCyclesForever(const std::function<void()>& cycle,
                                   std::chrono::milliseconds period);

// The program's main loop for a complete `config`, which must stay alive
// and unchanged: creates the DNSPod client and the address discovery, then
// runs UpdateDnspodRecords on the schedule. Never returns.
[[noreturn]] void RunUpdateSchedule(const Config& config,
                                    ScheduleOptions options = {});

}  // namespace zarix

#endif  // ZARIX_SCHEDULE_H_

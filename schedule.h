// The update schedule and the update cycle: the program's main loop.
//
// A cycle learns the public address of each family that a configured record
// needs (IPv4 for A records, IPv6 for AAAA records; a family no record needs
// is never asked) and points every record that does not yet hold its
// family's address at it, logging one line per record, or one "unchanged"
// line for a family whose records all hold its address. The schedule runs a
// cycle at once and then one per period (30 s), each on a thread of its own
// never waiting for one cycle to end before starting the
// next; cycles may overlap, up to kMaxCyclesRunning at once. A cycle that
// throws ends as a failed cycle.
//
// Log lines (after the date and time prefix):
//   公网IP：ADDR，没有变化                         each record of ADDR's family
//                                                  holds ADDR
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新失败   that record failed
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新成功   that record holds ADDR
// A family whose address cannot be learned logs nothing in that cycle.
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
#include "dnspod3.h"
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
  // The token API's client, used without a key pair.
  DnspodOptions dnspod;
  // API 3.0's client, used with a key pair.
  Dnspod3Options dnspod3;
  EchoOptions echo;
};

// Points the record of `type` ("A" or "AAAA") named `prefix` in zone
// `domain` at `value`; OK when the record holds `value` afterwards. Called
// from any number of cycles at once.
using PublishRecord =
    std::function<Status(const std::string& domain, const std::string& prefix,
                         const std::string& type, const std::string& value)>;

// Publish through `pod`'s SetDdnsRecord; `pod` must outlive the result.
PublishRecord PublishWith(DNSPod& pod);

// Publishes through a client of its own made for `config`: of API 3.0
// (DNSPod3, with `dnspod3`) when config.UsesApi3(), of the token API
// (DNSPod, with `dnspod`) otherwise. This is the one place the API is
// chosen; what a cycle does and logs is the same either way.
PublishRecord PublishFor(const Config& config, DnspodOptions dnspod,
                         Dnspod3Options dnspod3);

class Updater {
 public:
  // `config`, `discovery` and `log` must outlive the Updater; `config` is
  // read-only.
  Updater(const Config& config, PublishRecord publish,
          AddressDiscovery& discovery, Logger& log);

  // One update cycle. Asks Ipv4From when an A record is configured and
  // Ipv6From when an AAAA record is, in that order. The address last
  // confirmed is kept per configured record, so a record that failed is
  // tried again on the next cycle even when the others already hold the
  // address. The unchanged lines come first (IPv4, then IPv6), then one
  // line per record that was tried, in file order.
  void UpdateDnspodRecords();

 private:
  const Config& config_;
  const PublishRecord publish_;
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
// and unchanged: creates the API client (PublishFor) and the address
// discovery, then runs UpdateDnspodRecords on the schedule, publishing
// through the client. Never returns.
[[noreturn]] void RunUpdateSchedule(const Config& config,
                                    ScheduleOptions options = {});

}  // namespace zarix

#endif  // ZARIX_SCHEDULE_H_

// The update schedule and the update cycle: the program's main loop.
//
// A cycle learns the public address from each distinct source list that a
// configured record uses (per family, [common]'s, and any a record section
// sets for itself; IPv4 for A records, IPv6 for AAAA records; a family no
// record needs is never asked), once per list, and points every record that
// does not yet hold its list's address at it, logging one line per record,
// or one "unchanged" line for an address whose records all hold it. The
// schedule runs a cycle at once and then one per period (30 s), one soon after
// the machine's addresses change, and one on each SIGUSR1; it hands each cycle
// to a long-lived worker thread and never waits for one cycle to end before
// starting the next; cycles may overlap, up to kMaxCyclesRunning at once. A
// cycle that throws ends as a failed cycle.
//
// Overlapping cycles never publish the same record at once, and an older
// address never overtakes a newer one (see Updater).
//
// Log lines (after the date and time prefix):
//   公网IP：ADDR，没有变化                         each record whose list
//                                                  gave ADDR holds it
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新失败   that record failed
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，刷新成功   that record holds ADDR
//   公网IP：ADDR，域名记录：PREFIX.DOMAIN，创建成功   that record was missing
//                                                  and was created (create)
// with the record's line after its name when it has one: PREFIX.DOMAIN（电信）.
// A family whose address cannot be learned logs nothing in that cycle.
//
// Thread safety: one Updater is shared by every cycle; UpdateDnspodRecords
// may run on any number of threads at once.
#ifndef ZARIX_SCHEDULE_H_
#define ZARIX_SCHEDULE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config.h"
#include "dnspod/dnspod.h"
#include "dnspod/dnspod3.h"
#include "dnspod/record.h"
#include "net/events.h"
#include "net/public_ip.h"
#include "status/facts.h"
#include "watcher.h"

namespace zarix {

// The most cycles that run at once, and the most worker threads. A slow
// cycle (a stalled API, a log nobody reads) must not delay the next one, so
// cycles overlap; but each running cycle holds a worker, and without a
// ceiling a schedule whose cycles never end would start a thread per period
// until the process dies. While
// this many cycles are still running, a tick starts none and the next tick
// tries again. Every exchange has a time limit (HttpOptions), so a cycle for a
// few records ends within a period or two even against a stalled API; four
// running at once means cycles that cannot end, and more threads would not
// help them.
inline constexpr int kMaxCyclesRunning = 4;

// The period of the program's schedule.
inline constexpr std::chrono::milliseconds kSchedulePeriod{30000};

// Points the record `record` names (its zone, name, type and line) at
// `value`;
// OK when the record holds `value` afterwards, with what it held before and
// whether it had to be changed. On failure `*detail` (never null) says
// whether the update may still be applied and whether the API refused the
// credential, as SetDdnsRecord says it. Called from any number of cycles at
// once, but never twice at once for the same record.
using PublishRecord = std::function<Result<RecordUpdate>(
    const DomainConfig& record, const std::string& value,
    FailureDetail* detail)>;

// Looks up the record `record` names that a publish would change, and
// changes nothing; `*detail` (never null) says whether the API refused the
// credential.
using FindRecordFn = std::function<Result<ListedRecord>(
    const DomainConfig& record, FailureDetail* detail)>;

// Publishing and looking up through the clients of a configuration.
struct ApiAccess {
  PublishRecord publish;
  FindRecordFn find;
};

// The API for `config`: one client per account (Config::AllAccounts), each
// with its own connections, and each record sent through its account's: a
// DNSPod3 client (made with `dnspod3`, whose default host becomes the
// international one for the site kInternational) for an account with a key
// pair, a DNSPod client (with `dnspod`) for one with a token. This is the
// one place the API is chosen; what a cycle does and logs is the same
// either way.
ApiAccess AccessFor(const Config& config, DNSPodOptions dnspod,
                    DNSPod3Options dnspod3);

// AccessFor(config, dnspod, dnspod3).publish.
PublishRecord PublishFor(const Config& config, DNSPodOptions dnspod,
                         DNSPod3Options dnspod3);

// The program's: AccessFor and PublishFor with every option at its default
// but the trust store, which is `config`'s (HttpOptionsOf).
ApiAccess AccessFor(const Config& config);
PublishRecord PublishFor(const Config& config);

// How long after an uncertain publish the server may still apply it: a request
// that timed out, or whose reply was lost, may have reached the API and be
// carried out later. See Updater.
inline constexpr std::chrono::milliseconds kLateApplyWindow{60000};

// The longest wait after the API refused the credential (see Updater).
inline constexpr std::chrono::milliseconds kMaxCredentialBackoff{600000};

// The times an Updater works with, each with its production value.
struct UpdaterTimings {
  // The schedule's period: the first wait after a refused credential.
  std::chrono::milliseconds period = kSchedulePeriod;
  std::chrono::milliseconds late_apply_window = kLateApplyWindow;
  std::chrono::milliseconds max_backoff = kMaxCredentialBackoff;
};

// The update cycle and what cycles share: per configured record, the
// address the server was last seen to hold and the publish in flight.
//
// Overlapping cycles keep each record consistent with three rules:
//   - At most one publish of a record is in flight at any time. A cycle
//     that reaches a record while another cycle publishes the same address
//     to it leaves the record to that cycle; while another cycle publishes
//     an older address to it, it waits for that publish to end and then
//     publishes its own (so the newest request is the last one sent).
//   - Each lookup of an address gets a number when it starts, so a lookup
//     that started later is newer, whichever answers first. A lookup that
//     ends after a newer one of its family has answered is not used: its
//     cycle takes the newer address instead (and tells the watcher
//     nothing). A cycle leaves alone every record that a cycle with a newer
//     address has started to publish, and all its records once a newer
//     cycle has learned another address of the same family: an older
//     address never overwrites a newer one.
//   - A failed publish leaves the record's confirmed address unknown, so
//     the next cycle checks the record through the API whatever address it
//     learns. One whose outcome is uncertain (the update was sent, but no
//     answer of the API's own came back) is trusted neither way: its
//     request may still be applied later. The record is then checked
//     through the API on every cycle, even when the address does not
//     change, until a check that starts at least kLateApplyWindow after the
//     failure finds it already holding the address.
// A cycle logs one outcome line per record it publishes; records it leaves
// to another cycle get no line from it.
//
// Each account (Config::AllAccounts) has its credential's waits of its own:
// a refusal holds back only the records of that account. A credential the
// API refuses (a wrong or revoked token or key pair, too
// many failed logins, a usage or rate limit) is not tried again at once:
// DNSPod locks an account's logins for an hour after 30 failed ones within 5
// minutes. After a refusal no request is sent, by any cycle, until a wait
// has passed: one period after the first refusal, doubling with each
// refusal after that, up to max_backoff (10 minutes); the records a cycle
// would have published meanwhile get their failure line without a request.
// The first request that succeeds ends the waits. With the 30 s period that
// is at most 4 refused requests in any 5 minutes (at 0, 30, 90 and 210 s,
// then one each 4, 8 and 10 minutes), whatever the number of records.
// Addresses are still learned on every cycle.
class Updater {
 public:
  // `config`, `discovery` and `log` must outlive the Updater; `config` is
  // read-only. `timings` keeps its production values but in tests.
  // `watcher`, when not null, must outlive it too, and hears of every
  // address learned or lost, every record's outcome and every cycle's end.
  Updater(const Config& config, PublishRecord publish,
          AddressDiscovery& discovery, Logger& log, UpdaterTimings timings = {},
          CycleWatcher* watcher = nullptr);

  // One update cycle. Asks each distinct source list the records use once
  // (IPv4's lists first), then publishes each list's address to every
  // record using it that is not known to hold it. The unchanged line of an
  // address comes when every record whose list gave it is known to hold it;
  // the unchanged lines come first (IPv4, then IPv6), then one line per
  // record published, in file order. Returns true
  // when, at the end of the cycle, every configured record is known to hold
  // its family's address learned in this cycle (updated, or found holding
  // it); false when an address could not be learned or a record did not
  // get it.
  bool UpdateDnspodRecords();

  // Copies what the cycles know into `facts` for the status server: per
  // record (in `facts->records`, one per configured record, in file order;
  // its domain, prefix, type and the outcome fields), per family (address,
  // which source answered, changes; not the sources' texts), the cycles'
  // durations, the counts of updates and API requests, and the back-off's
  // end. Records are described as of `facts->now` and `facts->started_at`,
  // which the caller sets first. Takes the Updater's lock briefly; never
  // waits for a cycle.
  void FillFacts(StatusFacts* facts) const;

 private:
  using Clock = std::chrono::steady_clock;

  // What cycles know of one configured record; guarded by mu_.
  struct RecordState {
    // The address the server was last seen to hold; "" when unknown.
    std::string confirmed;
    // The same, kept when a failure makes `confirmed` unknown: what the
    // record held before an update whose outcome is not known yet; "" until
    // a publish first succeeds.
    std::string held;
    // A publish of `publishing` is in flight.
    bool in_flight = false;
    std::string publishing;
    // The number of the newest address whose publish has started.
    std::uint64_t claimed = 0;
    // A failed publish may still be applied: check through the API even
    // when `confirmed` is the address, until a check started at or after
    // `recheck_from` finds the record unchanged.
    bool recheck = false;
    Clock::time_point recheck_from;
    // A publish created the record: none is created for it again.
    bool created = false;
    // What the last cycle that reached the record did, with the failure's
    // reason and when (Unix seconds).
    RecordOutcome outcome = RecordOutcome::kNone;
    std::string reason;
    std::int64_t outcome_at = 0;
    // The last time a cycle saw the record holding its address.
    std::int64_t held_at = 0;
    // The last change a cycle made, from and to which address.
    std::int64_t changed_at = 0;
    std::string changed_from;
    std::string changed_to;
  };

  // The newest address learned of one family and its number; guarded by
  // mu_.
  struct Learned {
    std::uint64_t number = 0;
    std::string address;
    // For the status facts: the source that gave it (its index), when, the
    // last failure's reason ("" after a success) and the changes seen.
    int source = -1;
    std::int64_t at = 0;
    std::string lost_reason;
    std::uint64_t changes = 0;
  };

  // Publishes the address learned as `learned`, numbered `number`, to
  // record `i` (targetOf), following the rules above, and logs its outcome
  // with the record's own address; a joined address that is not public
  // fails without a request. Returns without a line when the record is left
  // to another cycle.
  void publish(std::size_t i, std::uint64_t number, const std::string& learned);

  // The address record `i` gets when its family's address is `learned`:
  // `learned` itself, or its prefix joined with the record's ipv6_host.
  std::string targetOf(std::size_t i, const std::string& learned) const;

  // Notes the outcome of a publish for the waits of account `account`'s
  // credential (see above): a success ends them, a refusal starts or
  // doubles one. mu_ held.
  void noteCredential(std::size_t account, bool ok, bool refused);

  // Notes record `i`'s outcome for the status facts and the counts. mu_
  // held.
  void noteOutcome(std::size_t i, RecordOutcome outcome,
                   const std::string& reason, const RecordUpdate* update);
  // Notes that record `i` did not get `address` because of `reason`, and
  // tells the watcher. mu_ held.
  void noteFailed(std::size_t i, const std::string& address,
                  const std::string& reason);

  const Config& config_;
  const PublishRecord publish_;
  AddressDiscovery& discovery_;
  Logger& log_;
  const UpdaterTimings timings_;
  CycleWatcher* const watcher_;
  // Locked only to read and change the state below, never across a network
  // exchange; changed_ is signalled whenever a publish ends.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<RecordState> records_;  // records_[i]: DomainList[i]
  // The waits of one account's credential: no request with it before
  // refused_until; the wait that set it, zero while the credential works.
  struct Credential {
    Clock::time_point refused_until{};
    std::chrono::milliseconds backoff{0};
  };
  // Per account, as Config::AllAccounts orders them.
  std::vector<Credential> credentials_;
  // One distinct source list of a family, as the records use it.
  struct SourceList {
    IpFamily family;
    const std::vector<AddressSource>* sources;  // in config_
  };
  // Immutable after construction: the lists, and per record its list and
  // its account (index in Config::AllAccounts).
  std::vector<SourceList> lists_;
  std::vector<std::size_t> list_of_;
  std::vector<std::size_t> account_of_;
  std::vector<Learned> learned_;  // learned_[l]: lists_[l]'s newest
  std::uint64_t next_number_ = 0;
  // Counts for the status facts.
  CycleFacts cycles_;
  UpdateCounts updates_;
  ApiCounts api_requests_;
};

// How soon after a change of the machine's addresses a cycle starts: the
// changes of one event (a DHCP lease, a PPP link coming up, a router
// advertisement: an address removed, another added, a route or two, IPv6
// duplicate address detection ending) come within a second, and one cycle
// after the last of them sees them all.
inline constexpr std::chrono::milliseconds kEventSettle{1000};

// The least time between two cycles that address changes start: a link
// that flaps or a stream of changes costs at most one cycle per this much,
// besides the ticks. A change that comes sooner starts its cycle when the
// gap has passed.
inline constexpr std::chrono::milliseconds kEventGap{5000};

// When the address changes reported by the kernel start a cycle: the first
// change noted starts a wait of `settle`; changes noted during it join it;
// when it ends, one cycle starts; no such cycle starts sooner than `gap`
// after the previous one. Holds no clock of its own: the caller passes the
// time, so that the rule can be checked without waiting. Not locked: the
// event loop alone uses it.
class CycleTrigger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CycleTrigger(std::chrono::milliseconds settle = kEventSettle,
                        std::chrono::milliseconds gap = kEventGap)
      : settle_(settle), gap_(gap) {}

  // Notes a change reported at `now`.
  void Changed(Clock::time_point now);

  // Whether a cycle is waiting to start, and when.
  bool Pending() const { return pending_; }
  Clock::time_point Due() const { return due_; }

  // True when a cycle is due at `now`; it then counts as started at `now`.
  bool TakeDue(Clock::time_point now);

 private:
  const std::chrono::milliseconds settle_;
  const std::chrono::milliseconds gap_;
  bool pending_ = false;
  Clock::time_point due_{};
  bool started_ = false;
  Clock::time_point last_{};
};

// Runs `cycle` on a worker thread at once and then once per `period` for
// `ticks` (>= 0) periods, never waiting for a cycle before starting the
// next; returns once every cycle it started has ended. The cycles run on at
// most kMaxCyclesRunning long-lived worker threads, each started when a
// cycle finds no idle one, and joined before returning. A tick starts no
// cycle while kMaxCyclesRunning cycles are still running, nor when no
// worker can be started; the next tick tries again. An exception thrown by
// `cycle` ends that cycle and nothing else.
void RunCycles(const std::function<void()>& cycle,
               std::chrono::milliseconds period, std::int64_t ticks);

// The program's event loop: runs `cycle` at once, then on each tick of
// `period`, on each change that `events` reports (see CycleTrigger, with
// kEventSettle and kEventGap), and on each SIGUSR1 (WakeSignalFd, at once),
// on worker threads as RunCycles does. Waits with poll() on the signal pipe
// and the events' descriptor until the next tick or trigger is due; nothing
// else wakes it. Never returns. When `next_cycle_at` is not null, it is
// kept at the time (Unix seconds) the next cycle is due, for the status
// server.
[[noreturn]] void RunEventLoop(
    const std::function<void()>& cycle, std::chrono::milliseconds period,
    AddressEvents& events, std::atomic<std::int64_t>* next_cycle_at = nullptr);

}  // namespace zarix

#endif  // ZARIX_SCHEDULE_H_

// What the status server shows: a copy of what the program knows at one
// moment (the Updater's per-record state and counters, the Notifier's
// targets, the schedule), taken in one go and then rendered as a page, as
// JSON, as metrics or as a health answer without any lock held. Plain
// data: no secret is ever put in it (echo sources appear as ShownUrl shows
// them, targets by kind and host only, reasons after redaction).
//
// Times are Unix seconds (wall clock), 0 meaning "never" or "unknown".
#ifndef ZARIX_STATUS_FACTS_H_
#define ZARIX_STATUS_FACTS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnspod/record.h"
#include "net/ip_address.h"

namespace zarix {

// The wall-clock time now, in Unix seconds.
inline std::int64_t WallSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wall-clock time (Unix seconds) that `t` of the steady clock is, as
// seen now.
inline std::int64_t WallSecondsOf(std::chrono::steady_clock::time_point t) {
  const auto from_now = std::chrono::duration_cast<std::chrono::seconds>(
      t - std::chrono::steady_clock::now());
  return WallSecondsNow() + from_now.count();
}

// The last thing a cycle did with a record.
enum class RecordOutcome {
  kNone,       // no cycle has published it yet
  kUnchanged,  // found already holding the address
  kChanged,    // pointed at a new address
  kFailed,     // did not get the address; `reason` says why
};

// "none", "unchanged", "changed", "failed".
const char* RecordOutcomeName(RecordOutcome outcome);

struct RecordFacts {
  std::string domain;  // the zone
  std::string prefix;  // the record's name in the zone
  RecordType type = RecordType::kA;
  std::string line;     // the DNSPod line, "" when not configured
  std::string account;  // the account's name, "" for [common]'s
  // The index in StatusFacts::source_lists of the list its address comes
  // from.
  std::size_t source_list = 0;
  // The address DNSPod was last seen to hold, "" when not known (before the
  // first publish, and after one whose outcome is not known).
  std::string confirmed;
  // The address the record should hold now (this machine's address of its
  // family, or its prefix joined with the record's host part); "" while
  // that address is not known.
  std::string wanted;
  // confirmed == wanted, both known.
  bool holds = false;
  // Since when the record has not held its address (the program's start
  // when it never has); 0 while it holds it.
  std::int64_t failing_since = 0;
  RecordOutcome outcome = RecordOutcome::kNone;
  std::string reason;           // kFailed only: why, redacted
  std::int64_t outcome_at = 0;  // when the last outcome came
  // The last change a cycle made: when, and from which address to which.
  std::int64_t changed_at = 0;
  std::string changed_from;
  std::string changed_to;
};

// What the cycles learned from one source list (see SourceListFacts).
struct FamilyFacts {
  bool needed = false;  // some record has this family
  // The sources as a person may see them, in the order they are asked.
  std::vector<std::string> sources;
  // The index in `sources` of the one that answered last; -1 when none has.
  int answered = -1;
  std::string address;          // the newest address learned, or ""
  std::int64_t learned_at = 0;  // when the newest lookup succeeded
  std::string lost_reason;      // why the last lookup failed, "" if it did not
  std::uint64_t changes = 0;    // times the learned address changed
};

// One distinct list of address sources: [common]'s list of a family, or
// one that record sections set for themselves.
struct SourceListFacts : FamilyFacts {
  IpFamily family = IpFamily::kIpv4;
};

// One account's credential: [common]'s or an [account<NAME>]'s.
struct AccountFacts {
  std::string name;    // "" for [common]'s
  std::string api;     // "token API" or "API 3.0"
  std::string api_id;  // "token" or "api3"
  // No request with this credential before this while a back-off runs; 0
  // when none runs.
  std::int64_t backoff_until = 0;
};

// What became of a target's last delivery.
enum class DeliveryOutcome {
  kNone,       // nothing sent yet
  kDelivered,  // the service took it
  kFailed,     // the last try failed; it will be tried again
  kDropped,    // given up (too many tries, the queue full, the end)
};

// "none", "delivered", "failed", "dropped".
const char* DeliveryOutcomeName(DeliveryOutcome outcome);

struct TargetFacts {
  std::string kind;  // NotifyKindName
  std::string host;  // the URL's host: the only part of it ever shown
  DeliveryOutcome last = DeliveryOutcome::kNone;
  std::int64_t last_at = 0;
  std::size_t waiting = 0;      // notices queued
  std::uint64_t delivered = 0;  // tries that the service took
  std::uint64_t failed = 0;     // tries that failed
  std::uint64_t dropped = 0;    // notices given up
};

// The bounds, in seconds, of the cycle duration histogram's buckets; the
// last bucket (+Inf) is implied.
inline constexpr std::array<double, 8> kCycleSecondsBuckets = {
    0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct CycleFacts {
  std::uint64_t count = 0;  // cycles ended
  double seconds_sum = 0;   // their durations, summed
  // Cycles whose duration is at most kCycleSecondsBuckets[i] (cumulative,
  // as Prometheus' buckets are); count is the +Inf bucket.
  std::array<std::uint64_t, kCycleSecondsBuckets.size()> at_most{};
  std::int64_t last_ok_at = 0;  // the end of the last cycle that succeeded
  std::int64_t last_end_at = 0;
  bool last_ok = false;
};

// Updates by outcome: one per record publish.
struct UpdateCounts {
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t failed = 0;
};

// Requests to the API by outcome: one per record publish that reached the
// network (a publish lists the record and changes it only when needed).
struct ApiCounts {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;     // a definite failure of the exchange or API
  std::uint64_t refused = 0;    // the API refused the credential
  std::uint64_t uncertain = 0;  // sent, but the outcome is not known
};

struct StatusFacts {
  std::string version;
  std::int64_t now = 0;
  std::int64_t started_at = 0;
  // "token API" or "API 3.0", and its machine-readable name ("token" or
  // "api3").
  std::string api;
  std::string api_id;
  // No request with the credential before this while a back-off runs; 0
  // when none runs.
  std::int64_t backoff_until = 0;
  // When the schedule starts its next cycle (the next tick), 0 if unknown.
  std::int64_t next_cycle_at = 0;
  std::vector<RecordFacts> records;  // in file order
  // Per family, [common]'s list (or the first list of the family when
  // every record of it has its own).
  ByFamily<FamilyFacts> families;
  // Every distinct source list, IPv4's first.
  std::vector<SourceListFacts> source_lists;
  // Every account, as Config::AllAccounts orders them ([common]'s first).
  std::vector<AccountFacts> accounts;
  std::vector<TargetFacts> targets;  // in file order
  CycleFacts cycles;
  UpdateCounts updates;
  ApiCounts api_requests;
};

}  // namespace zarix

#endif  // ZARIX_STATUS_FACTS_H_

// The status server's facts and answers: StatusSource gathers a
// StatusFacts from what the program already keeps (the Updater's records
// and counts, the Notifier's targets, the schedule's next cycle) and
// answers the server's requests from it; StartStatusServer serves it where
// [status] says; AskHealth is the client side of `zarix -health`.
//
// Endpoints (GET and HEAD):
//   /              the page (status/render.h, StatusPage)
//   /status.json   the same facts as JSON
//   /metrics       Prometheus text format 0.0.4
//   /healthz       200 "ok", or 503 with a one-line reason (HealthOf with
//                  [status] grace)
// and POST /cycle, from this machine only (loopback or the socket): starts
// a cycle now, as SIGUSR1 does, and answers 202. Nothing else changes
// anything; any other path is 404, any other method 405.
//
// No answer holds a secret: every reason is passed through the
// configuration's SecretValues (as notices are), echo URLs appear as
// ShownUrl shows them and targets by kind and host only.
//
// Thread safety: Facts and Serve may be called from any thread.
#ifndef ZARIX_STATUS_SOURCE_H_
#define ZARIX_STATUS_SOURCE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config.h"
#include "net/http.h"
#include "net/secret_values.h"
#include "notifier.h"
#include "schedule.h"
#include "status/facts.h"
#include "status/server.h"

namespace zarix {

// The shortest time between two cycles asked for through POST /cycle: a
// local client that asks in a loop gets 429 rather than a cycle (and a
// request to every address source) each time.
inline constexpr std::chrono::seconds kCycleRequestGap{5};

class StatusSource {
 public:
  // `config` and `updater` must outlive it, and `notifier` and
  // `next_cycle_at` when not null. `request_cycle` is what POST /cycle
  // does (nothing when empty: the route then answers 404); it is done at
  // most once per kCycleRequestGap, whoever asks.
  StatusSource(const Config& config, const Updater& updater,
               const Notifier* notifier,
               const std::atomic<std::int64_t>* next_cycle_at,
               std::function<void()> request_cycle = {});

  StatusFacts Facts() const;
  ServerReply Serve(const ServerRequest& request) const;

 private:
  const Config& config_;
  const Updater& updater_;
  const Notifier* const notifier_;
  const std::atomic<std::int64_t>* const next_cycle_at_;
  const std::function<void()> request_cycle_;
  // When POST /cycle last asked for a cycle (steady clock, nanoseconds).
  mutable std::atomic<std::int64_t> cycle_requested_at_;
  const SecretValues secrets_;
  const std::int64_t started_at_;
};

// Starts the server of config.StatusServer (which must be set) for
// `source`, which must outlive it. Fails as StatusServer::Start does.
Result<std::unique_ptr<StatusServer>> StartStatusServer(
    const Config& config, const StatusSource& source);

// Asks the status server of `config` for /healthz (over its socket, or to
// its address; an address that listens on every address of a family is
// asked on that family's loopback address): returns 0 when it answers 200,
// 1 otherwise, with `*line` set to one line saying what it answered or why
// it could not be asked. Without a [status] section: 1 and a line saying
// so.
int AskHealth(const Config& config, std::string* line, HttpOptions http = {});

}  // namespace zarix

#endif  // ZARIX_STATUS_SOURCE_H_

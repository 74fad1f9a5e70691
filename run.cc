#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "base/log.h"
#include "net/events.h"
#include "net/public_ip.h"
#include "notifier.h"
#include "schedule.h"
#include "status_source.h"

namespace zarix {

void RunUpdateSchedule(const Config& config) {
  // These live until the process ends, since RunEventLoop never returns;
  // cycles still running use them.
  Logger log(2);
  const HttpOptions http = HttpOptionsOf(config);
  AddressDiscovery discovery(EchoOptions{http});
  Notifier notifier(config, log, http);
  Updater updater(config, PublishFor(config), discovery, log, {}, &notifier);
  std::atomic<std::int64_t> next_cycle_at{0};
  // POST /cycle asks for a cycle as SIGUSR1 does: the signal, sent to the
  // process, reaches the event loop's thread, the only one not blocking it.
  // Without the signal's pipe SIGUSR1 would end the process, so there is
  // no such route then.
  std::function<void()> request_cycle;
  if (WakeSignalFd() >= 0)
    request_cycle = [] { (void)kill(getpid(), SIGUSR1); };
  StatusSource source(config, updater, &notifier, &next_cycle_at,
                      std::move(request_cycle));
  std::unique_ptr<StatusServer> server;
  if (config.StatusServer) {
    // A server that cannot start (the port taken, say) is logged; the
    // records are kept up to date all the same.
    Result<std::unique_ptr<StatusServer>> started =
        StartStatusServer(config, source);
    if (started.ok()) {
      server = std::move(started.value());
      log.Log("状态页：在 " + config.StatusServer->listen.Text() +
              " 上提供服务\n");
    } else {
      log.Log("状态页：未能启动：" + started.status.message() + "\n");
    }
  }
  AddressEvents events;
  (void)events.Open();
  RunEventLoop([&updater] { updater.UpdateDnspodRecords(); }, kSchedulePeriod,
               events, &next_cycle_at);
}

int RunOnce(const Config& config) {
  Logger log(2);
  const HttpOptions http = HttpOptionsOf(config);
  AddressDiscovery discovery(EchoOptions{http});
  Notifier notifier(config, log, http);
  Updater updater(config, PublishFor(config), discovery, log, {}, &notifier);
  const int status = updater.UpdateDnspodRecords() ? 0 : 1;
  // A cron run's notices (a changed address above all) go out before it
  // exits: up to kOnceNotifyWait for the queues, then what remains is
  // dropped with one line per target saying how many (an exchange under
  // way ends within its own limit).
  notifier.Finish(kOnceNotifyWait);
  return status;
}

}  // namespace zarix

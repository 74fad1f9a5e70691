#include "run.h"

#include "base/log.h"
#include "net/public_ip.h"
#include "notifier.h"
#include "schedule.h"

namespace zarix {

void RunUpdateSchedule(const Config& config) {
  // These live until the process ends, since RunEventLoop never returns;
  // cycles still running use them.
  Logger log(2);
  AddressDiscovery discovery;
  Notifier notifier(config, log);
  Updater updater(config, PublishFor(config, {}, {}), discovery, log, {},
                  &notifier);
  AddressEvents events;
  (void)events.Open();
  RunEventLoop([&updater] { updater.UpdateDnspodRecords(); }, kSchedulePeriod,
               events);
}

int RunOnce(const Config& config) {
  Logger log(2);
  AddressDiscovery discovery;
  Notifier notifier(config, log);
  Updater updater(config, PublishFor(config, {}, {}), discovery, log, {},
                  &notifier);
  const int status = updater.UpdateDnspodRecords() ? 0 : 1;
  // A cron run's notices (a changed address above all) go out before it
  // exits: up to kOnceNotifyWait for the queues, then what remains is
  // dropped with one line per target saying how many (an exchange under
  // way ends within its own limit).
  notifier.Finish(kOnceNotifyWait);
  return status;
}

}  // namespace zarix

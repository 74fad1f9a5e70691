// The program's two ways of running its cycles with everything they need
// (the API client, the address discovery, the log, the notifications):
// for ever on the schedule, or once.
#ifndef ZARIX_RUN_H_
#define ZARIX_RUN_H_

#include <chrono>

#include "config.h"

namespace zarix {

// The program's main loop for a complete `config`, which must stay alive
// and unchanged: creates the API client (PublishFor), the address
// discovery and the notifications (Notifier), opens the kernel's address
// reports (AddressEvents; without them the ticks alone start cycles), then runs
// UpdateDnspodRecords in RunEventLoop, publishing through the client. Never
// returns.
[[noreturn]] void RunUpdateSchedule(const Config& config);

// How long a -once run waits for its notifications to be delivered.
inline constexpr std::chrono::milliseconds kOnceNotifyWait{10000};

// One cycle for a complete `config` with the same client, discovery, log
// lines and notifications as the schedule's, for cron, timers and hooks:
// returns 0 when every configured record holds its family's address
// afterwards (updated, or already), 1 otherwise. Waits up to
// kOnceNotifyWait for the notifications to go out before returning.
int RunOnce(const Config& config);

}  // namespace zarix

#endif  // ZARIX_RUN_H_

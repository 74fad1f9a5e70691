// CycleWatcher: how the update cycle tells what it did besides its log
// lines, for the notifications. The Updater (schedule.h) calls it; the
// Notifier (notifier.h) implements it. It lives in a header of its own, below
// both, so that neither includes the other.
#ifndef ZARIX_WATCHER_H_
#define ZARIX_WATCHER_H_

#include <cstddef>
#include <string>

#include "dnspod/record.h"
#include "net/ip_address.h"

namespace zarix {

// What an Updater tells of its cycles besides its log lines, for the
// notifications (notifier.h). The calls come from the cycles' threads,
// several at once; the record calls come in the order the publishes of
// that record end, under the Updater's lock, so an implementation must
// return at once, never wait for the network, and never call back into the
// Updater.
class CycleWatcher {
 public:
  virtual ~CycleWatcher() = default;
  // A cycle learned `address` of `family`. Address calls come under the
  // Updater's lock too, in the order the lookups started; a lookup that a
  // newer one overtook is not told.
  virtual void AddressLearned(IpFamily family, const std::string& address) = 0;
  // No source of `family` gave a usable address; `reason` says why.
  virtual void AddressLost(IpFamily family, const std::string& reason) = 0;
  // Record `record` (its index in Config::DomainList) holds `address`,
  // after `update` (what it held, whether it was changed). An update whose
  // outcome was unknown and that a later check finds carried out counts as
  // changed, from the address the record held before it.
  virtual void RecordHolds(std::size_t record, const std::string& address,
                           const RecordUpdate& update) = 0;
  // Record `record` did not get `address`; `reason` says why, with no
  // secret in it.
  virtual void RecordFailed(std::size_t record, const std::string& address,
                            const std::string& reason) = 0;
  // A cycle ended; `ok` is what UpdateDnspodRecords returns.
  virtual void CycleEnded(bool ok) = 0;
};

}  // namespace zarix

#endif  // ZARIX_WATCHER_H_

// What the API clients report of one record they were asked to point at an
// address: the value they found and whether they had to change it. The update
// cycle uses it to tell a record it changed from one that already held the
// address, and both clients return it from SetDdnsRecord. A failed
// SetDdnsRecord says through its `uncertain` argument whether its update
// request may still have been applied (sent, but the reply lost, late or not
// the API's own).
//
// A plain value; copy it freely.
#ifndef ZARIX_RECORD_H_
#define ZARIX_RECORD_H_

#include <string>

namespace zarix {

struct RecordUpdate {
  // The record's value as listed before the update.
  std::string previous;
  // True when an update request was sent and confirmed; false when the
  // record already held the address and nothing was sent.
  bool changed = false;
};

}  // namespace zarix

#endif  // ZARIX_RECORD_H_

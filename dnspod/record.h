// The records the program keeps current: their type, which says the address
// family they hold, and what the API clients report of one record they were
// asked to point at an address: the value they found and whether they had
// to change it, or to create it (RecordCreation). The update cycle uses it
// to tell a record it changed from one that already held the address, and
// both clients return it from SetDdnsRecord; a failed SetDdnsRecord says
// more through a FailureDetail.
//
// A plain value; copy it freely.
#ifndef ZARIX_RECORD_H_
#define ZARIX_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"

namespace zarix {

// The type of a record the program maintains. The configuration reader
// parses it once; the rest of the program asks it for the family, and only
// the configuration reader and the API clients' encoders spell it as text.
enum class RecordType {
  kA,     // holds an IPv4 address
  kAaaa,  // holds an IPv6 address
};

// The family of the address a record of `type` holds.
constexpr IpFamily FamilyOf(RecordType type) {
  return type == RecordType::kAaaa ? IpFamily::kIpv6 : IpFamily::kIpv4;
}

// "A" or "AAAA", as the configuration and both APIs write it.
constexpr const char* RecordTypeName(RecordType type) {
  return type == RecordType::kAaaa ? "AAAA" : "A";
}

// The type named `text`, letters in either case ("a", "Aaaa"); none for any
// other text.
std::optional<RecordType> ParseRecordType(std::string_view text);

// Whether a record listed on the line named `name`, whose id is `id`, is
// on the line `wanted`: the line as a configuration names it, by its name
// as DNSPod lists it ("默认", "电信") or by its id ("0", "10=1"). An empty
// `wanted` takes every line.
inline bool OnLine(std::string_view wanted, std::string_view name,
                   std::string_view id) {
  return wanted.empty() || wanted == name || (!id.empty() && wanted == id);
}

struct RecordUpdate {
  // The record's value as listed before the update.
  std::string previous;
  // True when an update request was sent and confirmed; false when the
  // record already held the address and nothing was sent.
  bool changed = false;
  // True when no such record existed and it was created holding the
  // address (`changed` is then true and `previous` empty).
  bool created = false;
};

// The name DNSPod gives its default line.
inline constexpr char kDefaultLine[] = "默认";

// What SetDdnsRecord is to give a record it does not find, when it is
// allowed to create one. The record's line is the one SetDdnsRecord was
// asked for: a line name ("电信") or id ("10=1"); none means kDefaultLine.
// The record is created enabled, holding the address it was to be pointed
// at.
struct RecordCreation {
  // Seconds. DNSPod's free plan takes nothing under 600.
  std::int64_t ttl = 600;
};

// Whether `line` names a line by its id, as DNSPod writes line ids: digits
// ("0"), or digits, '=' and digits ("10=1"); otherwise it is a line's name.
bool IsLineId(std::string_view line);

// A record as an API lists it, for a person to read (-check): the values as
// text, whatever type the API sends them in.
struct ListedRecord {
  std::string value;
  std::string line;     // the line's name, e.g. "默认"
  std::string ttl;      // seconds, e.g. "600"
  bool enabled = true;  // false when the API lists it as disabled
  // The lines of the other enabled records of this name and type, when the
  // lookup named no line: DNSPod resolves by line, and a person should
  // know which of them a publish would change.
  std::vector<std::string> other_lines;
};

// What a failed SetDdnsRecord tells its caller beyond the error's text.
struct FailureDetail {
  // The update request was sent and no answer of the API's own came back
  // (the reply was lost, late, not 2xx or not the API's): the update may
  // still be applied.
  bool uncertain = false;
  // The API refused the credential or the account's use of it: a failed
  // login, too many failed logins, a usage limit, a refused location (token
  // API status -1, -8, -2, 85), AuthFailure.* or RequestLimitExceeded* (API
  // 3.0). No further request should be sent with that credential for a
  // while: DNSPod locks an account's logins after 30 failures in 5 minutes.
  bool credential_refused = false;
};

}  // namespace zarix

#endif  // ZARIX_RECORD_H_

// The DNSPod API's JSON replies and their decoding.
//
// Decoding is strict about syntax and types and lenient about names:
//   - the body must be one JSON value with nothing but white space around
//     it; an empty body fails; a top-level array, string, number or boolean
//     fails; a top-level null decodes to empty fields;
//   - object members are matched to fields by name, an exact match first,
//     otherwise a match without regard to ASCII letter case (where U+017F
//     also matches 's' and U+212A matches 'k');
//   - members are applied in document order, a later duplicate overwriting
//     an earlier one; null leaves a field as it is;
//   - a number, boolean, array or object where a string field is expected
//     fails the whole decode, also for fields the program never reads;
//     the one field that also takes a number is the "id" of an update
//     reply's "record", which DNSPod sends as a number: a non-negative
//     integer written without fraction or exponent, decoded to its decimal
//     text; a negative or non-integer number there fails;
//   - "status" and an update reply's "record" must be objects, "records" an
//     array of objects (or null);
//   - members that no field names are ignored, whatever their type;
//   - a "records" array of more than kMaxRecords elements fails the decode
//     (a null or {} element counts, since it still makes a record).
//
// The decoded reply takes memory in proportion to the body: no element of
// the body decodes into much more than its own size, and nothing is kept of
// ignored values, member names or nesting. The record limit keeps it so for
// records, each of which costs a RecordInfo even when the body spells it in
// two bytes. An update reply keeps one "record" (a repeated one applies its
// members onto the earlier one), whose numeric id takes at most 20 bytes.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_DNSPOD_JSON_H_
#define ZARIX_DNSPOD_JSON_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "dnspod/api_limits.h"

namespace zarix {

// The "status" object of every reply.
struct ReplyStatus {
  std::string Code;       // "code"
  std::string Message;    // "message"
  std::string CreatedAt;  // "created_at"
};

// One DNS record of a zone, as Record.List lists it.
struct RecordInfo {
  std::string Id;             // "id"
  std::string Ttl;            // "ttl"
  std::string Value;          // "value"
  std::string Enabled;        // "enabled"
  std::string Status;         // "status"
  std::string UpdatedOn;      // "updated_on"
  std::string Name;           // "name"
  std::string Line;           // "line"
  std::string LineId;         // "line_id"
  std::string Type;           // "type"
  std::string MonitorStatus;  // "monitor_status"
  std::string Remark;         // "remark"
  std::string UseAqb;         // "use_aqb"
  std::string Mx;             // "mx"
};

// The reply of Record.List.
struct RecordList {
  ReplyStatus Status;               // "status"
  std::vector<RecordInfo> Records;  // "records"
};

// The "record" object of a Record.Ddns or Record.Modify reply: the record
// the update changed, as the API names it; of a Record.Create reply: the
// record made. Its other members ("name",
// "status") are not read.
struct UpdatedRecord {
  // "id", as text: DNSPod sends a number, which decodes to its decimal
  // digits ("16894439"); a string is taken as it is.
  std::string Id;
  // "value", the record's value after the update; none when the reply
  // carries no string there.
  std::optional<std::string> Value;
};

// The reply of Record.Ddns and Record.Modify, and of Record.Create, which
// has the same shape.
struct DdnsReply {
  ReplyStatus Status;      // "status"
  bool HasRecord = false;  // the reply held a "record" object
  UpdatedRecord Record;    // "record"
};

// Decode `body` into `*out`, which should be a new value (fields a reply
// leaves out keep what `*out` held). On failure returns the decoder's message;
// `*out` is then unspecified.
Status DecodeRecordList(std::string_view body, RecordList* out);
Status DecodeDdnsReply(std::string_view body, DdnsReply* out);

}  // namespace zarix

#endif  // ZARIX_DNSPOD_JSON_H_

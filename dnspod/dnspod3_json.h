// The JSON replies of DNSPod's API 3.0 that the program reads, and their
// decoding: DescribeRecordList, and ModifyDynamicDNS and CreateRecord, whose
// replies have the same shape.
//
// Every reply is one object {"Response": {...}}; a failed call's Response
// holds {"Error": {"Code": ..., "Message": ...}} and every Response a
// "RequestId". Decoding is strict about syntax and about the types of the
// members read, and ignores everything else:
//   - the body must be one JSON value with nothing but white space around
//     it; an empty body, a leading byte order mark or a NUL byte fails; a
//     top-level array, string, number or boolean fails; a top-level null
//     decodes to an absent Response;
//   - members are matched by their exact names, as the API writes them;
//     members that no field names are skipped, whatever their type;
//   - strings must be strings; RecordId and TTL must be integers in
//     [0, 2^64), written without fraction or exponent; Response, Error and
//     each element of RecordList must be objects, RecordList an array;
//   - null leaves a field as it is; a later duplicate member overwrites an
//     earlier one, a repeated RecordList replaces the earlier list;
//   - a RecordList of more than kMaxRecords elements fails.
// Only the fields the program reads are stored, so memory stays in
// proportion to them, not to the body.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_DNSPOD3_JSON_H_
#define ZARIX_DNSPOD3_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "dnspod/api_limits.h"

namespace zarix {

// "Response"."Error" of a failed call.
struct ApiError {
  std::string Code;     // "Code", e.g. "AuthFailure.SignatureFailure"
  std::string Message;  // "Message"
};

// What every reply's "Response" holds.
struct ApiResponse {
  bool Present = false;   // the reply had a "Response" object
  bool HasError = false;  // that object had an "Error" object
  ApiError Error;         // "Error"
  std::string RequestId;  // "RequestId"
};

// One element of DescribeRecordList's "RecordList".
struct RecordListItem {
  std::optional<std::uint64_t> RecordId;  // "RecordId"
  std::string Name;                       // "Name", the prefix, e.g. "www"
  std::string Type;                       // "Type", e.g. "A"
  std::string Value;                      // "Value"
  std::string Line;                       // "Line", e.g. "默认"
  std::string LineId;                     // "LineId", e.g. "0"
  std::optional<std::uint64_t> TTL;       // "TTL"
  std::string Status;                     // "Status", "ENABLE" or "DISABLE"
};

struct DescribeRecordListReply {
  ApiResponse Response;
  std::vector<RecordListItem> RecordList;  // "Response"."RecordList"
};

// The reply of ModifyDynamicDNS or CreateRecord: the record changed or made.
struct ModifyDynamicDnsReply {
  ApiResponse Response;
  std::optional<std::uint64_t> RecordId;  // "Response"."RecordId"
};

// Decode `body` into `*out`, which should be a new value. On failure returns
// a message starting with "json: " that quotes no part of the body; `*out`
// is then unspecified.
Status DecodeDescribeRecordList(std::string_view body,
                                DescribeRecordListReply* out);
Status DecodeModifyDynamicDns(std::string_view body,
                              ModifyDynamicDnsReply* out);

}  // namespace zarix

#endif  // ZARIX_DNSPOD3_JSON_H_

// Fuzzes the decoding of DNSPod API 3.0 replies with arbitrary response
// bodies.
//
// Both decoders (DescribeRecordList and ModifyDynamicDNS) run on every input
// and are compared with a second, much simpler decoding: the body parsed into
// a whole JSON tree, then walked. The two must agree on success or failure
// and, on success, on every field. The tree merges members of the same exact
// name, so for bodies with such duplicates only the weaker checks apply:
//   - a body that is not one valid JSON value fails both decoders;
//   - when both decoders succeed they read the same Response (they differ
//     only in RecordList and RecordId);
//   - a decoded RecordList holds at most kMaxRecords records;
//   - every failure message starts with "json: ", is at most 169 bytes and
//     holds no control character, so that it fits one log line; and it
//     quotes nothing of the body: it is one of the decoders' own texts, or
//     the library's parse-error text, whose only quotation of the body (the
//     token after "; last read: ") is cut off.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dnspod/dnspod3_json.h"
#include "dnspod/dnspod_json.h"
#include "json_tree.h"

namespace {

using Tree = nlohmann::json;

void Check(bool ok, const char* what) {
  zarix::fuzz::CheckFor("dnspod3_json_fuzz", ok, what);
}

auto Fields(const zarix::ApiResponse& r) {
  return std::tie(r.Present, r.HasError, r.Error.Code, r.Error.Message,
                  r.RequestId);
}

auto Fields(const zarix::RecordListItem& r) {
  return std::tie(r.RecordId, r.Name, r.Type, r.Value, r.Line, r.LineId, r.TTL,
                  r.Status);
}

bool SameRecords(const std::vector<zarix::RecordListItem>& a,
                 const std::vector<zarix::RecordListItem>& b) {
  return zarix::fuzz::SameElements(
      a, b, [](const zarix::RecordListItem& r) { return Fields(r); });
}

// Applies a string member's value; false where it is neither a string nor
// null.
bool TakeString(const Tree& value, std::string* out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  *out = value.get<std::string>();
  return true;
}

// Applies an integer member's value; false where it is not an integer token
// (no fraction, no exponent, within 64 bits) of a value of at least 0, nor
// null. "-0" is such a token; the tree holds it as a signed 0.
bool TakeInteger(const Tree& value, std::optional<std::uint64_t>* out) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    *out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    *out = 0;
    return true;
  }
  return false;
}

bool ApplyRecord(const Tree& element, zarix::RecordListItem* out) {
  if (!element.is_object()) return false;
  for (const auto& member : element.items()) {
    const std::string& name = member.key();
    const Tree& value = member.value();
    bool ok = true;
    if (name == "RecordId") {
      ok = TakeInteger(value, &out->RecordId);
    } else if (name == "TTL") {
      ok = TakeInteger(value, &out->TTL);
    } else if (name == "Name") {
      ok = TakeString(value, &out->Name);
    } else if (name == "Type") {
      ok = TakeString(value, &out->Type);
    } else if (name == "Value") {
      ok = TakeString(value, &out->Value);
    } else if (name == "Line") {
      ok = TakeString(value, &out->Line);
    } else if (name == "LineId") {
      ok = TakeString(value, &out->LineId);
    } else if (name == "Status") {
      ok = TakeString(value, &out->Status);
    }
    if (!ok) return false;
  }
  return true;
}

// What the tree decodes to. `records` is null for ModifyDynamicDNS, which
// reads no RecordList; `record_id` null for DescribeRecordList, which reads
// no Response.RecordId.
bool ApplyReply(const Tree& tree, zarix::ApiResponse* response,
                std::vector<zarix::RecordListItem>* records,
                std::optional<std::uint64_t>* record_id) {
  if (tree.is_null()) return true;
  if (!tree.is_object()) return false;
  const auto top = tree.find("Response");
  if (top == tree.end() || top->is_null()) return true;
  if (!top->is_object()) return false;
  response->Present = true;
  for (const auto& member : top->items()) {
    const std::string& name = member.key();
    const Tree& value = member.value();
    if (name == "Error") {
      if (value.is_null()) continue;
      if (!value.is_object()) return false;
      response->HasError = true;
      for (const auto& e : value.items()) {
        const std::string& key = e.key();
        if ((key == "Code" && !TakeString(e.value(), &response->Error.Code)) ||
            (key == "Message" &&
             !TakeString(e.value(), &response->Error.Message))) {
          return false;
        }
      }
    } else if (name == "RequestId") {
      if (!TakeString(value, &response->RequestId)) return false;
    } else if (name == "RecordList" && records != nullptr) {
      if (value.is_null()) continue;
      if (!value.is_array()) return false;
      if (value.size() > zarix::kMaxRecords) return false;
      records->clear();
      for (const Tree& element : value) {
        records->emplace_back();
        if (!ApplyRecord(element, &records->back())) return false;
      }
    } else if (name == "RecordId" && record_id != nullptr) {
      if (!TakeInteger(value, record_id)) return false;
    }
  }
  return true;
}

using Parsed = zarix::fuzz::ParsedTree<Tree>;

// The decoders' own failure texts after "json: ". "cannot decode KIND into
// TARGET" names only a kind of value and a field.
// Whether `text` is one of the syntax check's failures: a fixed WHAT, then
// " at line L, column C" (CheckSyntax in json_strict.h).
bool isSyntaxText(std::string_view text) {
  static const std::set<std::string> kWhat = {
      "invalid byte order mark",
      "unexpected NUL byte",
      "expected the end of input",
      "expected ',' or '}'",
      "expected ',' or ']'",
      "unexpected end of input",
      "expected a member name",
      "expected ':'",
      "expected a value",
      "invalid literal",
      "invalid string: missing closing quote",
      "invalid string: control character must be escaped",
      "invalid string: invalid escape",
      "invalid string: unpaired surrogate",
      "invalid string: \\u must be followed by 4 hex digits",
      "invalid string: ill-formed UTF-8",
      "invalid number",
      "number overflow"};
  const std::size_t at = text.find(" at line ");
  if (at == std::string_view::npos ||
      kWhat.count(std::string(text.substr(0, at))) == 0) {
    return false;
  }
  // The rest is "DIGITS, column DIGITS" and nothing else.
  std::string_view rest = text.substr(at + 9);
  auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || rest.substr(0, 9) != ", column ") return false;
  rest.remove_prefix(9);
  return digits() && rest.empty();
}

bool IsOwnText(std::string_view text) {
  static const std::set<std::string> kOwn = [] {
    std::set<std::string> own = {
        "cannot decode",
        "unexpected binary value",
        "invalid byte order mark looking for beginning of value",
        "invalid character NUL after top-level value",
        "more than " + std::to_string(zarix::kMaxRecords) +
            " records in RecordList",
    };
    const char* kinds[] = {"null",
                           "boolean",
                           "negative number",
                           "number",
                           "non-integer number",
                           "string",
                           "object",
                           "array"};
    const char* targets[] = {
        "string field RequestId",   "string field Code",
        "string field Message",     "string field Name",
        "string field Type",        "string field Value",
        "string field Line",        "string field LineId",
        "string field Status",      "integer field RecordId",
        "integer field TTL",        "object field Response",
        "object field Error",       "array field RecordList",
        "an element of RecordList", "the reply object"};
    for (const char* kind : kinds) {
      for (const char* target : targets) {
        own.insert(std::string("cannot decode ") + kind + " into " + target);
      }
    }
    return own;
  }();
  return kOwn.count(std::string(text)) != 0 || isSyntaxText(text);
}

void CheckMessage(const zarix::Status& s) {
  zarix::fuzz::CheckErrorShape("dnspod3_json_fuzz", s);
  if (s.ok()) return;
  const std::string& m = s.message();
  const std::string_view text = std::string_view(m).substr(6);
  if (IsOwnText(text)) return;
  Check(text.compare(0, 20, "parse error at line ") == 0,
        "a failure message is the decoder's own or a parse error: no other "
        "library text is known to quote nothing of the body");
  Check(text.find("; last read: ") == std::string_view::npos,
        "a parse error's quotation of the body is cut off");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  zarix::DescribeRecordListReply list;
  const zarix::Status list_status =
      zarix::DecodeDescribeRecordList(body, &list);
  CheckMessage(list_status);
  if (list_status.ok()) {
    Check(list.RecordList.size() <= zarix::kMaxRecords,
          "at most kMaxRecords records");
  }

  zarix::ModifyDynamicDnsReply modify;
  const zarix::Status modify_status =
      zarix::DecodeModifyDynamicDns(body, &modify);
  CheckMessage(modify_status);

  if (list_status.ok() && modify_status.ok()) {
    Check(Fields(list.Response) == Fields(modify.Response),
          "both decoders read the same Response");
  }

  const Parsed parsed = zarix::fuzz::ParseTree<Tree>(body);
  if (!parsed.valid) {
    Check(!list_status.ok(),
          "DescribeRecordList rejects a body that is not JSON");
    Check(!modify_status.ok(),
          "ModifyDynamicDNS rejects a body that is not JSON");
    return 0;
  }
  if (parsed.repeats_a_name) return 0;

  zarix::ApiResponse want_response;
  std::vector<zarix::RecordListItem> want_records;
  const bool list_ok =
      ApplyReply(parsed.tree, &want_response, &want_records, nullptr);
  Check(list_status.ok() == list_ok,
        "DescribeRecordList succeeds exactly when the tree decodes");
  if (list_ok) {
    Check(Fields(list.Response) == Fields(want_response),
          "DescribeRecordList's Response matches the tree");
    Check(SameRecords(list.RecordList, want_records),
          "DescribeRecordList's records match the tree");
  }

  want_response = zarix::ApiResponse();
  std::optional<std::uint64_t> want_id;
  const bool modify_ok =
      ApplyReply(parsed.tree, &want_response, nullptr, &want_id);
  Check(modify_status.ok() == modify_ok,
        "ModifyDynamicDNS succeeds exactly when the tree decodes");
  if (modify_ok) {
    Check(Fields(modify.Response) == Fields(want_response),
          "ModifyDynamicDNS's Response matches the tree");
    Check(modify.RecordId == want_id,
          "ModifyDynamicDNS's RecordId matches the tree");
  }
  return 0;
}

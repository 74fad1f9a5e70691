// Fuzzes the decoding of DNSPod replies with arbitrary response bodies.
//
// Both decoders run on every input and are compared with a second, much
// simpler decoding: the body parsed into a whole JSON tree (keeping member
// order), then walked. The two must agree on success or failure and, on
// success, on every field. The tree merges members of the same exact name,
// so for bodies with such duplicates only the weaker checks apply:
//   - a body that is not one valid JSON value fails both decoders;
//   - when both decoders succeed, they read the same status; when
//     Record.List's decoding succeeds and Record.Ddns's fails, the fault
//     lies in the one member only Record.Ddns reads, "record" (Record.List
//     skips it, as Record.Ddns skips "records");
//   - every failure message starts with "json: ", is at most 169 bytes and
//     holds no control character, so that it fits one log line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dnspod/dnspod_json.h"
#include "json_tree.h"

namespace {

using Tree = nlohmann::ordered_json;

void Check(bool ok, const char* what) {
  zarix::fuzz::CheckFor("dnspod_json_fuzz", ok, what);
}

auto Fields(const zarix::ReplyStatus& s) {
  return std::tie(s.Code, s.Message, s.CreatedAt);
}

auto Fields(const zarix::DdnsReply& r) {
  return std::tuple_cat(Fields(r.Status),
                        std::tie(r.HasRecord, r.Record.Id, r.Record.Value));
}

auto Fields(const zarix::RecordInfo& r) {
  return std::tie(r.Id, r.Ttl, r.Value, r.Enabled, r.Status, r.UpdatedOn,
                  r.Name, r.Line, r.LineId, r.Type, r.MonitorStatus, r.Remark,
                  r.UseAqb, r.Mx);
}

bool SameRecords(const std::vector<zarix::RecordInfo>& a,
                 const std::vector<zarix::RecordInfo>& b) {
  return zarix::fuzz::SameElements(
      a, b, [](const zarix::RecordInfo& r) { return Fields(r); });
}

// A member name in the form the field tables use: ASCII letters in lower
// case, U+017F (long s) as 's' and U+212A (Kelvin sign) as 'k'. The tree
// holds only valid UTF-8, so those byte sequences are always whole
// characters.
std::string Folded(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 2;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 3;
    } else {
      char c = name[i++];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      out += c;
    }
  }
  return out;
}

template <typename T>
struct Named {
  const char* name;
  std::string T::*member;
};

const Named<zarix::ReplyStatus> kStatusNames[] = {
    {"code", &zarix::ReplyStatus::Code},
    {"message", &zarix::ReplyStatus::Message},
    {"created_at", &zarix::ReplyStatus::CreatedAt},
};

const Named<zarix::RecordInfo> kRecordNames[] = {
    {"id", &zarix::RecordInfo::Id},
    {"ttl", &zarix::RecordInfo::Ttl},
    {"value", &zarix::RecordInfo::Value},
    {"enabled", &zarix::RecordInfo::Enabled},
    {"status", &zarix::RecordInfo::Status},
    {"updated_on", &zarix::RecordInfo::UpdatedOn},
    {"name", &zarix::RecordInfo::Name},
    {"line", &zarix::RecordInfo::Line},
    {"line_id", &zarix::RecordInfo::LineId},
    {"type", &zarix::RecordInfo::Type},
    {"monitor_status", &zarix::RecordInfo::MonitorStatus},
    {"remark", &zarix::RecordInfo::Remark},
    {"use_aqb", &zarix::RecordInfo::UseAqb},
    {"mx", &zarix::RecordInfo::Mx},
};

// Applies the string members of `object` to `*out`; false on a member of the
// wrong type.
template <typename T, std::size_t N>
bool ApplyStrings(const Tree& object, const Named<T> (&names)[N], T* out) {
  for (const auto& member : object.items()) {
    const std::string folded = Folded(member.key());
    for (const Named<T>& n : names) {
      if (folded != n.name) continue;
      if (member.value().is_null()) break;
      if (!member.value().is_string()) return false;
      out->*(n.member) = member.value().template get<std::string>();
      break;
    }
  }
  return true;
}

// Applies the members of an update reply's "record" object to `*out`; false
// on a member of the wrong type. The id takes a string or an integer
// without sign, or "-0", which the tree holds as a signed zero.
bool ApplyUpdated(const Tree& object, zarix::UpdatedRecord* out) {
  for (const auto& member : object.items()) {
    const std::string folded = Folded(member.key());
    const Tree& value = member.value();
    if (value.is_null()) continue;
    if (folded == "id") {
      if (value.is_string()) {
        out->Id = value.get<std::string>();
      } else if (value.is_number_unsigned()) {
        out->Id = std::to_string(value.get<std::uint64_t>());
      } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        out->Id = "0";
      } else {
        return false;
      }
    } else if (folded == "value") {
      if (!value.is_string()) return false;
      out->Value = value.get<std::string>();
    }
  }
  return true;
}

// Decodes the parsed body `tree` into `*status` and, when `records` is not
// null, `*records`, or when `update` is not null, its "record"; false where
// the real decoders must fail.
bool ApplyReply(const Tree& tree, zarix::ReplyStatus* status,
                std::vector<zarix::RecordInfo>* records,
                zarix::DdnsReply* update) {
  if (tree.is_null()) return true;
  if (!tree.is_object()) return false;
  for (const auto& member : tree.items()) {
    const std::string folded = Folded(member.key());
    const Tree& value = member.value();
    if (folded == "status") {
      if (value.is_null()) continue;
      if (!value.is_object()) return false;
      if (!ApplyStrings(value, kStatusNames, status)) return false;
    } else if (folded == "records" && records != nullptr) {
      if (value.is_null()) continue;
      if (!value.is_array()) return false;
      if (value.size() > zarix::kMaxRecords) return false;
      records->clear();
      for (const Tree& element : value) {
        records->emplace_back();
        if (element.is_null()) continue;
        if (!element.is_object()) return false;
        if (!ApplyStrings(element, kRecordNames, &records->back())) {
          return false;
        }
      }
    } else if (folded == "record" && update != nullptr) {
      if (value.is_null()) continue;
      if (!value.is_object()) return false;
      update->HasRecord = true;
      if (!ApplyUpdated(value, &update->Record)) return false;
    }
  }
  return true;
}

using Parsed = zarix::fuzz::ParsedTree<Tree>;

void CheckMessage(const zarix::Status& s) {
  zarix::fuzz::CheckErrorShape("dnspod_json_fuzz", s);
}

// What every decode starts from, so that fields a body leaves out are seen
// to keep their earlier values.
zarix::ReplyStatus InitialStatus() { return {"<code>", "<message>", "<at>"}; }

std::vector<zarix::RecordInfo> InitialRecords() {
  zarix::RecordInfo r;
  r.Id = "<id>";
  r.Value = "<value>";
  return {r};
}

zarix::DdnsReply InitialDdns() {
  zarix::DdnsReply d;
  d.Status = InitialStatus();
  d.Record.Id = "<id>";
  d.Record.Value = "<value>";
  return d;
}

// Whether a decoder's failure `s` is about an update reply's "record" or
// one of its fields.
bool BlamesTheRecord(const zarix::Status& s) {
  const std::string& m = s.message();
  for (const char* target :
       {"into object field record", "into string or integer field id",
        "into string field value"}) {
    if (m.find(target) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  zarix::RecordList list;
  list.Status = InitialStatus();
  list.Records = InitialRecords();
  const zarix::Status list_status = zarix::DecodeRecordList(body, &list);
  CheckMessage(list_status);

  zarix::DdnsReply ddns = InitialDdns();
  const zarix::Status ddns_status = zarix::DecodeDdnsReply(body, &ddns);
  CheckMessage(ddns_status);

  if (list_status.ok() && ddns_status.ok()) {
    Check(Fields(ddns.Status) == Fields(list.Status),
          "both decoders read the same status");
  }
  if (list_status.ok() && !ddns_status.ok()) {
    Check(BlamesTheRecord(ddns_status),
          "Record.Ddns fails what Record.List decodes only over \"record\"");
  }

  const Parsed parsed = zarix::fuzz::ParseTree<Tree>(body);
  if (!parsed.valid) {
    Check(!list_status.ok(), "Record.List rejects a body that is not JSON");
    Check(!ddns_status.ok(), "Record.Ddns rejects a body that is not JSON");
    return 0;
  }
  if (parsed.repeats_a_name) return 0;

  zarix::ReplyStatus want_status = InitialStatus();
  std::vector<zarix::RecordInfo> want_records = InitialRecords();
  const bool list_ok =
      ApplyReply(parsed.tree, &want_status, &want_records, nullptr);
  Check(list_status.ok() == list_ok,
        "Record.List succeeds exactly when the tree decodes");
  if (list_ok) {
    Check(Fields(list.Status) == Fields(want_status),
          "Record.List's status matches the tree");
    Check(SameRecords(list.Records, want_records),
          "Record.List's records match the tree");
  }

  zarix::DdnsReply want_ddns = InitialDdns();
  const bool ddns_ok =
      ApplyReply(parsed.tree, &want_ddns.Status, nullptr, &want_ddns);
  Check(ddns_status.ok() == ddns_ok,
        "Record.Ddns succeeds exactly when the tree decodes");
  if (ddns_ok) {
    Check(Fields(ddns) == Fields(want_ddns),
          "Record.Ddns's status and record match the tree");
  }
  return 0;
}

#include "dnspod/dnspod_json.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "dnspod/json_strict.h"

namespace zarix {
namespace {

using Json = nlohmann::json;

// Whether the member name `key` names `field` (lower-case ASCII) when letter
// case is ignored. Besides the ASCII pairs, U+017F (long s) folds to 's' and
// U+212A (Kelvin sign) to 'k', as in Unicode simple case folding.
bool foldEquals(std::string_view key, std::string_view field) {
  std::size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (AsciiLower(key[k]) != AsciiLower(f)) return false;
      k += 1;
    } else if (f == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (f == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// The field that `key` names: the one of exactly that name, otherwise one
// whose name it matches without regard to case; null when none does.
template <typename Field, std::size_t N>
const Field* findField(const Field (&fields)[N], std::string_view key) {
  for (const Field& f : fields) {
    if (key == f.name) return &f;
  }
  for (const Field& f : fields) {
    if (foldEquals(key, f.name)) return &f;
  }
  return nullptr;
}

template <typename T>
struct StringField {
  const char* name;
  std::string T::*member;
};

constexpr StringField<ReplyStatus> kStatusFields[] = {
    {"code", &ReplyStatus::Code},
    {"message", &ReplyStatus::Message},
    {"created_at", &ReplyStatus::CreatedAt},
};

constexpr StringField<RecordInfo> kRecordFields[] = {
    {"id", &RecordInfo::Id},
    {"ttl", &RecordInfo::Ttl},
    {"value", &RecordInfo::Value},
    {"enabled", &RecordInfo::Enabled},
    {"status", &RecordInfo::Status},
    {"updated_on", &RecordInfo::UpdatedOn},
    {"name", &RecordInfo::Name},
    {"line", &RecordInfo::Line},
    {"line_id", &RecordInfo::LineId},
    {"type", &RecordInfo::Type},
    {"monitor_status", &RecordInfo::MonitorStatus},
    {"remark", &RecordInfo::Remark},
    {"use_aqb", &RecordInfo::UseAqb},
    {"mx", &RecordInfo::Mx},
};

// What the next JSON value is decoded into.
enum class Into {
  kIgnore,   // the value of a member that no field names
  kString,   // a string field
  kValue,    // the updated record's "value": a string, kept with its presence
  kId,       // the updated record's "id": a string or an integer
  kReply,    // the reply object at the top level
  kStatus,   // the reply's "status" object
  kRecords,  // the reply's "records" array
  kRecord,   // one element of "records"
  kUpdated,  // an update reply's "record" object
};

struct ReplyField {
  const char* name;
  Into into;
};

constexpr ReplyField kReplyFields[] = {
    {"status", Into::kStatus},
    {"records", Into::kRecords},
    {"record", Into::kUpdated},
};

constexpr ReplyField kUpdatedFields[] = {
    {"id", Into::kId},
    {"value", Into::kValue},
};

// The containers being decoded, innermost last.
enum class Frame { kReply, kStatus, kRecords, kRecord, kUpdated };

// Receives the parser's events and fills a reply's status and, when asked
// for, its records or its updated record. The event names and signatures
// are nlohmann's SAX interface. Every value is looked at once, so the work
// is linear in the body; values no field names are skipped without being
// stored.
class ReplyHandler : public StrictSaxHandler<Frame> {
 public:
  // `records` may be null: then "records" is a member no field names; so is
  // "record" when `update` is null.
  ReplyHandler(ReplyStatus* status, std::vector<RecordInfo>* records,
               DdnsReply* update)
      : status_(status), records_(records), update_(update) {}

  bool null() {
    if (Skips(false)) return true;
    // null leaves a field as it is; in an array it still makes an element.
    if (Target() == Into::kRecord) return AddRecord();
    return true;
  }

  bool boolean(bool /*value*/) { return Scalar("boolean"); }

  // The parser reports a number with a minus sign here, "-0" included.
  bool number_integer(Json::number_integer_t value) {
    if (Target() != Into::kId || Skips(false)) return Scalar("number");
    if (value < 0) return TypeError(Into::kId, "negative number");
    *next_string_ = std::to_string(value);
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (Target() != Into::kId || Skips(false)) return Scalar("number");
    *next_string_ = std::to_string(value);
    return true;
  }

  bool number_float(Json::number_float_t /*value*/,
                    const std::string& /*text*/) {
    // A fraction or an exponent names no record, even when its value is
    // whole.
    return Scalar(Target() == Into::kId ? "non-integer number" : "number");
  }

  bool string(std::string& value) {
    const Into into = Target();
    if (Skips(into == Into::kIgnore)) return true;
    // A copy of exactly the text, not a move: the parser grows `value` by
    // doubling, so its buffer may be twice the text. The parser keeps that
    // buffer for the next string.
    switch (into) {
      case Into::kString:
      case Into::kId:
        *next_string_ = std::string(value);
        return true;
      case Into::kValue:
        update_->Record.Value = std::string(value);
        return true;
      default:
        return TypeError(into, "string");
    }
  }

  bool start_object(std::size_t /*elements*/) {
    const Into into = Target();
    if (SkipContainer(into == Into::kIgnore)) return true;
    switch (into) {
      case Into::kReply:
        frames_.push_back(Frame::kReply);
        return true;
      case Into::kStatus:
        // A repeated "status" applies its members onto the earlier one.
        frames_.push_back(Frame::kStatus);
        return true;
      case Into::kRecord:
        if (!AddRecord()) return false;
        frames_.push_back(Frame::kRecord);
        return true;
      case Into::kUpdated:
        // A repeated "record" applies its members onto the earlier one.
        update_->HasRecord = true;
        frames_.push_back(Frame::kUpdated);
        return true;
      default:
        return TypeError(into, "object");
    }
  }

  bool start_array(std::size_t /*elements*/) {
    const Into into = Target();
    if (SkipContainer(into == Into::kIgnore)) return true;
    if (into != Into::kRecords) return TypeError(into, "array");
    // A repeated "records" replaces the earlier list as a whole.
    records_->clear();
    frames_.push_back(Frame::kRecords);
    return true;
  }

  bool key(std::string& name) {
    if (Skips(false)) return true;
    next_ = Into::kIgnore;
    switch (frames_.back()) {
      case Frame::kReply:
        if (const ReplyField* f = findField(kReplyFields, name)) {
          if (Reads(f->into)) {
            next_ = f->into;
            next_name_ = f->name;
          }
        }
        break;
      case Frame::kStatus:
        if (const auto* f = findField(kStatusFields, name)) {
          next_ = Into::kString;
          next_name_ = f->name;
          next_string_ = &(status_->*(f->member));
        }
        break;
      case Frame::kRecord:
        if (const auto* f = findField(kRecordFields, name)) {
          next_ = Into::kString;
          next_name_ = f->name;
          next_string_ = &(records_->back().*(f->member));
        }
        break;
      case Frame::kUpdated:
        if (const ReplyField* f = findField(kUpdatedFields, name)) {
          next_ = f->into;
          next_name_ = f->name;
          if (f->into == Into::kId) next_string_ = &update_->Record.Id;
        }
        break;
      case Frame::kRecords:
        break;  // arrays have no member names
    }
    return true;
  }

 private:
  // Whether this reply has a field for the top-level member `into`.
  bool Reads(Into into) const {
    switch (into) {
      case Into::kRecords:
        return records_ != nullptr;
      case Into::kUpdated:
        return update_ != nullptr;
      default:
        return true;
    }
  }

  // What the value that starts now is decoded into.
  Into Target() const {
    if (frames_.empty()) return Into::kReply;
    if (frames_.back() == Frame::kRecords) return Into::kRecord;
    return next_;
  }

  // Appends an empty record, or fails once the list is full: a record costs
  // a RecordInfo however short its text, so a body of "{}," elements would
  // otherwise take over a hundred times its size.
  bool AddRecord() {
    if (records_->size() >= kMaxRecords) {
      error_ = "json: more than " + std::to_string(kMaxRecords) + " records";
      return false;
    }
    records_->emplace_back();
    return true;
  }

  bool Scalar(const char* kind) {
    const Into into = Target();
    return Skips(into == Into::kIgnore) || TypeError(into, kind);
  }

  // Fails the decode for a `kind` of value where `into` wants another.
  bool TypeError(Into into, const char* kind) {
    switch (into) {
      case Into::kString:
      case Into::kValue:
        return CannotDecode(kind, std::string("string field ") + next_name_);
      case Into::kId:
        return CannotDecode(kind, "string or integer field id");
      case Into::kStatus:
        return CannotDecode(kind, "object field status");
      case Into::kUpdated:
        return CannotDecode(kind, "object field record");
      case Into::kRecords:
        return CannotDecode(kind, "array field records");
      case Into::kRecord:
        return CannotDecode(kind, "an element of records");
      case Into::kReply:
      case Into::kIgnore:
        break;
    }
    return CannotDecode(kind, "the reply object");
  }

  ReplyStatus* status_;
  std::vector<RecordInfo>* records_;
  DdnsReply* update_;
  // Set by key(): where the member's value goes.
  Into next_ = Into::kIgnore;
  const char* next_name_ = "";
  std::string* next_string_ = nullptr;
};

}  // namespace

Status DecodeRecordList(std::string_view body, RecordList* out) {
  ReplyHandler handler(&out->Status, &out->Records, nullptr);
  return StrictDecode(body, &handler);
}

Status DecodeDdnsReply(std::string_view body, DdnsReply* out) {
  ReplyHandler handler(&out->Status, nullptr, out);
  return StrictDecode(body, &handler);
}

}  // namespace zarix

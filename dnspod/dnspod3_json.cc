#include "dnspod/dnspod3_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "dnspod/json_strict.h"

namespace zarix {
namespace {

using Json = nlohmann::json;

// What the next JSON value is decoded into.
enum class Into {
  kIgnore,      // a member no field names: skipped whatever its type
  kString,      // a string field
  kInteger,     // a non-negative integer field
  kTop,         // the reply object
  kResponse,    // "Response"
  kError,       // "Response"."Error"
  kRecordList,  // "Response"."RecordList"
  kRecord,      // one element of RecordList
};

// The containers being decoded, innermost last.
enum class Frame { kTop, kResponse, kError, kRecordList, kRecord };

template <typename T, typename Member>
struct Field {
  const char* name;
  Member T::*member;
};

constexpr Field<ApiError, std::string> kErrorStrings[] = {
    {"Code", &ApiError::Code},
    {"Message", &ApiError::Message},
};

constexpr Field<RecordListItem, std::string> kRecordStrings[] = {
    {"Name", &RecordListItem::Name},     {"Type", &RecordListItem::Type},
    {"Value", &RecordListItem::Value},   {"Line", &RecordListItem::Line},
    {"LineId", &RecordListItem::LineId}, {"Status", &RecordListItem::Status},
};

constexpr Field<RecordListItem, std::optional<std::uint64_t>>
    kRecordIntegers[] = {
        {"RecordId", &RecordListItem::RecordId},
        {"TTL", &RecordListItem::TTL},
};

template <typename F, std::size_t N>
const F* find(const F (&fields)[N], const std::string& name) {
  for (const F& f : fields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Receives nlohmann's SAX events and fills the fields a reply is read for.
// Each value is looked at once; values no field names are skipped without
// being stored.
class ReplyHandler : public StrictSaxHandler<Frame> {
 public:
  // `records` is null for a reply without a record list; `record_id` is null
  // for a reply whose Response has no RecordId of interest.
  ReplyHandler(ApiResponse* response, std::vector<RecordListItem>* records,
               std::optional<std::uint64_t>* record_id)
      : response_(response), records_(records), record_id_(record_id) {}

  bool null() {
    if (Skips(false)) return true;
    // A null member leaves its field alone; a null element of RecordList is
    // no record.
    const Into into = Target();
    return into == Into::kRecord ? TypeError(into, "null") : true;
  }

  bool boolean(bool /*value*/) { return Scalar("boolean"); }

  bool number_integer(Json::number_integer_t value) {
    const Into into = Target();
    if (Skips(into == Into::kIgnore)) return true;
    if (into != Into::kInteger || value < 0) {
      return TypeError(into, "negative number");
    }
    *next_integer_ = static_cast<std::uint64_t>(value);
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    const Into into = Target();
    if (Skips(into == Into::kIgnore)) return true;
    if (into != Into::kInteger) return TypeError(into, "number");
    *next_integer_ = value;
    return true;
  }

  bool number_float(Json::number_float_t /*value*/,
                    const std::string& /*text*/) {
    // A fraction or an exponent is no integer, even when its value is whole.
    return Scalar("non-integer number");
  }

  bool string(std::string& value) {
    const Into into = Target();
    if (Skips(into == Into::kIgnore)) return true;
    if (into != Into::kString) return TypeError(into, "string");
    *next_string_ = std::move(value);
    return true;
  }

  bool start_object(std::size_t /*elements*/) {
    const Into into = Target();
    if (SkipContainer(into == Into::kIgnore)) return true;
    switch (into) {
      case Into::kTop:
        frames_.push_back(Frame::kTop);
        return true;
      case Into::kResponse:
        response_->Present = true;
        frames_.push_back(Frame::kResponse);
        return true;
      case Into::kError:
        response_->HasError = true;
        frames_.push_back(Frame::kError);
        return true;
      case Into::kRecord:
        if (records_->size() >= kMaxRecords) {
          error_ = "json: more than " + std::to_string(kMaxRecords) +
                   " records in RecordList";
          return false;
        }
        records_->emplace_back();
        frames_.push_back(Frame::kRecord);
        return true;
      default:
        return TypeError(into, "object");
    }
  }

  bool start_array(std::size_t /*elements*/) {
    const Into into = Target();
    if (SkipContainer(into == Into::kIgnore)) return true;
    if (into != Into::kRecordList) return TypeError(into, "array");
    records_->clear();
    frames_.push_back(Frame::kRecordList);
    return true;
  }

  bool key(std::string& name) {
    if (Skips(false)) return true;
    next_ = Into::kIgnore;
    switch (frames_.back()) {
      case Frame::kTop:
        if (name == "Response") Expect(Into::kResponse, "Response");
        break;
      case Frame::kResponse:
        if (name == "Error") {
          Expect(Into::kError, "Error");
        } else if (name == "RequestId") {
          ExpectString("RequestId", &response_->RequestId);
        } else if (name == "RecordList" && records_ != nullptr) {
          Expect(Into::kRecordList, "RecordList");
        } else if (name == "RecordId" && record_id_ != nullptr) {
          ExpectInteger("RecordId", record_id_);
        }
        break;
      case Frame::kError:
        if (const auto* f = find(kErrorStrings, name)) {
          ExpectString(f->name, &(response_->Error.*(f->member)));
        }
        break;
      case Frame::kRecord:
        if (const auto* f = find(kRecordStrings, name)) {
          ExpectString(f->name, &(records_->back().*(f->member)));
        } else if (const auto* g = find(kRecordIntegers, name)) {
          ExpectInteger(g->name, &(records_->back().*(g->member)));
        }
        break;
      case Frame::kRecordList:
        break;  // arrays have no member names
    }
    return true;
  }

 private:
  Into Target() const {
    if (frames_.empty()) return Into::kTop;
    if (frames_.back() == Frame::kRecordList) return Into::kRecord;
    return next_;
  }

  void Expect(Into into, const char* name) {
    next_ = into;
    next_name_ = name;
  }
  void ExpectString(const char* name, std::string* field) {
    Expect(Into::kString, name);
    next_string_ = field;
  }
  void ExpectInteger(const char* name, std::optional<std::uint64_t>* field) {
    Expect(Into::kInteger, name);
    next_integer_ = field;
  }

  bool Scalar(const char* kind) {
    const Into into = Target();
    return Skips(into == Into::kIgnore) || TypeError(into, kind);
  }

  // Fails the decode for a `kind` of value where `into` wants another.
  bool TypeError(Into into, const char* kind) {
    switch (into) {
      case Into::kString:
        return CannotDecode(kind, std::string("string field ") + next_name_);
      case Into::kInteger:
        return CannotDecode(kind, std::string("integer field ") + next_name_);
      case Into::kResponse:
      case Into::kError:
        return CannotDecode(kind, std::string("object field ") + next_name_);
      case Into::kRecordList:
        return CannotDecode(kind, "array field RecordList");
      case Into::kRecord:
        return CannotDecode(kind, "an element of RecordList");
      case Into::kTop:
      case Into::kIgnore:
        break;
    }
    return CannotDecode(kind, "the reply object");
  }

  ApiResponse* response_;
  std::vector<RecordListItem>* records_;
  std::optional<std::uint64_t>* record_id_;
  // Set by key(): where the member's value goes.
  Into next_ = Into::kIgnore;
  const char* next_name_ = "";
  std::string* next_string_ = nullptr;
  std::optional<std::uint64_t>* next_integer_ = nullptr;
};

}  // namespace

Status DecodeDescribeRecordList(std::string_view body,
                                DescribeRecordListReply* out) {
  ReplyHandler handler(&out->Response, &out->RecordList, nullptr);
  return StrictDecode(body, &handler);
}

Status DecodeModifyDynamicDns(std::string_view body,
                              ModifyDynamicDnsReply* out) {
  ReplyHandler handler(&out->Response, nullptr, &out->RecordId);
  return StrictDecode(body, &handler);
}

}  // namespace zarix

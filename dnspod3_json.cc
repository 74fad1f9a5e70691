#include "dnspod3_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace zarix {
namespace {

using Json = nlohmann::json;

// Longest library message handed on.
constexpr std::size_t kMaxMessageBytes = 160;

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
    {"LineId", &RecordListItem::LineId},
};

constexpr Field<RecordListItem, std::optional<std::uint64_t>>
    kRecordIntegers[] = {
        {"RecordId", &RecordListItem::RecordId},
        {"TTL", &RecordListItem::TTL},
};

template <typename F, std::size_t N>
const F* Find(const F (&fields)[N], const std::string& name) {
  for (const F& f : fields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Receives nlohmann's SAX events and fills the fields a reply is read for.
// Each value is looked at once; values no field names are skipped without
// being stored.
class ReplyHandler {
 public:
  // `records` is null for a reply without a record list; `record_id` is null
  // for a reply whose Response has no RecordId of interest.
  ReplyHandler(ApiResponse* response, std::vector<RecordListItem>* records,
               std::optional<std::uint64_t>* record_id)
      : response_(response), records_(records), record_id_(record_id) {}

  const std::string& error() const { return error_; }

  bool null() {
    if (skip_depth_ > 0) return true;
    // A null member leaves its field alone; a null element of RecordList is
    // no record.
    const Into into = Target();
    return into == Into::kRecord ? TypeError(into, "null") : true;
  }

  bool boolean(bool /*value*/) { return Scalar("boolean"); }

  bool number_integer(Json::number_integer_t value) {
    if (skip_depth_ > 0) return true;
    const Into into = Target();
    if (into == Into::kIgnore) return true;
    if (into != Into::kInteger || value < 0) {
      return TypeError(into, "negative number");
    }
    *next_integer_ = static_cast<std::uint64_t>(value);
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (skip_depth_ > 0) return true;
    const Into into = Target();
    if (into == Into::kIgnore) return true;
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
    if (skip_depth_ > 0) return true;
    const Into into = Target();
    if (into == Into::kIgnore) return true;
    if (into != Into::kString) return TypeError(into, "string");
    *next_string_ = std::move(value);
    return true;
  }

  // Never produced from JSON text.
  bool binary(Json::binary_t& /*value*/) {
    error_ = "json: unexpected binary value";
    return false;
  }

  bool start_object(std::size_t /*elements*/) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (const Into into = Target()) {
      case Into::kIgnore:
        skip_depth_ = 1;
        return true;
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
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Into into = Target();
    if (into == Into::kIgnore) {
      skip_depth_ = 1;
      return true;
    }
    if (into != Into::kRecordList) return TypeError(into, "array");
    records_->clear();
    frames_.push_back(Frame::kRecordList);
    return true;
  }

  bool end_object() { return EndContainer(); }
  bool end_array() { return EndContainer(); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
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
        if (const auto* f = Find(kErrorStrings, name)) {
          ExpectString(f->name, &(response_->Error.*(f->member)));
        }
        break;
      case Frame::kRecord:
        if (const auto* f = Find(kRecordStrings, name)) {
          ExpectString(f->name, &(records_->back().*(f->member)));
        } else if (const auto* g = Find(kRecordIntegers, name)) {
          ExpectInteger(g->name, &(records_->back().*(g->member)));
        }
        break;
      case Frame::kRecordList:
        break;  // arrays have no member names
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = LibraryMessage(e.what());
    return false;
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
    if (skip_depth_ > 0) return true;
    const Into into = Target();
    return into == Into::kIgnore ? true : TypeError(into, kind);
  }

  bool EndContainer() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  bool TypeError(Into into, const char* kind) {
    error_ = std::string("json: cannot decode ") + kind + " into ";
    switch (into) {
      case Into::kString:
        error_ += std::string("string field ") + next_name_;
        break;
      case Into::kInteger:
        error_ += std::string("integer field ") + next_name_;
        break;
      case Into::kResponse:
      case Into::kError:
        error_ += std::string("object field ") + next_name_;
        break;
      case Into::kRecordList:
        error_ += "array field RecordList";
        break;
      case Into::kRecord:
        error_ += "an element of RecordList";
        break;
      case Into::kTop:
      case Into::kIgnore:
        error_ += "the reply object";
        break;
    }
    return false;
  }

  // The library's text without its exception tag and without the token it
  // was reading, which may be any stretch of the body.
  static std::string LibraryMessage(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      const std::size_t tag_end = what.find("] ");
      if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
    }
    std::string text(what.substr(0, what.find("; last read: ")));
    const std::size_t expected = what.rfind("'; expected ");
    if (text.size() < what.size() && expected != std::string_view::npos) {
      text += what.substr(expected + 1);
    }
    if (text.size() > kMaxMessageBytes) {
      text.resize(kMaxMessageBytes);
      text += "...";
    }
    return "json: " + text;
  }

  ApiResponse* response_;
  std::vector<RecordListItem>* records_;
  std::optional<std::uint64_t>* record_id_;
  std::vector<Frame> frames_;
  // Depth inside a value that no field names; 0 when not in one.
  std::size_t skip_depth_ = 0;
  // Set by key(): where the member's value goes.
  Into next_ = Into::kIgnore;
  const char* next_name_ = "";
  std::string* next_string_ = nullptr;
  std::optional<std::uint64_t>* next_integer_ = nullptr;
  std::string error_;
};

Status Decode(std::string_view body, ReplyHandler* handler) {
  // nlohmann skips a leading UTF-8 byte order mark; it is not white space.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Status::Error(
        "json: invalid byte order mark looking for beginning of value");
  }
  if (!Json::sax_parse(body.begin(), body.end(), handler,
                       nlohmann::json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return Status::Error(handler->error().empty() ? "json: cannot decode"
                                                  : handler->error());
  }
  // nlohmann takes a NUL byte for the end of the input. No value it accepts
  // can hold one, so a NUL here comes after the value.
  if (body.find('\0') != std::string_view::npos) {
    return Status::Error("json: invalid character NUL after top-level value");
  }
  return Status();
}

}  // namespace

Status DecodeDescribeRecordList(std::string_view body,
                                DescribeRecordListReply* out) {
  ReplyHandler handler(&out->Response, &out->RecordList, nullptr);
  return Decode(body, &handler);
}

Status DecodeModifyDynamicDns(std::string_view body,
                              ModifyDynamicDnsReply* out) {
  ReplyHandler handler(&out->Response, nullptr, &out->RecordId);
  return Decode(body, &handler);
}

}  // namespace zarix

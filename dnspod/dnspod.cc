#include "dnspod/dnspod.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"

namespace zarix {

namespace {

// Whether the token API's status `code` refuses the token or the account's
// use of it: a failed login (-1), a usage limit (-2), too many failed logins
// (-8), a login from a refused location (85).
bool refusesCredential(const std::string& code) {
  return code == "-1" || code == "-2" || code == "-8" || code == "85";
}

// The most records one Record.List reply lists (its default page). A reply
// that full may have left the record asked for to a later page: a record
// missing from it is not known to be missing, and none is created.
constexpr std::size_t kListPageRecords = 3000;

}  // namespace

DNSPod::DNSPod(std::string login_token, DNSPodOptions options)
    : LoginToken(std::move(login_token)),
      base_url_(std::move(options.base_url)),
      http_(std::move(options.http)) {
  token_.AddLoginToken(LoginToken);
}

Status DNSPod::apiError(std::string message) const {
  message = token_.Redact(std::move(message));
  if (CutText(&message, kMaxApiMessageBytes)) message += "...";
  return Status::Error(std::move(message));
}

FormValues DNSPod::publicRequest() const {
  return {{"login_token", {LoginToken}}, {"format", {"json"}}};
}

Result<HttpReply> DNSPod::PostFormRequest(const std::string& url,
                                          const FormValues& values) {
  HttpRequest request;
  request.url = url;
  request.is_post = true;
  request.body = EncodeForm(values);
  // Every API request carries the login token in its body: it follows a
  // redirect only over TLS to the API's own host (the transport's default).
  request.max_body = kMaxApiReplyBytes;
  return http_.Perform(request);
}

Status DNSPod::GetRecordList(const std::string& domain, std::string* code) {
  std::string ignored;
  if (code == nullptr) code = &ignored;
  code->clear();
  FormValues values = publicRequest();
  values["domain"] = {domain};
  Result<HttpReply> reply = PostFormRequest(base_url_ + "/Record.List", values);
  if (!reply.ok()) return reply.status;

  auto list = std::make_shared<RecordList>();
  Status decoded = DecodeRecordList(reply.value().body, list.get());
  // A gateway's error page says no more than its status code.
  if (!decoded.ok() && !reply.value().Success()) {
    return HttpStatusError(reply.value().status);
  }
  if (!decoded.ok()) return decoded;
  *code = list->Status.Code;
  if (list->Status.Code != "1") return apiError(list->Status.Message);
  if (!reply.value().Success()) return HttpStatusError(reply.value().status);

  std::shared_ptr<const RecordList> stored = std::move(list);
  std::lock_guard<std::mutex> lock(mu_);
  RecordList_[domain] = std::move(stored);
  return Status();
}

std::shared_ptr<const RecordList> DNSPod::LoadRecordList(
    const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = RecordList_.find(domain);
  return it == RecordList_.end() ? nullptr : it->second;
}

Result<RecordInfo> DNSPod::FindRecord(const std::string& domain,
                                      const std::string& subDomain,
                                      RecordType type, FailureDetail* detail,
                                      const std::string& line,
                                      std::vector<std::string>* other_lines) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
  bool missing = false;
  Result<RecordInfo> found =
      findRecord(domain, subDomain, type, detail, line, &missing);
  if (!found.ok() || other_lines == nullptr || !line.empty()) return found;
  const std::shared_ptr<const RecordList> list = LoadRecordList(domain);
  if (list == nullptr) return found;
  for (const RecordInfo& r : list->Records) {
    if (r.Name == subDomain && r.Type == RecordTypeName(type) &&
        r.Enabled != "0" && r.Line != found->Line &&
        std::find(other_lines->begin(), other_lines->end(), r.Line) ==
            other_lines->end()) {
      other_lines->push_back(r.Line);
    }
  }
  return found;
}

Result<RecordInfo> DNSPod::findRecord(const std::string& domain,
                                      const std::string& subDomain,
                                      RecordType type, FailureDetail* detail,
                                      const std::string& line, bool* missing) {
  *missing = false;
  std::string code;
  Status listed = GetRecordList(domain, &code);
  if (!listed.ok()) {
    detail->credential_refused = refusesCredential(code);
    return listed;
  }

  // An overlapping cycle may have stored a newer reply of the same zone in
  // the meantime; either is a complete list.
  std::shared_ptr<const RecordList> list = LoadRecordList(domain);
  // A disabled record answers no query: its value is not the one to keep
  // current while an enabled one of the same name follows it.
  const RecordInfo* record = nullptr;
  if (list != nullptr) {
    for (const RecordInfo& r : list->Records) {
      if (r.Name != subDomain || r.Type != RecordTypeName(type) ||
          !OnLine(line, r.Line, r.LineId)) {
        continue;
      }
      if (record == nullptr) record = &r;
      if (r.Enabled != "0") {
        record = &r;
        break;
      }
    }
  }
  // A listed record without an id cannot be changed, but it is there: it
  // is not missing, and no second one is made beside it. Nor is one absent
  // from a full page.
  *missing = record == nullptr && list != nullptr &&
             list->Records.size() < kListPageRecords;
  if (record == nullptr || record->Id.empty()) {
    return Status::Error("record not found");
  }
  return *record;
}

Result<RecordUpdate> DNSPod::SetDdnsRecord(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, FailureDetail* detail, const std::string& line,
    const RecordCreation* create) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
  *detail = FailureDetail();
  bool missing = false;
  Result<RecordInfo> found =
      findRecord(domain, subDomain, type, detail, line, &missing);
  if (!found.ok()) {
    if (missing && create != nullptr) {
      return createRecord(domain, subDomain, type, value, line, *create,
                          detail);
    }
    return found.status;
  }
  const RecordInfo* record = &*found;
  RecordUpdate update;
  update.previous = record->Value;
  if (record->Value == value) return update;

  FormValues values = publicRequest();
  values["domain"] = {domain};
  values["record_id"] = {record->Id};
  values["sub_domain"] = {subDomain};
  values["value"] = {value};
  std::string path = "/Record.Ddns";
  if (type == RecordType::kA) {
    values["record_line"] = {record->Line};
  } else {
    // Record.Modify gives every field it is not sent its default: the line,
    // the TTL, the type and the status (enabled) go along as listed.
    path = "/Record.Modify";
    values["record_type"] = {RecordTypeName(type)};
    if (!record->LineId.empty()) {
      values["record_line_id"] = {record->LineId};
    } else {
      values["record_line"] = {record->Line};
    }
    if (!record->Ttl.empty()) values["ttl"] = {record->Ttl};
    // The list's "enabled" holds the record's state ("0": disabled); its
    // "status" is DNSPod's internal one.
    values["status"] = {record->Enabled == "0" ? "disable" : "enable"};
  }
  // From here on, a failure without the API's own refusal leaves the update
  // possibly applied.
  detail->uncertain = true;
  Result<HttpReply> reply = PostFormRequest(base_url_ + path, values);
  if (!reply.ok()) return reply.status;

  DdnsReply ddns;
  Status decoded = DecodeDdnsReply(reply.value().body, &ddns);
  if (!decoded.ok() && !reply.value().Success()) {
    return HttpStatusError(reply.value().status);
  }
  if (!decoded.ok()) return decoded;
  if (ddns.Status.Code != "1") {
    detail->uncertain = false;
    detail->credential_refused = refusesCredential(ddns.Status.Code);
    // The API's own words ("域名已锁定，无法修改记录") are the reason a
    // notice gives; the cycle's log line never shows an error's text.
    if (ddns.Status.Message.empty()) {
      return Status::Error("update record error");
    }
    return apiError(std::move(ddns.Status.Message));
  }
  if (!reply.value().Success()) return HttpStatusError(reply.value().status);
  // Code "1" alone is not the API's confirmation of this update: it answers
  // with the record it changed, which must be this one and, when the reply
  // says, hold the value sent.
  if (!ddns.HasRecord || ddns.Record.Id != record->Id ||
      (ddns.Record.Value && *ddns.Record.Value != value)) {
    return Status::Error("json: reply does not confirm the update");
  }
  detail->uncertain = false;
  update.changed = true;
  return update;
}

Result<RecordUpdate> DNSPod::createRecord(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, const std::string& line,
    const RecordCreation& create, FailureDetail* detail) {
  FormValues values = publicRequest();
  values["domain"] = {domain};
  values["sub_domain"] = {subDomain};
  values["record_type"] = {RecordTypeName(type)};
  // The API takes the line by its id or by its name, the id first when
  // both are sent; one of them is needed.
  if (IsLineId(line)) {
    values["record_line_id"] = {line};
  } else {
    values["record_line"] = {line.empty() ? std::string(kDefaultLine) : line};
  }
  values["value"] = {value};
  values["ttl"] = {std::to_string(create.ttl)};
  values["status"] = {"enable"};
  // From here on, a failure without the API's own refusal leaves the record
  // possibly created.
  detail->uncertain = true;
  Result<HttpReply> reply =
      PostFormRequest(base_url_ + "/Record.Create", values);
  if (!reply.ok()) return reply.status;

  // Record.Create answers as an update does: its status and the record.
  DdnsReply created;
  Status decoded = DecodeDdnsReply(reply.value().body, &created);
  if (!decoded.ok() && !reply.value().Success()) {
    return HttpStatusError(reply.value().status);
  }
  if (!decoded.ok()) return decoded;
  if (created.Status.Code != "1") {
    detail->uncertain = false;
    detail->credential_refused = refusesCredential(created.Status.Code);
    if (created.Status.Message.empty()) {
      return Status::Error("create record error");
    }
    return apiError(std::move(created.Status.Message));
  }
  if (!reply.value().Success()) return HttpStatusError(reply.value().status);
  // Without the new record's id the reply does not say that it was made.
  if (!created.HasRecord || created.Record.Id.empty() ||
      (created.Record.Value && *created.Record.Value != value)) {
    return Status::Error("json: reply does not confirm the creation");
  }
  detail->uncertain = false;

  // The zone's stored list gains the new record, so that a reader of it
  // sees it before the next Record.List. The list is replaced, never taken
  // away: an overlapping FindRecord may be about to load it.
  RecordInfo added;
  added.Id = created.Record.Id;
  added.Ttl = std::to_string(create.ttl);
  added.Value = value;
  added.Enabled = "1";
  added.Status = "enable";
  added.Name = subDomain;
  added.Type = RecordTypeName(type);
  if (IsLineId(line)) {
    added.LineId = line;
  } else {
    added.Line = line.empty() ? std::string(kDefaultLine) : line;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto stored = RecordList_.find(domain);
    if (stored != RecordList_.end() && stored->second != nullptr) {
      bool listed = false;
      for (const RecordInfo& r : stored->second->Records) {
        listed = listed || r.Id == added.Id;
      }
      if (!listed) {
        auto list = std::make_shared<RecordList>(*stored->second);
        list->Records.push_back(std::move(added));
        stored->second = std::move(list);
      }
    }
  }

  RecordUpdate update;
  update.changed = true;
  update.created = true;
  return update;
}

}  // namespace zarix

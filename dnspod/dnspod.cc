#include "dnspod/dnspod.h"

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
                                      const std::string& line) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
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
  if (record == nullptr || record->Id.empty()) {
    return Status::Error("record not found");
  }
  return *record;
}

Result<RecordUpdate> DNSPod::SetDdnsRecord(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, FailureDetail* detail, const std::string& line) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
  *detail = FailureDetail();
  Result<RecordInfo> found = FindRecord(domain, subDomain, type, detail, line);
  if (!found.ok()) return found.status;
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

}  // namespace zarix

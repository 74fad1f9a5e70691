#include "dnspod/dnspod3.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/quote.h"
#include "dnspod/api_limits.h"

namespace zarix {
namespace {

using Json = nlohmann::json;

constexpr char kJsonType[] = "application/json; charset=utf-8";

// The most records one DescribeRecordList reply lists when it is sent no
// Limit. A reply that full may have left the record asked for to a later
// page: a record missing from it is not known to be missing, and none is
// created.
constexpr std::size_t kListPageRecords = 100;

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The authority of `base_url` ("https://HOST:PORT/..." gives "HOST:PORT").
std::string authority(const std::string& base_url) {
  std::size_t start = base_url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const std::size_t end = base_url.find_first_of("/?#", start);
  return base_url.substr(start, end == std::string::npos ? end : end - start);
}

// `base_url` cut after its authority, with the path "/".
std::string rootUrl(const std::string& base_url) {
  std::size_t start = base_url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return base_url.substr(0, base_url.find_first_of("/?#", start)) + "/";
}

// `params` as a request body. Fails for a string that is not valid UTF-8,
// which no JSON text can carry.
Result<std::string> jsonBody(const Json& params) {
  try {
    return params.dump();
  } catch (const Json::exception&) {
    return Status::Error("request parameter is not valid UTF-8");
  }
}

// OK for a reply whose Response holds no Error and whose HTTP status is 2xx;
// otherwise the failure it names. `decoded` is the decoder's verdict on the
// body of `reply`.
Status responseStatus(const HttpReply& reply, const Status& decoded,
                      const ApiResponse& response) {
  // A gateway's error page says no more than its status code.
  if (!decoded.ok()) {
    return reply.Success() ? decoded : HttpStatusError(reply.status);
  }
  if (!response.Present) {
    return reply.Success() ? Status::Error("json: reply without Response")
                           : HttpStatusError(reply.status);
  }
  if (response.HasError) {
    if (response.Error.Code == kNoDataOfRecord) {
      return Status::Error("record not found");
    }
    return Status::Error(response.Error.Code + ": " + response.Error.Message);
  }
  if (!reply.Success()) return HttpStatusError(reply.status);
  return Status();
}

// Whether `response` refuses the key pair or its rate: every AuthFailure
// (a wrong SecretId or signature, an expired timestamp) and
// RequestLimitExceeded, with or without a reason after it.
bool refusesCredential(const ApiResponse& response) {
  if (!response.HasError) return false;
  const std::string& code = response.Error.Code;
  // A request the key pair's policy does not allow (CreateRecord left out
  // of it, a zone outside it) is refused for that action only: the key
  // pair itself is good, and its other records must not wait for it.
  if (code == "AuthFailure.UnauthorizedOperation") return false;
  return code.rfind("AuthFailure", 0) == 0 ||
         code.rfind("RequestLimitExceeded", 0) == 0;
}

void replaceAll(std::string* text, const std::string& from,
                const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

DNSPod3::DNSPod3(std::string secret_id, std::string secret_key,
                 DNSPod3Options options)
    : credentials_{std::move(secret_id), std::move(secret_key)},
      url_(rootUrl(options.base_url)),
      host_(authority(options.base_url)),
      clock_(std::move(options.clock)),
      http_(std::move(options.http)) {}

Result<HttpReply> DNSPod3::Call(const std::string& action,
                                const std::string& json_body) {
  const std::int64_t now = clock_ ? clock_() : systemNow();
  // The action is signed too, so that a captured request cannot be replayed
  // as another action.
  Tc3Request signed_part;
  signed_part.headers = {
      {"Content-Type", kJsonType}, {"Host", host_}, {"X-TC-Action", action}};
  signed_part.payload = json_body;
  Result<Tc3Signature> signature =
      Tc3Sign(signed_part, credentials_, kDnspod3Service, now);
  if (!signature.ok()) return signature.status;

  HttpRequest request;
  request.url = url_;
  request.is_post = true;
  request.content_type = kJsonType;
  request.body = json_body;
  // The Host header is sent exactly as signed, whatever libcurl would make
  // of the address.
  request.headers = {"Host: " + host_, "X-TC-Action: " + action,
                     std::string("X-TC-Version: ") + kDnspod3Version,
                     "X-TC-Timestamp: " + std::to_string(now),
                     "Authorization: " + signature.value().authorization};
  // The signed body, and the SecretId in its header, go only to this host,
  // over TLS (the transport's default redirect policy).
  request.max_body = kMaxApiReplyBytes;
  return http_.Perform(request);
}

Result<RecordUpdate> DNSPod3::SetDdnsRecord(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, FailureDetail* detail, const std::string& line,
    const RecordCreation* create) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
  *detail = FailureDetail();
  Result<RecordUpdate> result = SetDdnsRecordUnredacted(
      domain, subDomain, type, value, detail, line, create);
  if (result.ok()) return result;
  return Redacted(std::move(result.status));
}

Result<RecordListItem> DNSPod3::FindRecord(const std::string& domain,
                                           const std::string& subDomain,
                                           RecordType type,
                                           FailureDetail* detail,
                                           const std::string& line,
                                           std::vector<std::string>* others) {
  FailureDetail ignored;
  if (detail == nullptr) detail = &ignored;
  *detail = FailureDetail();
  bool missing = false;
  Result<RecordListItem> result = findRecordUnredacted(
      domain, subDomain, type, detail, line, &missing, others);
  if (result.ok()) return result;
  return Redacted(std::move(result.status));
}

Result<RecordListItem> DNSPod3::findRecordUnredacted(
    const std::string& domain, const std::string& subDomain, RecordType type,
    FailureDetail* detail, const std::string& line, bool* missing,
    std::vector<std::string>* other_lines) {
  *missing = false;
  Result<std::string> body = jsonBody({{"Domain", domain},
                                       {"Subdomain", subDomain},
                                       {"RecordType", RecordTypeName(type)}});
  if (!body.ok()) return body.status;
  Result<HttpReply> reply = Call("DescribeRecordList", body.value());
  if (!reply.ok()) return reply.status;
  DescribeRecordListReply list;
  Status listed = responseStatus(
      reply.value(), DecodeDescribeRecordList(reply.value().body, &list),
      list.Response);
  if (!listed.ok()) {
    detail->credential_refused = refusesCredential(list.Response);
    // The API's word that the zone has no record of that name and type.
    *missing =
        list.Response.HasError && list.Response.Error.Code == kNoDataOfRecord;
    return listed;
  }

  // A disabled record answers no query: its value is not the one to keep
  // current while an enabled one of the same name follows it.
  const RecordListItem* record = nullptr;
  for (const RecordListItem& r : list.RecordList) {
    if (r.Name != subDomain || r.Type != RecordTypeName(type) ||
        !OnLine(line, r.Line, r.LineId)) {
      continue;
    }
    if (record == nullptr) record = &r;
    if (r.Status != "DISABLE") {
      record = &r;
      break;
    }
  }
  // A listed record without an id cannot be changed, but it is there: it
  // is not missing, and no second one is made beside it. Nor is one absent
  // from a full page.
  *missing = record == nullptr && list.RecordList.size() < kListPageRecords;
  if (record == nullptr || !record->RecordId) {
    return Status::Error("record not found");
  }
  if (other_lines != nullptr && line.empty()) {
    for (const RecordListItem& r : list.RecordList) {
      if (r.Name == subDomain && r.Type == RecordTypeName(type) &&
          r.Status != "DISABLE" && r.Line != record->Line &&
          std::find(other_lines->begin(), other_lines->end(), r.Line) ==
              other_lines->end()) {
        other_lines->push_back(r.Line);
      }
    }
  }
  return *record;
}

Result<RecordUpdate> DNSPod3::SetDdnsRecordUnredacted(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, FailureDetail* detail, const std::string& line,
    const RecordCreation* create) {
  bool missing = false;
  Result<RecordListItem> found =
      findRecordUnredacted(domain, subDomain, type, detail, line, &missing);
  if (!found.ok()) {
    if (missing && create != nullptr) {
      return createRecordUnredacted(domain, subDomain, type, value, line,
                                    *create, detail);
    }
    return found.status;
  }
  const RecordListItem* record = &*found;
  RecordUpdate update;
  update.previous = record->Value;
  if (record->Value == value) return update;
  // Without Ttl the API would reset the record's TTL to the zone's default.
  if (!record->TTL) return Status::Error("json: the record has no TTL");

  Json params = {{"Domain", domain},
                 {"SubDomain", subDomain},
                 {"RecordId", *record->RecordId},
                 {"RecordLine", record->Line},
                 {"Value", value},
                 {"Ttl", *record->TTL}};
  if (!record->LineId.empty()) params["RecordLineId"] = record->LineId;
  Result<std::string> body = jsonBody(params);
  if (!body.ok()) return body.status;
  // From here on, a failure without the API's own refusal leaves the update
  // possibly applied.
  detail->uncertain = true;
  Result<HttpReply> reply = Call("ModifyDynamicDNS", body.value());
  if (!reply.ok()) return reply.status;
  ModifyDynamicDnsReply modified;
  Status applied = responseStatus(
      reply.value(), DecodeModifyDynamicDns(reply.value().body, &modified),
      modified.Response);
  if (!applied.ok()) {
    // A refusal in the API's own words was not carried out.
    if (modified.Response.HasError) detail->uncertain = false;
    detail->credential_refused = refusesCredential(modified.Response);
    return applied;
  }
  // Every answer the API gives carries a RequestId; a reply without one, or
  // naming another record, is not the API's confirmation of this update.
  if (modified.Response.RequestId.empty() ||
      (modified.RecordId && *modified.RecordId != *record->RecordId)) {
    return Status::Error("json: reply does not confirm the update");
  }
  detail->uncertain = false;
  update.changed = true;
  return update;
}

Result<RecordUpdate> DNSPod3::createRecordUnredacted(
    const std::string& domain, const std::string& subDomain, RecordType type,
    const std::string& value, const std::string& line,
    const RecordCreation& create, FailureDetail* detail) {
  // RecordLine is required; RecordLineId, when sent, names the line instead
  // of it. A line asked for by its id goes as RecordLineId, with the
  // default line's name to fill RecordLine.
  Json params = {
      {"Domain", domain},
      {"SubDomain", subDomain},
      {"RecordType", RecordTypeName(type)},
      {"RecordLine",
       line.empty() || IsLineId(line) ? std::string(kDefaultLine) : line},
      {"Value", value},
      {"TTL", create.ttl}};
  if (IsLineId(line)) params["RecordLineId"] = line;
  Result<std::string> body = jsonBody(params);
  if (!body.ok()) return body.status;
  // From here on, a failure without the API's own refusal leaves the record
  // possibly created.
  detail->uncertain = true;
  Result<HttpReply> reply = Call("CreateRecord", body.value());
  if (!reply.ok()) return reply.status;
  ModifyDynamicDnsReply created;
  Status applied = responseStatus(
      reply.value(), DecodeModifyDynamicDns(reply.value().body, &created),
      created.Response);
  if (!applied.ok()) {
    // A refusal in the API's own words was not carried out.
    if (created.Response.HasError) detail->uncertain = false;
    detail->credential_refused = refusesCredential(created.Response);
    return applied;
  }
  // The API answers a record it made with that record's id.
  if (created.Response.RequestId.empty() || !created.RecordId) {
    return Status::Error("json: reply does not confirm the creation");
  }
  detail->uncertain = false;
  RecordUpdate update;
  update.changed = true;
  update.created = true;
  return update;
}

Status DNSPod3::Redacted(Status s) const {
  if (s.ok()) return s;
  std::string message = s.message();
  replaceAll(&message, credentials_.secret_key, "[SecretKey]");
  replaceAll(&message, credentials_.secret_id, "[SecretId]");
  if (CutText(&message, kMaxApiMessageBytes)) message += "...";
  return Status::Error(std::move(message));
}

}  // namespace zarix

// DNSPod, the client of the DNSPod HTTP API: the login token, the latest
// Record.List reply of each zone, and the calls the updater makes.
//
// Every call is a form POST over verified TLS (see http.h) to the API's base
// address followed by "/Record.List", "/Record.Ddns" (A records) or
// "/Record.Modify" (AAAA records), or "/Record.Create" for a record that is
// missing and may be created. The program uses the compiled-in base
// address; tests pass a fake's address and its CA file.
//
// Thread safety: one DNSPod is shared by every update cycle; all methods may
// run from any number of threads at once. Stored replies are immutable.
#ifndef ZARIX_DNSPOD_H_
#define ZARIX_DNSPOD_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "dnspod/api_limits.h"
#include "dnspod/dnspod_json.h"
#include "dnspod/record.h"
#include "net/form.h"
#include "net/http.h"
#include "net/secret_values.h"

namespace zarix {

inline constexpr char kDnspodBaseUrl[] = "https://dnsapi.cn";

struct DNSPodOptions {
  std::string base_url = kDnspodBaseUrl;
  // The transport's settings (HttpOptions: the trust store, the time limit).
  HttpOptions http;
};

class DNSPod {
 public:
  // `login_token` is the API's "ID,token".
  explicit DNSPod(std::string login_token, DNSPodOptions options = {});

  const std::string LoginToken;

  // The parameters of every API call: login_token and format=json.
  FormValues publicRequest() const;

  // POSTs `values`, form-encoded, to `url`; a redirect is followed only to an
  // https:// address on the same host (Redirects::kSameHostHttps). Returns
  // the reply whatever its HTTP status, or the transport's error.
  Result<HttpReply> PostFormRequest(const std::string& url,
                                    const FormValues& values);

  // Fetches the records of zone `domain` and, when the reply's status code
  // is "1" and its HTTP status 2xx, stores it as the zone's latest reply.
  // `*code`, when `code` is not null, is set to the reply's status code
  // ("" when there was no decodable reply).
  // Fails with the transport's or decoder's message, the server's status
  // message (see apiError), or HttpStatusError for a reply that says
  // neither; a failure leaves the stored reply untouched.
  Status GetRecordList(const std::string& domain, std::string* code = nullptr);

  // The latest stored reply for `domain`, or null when none was stored.
  std::shared_ptr<const RecordList> LoadRecordList(
      const std::string& domain) const;

  // The record SetDdnsRecord would change, from a fresh Record.List reply,
  // without changing it. Fails as SetDdnsRecord fails before its update;
  // `detail`, when not null, says whether the token was refused. Without a
  // `line`, `other_lines`, when not null, gets the lines of the other
  // enabled records of that name and type (each once), which a publish
  // would leave alone.
  Result<RecordInfo> FindRecord(
      const std::string& domain, const std::string& subDomain, RecordType type,
      FailureDetail* detail = nullptr, const std::string& line = {},
      std::vector<std::string>* other_lines = nullptr);

  // Points the record of `type` named `subDomain` in zone `domain` at
  // `value`: in the order of a fresh Record.List reply, the first such
  // record that is not disabled ("enabled" other than "0"), or the first
  // such record when all are disabled. With a `line`, only the records on
  // that line (OnLine: its name or id) are candidates; without, those of
  // every line. An A record is changed with
  // Record.Ddns (its id and line; the API takes no status there); an AAAA
  // record with Record.Modify, which also takes the record's type, its line
  // (record_line_id from the listed line_id, or record_line when that is
  // empty), its listed TTL and its status ("disable" when listed with
  // enabled "0", otherwise "enable"), so that nothing but the value changes.
  // OK means the record now holds `value`: the update was answered with
  // code "1", a 2xx HTTP status and a "record" whose id is the record's and
  // whose value, when given, is `value`; or nothing was sent because it
  // already held it. The result says which and what the record held before.
  // Fails with GetRecordList's error, "record not found", the transport's
  // or decoder's error of the update, the reply's status message for an
  // update code other than "1" ("update record error" when the message is
  // empty), HttpStatusError for code "1" with another HTTP status, or
  // "json: reply does not confirm the update" for code "1" without such a
  // record. When `detail` is not null, a failure also says
  // there whether it came after the update request was sent without the
  // API's own answer (the transport failed, the reply did not decode, its
  // HTTP status was not 2xx, or it did not confirm the update): the update
  // may then still be applied; and whether the API refused the token
  // (status -1, -2, -8 or 85 of either request).
  //
  // When the list holds no record of that name, type and line and `create`
  // is not null, the record is created holding `value` instead, with
  // Record.Create: domain, sub_domain, record_type, the line (record_line_id
  // for a line id such as "10=1" or "0", record_line for a line name, 默认
  // without a `line`), value, ttl from `create` and status "enable". OK
  // then means the reply had code "1", a 2xx HTTP status and a "record"
  // with an id (and, when it gives one, the value `value`); the result has
  // `created` and `changed` set and `previous` empty, and the zone's stored
  // list gains the record. Its failures are the update's, with "create
  // record error" for a refusal without a message and "json: reply does not
  // confirm the creation"; `detail` says the same of them. A listed record
  // of that name, type and line without an id is not missing, nor is one
  // absent from a full page of 3000 records (it may be on the next): both
  // fail with "record not found" and nothing is created. Without `create` a
  // missing record fails with "record not found". Nothing is ever deleted.
  Result<RecordUpdate> SetDdnsRecord(const std::string& domain,
                                     const std::string& subDomain,
                                     RecordType type, const std::string& value,
                                     FailureDetail* detail = nullptr,
                                     const std::string& line = {},
                                     const RecordCreation* create = nullptr);

 private:
  // FindRecord; `*missing` says whether the list held no record of that
  // name, type and line at all (false for every other failure).
  Result<RecordInfo> findRecord(const std::string& domain,
                                const std::string& subDomain, RecordType type,
                                FailureDetail* detail, const std::string& line,
                                bool* missing);
  // Creates the missing record, as SetDdnsRecord says.
  Result<RecordUpdate> createRecord(const std::string& domain,
                                    const std::string& subDomain,
                                    RecordType type, const std::string& value,
                                    const std::string& line,
                                    const RecordCreation& create,
                                    FailureDetail* detail);

  // The API's own `message` as an error: the token taken out of it (the
  // API may quote it) and then cut to kMaxApiMessageBytes, so that a reply
  // of any length makes a short error, and no cut leaves half a token.
  Status apiError(std::string message) const;

  // The token as "ID,token" and alone, for apiError.
  SecretValues token_;
  const std::string base_url_;
  HttpClient http_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const RecordList>> RecordList_;
};

}  // namespace zarix

#endif  // ZARIX_DNSPOD_H_

// DNSPod3, the client of DNSPod's API 3.0: requests signed with a key pair
// (SecretId/SecretKey, TC3-HMAC-SHA256, see tc3.h) and the one call the
// updater makes, which points an A or AAAA record at an address (and may
// create it when it is missing).
//
// Every request is a JSON POST over verified TLS (see http.h) to the API's
// base address, with the headers the API requires: Content-Type, Host,
// X-TC-Action, X-TC-Version, X-TC-Timestamp and Authorization; no region.
// The SecretKey is used only to sign; the SecretId travels only in the
// Authorization header; neither appears in any error text. The program uses
// the compiled-in base address; tests pass a fake's address, its CA file
// and a clock.
//
// Thread safety: one DNSPod3 may be shared by every update cycle; its
// methods may run from any number of threads at once.
#ifndef ZARIX_DNSPOD3_H_
#define ZARIX_DNSPOD3_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"
#include "dnspod/dnspod3_json.h"
#include "dnspod/record.h"
#include "dnspod/tc3.h"
#include "net/http.h"

namespace zarix {

inline constexpr char kDnspod3BaseUrl[] = "https://dnspod.tencentcloudapi.com";
// The same API for DNSPod's international site, dnspod.com.
inline constexpr char kDnspod3IntlBaseUrl[] =
    "https://dnspod.intl.tencentcloudapi.com";
inline constexpr char kDnspod3Version[] = "2021-03-23";
inline constexpr char kDnspod3Service[] = "dnspod";

// The Response.Error code of a DescribeRecordList that lists nothing.
inline constexpr char kNoDataOfRecord[] = "ResourceNotFound.NoDataOfRecord";

struct DNSPod3Options {
  // "https://HOST" or "https://HOST:PORT", without a path.
  std::string base_url = kDnspod3BaseUrl;
  // The transport's settings (HttpOptions: the trust store, the time limit).
  HttpOptions http;
  // The time requests are signed with, in seconds since the Unix epoch.
  // Empty (the default): the system clock. Tests pass a fixed one.
  std::function<std::int64_t()> clock;
};

class DNSPod3 {
 public:
  DNSPod3(std::string secret_id, std::string secret_key,
          DNSPod3Options options = {});
  DNSPod3(const DNSPod3&) = delete;
  DNSPod3& operator=(const DNSPod3&) = delete;

  // POSTs `json_body` as API action `action`, signed, and returns the reply
  // whatever its HTTP status, or the transport's or signer's error.
  Result<HttpReply> Call(const std::string& action,
                         const std::string& json_body);

  // The record SetDdnsRecord would change, from DescribeRecordList, without
  // changing it. Fails as SetDdnsRecord fails before ModifyDynamicDNS;
  // `detail`, when not null, says whether the key pair was refused.
  // Without a `line`, `other_lines`, when not null, gets the lines of the
  // other enabled records of that name and type (each once).
  Result<RecordListItem> FindRecord(
      const std::string& domain, const std::string& subDomain, RecordType type,
      FailureDetail* detail = nullptr, const std::string& line = {},
      std::vector<std::string>* other_lines = nullptr);

  // Points the record of type `type` named `subDomain` in
  // zone `domain` at `value`. DescribeRecordList lists the candidates; the
  // first that is not disabled (Status other than "DISABLE") is taken, or
  // the first when all are. With a `line`, only the records on that line
  // (OnLine: its Line or LineId) are candidates; without, those of every
  // line. OK means the record now holds `value`: a
  // ModifyDynamicDNS was answered with a 2xx HTTP status, a Response without
  // Error, a RequestId and, when it names one, the record's own RecordId; or
  // none was sent because the record already held `value`. The result says
  // which and what the record held before. ModifyDynamicDNS keeps the
  // record's own line and TTL. Fails with "record not found" (also when the
  // API answers ResourceNotFound.NoDataOfRecord), "CODE: MESSAGE" for
  // another Response.Error, the decoder's error for a reply that is not the
  // expected JSON, "json: reply does not confirm the update" for one that
  // does not confirm, HttpStatusError for a reply that is not 2xx and says
  // nothing else, or the transport's error. When `detail` is not null, a
  // failure also says there whether it came after ModifyDynamicDNS was sent
  // without a Response.Error from the API (the update may then still be
  // applied), and whether the API refused the key pair or its rate
  // (AuthFailure.*, RequestLimitExceeded*).
  //
  // When no record of that name, type and line is listed (or the API
  // answers ResourceNotFound.NoDataOfRecord) and `create` is not null, the
  // record is created holding `value` instead, with CreateRecord: Domain,
  // SubDomain, RecordType, RecordLine (the line's name; 默认 without a
  // `line` or for a line id, since the API requires it), RecordLineId (a
  // line id such as "10=1", which the API takes over RecordLine), Value and
  // TTL from `create`. OK then means a 2xx reply whose Response has no
  // Error, a RequestId and a RecordId; the result has `created` and
  // `changed` set and `previous` empty. Its failures and `detail` are the
  // update's, with "json: reply does not confirm the creation" for a reply
  // without them. A listed record without a RecordId is not missing, nor is
  // one absent from a full page of 100 records (it may be on the next):
  // both fail with "record not found" and nothing is created. Without
  // `create` a missing record fails with "record not found". Nothing is
  // ever deleted.
  Result<RecordUpdate> SetDdnsRecord(const std::string& domain,
                                     const std::string& subDomain,
                                     RecordType type, const std::string& value,
                                     FailureDetail* detail = nullptr,
                                     const std::string& line = {},
                                     const RecordCreation* create = nullptr);

 private:
  // `s` with every occurrence of the SecretId or SecretKey replaced, cut to
  // a length fit for a log line.
  Status Redacted(Status s) const;
  // `*missing` says whether the zone holds no record of that name, type and
  // line at all (false for every other failure).
  Result<RecordListItem> findRecordUnredacted(
      const std::string& domain, const std::string& subDomain, RecordType type,
      FailureDetail* detail, const std::string& line, bool* missing,
      std::vector<std::string>* other_lines = nullptr);
  Result<RecordUpdate> SetDdnsRecordUnredacted(
      const std::string& domain, const std::string& subDomain, RecordType type,
      const std::string& value, FailureDetail* detail, const std::string& line,
      const RecordCreation* create);
  Result<RecordUpdate> createRecordUnredacted(
      const std::string& domain, const std::string& subDomain, RecordType type,
      const std::string& value, const std::string& line,
      const RecordCreation& create, FailureDetail* detail);

  const Tc3Credentials credentials_;
  const std::string url_;   // base address and "/"
  const std::string host_;  // the Host header: HOST or HOST:PORT
  const std::function<std::int64_t()> clock_;
  HttpClient http_;
};

}  // namespace zarix

#endif  // ZARIX_DNSPOD3_H_

// FakeDnspod3: a small model of DNSPod's API 3.0 on top of FakeServer, for
// the API 3.0 client's tests and the whole-program tests.
//
// Every request must be a POST to "/" signed with TC3-HMAC-SHA256 by a key
// pair the fake knows. The fake checks the signature itself, from the raw
// request as received (method, path, query, headers, body) with OpenSSL,
// sharing no code with the program's signer: a bad signature is answered
// with AuthFailure.SignatureFailure, an unknown SecretId with
// AuthFailure.SecretIdNotFound, a timestamp more than 5 minutes away from
// the fake's clock with AuthFailure.SignatureExpire. Signed requests are
// answered from zones of records: DescribeRecordList filters by Subdomain
// and RecordType (ResourceNotFound.NoDataOfRecord when nothing matches);
// ModifyDynamicDNS sets the record's value, name, line and TTL from what was
// sent, and as the real API does, a missing Ttl resets the TTL to the zone's
// default (600); CreateRecord adds a record with a fresh RecordId from what
// was sent (RecordLineId, a line of kFakeLines, wins over RecordLine, which
// is required all the same; a missing TTL is 600). Every ModifyDynamicDNS
// is kept for inspection. Faults: an
// error code or a raw body for every request of one action, a handler that
// answers everything (a stall, a redirect...), a delay.
//
// Every reply has HTTP status 200, as the real API's do, errors included.
//
// Thread safety: every method may be called while requests are served.
#ifndef ZARIX_TESTS_FAKE_DNSPOD3_H_
#define ZARIX_TESTS_FAKE_DNSPOD3_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.h"

namespace zarix::test {

inline constexpr char kApi3Version[] = "2021-03-23";
inline constexpr std::uint64_t kApi3DefaultTtl = 600;

// One DNS record as API 3.0 lists it.
struct FakeRecord3 {
  std::uint64_t id = 0;
  std::string name, type, value;
  std::string line = "默认";
  std::string line_id = "0";
  std::uint64_t ttl = kApi3DefaultTtl;
  std::string status = "ENABLE";  // or "DISABLE"
};

// A successful DescribeRecordList reply listing `records`, shaped the way
// the API writes it (numbers for RecordId, TTL, MX and Weight).
std::string DescribeRecordListBody(const std::vector<FakeRecord3>& records);

// A reply carrying Response.Error with `code` and `message`.
std::string Api3ErrorBody(const std::string& code, const std::string& message);

// A successful ModifyDynamicDNS reply for record `id`.
std::string ModifyDynamicDnsBody(std::uint64_t id);

// A successful CreateRecord reply for the new record `id`.
std::string CreateRecordBody(std::uint64_t id);

// What one ModifyDynamicDNS request carried; members it left out are empty.
struct FakeModification {
  std::string domain;
  std::optional<std::string> sub_domain;
  std::optional<std::uint64_t> record_id;
  std::optional<std::string> record_line;
  std::optional<std::string> record_line_id;
  std::optional<std::string> value;
  std::optional<std::uint64_t> ttl;
};

class FakeDnspod3 {
 public:
  // A fake that accepts the key pair `secret_id`/`secret_key`.
  FakeDnspod3(std::string secret_id, std::string secret_key,
              FakeServerOptions options = {});

  void AddKey(const std::string& secret_id, const std::string& secret_key);
  void AddRecord(const std::string& domain, FakeRecord3 record);
  // The records of zone `domain` as they are now.
  std::vector<FakeRecord3> Records(const std::string& domain) const;

  // The time timestamps are checked against, in seconds since the epoch;
  // std::nullopt (the default): the system clock.
  void SetNow(std::optional<std::int64_t> now);
  // Every signed request for `action` is answered with Response.Error
  // `code` (and `message`). An empty code ends it.
  void SetError(const std::string& action, const std::string& code,
                const std::string& message = "injected failure");
  // Every signed request for `action` is answered with `body` as it is (a
  // malformed reply). std::nullopt ends it.
  void SetBody(const std::string& action, std::optional<std::string> body);
  void SetDelayMs(int ms);
  // While set, every request is answered by `handler` instead of the model,
  // without any check. An empty handler ends it.
  void SetOverride(Handler handler);

  // Signed requests for each action, and requests refused for their
  // authentication.
  int DescribeCount() const;
  int ModifyCount() const;
  int CreateCount() const;
  int AuthFailures() const;
  std::vector<FakeModification> Modifications() const;
  // Response.Error codes the fake answered, in order.
  std::vector<std::string> ErrorCodes() const;

  FakeServer& server() { return *server_; }
  std::string BaseUrl() const { return server_->BaseUrl(); }

 private:
  FakeReply handle(const RecordedRequest& request);
  // "" when `request` is signed right by a known key; otherwise the error
  // code to answer. Needs mu_.
  std::string checkSignature(const RecordedRequest& request,
                             std::string* message) const;
  std::string describe(const std::string& body);
  std::string modify(const std::string& body);
  std::string create(const std::string& body);
  std::string errorBody(const std::string& code, const std::string& message);

  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;  // SecretId -> SecretKey
  std::map<std::string, std::vector<FakeRecord3>> zones_;
  std::optional<std::int64_t> now_;
  std::map<std::string, std::pair<std::string, std::string>> errors_;
  std::map<std::string, std::string> bodies_;
  int delay_ms_ = 0;
  Handler override_;
  int describe_count_ = 0;
  int modify_count_ = 0;
  int create_count_ = 0;
  int auth_failures_ = 0;
  std::vector<FakeModification> modifications_;
  std::vector<std::string> error_codes_;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_FAKE_DNSPOD3_H_

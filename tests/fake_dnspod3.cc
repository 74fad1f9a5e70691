/*
 * Answers the signed JSON form of the DNSPod API from zones in memory and checks each request's
 * TC3-HMAC-SHA256 signature by computing it again. handle() tries the override, then checks method
 * and path, signature, version, content type and action in that order. After that a canned error
 * or body set by the test is sent, or describe(), modify() or create() works on the zones. One
 * mutex guards the shared state; handle() holds it through all of this except the override, and
 * the private methods depend on that. Refusals go through errorBody(), which also logs their codes
 * for the test to read.
 */
#include "fake_dnspod3.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fake_dnspod.h"

namespace zarix::test {
namespace {

using Json = nlohmann::json;

// The largest distance between a request's timestamp and the fake's clock, in either direction.
// Both ends are accepted: with the clock at 1000, timestamps 700 to 1300 pass.
constexpr std::int64_t kMaxClockSkewSeconds = 300;

// Writes the high half of each byte first, so 0xAF becomes "af". The digits are lower case, which
// matters because signatures are compared as text.
std::string Hex(const unsigned char* bytes, unsigned int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Returns the digest as 64 hex digits, the form in which it enters the text to be signed.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// The raw MAC.
std::string Mac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
       &n);
  // Built with an explicit length because a MAC may contain zero bytes. It stays raw, not hex,
  // because checkSignature() uses each MAC as the key of the next.
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Changes only A to Z and ignores the locale, so the bytes of non-ASCII text pass through
// unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// The UTC date of `timestamp` by the C library, which tests run only where
// time_t holds the times they use.
std::string UtcDate(std::int64_t timestamp) {
  const std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  // gmtime_r fills the caller's struct, whereas gmtime would use a buffer shared between threads.
  // Timestamp 0 gives "1970-01-01".
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Keeps empty fields and returns at least one: "a;;b" gives "a", "" and "b", and an empty text
// gives a single empty string. The check for the credential's four parts relies on this.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Null means the header was not sent, as opposed to sent empty. The pointer leads into the request
// and must not outlive it.
const std::string* Header(const RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? nullptr : &it->second;
}

bool IsAddress(int family, const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families asked for. inet_pton
  // returns 1 only when the whole text is a valid address.
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// RecordId, TTL and MX are written as numbers here, while the form-based fake lists its ids and
// TTLs as strings.
Json RecordJson(const FakeRecord3& r) {
  return {{"RecordId", r.id},
          {"Value", r.value},
          {"Status", r.status},
          {"UpdatedOn", "2026-12-15 10:00:00"},
          {"Name", r.name},
          {"Line", r.line},
          {"LineId", r.line_id},
          {"Type", r.type},
          {"Weight", nullptr},
          {"MonitorStatus", ""},
          {"Remark", ""},
          {"TTL", r.ttl},
          {"MX", 0},
          {"DefaultNS", false}};
}

// A parameter of a request body: absent, or present with the wrong type.
struct ParamError {
  // Filled in only when a reader returns false, which means a wrong type. An absent parameter
  // leaves it empty, and the caller decides whether that is allowed.
  std::string code, message;
};

}  // namespace

// The three counts are all the number of records passed in, so the caller must filter the list
// beforehand.
std::string DescribeRecordListBody(const std::vector<FakeRecord3>& records) {
  // An explicit array, so that no records are written as [] and not as null.
  Json list = Json::array();
  for (const FakeRecord3& r : records) list.push_back(RecordJson(r));
  const Json reply = {
      {"Response",
       {{"RecordCountInfo",
         {{"SubdomainCount", records.size()},
          {"ListCount", records.size()},
          {"TotalCount", records.size()}}},
        {"RecordList", list},
        {"RequestId", "6ef60bec-0242-43af-bb20-270359fb54a7"}}}};
  return reply.dump();
}

// An API 3.0 error sits inside "Response", in the place where a successful reply has its data, so
// a client has to look for "Error" to tell them apart.
std::string Api3ErrorBody(const std::string& code, const std::string& message) {
  const Json reply = {
      {"Response",
       {{"Error", {{"Code", code}, {"Message", message}}},
        {"RequestId", "9a7bc0f2-0242-43af-bb20-270359fb54a7"}}}};
  return reply.dump();
}

std::string ModifyDynamicDnsBody(std::uint64_t id) {
  const Json reply = {
      {"Response",
       {{"RecordId", id},
        {"RequestId", "0d1c2b3a-0242-43af-bb20-270359fb54a7"}}}};
  return reply.dump();
}

std::string CreateRecordBody(std::uint64_t id) {
  const Json reply = {
      {"Response",
       {{"RecordId", id},
        {"RequestId", "5e4d3c2b-0242-43af-bb20-270359fb54a7"}}}};
  return reply.dump();
}

FakeDnspod3::FakeDnspod3(std::string secret_id, std::string secret_key,
                         FakeServerOptions options) {
  // The first key is stored without the lock, since nothing is served until the server is created
  // on the next line.
  keys_[std::move(secret_id)] = std::move(secret_key);
  server_ = std::make_unique<FakeServer>(
      options, [this](const RecordedRequest& r) { return handle(r); });
}

void FakeDnspod3::AddKey(const std::string& secret_id,
                         const std::string& secret_key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding an id that is already known replaces its secret, and later requests must be signed with
  // the new one.
  keys_[secret_id] = secret_key;
}

void FakeDnspod3::AddRecord(const std::string& domain, FakeRecord3 record) {
  std::lock_guard<std::mutex> lock(mu_);
  zones_[domain].push_back(std::move(record));
}

std::vector<FakeRecord3> FakeDnspod3::Records(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = zones_.find(domain);
  return it == zones_.end() ? std::vector<FakeRecord3>{} : it->second;
}

void FakeDnspod3::SetNow(std::optional<std::int64_t> now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sets the clock that checkSignature() measures timestamps against. An empty optional goes back
  // to the system clock.
  now_ = now;
}

void FakeDnspod3::SetError(const std::string& action, const std::string& code,
                           const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty code removes the error and lets the action work again. While an error is set it takes
  // precedence over a body from SetBody().
  if (code.empty()) {
    errors_.erase(action);
  } else {
    errors_[action] = {code, message};
  }
}

void FakeDnspod3::SetBody(const std::string& action,
                          std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty string still counts as a body to send; only an empty optional ends the effect.
  if (body) {
    bodies_[action] = std::move(*body);
  } else {
    bodies_.erase(action);
  }
}

void FakeDnspod3::SetDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ms_ = ms;
}

void FakeDnspod3::SetOverride(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(handler);
}

int FakeDnspod3::DescribeCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts requests that got through the signature and header checks, including those then
  // answered with a canned error or body. The other two action counters follow the same rule.
  return describe_count_;
}

int FakeDnspod3::ModifyCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return modify_count_;
}

int FakeDnspod3::CreateCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return create_count_;
}

int FakeDnspod3::AuthFailures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return auth_failures_;
}

std::vector<FakeModification> FakeDnspod3::Modifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes modifications that were refused later, as modify() logs them before it checks for
  // missing parameters.
  return modifications_;
}

std::vector<std::string> FakeDnspod3::ErrorCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_codes_;
}

// Needs mu_, which handle() holds for its callers. Error replies must be built here and not
// directly with Api3ErrorBody(), or ErrorCodes() would miss them.
std::string FakeDnspod3::errorBody(const std::string& code,
                                   const std::string& message) {
  error_codes_.push_back(code);
  return Api3ErrorBody(code, message);
}

// Returns an empty string when the signature holds, or else an error code with its text in
// *message. Needs mu_, because it reads keys_ and now_. The cheap checks of form, key, time and
// scope come first, and the signature is recomputed last from what was received.
std::string FakeDnspod3::checkSignature(const RecordedRequest& r,
                                        std::string* message) const {
  // Authorization: TC3-HMAC-SHA256 Credential=ID/DATE/SERVICE/tc3_request,
  //                SignedHeaders=a;b;c, Signature=HEX
  const std::string* authorization = Header(r, "authorization");
  const std::string* timestamp_text = Header(r, "x-tc-timestamp");
  if (authorization == nullptr || timestamp_text == nullptr) {
    *message = "Authorization or X-TC-Timestamp missing";
    return "AuthFailure.InvalidAuthorization";
  }
  const std::string prefix = "TC3-HMAC-SHA256 ";
  if (authorization->compare(0, prefix.size(), prefix) != 0) {
    *message = "not TC3-HMAC-SHA256";
    return "AuthFailure.InvalidAuthorization";
  }
  std::map<std::string, std::string> parts;
  // Splitting at commas leaves SignedHeaders whole, as its names are separated by semicolons. The
  // blanks after the commas are stripped, so that names are found without a leading space.
  for (std::string part : Split(authorization->substr(prefix.size()), ',')) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    parts[part.substr(0, eq)] = part.substr(eq + 1);
  }
  // A missing Credential reads as an empty text, which splits into one field and so fails the test
  // for four.
  const std::vector<std::string> credential = Split(parts["Credential"], '/');
  if (credential.size() != 4 || parts["SignedHeaders"].empty() ||
      parts["Signature"].empty()) {
    *message = "malformed Authorization";
    return "AuthFailure.InvalidAuthorization";
  }
  const std::string& id = credential[0];
  auto key = keys_.find(id);
  if (key == keys_.end()) {
    *message = "The SecretId is not found.";
    return "AuthFailure.SecretIdNotFound";
  }

  char* end = nullptr;
  const long long timestamp = std::strtoll(timestamp_text->c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "17x" leaves end at 'x' and is refused.
  // Empty text needs its own test, because there end already points at the terminator.
  if (timestamp_text->empty() || *end != '\0') {
    *message = "X-TC-Timestamp is not a number";
    return "InvalidParameter";
  }
  const std::int64_t now =
      now_ ? *now_
           : std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (timestamp > now + kMaxClockSkewSeconds ||
      timestamp < now - kMaxClockSkewSeconds) {
    *message = "The signature has expired.";
    return "AuthFailure.SignatureExpire";
  }
  // The date comes from the request's own timestamp and not from the clock, so a request signed
  // just before midnight UTC and served just after it still matches.
  const std::string date = UtcDate(timestamp);
  if (credential[1] != date || credential[2] != "dnspod" ||
      credential[3] != "tc3_request") {
    *message = "credential scope does not match the request";
    return "AuthFailure.SignatureFailure";
  }

  // handle() lets only the path "/" through, so the query is empty here, yet its line must stay in
  // the canonical text: "POST\n/\n\n".
  std::string path = r.path;
  std::string query;
  if (const std::size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  std::string canonical = r.method + "\n" + path + "\n" + query + "\n";
  const std::vector<std::string> signed_names =
      Split(parts["SignedHeaders"], ';');
  bool has_host = false;
  bool has_type = false;
  for (const std::string& name : signed_names) {
    // Headers are added in the order SignedHeaders names them, so a client must build its text in
    // that same order.
    const std::string* value = Header(r, name);
    if (value == nullptr) {
      *message = "signed header " + name + " not sent";
      return "AuthFailure.SignatureFailure";
    }
    has_host = has_host || name == "host";
    has_type = has_type || name == "content-type";
    // Values are lower-cased before hashing, so the client has to do the same: "Application/JSON"
    // is signed as "application/json".
    canonical += name + ":" + LowerAscii(*value) + "\n";
  }
  if (!has_host || !has_type) {
    *message = "host and content-type must be signed";
    return "AuthFailure.SignatureFailure";
  }
  // Each header line ends in a newline, so the one added here makes the blank line that closes the
  // block. Hashing the body ties the signature to its exact bytes.
  canonical += "\n" + parts["SignedHeaders"] + "\n" + Sha256(r.body);
  // Uses the timestamp text exactly as sent. Formatting the parsed number again could differ, for
  // example by dropping a leading zero, and break a valid signature.
  const std::string to_sign = "TC3-HMAC-SHA256\n" + *timestamp_text + "\n" +
                              date + "/dnspod/tc3_request\n" +
                              Sha256(canonical);
  // The secret is never used on the request directly: it keys a MAC of the date, which keys one of
  // the service, which keys one of the closing word. The resulting key is good for that day and
  // service only.
  const std::string signing_key =
      Mac(Mac(Mac("TC3" + key->second, date), "dnspod"), "tc3_request");
  const std::string mac = Mac(signing_key, to_sign);
  const std::string signature =
      Hex(reinterpret_cast<const unsigned char*>(mac.data()),
          static_cast<unsigned int>(mac.size()));
  // Compared as text against lower-case hex, so a signature sent in upper case is refused.
  if (signature != parts["Signature"]) {
    *message = "The provided credentials could not be validated.";
    return "AuthFailure.SignatureFailure";
  }
  return "";
}

FakeReply FakeDnspod3::handle(const RecordedRequest& request) {
  Handler fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock but called without it, so the handler may stall or use this object's
    // methods. None of the checks or counters below apply to such a request.
    fault = override_;
  }
  if (fault) return fault(request);

  // Held until the reply is ready, so requests are carried out one at a time. The delay is only
  // noted in the reply and not slept here.
  std::lock_guard<std::mutex> lock(mu_);
  FakeReply reply;
  reply.delay_ms = delay_ms_;
  // Refused before the signature is looked at, so a wrong method or path does not count as an
  // authentication failure.
  if (request.method != "POST" || request.path != "/") {
    reply.body = errorBody("UnsupportedOperation", "POST / only");
    return reply;
  }
  std::string message;
  const std::string failure = checkSignature(request, &message);
  if (!failure.empty()) {
    ++auth_failures_;
    reply.body = errorBody(failure, message);
    return reply;
  }
  const std::string* version = Header(request, "x-tc-version");
  const std::string* action = Header(request, "x-tc-action");
  const std::string* type = Header(request, "content-type");
  if (version == nullptr || *version != kApi3Version) {
    reply.body = errorBody("NoSuchVersion", "X-TC-Version must be 2021-03-23");
    return reply;
  }
  // rfind with position 0 is a prefix test, so "application/json; charset=utf-8" is accepted.
  if (type == nullptr || type->rfind("application/json", 0) != 0) {
    reply.body = errorBody("InvalidParameter", "body must be JSON");
    return reply;
  }
  if (action == nullptr) {
    reply.body = errorBody("MissingParameter", "X-TC-Action missing");
    return reply;
  }
  if (*action == "DescribeRecordList") {
    ++describe_count_;
  } else if (*action == "ModifyDynamicDNS") {
    ++modify_count_;
  } else if (*action == "CreateRecord") {
    ++create_count_;
  } else {
    reply.body = errorBody("InvalidAction", "no such action");
    return reply;
  }
  // A canned error or body is sent without parsing the request, so the zones do not change and
  // Modifications() gets no entry.
  if (auto it = errors_.find(*action); it != errors_.end()) {
    reply.body = errorBody(it->second.first, it->second.second);
  } else if (auto body = bodies_.find(*action); body != bodies_.end()) {
    reply.body = body->second;
  } else if (*action == "DescribeRecordList") {
    reply.body = describe(request.body);
  } else if (*action == "CreateRecord") {
    reply.body = create(request.body);
  } else {
    reply.body = modify(request.body);
  }
  return reply;
}

namespace {

// Reads member `name` of `params` into `*out` when present. Fails when it is
// there with another type.
bool ReadString(const Json& params, const char* name,
                std::optional<std::string>* out, ParamError* error) {
  auto it = params.find(name);
  // Absence is no error: *out stays empty, and the caller decides whether the parameter was
  // required.
  if (it == params.end()) return true;
  // An explicit null is a value of another type and is refused, not treated as absent.
  if (!it->is_string()) {
    *error = {"InvalidParameter", std::string(name) + " must be a string"};
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool ReadInteger(const Json& params, const char* name,
                 std::optional<std::uint64_t>* out, ParamError* error) {
  auto it = params.find(name);
  if (it == params.end()) return true;
  // The parser stores non-negative integers as unsigned, so 600 passes while -1, 600.0 and "600"
  // are refused.
  if (!it->is_number_unsigned()) {
    *error = {"InvalidParameter", std::string(name) + " must be an integer"};
    return false;
  }
  *out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

// Lists the zone's records that pass the optional filters and turns an empty result into an error.
// Needs mu_.
std::string FakeDnspod3::describe(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value that is not an object, so the next
  // test catches both bad JSON and valid JSON of another kind.
  const Json params = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object())
    return errorBody("InvalidParameter", "body not JSON");
  std::optional<std::string> domain, subdomain, record_type;
  ParamError error;
  if (!ReadString(params, "Domain", &domain, &error) ||
      !ReadString(params, "Subdomain", &subdomain, &error) ||
      !ReadString(params, "RecordType", &record_type, &error)) {
    return errorBody(error.code, error.message);
  }
  if (!domain) return errorBody("MissingParameter", "Domain missing");
  auto zone = zones_.find(*domain);
  if (zone == zones_.end()) {
    return errorBody("InvalidParameterValue.DomainNotExists", "no such domain");
  }
  std::vector<FakeRecord3> listed;
  for (const FakeRecord3& r : zone->second) {
    // A filter that was not sent lets every record through; when both are sent, both must match.
    if ((!subdomain || r.name == *subdomain) &&
        (!record_type || r.type == *record_type)) {
      listed.push_back(r);
    }
  }
  // A zone with no matching record is answered with an error, not with an empty list, so a client
  // has to read this code as "nothing there".
  if (listed.empty()) {
    return errorBody("ResourceNotFound.NoDataOfRecord",
                     "No records in the list.");
  }
  return DescribeRecordListBody(listed);
}

std::string FakeDnspod3::modify(const std::string& body) {
  const Json params = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object())
    return errorBody("InvalidParameter", "body not JSON");
  FakeModification m;
  std::optional<std::string> domain;
  ParamError error;
  // Reading stops at the first parameter of a wrong type, so the order here decides which one is
  // reported.
  if (!ReadString(params, "Domain", &domain, &error) ||
      !ReadString(params, "SubDomain", &m.sub_domain, &error) ||
      !ReadInteger(params, "RecordId", &m.record_id, &error) ||
      !ReadString(params, "RecordLine", &m.record_line, &error) ||
      !ReadString(params, "RecordLineId", &m.record_line_id, &error) ||
      !ReadString(params, "Value", &m.value, &error) ||
      !ReadInteger(params, "Ttl", &m.ttl, &error)) {
    return errorBody(error.code, error.message);
  }
  m.domain = domain.value_or("");
  // Logged before the required parameters are checked, so a test can see what an incomplete
  // request contained. A request with a wrongly typed parameter is not logged.
  modifications_.push_back(m);
  if (!domain || !m.record_id || !m.record_line || !m.value) {
    return errorBody("MissingParameter",
                     "Domain, RecordId, RecordLine and Value are required");
  }
  FakeRecord3* target = nullptr;
  for (FakeRecord3& r : zones_[*domain]) {
    if (r.id == *m.record_id) target = &r;
  }
  if (target == nullptr) {
    return errorBody("InvalidParameter.RecordIdInvalid", "no such record");
  }
  // The request carries no record type, so the stored record's type decides: "::1" is refused for
  // an A record and accepted for AAAA. Other types take any text.
  if ((target->type == "A" && !IsAddress(AF_INET, *m.value)) ||
      (target->type == "AAAA" && !IsAddress(AF_INET6, *m.value))) {
    return errorBody("InvalidParameter.RecordValueInvalid",
                     "value does not fit the record type");
  }
  target->value = *m.value;
  // Parameters left out are reset, not kept: without SubDomain the record becomes "@", and without
  // Ttl it gets the default. A client must send both to preserve them.
  target->name = m.sub_domain.value_or("@");
  target->line = *m.record_line;
  if (m.record_line_id) target->line_id = *m.record_line_id;
  target->ttl = m.ttl.value_or(kApi3DefaultTtl);
  return ModifyDynamicDnsBody(target->id);
}

std::string FakeDnspod3::create(const std::string& body) {
  const Json params = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object())
    return errorBody("InvalidParameter", "body not JSON");
  std::optional<std::string> domain, sub_domain, record_type, record_line,
      record_line_id, value;
  // Read as "TTL" here but as "Ttl" in modify(). JSON names are case-sensitive, so the other
  // spelling would be ignored and the default used.
  std::optional<std::uint64_t> ttl;
  ParamError error;
  if (!ReadString(params, "Domain", &domain, &error) ||
      !ReadString(params, "SubDomain", &sub_domain, &error) ||
      !ReadString(params, "RecordType", &record_type, &error) ||
      !ReadString(params, "RecordLine", &record_line, &error) ||
      !ReadString(params, "RecordLineId", &record_line_id, &error) ||
      !ReadString(params, "Value", &value, &error) ||
      !ReadInteger(params, "TTL", &ttl, &error)) {
    return errorBody(error.code, error.message);
  }
  if (!domain || !record_type || !record_line || !value) {
    return errorBody("MissingParameter",
                     "Domain, RecordType, RecordLine and Value are required");
  }
  auto zone = zones_.find(*domain);
  // Looked up with find(), so a request for an unknown domain is refused without creating a zone.
  if (zone == zones_.end()) {
    return errorBody("InvalidParameterValue.DomainNotExists", "no such domain");
  }
  // RecordLineId, when sent, names the line instead of RecordLine.
  std::string line, line_id;
  for (const auto& [id, name] : kFakeLines) {
    // RecordLine had to be sent in either case, but is ignored when RecordLineId is there: id
    // "10=1" with the name "默认" gives the line "联通".
    if (record_line_id ? id == *record_line_id : name == *record_line) {
      line_id = id;
      line = name;
    }
  }
  if (line.empty()) {
    return errorBody("InvalidParameter.LineNotExist", "no such line");
  }
  if ((*record_type == "A" && !IsAddress(AF_INET, *value)) ||
      (*record_type == "AAAA" && !IsAddress(AF_INET6, *value))) {
    return errorBody("InvalidParameter.RecordValueInvalid",
                     "value does not fit the record type");
  }
  // Ids are unique across all zones: with 3 in one and 8 in another the new record gets 9, and the
  // first record of an empty fake gets 1.
  std::uint64_t last = 0;
  for (const auto& [name, records] : zones_) {
    for (const FakeRecord3& r : records) last = std::max(last, r.id);
  }
  FakeRecord3 made;
  made.id = last + 1;
  made.name = sub_domain.value_or("@");
  made.type = *record_type;
  made.value = *value;
  made.line = line;
  made.line_id = line_id;
  made.ttl = ttl.value_or(kApi3DefaultTtl);
  // Added only after all checks, so a refused request leaves the zone as it was. The status is not
  // set here and keeps FakeRecord3's default.
  zone->second.push_back(made);
  return CreateRecordBody(made.id);
}

}  // namespace zarix::test

/*
 * Runs SetDdnsRecord end to end over TLS against servers started inside the test, and judges it by
 * the returned status, the FailureDetail and the requests the server recorded. One call lists the
 * records of a name first and then sends a modification, a creation or nothing, so most checks
 * count or read these requests. FakeDnspod3 is a model that keeps records and checks signatures;
 * FakeServer with a handler returns canned replies and checks nothing, which suits replies the
 * model would not give. Records, clock and injected errors must be set on the server before the
 * client calls it. The last test leaves the client out and signs a request by hand, to show that
 * the model's signature check can be relied on.
 */
#include "dnspod/dnspod3.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_tests.h"
#include "dnspod/dnspod.h"
#include "dnspod/tc3.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "status_matchers.h"

namespace zarix {
namespace {

using test::Answer;
using test::ConcurrentFailures;
using test::FakeDnspod3;
using test::FakeModification;
using test::FakeRecord3;
using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::Handler;
using test::RecordedRequest;
using test::TestCaFile;
using test::Tls;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using Json = nlohmann::json;

// The key pair is long and distinctive so that a plain substring search in headers, bodies and
// error texts finds it wherever it appears.
constexpr char kId[] = "AKIDz3TestKeyPairIdentifier000001";
constexpr char kKey[] = "Zq8TestSecretKeyNeverShown00001";
constexpr char kZone[] = "example.com";
// The tests ask for the kNew addresses. A record seeded with a kOld address therefore needs an
// update, and one seeded with a kNew address needs none.
constexpr char kNew4[] = "203.0.113.7";
constexpr char kOld4[] = "198.51.100.4";
constexpr char kNew6[] = "2001:db8::7";
constexpr char kOld6[] = "2001:db8::4";

// Builds the client options for one fake server. The long default timeout keeps a slow machine
// from failing a test; the test that waits for a timeout passes 1000 instead. Tests that depend on
// the signing time pass their own clock.
DNSPod3Options Options(const std::string& base_url, long timeout_ms = 10000,
                       std::function<std::int64_t()> clock = {}) {
  DNSPod3Options options;
  options.base_url = base_url;
  // The fakes use a certificate of the test CA, so the client has to be told of that CA to accept
  // the connection.
  options.http.ca_file = TestCaFile();
  options.http.timeout_ms = timeout_ms;
  options.clock = std::move(clock);
  return options;
}

// Answers DescribeRecordList with `list` and ModifyDynamicDNS with `modify`,
// checking nothing: for cases about how the client reads replies.
Handler Api(std::string list, std::string modify = "") {
  // Captures both bodies by value, because the handler is called long after the arguments of Api
  // are gone.
  return [list, modify](const RecordedRequest& r) {
    FakeReply reply;
    auto action = r.headers.find("x-tc-action");
    const bool is_modify =
        action != r.headers.end() && action->second == "ModifyDynamicDNS";
    // Everything that is not a ModifyDynamicDNS gets the list, also a request without the action
    // header or with CreateRecord. Tests that create records need CreateApi or a handler of their
    // own.
    if (!is_modify) {
      reply.body = list;
    } else if (!modify.empty()) {
      reply.body = modify;
    } else {
      // The confirmation has to name the record that was sent, since the client rejects a reply
      // that confirms another RecordId. Reading the id from the request keeps the handler usable
      // for any list.
      reply.body = test::ModifyDynamicDnsBody(
          Json::parse(r.body).at("RecordId").get<std::uint64_t>());
    }
    return reply;
  };
}

// Returns copies of the recorded requests with this action, in the order in which the server holds
// them. Header names are looked up in lower case; a request without the action header is passed
// over.
std::vector<RecordedRequest> RequestsFor(const FakeServer& fake,
                                         const std::string& action) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : fake.Requests()) {
    auto it = r.headers.find("x-tc-action");
    if (it != r.headers.end() && it->second == action) out.push_back(r);
  }
  return out;
}

std::string HostOf(const std::string& base_url) {
  return base_url.substr(base_url.find("://") + 3);
}

// Pins the exact form of both requests on the wire, with a fixed clock so that the timestamp and
// the date in the signature scope can be compared literally.
TEST(Dnspod3ClientTest, RequestsAreSignedJsonPostsWithTheRequiredHeaders) {
  FakeDnspod3 fake(kId, kKey, Tls());
  // The fields of a record are, in order, id, name, type, value, line, line id, TTL and, where
  // given, status. Tables below often stop after the value and leave the rest to the defaults.
  fake.AddRecord(kZone, {556507778, "www", "A", kOld4, "默认", "0", 600});
  const std::int64_t now = 1765800000;  // 2025-12-15 12:00:00 UTC
  // The model compares the request's timestamp with its own clock, so it must stand at the same
  // moment as the client's, or the request would be refused as expired.
  fake.SetNow(now);
  DNSPod3 pod(kId, kKey, Options(fake.BaseUrl(), 10000, [&] { return now; }));
  Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).status;
  ASSERT_THAT(s, test::IsOk());
  EXPECT_EQ(fake.AuthFailures(), 0);

  std::vector<RecordedRequest> requests = fake.server().Requests();
  // Has to be an ASSERT: the loop below indexes the two-element actions array by the request
  // number, and the body checks read requests[0] and requests[1].
  ASSERT_EQ(requests.size(), 2u);
  const char* actions[] = {"DescribeRecordList", "ModifyDynamicDNS"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(actions[i]);
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.at("host"), HostOf(fake.BaseUrl()));
    EXPECT_EQ(r.headers.at("x-tc-action"), actions[i]);
    EXPECT_EQ(r.headers.at("x-tc-version"), "2021-03-23");
    EXPECT_EQ(r.headers.at("x-tc-timestamp"), "1765800000");
    // The scope date is the UTC day of the same clock value that X-TC-Timestamp carries. The
    // signature itself is not compared here; AuthFailures() being 0 above shows that the model
    // accepted it.
    EXPECT_THAT(r.headers.at("authorization"),
                StartsWith(std::string("TC3-HMAC-SHA256 Credential=") + kId +
                           "/2025-12-15/dnspod/tc3_request, "
                           "SignedHeaders=content-type;host;x-tc-action, "
                           "Signature="));
    EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
    // A closed list of header names, so a header newly added to the client's requests fails here
    // until it is listed on purpose.
    for (const auto& [name, value] : r.headers) {
      EXPECT_THAT(
          name, testing::AnyOf("host", "user-agent", "accept", "content-type",
                               "content-length", "x-tc-action", "x-tc-version",
                               "x-tc-timestamp", "authorization"));
      // Only the key is searched for in the headers, because the id legitimately stands in the
      // Credential part of Authorization. In the body neither may appear.
      EXPECT_THAT(value, Not(HasSubstr(kKey)));
    }
    EXPECT_THAT(r.body, Not(HasSubstr(kId)));
    EXPECT_THAT(r.body, Not(HasSubstr(kKey)));
  }
  // Comparing parsed JSON ignores key order and spacing but still catches extra or absent fields.
  // The spelling matters: the list request says Subdomain, the modify request SubDomain.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"Domain":"example.com","Subdomain":"www",
                            "RecordType":"A"})"));
  EXPECT_EQ(Json::parse(requests[1].body),
            Json::parse(R"({"Domain":"example.com","SubDomain":"www",
                            "RecordId":556507778,"RecordLine":"默认",
                            "RecordLineId":"0","Value":"203.0.113.7",
                            "Ttl":600})"));
}

// An update may change the address and nothing else, so the line and TTL that the list reported
// must be sent back with the new value. Each row varies one of them and compares the stored record
// as well as the modification received.
TEST(Dnspod3ClientTest, AAndAaaaRecordsAreUpdatedKeepingLineAndTtl) {
  const struct {
    const char* name;
    FakeRecord3 record;
    const char* value;
  } cases[] = {
      {"A on the default line",
       {11, "www", "A", kOld4, "默认", "0", 600},
       kNew4},
      {"A on a carrier line with a short TTL",
       {12, "www", "A", kOld4, "电信", "10=0", 120},
       kNew4},
      {"AAAA with a long TTL",
       {13, "www", "AAAA", kOld6, "默认", "0", 86400},
       kNew6},
      {"AAAA on a line listed without an id",
       {14, "www", "AAAA", kOld6, "境外", "", 300},
       kNew6},
      {"apex record", {15, "@", "A", kOld4, "默认", "0", 10}, kNew4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod3 fake(kId, kKey, Tls());
    fake.AddRecord(kZone, c.record);
    // A record of the other type and the same name stays as it is.
    FakeRecord3 other = c.record;
    // The sibling needs an id of its own and an address that fits its type. With an A record in
    // the row it becomes an AAAA record holding kOld6, and the reverse.
    other.id = 99;
    other.type = c.record.type == "A" ? "AAAA" : "A";
    other.value = other.type == "A" ? kOld4 : kOld6;
    fake.AddRecord(kZone, other);

    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    // ParseRecordType returns something that may be empty; dereferencing it is fine here because
    // the rows use only "A" and "AAAA".
    Status s = pod.SetDdnsRecord(kZone, c.record.name,
                                 *ParseRecordType(c.record.type), c.value)
                   .status;
    ASSERT_THAT(s, test::IsOk());

    std::vector<FakeRecord3> records = fake.Records(kZone);
    ASSERT_EQ(records.size(), 2u);
    // The record under test was added first, so it is expected at index 0 and its sibling at index
    // 1.
    EXPECT_EQ(records[0].value, c.value);
    EXPECT_EQ(records[0].name, c.record.name);
    EXPECT_EQ(records[0].line, c.record.line);
    EXPECT_EQ(records[0].line_id, c.record.line_id);
    EXPECT_EQ(records[0].ttl, c.record.ttl);
    EXPECT_EQ(records[1].value, other.value);

    std::vector<FakeModification> sent = fake.Modifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].record_id, c.record.id);
    EXPECT_EQ(sent[0].ttl, c.record.ttl);
    EXPECT_EQ(sent[0].record_line, c.record.line);
    // A line listed without an id must lead to a request without RecordLineId, not to one with an
    // empty string; nullopt stands for the absent field.
    if (c.record.line_id.empty()) {
      EXPECT_EQ(sent[0].record_line_id, std::nullopt);
    } else {
      EXPECT_EQ(sent[0].record_line_id, c.record.line_id);
    }
    // One list request is enough for an update: the client does not list again to check the
    // result.
    EXPECT_EQ(fake.DescribeCount(), 1);
  }
}

// When the listed record already holds the address, the call succeeds without a modification.
TEST(Dnspod3ClientTest, AlreadyCurrentRecordsAreNotSent) {
  FakeDnspod3 fake(kId, kKey, Tls());
  fake.AddRecord(kZone, {1, "www", "A", kNew4});
  fake.AddRecord(kZone, {2, "www", "AAAA", kNew6});
  DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).ok());
    EXPECT_TRUE(pod.SetDdnsRecord(kZone, "www", RecordType::kAaaa, kNew6).ok());
  }
  // Two rounds with two types make four calls, and each lists anew. The client therefore does not
  // answer the second round from memory, which would hide a change made elsewhere.
  EXPECT_EQ(fake.DescribeCount(), 4);
  EXPECT_EQ(fake.ModifyCount(), 0);
}

// The canned server returns the whole table row whatever was asked for, so the choice of the
// record is made by the client alone. The real filter of the API cannot cover up a wrong match.
TEST(Dnspod3ClientTest, SetDdnsRecordPicksTheFirstRecordOfTheExactNameAndType) {
  using Rec = FakeRecord3;
  // The rows fix the order of the choice. Name, type and, if asked for, line must match exactly;
  // among the matches the first enabled one wins, and only if all are disabled the first one. The
  // address is compared after that: with 7 holding the new address and 8 the old one, 7 is chosen
  // and nothing is sent.
  const struct {
    const char* name;
    std::vector<Rec> records;
    const char* error;                  // null: success
    std::optional<std::uint64_t> sent;  // the RecordId modified, if any
    // Empty asks for no particular line, so rows that leave it out match records on any line. A
    // value may be a line's name or its id.
    const char* line = "";              // the line asked for
  } cases[] = {
      {"single match", {{7, "www", "A", kOld4}}, nullptr, 7},
      {"two matches: the first",
       {{7, "www", "A", kOld4}, {8, "www", "A", kOld4}},
       nullptr,
       7},
      {"other types and names passed over",
       {{1, "www", "AAAA", kOld6},
        {2, "www", "CNAME", "host.example.net."},
        {3, "mail", "A", kOld4},
        {4, "www.example.com", "A", kOld4},
        {5, "www", "A", kOld4}},
       nullptr,
       5},
      {"type in other case",
       {{1, "www", "a", kOld4}},
       "record not found",
       std::nullopt},
      {"name in other case",
       {{1, "WWW", "A", kOld4}},
       "record not found",
       std::nullopt},
      {"name with trailing dot",
       {{1, "www.", "A", kOld4}},
       "record not found",
       std::nullopt},
      {"no records", {}, "record not found", std::nullopt},
      {"already holds the address",
       {{7, "www", "A", kNew4}},
       nullptr,
       std::nullopt},
      {"first holds the address, second does not",
       {{7, "www", "A", kNew4}, {8, "www", "A", kOld4}},
       nullptr,
       std::nullopt},
      {"first differs, second holds the address",
       {{7, "www", "A", kOld4}, {8, "www", "A", kNew4}},
       nullptr,
       7},
      {"disabled first, enabled second: the enabled one",
       {{7, "www", "A", kOld4, "默认", "0", 600, "DISABLE"},
        {8, "www", "A", kOld4}},
       nullptr,
       8},
      {"disabled one holds the address, enabled one does not",
       {{7, "www", "A", kNew4, "默认", "0", 600, "DISABLE"},
        {8, "www", "A", kOld4}},
       nullptr,
       8},
      {"every match disabled: the first",
       {{7, "www", "A", kOld4, "默认", "0", 600, "DISABLE"},
        {8, "www", "A", kOld4, "默认", "0", 600, "DISABLE"}},
       nullptr,
       7},
      {"a line by its name: that line's record alone",
       {{7, "www", "A", kOld4}, {8, "www", "A", kOld4, "电信", "10=0"}},
       nullptr,
       8,
       "电信"},
      {"a line by its id",
       {{7, "www", "A", kOld4}, {8, "www", "A", kOld4, "电信", "10=0"}},
       nullptr,
       8,
       "10=0"},
      {"the line's record holds the address, another line's does not",
       {{7, "www", "A", kOld4}, {8, "www", "A", kNew4, "电信", "10=0"}},
       nullptr,
       std::nullopt,
       "电信"},
      {"the line's record disabled, another line's enabled",
       {{7, "www", "A", kOld4},
        {8, "www", "A", kOld4, "电信", "10=0", 600, "DISABLE"}},
       nullptr,
       8,
       "电信"},
      {"no record on the line",
       {{7, "www", "A", kOld4}, {8, "www", "A", kOld4, "电信", "10=0"}},
       "record not found",
       std::nullopt,
       "联通"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is built anew for each row, together with its server, so neither recorded
    // requests nor an open connection carry over between rows.
    FakeServer fake(Tls(), Api(test::DescribeRecordListBody(c.records)));
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4, nullptr, c.line)
            .status;
    if (c.error == nullptr) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_FALSE(s.ok());
      // The message is compared whole, since "record not found" is the client's own text and not
      // taken from a reply.
      EXPECT_EQ(s.message(), c.error);
    }
    // Holds for failing rows too: a record that is not found does not cause a second list request.
    EXPECT_EQ(RequestsFor(fake, "DescribeRecordList").size(), 1u);
    std::vector<RecordedRequest> modify = RequestsFor(fake, "ModifyDynamicDNS");
    // No RecordId is expected in two different situations, a failed search and a record that is
    // already current; the status check above tells them apart.
    if (!c.sent) {
      EXPECT_THAT(modify, IsEmpty());
    } else {
      ASSERT_EQ(modify.size(), 1u);
      EXPECT_EQ(Json::parse(modify[0].body).at("RecordId"), *c.sent);
    }
  }
}

// Errors that the API reports inside a well-formed reply must come back as "Code: message", or as
// success where the request is acceptable after all.
TEST(Dnspod3ClientTest, ResponseErrorsBecomeErrorValues) {
  const std::int64_t now = 1765800000;
  // NoDataOfRecord is the one listed code that is translated: the API uses it for an empty result,
  // so it must read "record not found", just as an empty list does.
  const struct {
    const char* name;
    const char* secret_id;
    const char* secret_key;
    // Negative is slow. The rows lie on both sides of the model's tolerance: 240 seconds are
    // accepted, 600 are refused as expired.
    std::int64_t clock_offset;  // seconds the client's clock is off
    const char* subdomain;
    const char* fail_action;  // with fail_code: an injected Response.Error
    const char* fail_code;
    const char* error_prefix;  // null: success
    // Counts the modifications that reached the model, refused ones included, so the rows with a
    // refused modify expect 1 and those failing at the list expect 0.
    int modify_count;
  } cases[] = {
      {"valid", kId, kKey, 0, "www", nullptr, nullptr, nullptr, 1},
      {"wrong SecretKey", kId, "NotTheRightKey000000000000000000", 0, "www",
       nullptr, nullptr, "AuthFailure.SignatureFailure: ", 0},
      {"unknown SecretId", "AKIDUnknownIdentifier0000000000000", kKey, 0, "www",
       nullptr, nullptr, "AuthFailure.SecretIdNotFound: ", 0},
      {"clock four minutes slow", kId, kKey, -240, "www", nullptr, nullptr,
       nullptr, 1},
      {"clock ten minutes fast", kId, kKey, 600, "www", nullptr, nullptr,
       "AuthFailure.SignatureExpire: ", 0},
      {"no record of that name", kId, kKey, 0, "nothing", nullptr, nullptr,
       "record not found", 0},
      {"list refused for the rate", kId, kKey, 0, "www", "DescribeRecordList",
       "RequestLimitExceeded", "RequestLimitExceeded: injected failure", 0},
      {"list refused: NoDataOfRecord", kId, kKey, 0, "www",
       "DescribeRecordList", "ResourceNotFound.NoDataOfRecord",
       "record not found", 0},
      {"modify refused", kId, kKey, 0, "www", "ModifyDynamicDNS",
       "LimitExceeded.RecordTtlLimit", "LimitExceeded.RecordTtlLimit: ", 1},
      {"modify refused: unauthorized", kId, kKey, 0, "www", "ModifyDynamicDNS",
       "UnauthorizedOperation", "UnauthorizedOperation: injected failure", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod3 fake(kId, kKey, Tls());
    fake.SetNow(now);
    fake.AddRecord(kZone, {1, "www", "A", kOld4});
    // fail_action and fail_code are both set or both null in every row, so testing one is enough.
    if (c.fail_action != nullptr) fake.SetError(c.fail_action, c.fail_code);
    const std::int64_t client_now = now + c.clock_offset;
    DNSPod3 pod(c.secret_id, c.secret_key,
                Options(fake.BaseUrl(), 10000, [&] { return client_now; }));
    FailureDetail detail;
    Status s =
        pod.SetDdnsRecord(kZone, c.subdomain, RecordType::kA, kNew4, &detail)
            .status;
    if (c.error_prefix == nullptr) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_FALSE(s.ok());
      // Only the start is compared because some of the texts after the code are the model's own
      // wording.
      EXPECT_THAT(s.message(), StartsWith(c.error_prefix));
    }
    // The key pair and its rate are refused by AuthFailure.* and
    // RequestLimitExceeded*, nothing else.
    const std::string prefix = c.error_prefix ? c.error_prefix : "";
    // rfind with position 0 is a test for a prefix, and the empty prefix of a successful row gives
    // false. The rule fits the codes of this table; AuthFailure.UnauthorizedOperation is an
    // exception, for which CreateRepliesDecideTheOutcome expects false.
    EXPECT_EQ(detail.credential_refused,
              prefix.rfind("AuthFailure", 0) == 0 ||
                  prefix.rfind("RequestLimitExceeded", 0) == 0);
    EXPECT_EQ(fake.ModifyCount(), c.modify_count);
  }
}

TEST(Dnspod3ClientTest, MalformedRepliesFail) {
  // The decoder's own cases are in dnspod3_json_test.cc; one undecodable
  // reply of each action shows that its error is passed up.
  const struct {
    // Besides broken JSON, the rows hold replies that parse but prove nothing. An update counts as
    // confirmed only if the reply has a RequestId and the RecordId that was sent: record 1 is
    // modified, so a reply naming 2 is an error.
    const char* name;
    const char* action;
    std::string body;
    const char* error;  // null: any text that is not "record not found"
  } cases[] = {
      {"list: not JSON", "DescribeRecordList", "Bad Gateway", nullptr},
      {"list: no Response", "DescribeRecordList", "{}",
       "json: reply without Response"},
      {"list: record without TTL", "DescribeRecordList",
       R"({"Response":{"RecordList":[{"RecordId":1,"Name":"www",)"
       R"("Type":"A","Value":"198.51.100.4","Line":"默认"}]}})",
       "json: the record has no TTL"},
      {"modify: not JSON", "ModifyDynamicDNS", "<html></html>", nullptr},
      {"modify: no Response", "ModifyDynamicDNS", R"({"RecordId":1})",
       "json: reply without Response"},
      {"modify: empty Response", "ModifyDynamicDNS", R"({"Response":{}})",
       "json: reply does not confirm the update"},
      {"modify: no RequestId", "ModifyDynamicDNS",
       R"({"Response":{"RecordId":1}})",
       "json: reply does not confirm the update"},
      {"modify: another record", "ModifyDynamicDNS",
       R"({"Response":{"RecordId":2,"RequestId":"r-1"}})",
       "json: reply does not confirm the update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod3 fake(kId, kKey, Tls());
    fake.AddRecord(kZone, {1, "www", "A", kOld4});
    // Replaces the reply to this action only. In the modify rows the list is still answered from
    // the record added above, so the client gets as far as modifying.
    fake.SetBody(c.action, c.body);
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).status;
    ASSERT_FALSE(s.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(s.message(), c.error);
    } else {
      // The rest of the text comes from the JSON parser and is not pinned, only the prefix that
      // the client puts before it.
      EXPECT_THAT(s.message(), StartsWith("json: "));
    }
    // A bad list must stop the call before anything is changed. A bad reply to the modification
    // comes after the request was received, hence the count of 1.
    const bool list_failed = std::string(c.action) == "DescribeRecordList";
    EXPECT_EQ(fake.ModifyCount(), list_failed ? 0 : 1);
  }
}

TEST(Dnspod3ClientTest, ModifyRepliesDecideTheOutcomeAndItsCertainty) {
  // Names record 1, the id in the list below; a confirmation of another id would be rejected.
  const std::string confirmed = test::ModifyDynamicDnsBody(1);
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* error;  // null: success
    bool uncertain;     // the update may have been applied all the same
  } cases[] = {
      {"confirmed", 200, confirmed, nullptr, false},
      {"confirmed with an error status", 500, confirmed, "HTTP status 500",
       true},
      {"gateway error page", 502, "<html>502</html>", "HTTP status 502", true},
      {"refused in the API's words", 200,
       test::Api3ErrorBody("InvalidParameter", "bad value"),
       "InvalidParameter: bad value", false},
      {"refused with an error status", 500,
       test::Api3ErrorBody("InternalError", "try later"),
       "InternalError: try later", false},
      {"empty Response", 200, R"({"Response":{}})",
       "json: reply does not confirm the update", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference works because the server is local to the loop body and is
    // gone before the row is.
    FakeServer fake(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      if (r.headers.at("x-tc-action") == "ModifyDynamicDNS") {
        reply.status = c.status;
        reply.body = c.body;
      } else {
        reply.body = test::DescribeRecordListBody({{1, "www", "A", kOld4}});
      }
      return reply;
    });
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    FailureDetail detail;
    // Starts with the opposite of the expected value, so the check below passes only if the call
    // really writes the field, on success as well as on failure.
    detail.uncertain = !c.uncertain;
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4, &detail).status;
    if (c.error == nullptr) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_EQ(s.message(), c.error);
    }
    EXPECT_EQ(detail.uncertain, c.uncertain);
  }
}

// Answers DescribeRecordList with `list` and CreateRecord with `create`
// (a confirmation of record 77 when empty), checking nothing.
Handler CreateApi(std::string list, std::string create = "") {
  // Any action other than CreateRecord gets the list, so the list must be one without a matching
  // record; otherwise the client would send a modification and receive a list as the answer.
  return [list, create](const RecordedRequest& r) {
    FakeReply reply;
    if (r.headers.at("x-tc-action") == "CreateRecord") {
      reply.body = create.empty() ? test::CreateRecordBody(77) : create;
    } else {
      reply.body = list;
    }
    return reply;
  };
}

// The reply to a list request for a name without records. The client takes it as an empty result
// and not as a failure, which is what opens the way to creating the record.
const std::string kNoData = test::Api3ErrorBody(
    "ResourceNotFound.NoDataOfRecord", "No records in the list.");

// A missing record is created with its name, type, line and the TTL asked
// for, holding the address. RecordLine is always sent (the API requires
// it); a line asked for by its id also goes as RecordLineId, which the API
// takes over RecordLine.
TEST(Dnspod3ClientTest, MissingRecordIsCreatedWithTheFieldsTheApiTakes) {
  // The body column is compared as a whole, so it also proves that RecordLineId is left out when
  // the line was given by name or not at all. With "10=1" the line name stays at the default,
  // because the client has only the id to go by and the id decides.
  const struct {
    const char* name;
    RecordType type;
    const char* value;
    const char* line;
    std::int64_t ttl;
    const char* body;
  } cases[] = {
      {"no line: the default line", RecordType::kA, kNew4, "", 600,
       R"({"Domain":"example.com","SubDomain":"www","RecordType":"A",
           "RecordLine":"默认","Value":"203.0.113.7","TTL":600})"},
      {"a line by its name", RecordType::kAaaa, kNew6, "电信", 120,
       R"({"Domain":"example.com","SubDomain":"www","RecordType":"AAAA",
           "RecordLine":"电信","Value":"2001:db8::7","TTL":120})"},
      {"a line by its id", RecordType::kA, kNew4, "10=1", 3600,
       R"({"Domain":"example.com","SubDomain":"www","RecordType":"A",
           "RecordLine":"默认","RecordLineId":"10=1","Value":"203.0.113.7",
           "TTL":3600})"},
      {"the default line by its id", RecordType::kAaaa, kNew6, "0", 600,
       R"({"Domain":"example.com","SubDomain":"www","RecordType":"AAAA",
           "RecordLine":"默认","RecordLineId":"0","Value":"2001:db8::7",
           "TTL":600})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), CreateApi(kNoData));
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    // Passing this object by pointer is what permits the creation; it also carries the TTL, which
    // no listed record can supply here.
    RecordCreation create;
    create.ttl = c.ttl;
    FailureDetail detail;
    Result<RecordUpdate> update = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, &detail, c.line, &create);
    ASSERT_THAT(update.status, test::IsOk());
    // A creation also counts as a change, and the previous address is empty because there was
    // none.
    EXPECT_TRUE(update->created);
    EXPECT_TRUE(update->changed);
    EXPECT_EQ(update->previous, "");
    EXPECT_FALSE(detail.uncertain);
    std::vector<RecordedRequest> requests = fake.Requests();
    // Exactly one list and then one creation, in this order: the client must know that the record
    // is absent before it creates one, and does not list again afterwards.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("x-tc-action"), "DescribeRecordList");
    EXPECT_EQ(requests[1].headers.at("x-tc-action"), "CreateRecord");
    EXPECT_EQ(Json::parse(requests[1].body), Json::parse(c.body));
  }
}

// Whether a record is created: only when the zone holds none of that name,
// type and line, and only when the caller allows it.
TEST(Dnspod3ClientTest, RecordIsCreatedOnlyWhenMissingAndAllowed) {
  using Rec = FakeRecord3;
  // One hundred records, none on the line asked for. A page this full may be cut off, so the
  // absence of the record is not proven and creating one could make a duplicate.
  const std::string full_page = [] {
    std::vector<Rec> records;
    for (std::uint64_t i = 1; i <= 100; ++i) {
      records.push_back({i, "www", "A", kOld4, "联通", "10=1"});
    }
    return test::DescribeRecordListBody(records);
  }();
  // Creation needs proof of absence. A record listed without a RecordId cannot be updated, yet it
  // exists, so the call ends with "record not found" even though creating is allowed; a refused
  // list proves nothing either and passes its own error up.
  const struct {
    const char* name;
    std::string list;
    const char* line;
    bool allowed;
    const char* error;  // null: success
    // These two are never both true: a call sends one modification, one creation or neither. Both
    // are false for failures and for a record that is already current.
    bool modified;
    bool created;
  } cases[] = {
      {"no data, allowed", kNoData, "", true, nullptr, false, true},
      {"no data, not allowed", kNoData, "", false, "record not found", false,
       false},
      {"an empty list, allowed", test::DescribeRecordListBody({}), "", true,
       nullptr, false, true},
      {"another line's record only: created on this line",
       test::DescribeRecordListBody({{7, "www", "A", kOld4}}), "电信", true,
       nullptr, false, true},
      {"another line's record only, not allowed",
       test::DescribeRecordListBody({{7, "www", "A", kOld4}}), "电信", false,
       "record not found", false, false},
      {"found: updated as before",
       test::DescribeRecordListBody({{7, "www", "A", kOld4}}), "", true,
       nullptr, true, false},
      {"found on its line by id: updated as before",
       test::DescribeRecordListBody(
           {{7, "www", "A", kOld4}, {8, "www", "A", kOld4, "电信", "10=0"}}),
       "10=0", true, nullptr, true, false},
      {"found holding the address: nothing sent",
       test::DescribeRecordListBody({{7, "www", "A", kNew4}}), "", true,
       nullptr, false, false},
      {"listed without a RecordId: no second record",
       R"({"Response":{"RecordList":[{"Name":"www","Type":"A",)"
       R"("Value":"198.51.100.4","Line":"默认","LineId":"0","TTL":600}],)"
       R"("RequestId":"r-1"}})",
       "", true, "record not found", false, false},
      {"a full page of other lines: the record may be on the next", full_page,
       "电信", true, "record not found", false, false},
      {"list refused", test::Api3ErrorBody("InternalError", "try later"), "",
       true, "InternalError: try later", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers all three actions properly, so a request that should not have been sent shows up in
    // the counts below and not as a confusing error.
    FakeServer fake(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      const std::string& action = r.headers.at("x-tc-action");
      if (action == "DescribeRecordList") {
        reply.body = c.list;
      } else if (action == "CreateRecord") {
        reply.body = test::CreateRecordBody(77);
      } else {
        reply.body = test::ModifyDynamicDnsBody(
            Json::parse(r.body).at("RecordId").get<std::uint64_t>());
      }
      return reply;
    });
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    const RecordCreation create;
    // A null pointer for the last argument forbids creation; this is how the rows with allowed set
    // to false are run.
    Result<RecordUpdate> update =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4, nullptr, c.line,
                          c.allowed ? &create : nullptr);
    if (c.error == nullptr) {
      ASSERT_THAT(update.status, test::IsOk());
      EXPECT_EQ(update->created, c.created);
    } else {
      EXPECT_FALSE(update.ok());
      EXPECT_EQ(update.status.message(), c.error);
    }
    EXPECT_EQ(RequestsFor(fake, "DescribeRecordList").size(), 1u);
    // Checked for failing rows as well, since an error is harmless only if nothing was created or
    // modified on the way.
    EXPECT_EQ(RequestsFor(fake, "CreateRecord").size(), c.created ? 1u : 0u);
    EXPECT_EQ(RequestsFor(fake, "ModifyDynamicDNS").size(),
              c.modified ? 1u : 0u);
  }
}

// Against the model, signed: the record made is on the line asked for,
// with the TTL asked for, and the next call finds it and sends nothing more.
TEST(Dnspod3ClientTest, CreatedRecordIsFoundByTheNextCall) {
  // Asking by name and asking by id must end in the same kind of record. In the last row the
  // request carries only the id "7=0" as the choice of line, and the model lists the result under
  // its name and id.
  const struct {
    const char* name;
    RecordType type;
    const char* value;
    const char* line;       // as asked for
    const char* line_name;  // as the API lists the new record
    const char* line_id;
  } cases[] = {
      {"A on the default line", RecordType::kA, kNew4, "默认", "默认", "0"},
      {"A on a line by name", RecordType::kA, kNew4, "联通", "联通", "10=1"},
      {"AAAA on a line by id", RecordType::kAaaa, kNew6, "7=0", "境外", "7=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = RecordTypeName(c.type);
    FakeDnspod3 fake(kId, kKey, Tls());
    // The same name on the telecom line stays as it is.
    fake.AddRecord(
        kZone, {556507778, "www", type,
                c.type == RecordType::kA ? kOld4 : kOld6, "电信", "10=0", 600});
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    RecordCreation create;
    // Differs from the 600 of the record already there, so the check of made.ttl shows that the
    // value came from this object and was not copied from the neighbour.
    create.ttl = 1200;
    Result<RecordUpdate> first = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, nullptr, c.line, &create);
    ASSERT_THAT(first.status, test::IsOk());
    EXPECT_TRUE(first->created);
    EXPECT_EQ(fake.CreateCount(), 1);
    // The model verifies signatures, so this covers the signing of CreateRecord, which the canned
    // servers do not check.
    EXPECT_EQ(fake.AuthFailures(), 0);

    std::vector<FakeRecord3> records = fake.Records(kZone);
    // The creation is expected at the end of the zone, with the telecom record untouched at index
    // 0.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].line, "电信");
    EXPECT_NE(records[0].value, c.value);
    const FakeRecord3& made = records[1];
    EXPECT_EQ(made.name, "www");
    EXPECT_EQ(made.type, type);
    EXPECT_EQ(made.value, c.value);
    EXPECT_EQ(made.line, c.line_name);
    EXPECT_EQ(made.line_id, c.line_id);
    EXPECT_EQ(made.ttl, 1200u);
    EXPECT_EQ(made.status, "ENABLE");
    EXPECT_NE(made.id, records[0].id);

    // Creation is still permitted in the second call, so only finding the record keeps it from
    // making another. This also shows that the line asked for matches the line as listed.
    Result<RecordUpdate> second = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, nullptr, c.line, &create);
    ASSERT_THAT(second.status, test::IsOk());
    EXPECT_FALSE(second->created);
    EXPECT_FALSE(second->changed);
    // For a record that is already current, the previous address is the one it holds, not an empty
    // string.
    EXPECT_EQ(second->previous, c.value);
    EXPECT_EQ(fake.CreateCount(), 1);
    EXPECT_EQ(fake.ModifyCount(), 0);
    EXPECT_EQ(fake.Records(kZone).size(), 2u);
  }
}

// A CreateRecord reply is judged as a ModifyDynamicDNS reply: a
// Response.Error is the API's certain refusal; no answer of the API's own
// leaves the record possibly created.
TEST(Dnspod3ClientTest, CreateRepliesDecideTheOutcome) {
  // The two flags are independent. "uncertain" is for replies that are not the API's own answer;
  // "refused" is for codes that concern the key pair as a whole, a bad signature or the rate, so
  // that other records would fail in the same way. No row has both. Error texts that quote the id
  // or the key must show the placeholders [SecretId] and [SecretKey] instead.
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* error;  // null: success
    bool uncertain;
    bool refused;
  } cases[] = {
      {"confirmed", 200, test::CreateRecordBody(77), nullptr, false, false},
      {"refused: no such line", 200,
       test::Api3ErrorBody("InvalidParameter.LineNotExist", "线路不存在"),
       "InvalidParameter.LineNotExist: 线路不存在", false, false},
      {"refused: the key may not create records", 200,
       test::Api3ErrorBody("UnauthorizedOperation", "no CAM permission"),
       "UnauthorizedOperation: no CAM permission", false, false},
      // A policy without CreateRecord: the key pair is good, so its other
      // records must not wait for a back-off.
      {"refused: the policy lacks the action", 200,
       test::Api3ErrorBody("AuthFailure.UnauthorizedOperation", "请求未授权"),
       "AuthFailure.UnauthorizedOperation: 请求未授权", false, false},
      {"refused with an error status", 500,
       test::Api3ErrorBody("InternalError", "try later"),
       "InternalError: try later", false, false},
      {"refused: the signature", 200,
       test::Api3ErrorBody("AuthFailure.SignatureFailure", "bad signature"),
       "AuthFailure.SignatureFailure: bad signature", false, true},
      {"refused: the rate", 200,
       test::Api3ErrorBody("RequestLimitExceeded", "too fast"),
       "RequestLimitExceeded: too fast", false, true},
      {"refused quoting the secrets", 200,
       test::Api3ErrorBody("FailedOperation",
                           std::string(kId) + " and " + kKey),
       "FailedOperation: [SecretId] and [SecretKey]", false, false},
      {"confirmed with an error status", 500, test::CreateRecordBody(77),
       "HTTP status 500", true, false},
      {"gateway error page", 502, "<html>502</html>", "HTTP status 502", true,
       false},
      {"empty Response", 200, R"({"Response":{}})",
       "json: reply does not confirm the creation", true, false},
      {"no RecordId", 200, R"({"Response":{"RequestId":"r-1"}})",
       "json: reply does not confirm the creation", true, false},
      {"no RequestId", 200, R"({"Response":{"RecordId":77}})",
       "json: reply does not confirm the creation", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      if (r.headers.at("x-tc-action") == "CreateRecord") {
        reply.status = c.status;
        reply.body = c.body;
      } else {
        // The list reports no records in every row, which brings the client to the creation whose
        // reply is being judged.
        reply.body = kNoData;
      }
      return reply;
    });
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    FailureDetail detail;
    // Both flags start out opposite to what is expected, so a call that forgets to set either of
    // them, even on success, is noticed.
    detail.uncertain = !c.uncertain;
    detail.credential_refused = !c.refused;
    const RecordCreation create;
    Result<RecordUpdate> update = pod.SetDdnsRecord(
        kZone, "www", RecordType::kA, kNew4, &detail, {}, &create);
    // One request in every row, the uncertain ones included: repeating a creation whose outcome is
    // open could leave two records.
    EXPECT_EQ(RequestsFor(fake, "CreateRecord").size(), 1u);
    if (c.error == nullptr) {
      ASSERT_THAT(update.status, test::IsOk());
      EXPECT_TRUE(update->created);
    } else {
      EXPECT_FALSE(update.ok());
      EXPECT_EQ(update.status.message(), c.error);
    }
    EXPECT_EQ(detail.uncertain, c.uncertain);
    EXPECT_EQ(detail.credential_refused, c.refused);
  }
}

// The model's own refusal of CreateRecord, and a reply lost on the way.
TEST(Dnspod3ClientTest, RefusedOrLostCreateTellsItsCertainty) {
  {
    FakeDnspod3 fake(kId, kKey, Tls());
    // Gives the model a zone with an unrelated name, so the list finds no "www" and the count of 1
    // at the end shows that the refused creation stored nothing.
    fake.AddRecord(kZone, {1, "mail", "A", kOld4});
    fake.SetError("CreateRecord", "LimitExceeded.SubdomainRollLimit",
                  "too many records");
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    FailureDetail detail;
    const RecordCreation create;
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4, &detail,
                                 {}, &create)
                   .status;
    EXPECT_EQ(s.message(),
              "LimitExceeded.SubdomainRollLimit: too many records");
    EXPECT_FALSE(detail.uncertain);
    // The model counts the attempt although it refused it, which proves that the error came from
    // the creation and not from the list.
    EXPECT_EQ(fake.CreateCount(), 1);
    EXPECT_EQ(fake.Records(kZone).size(), 1u);
  }
  {
    FakeServer fake(Tls(), [](const RecordedRequest& r) {
      FakeReply reply;
      reply.body = kNoData;
      // Only the creation hangs; the list before it is answered at once, so the timeout falls in
      // the step that can change the zone.
      reply.stall = r.headers.at("x-tc-action") == "CreateRecord";
      return reply;
    });
    // One second is enough for the list to be answered and keeps the wait for the stalled reply
    // short.
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl(), 1000));
    FailureDetail detail;
    const RecordCreation create;
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4, &detail,
                                 {}, &create)
                   .status;
    EXPECT_THAT(s.message(), HasSubstr("timed out"));
    // The request went out before the time ran out, so the record may exist. A timeout says
    // nothing about the key pair, hence the other flag stays false.
    EXPECT_TRUE(detail.uncertain);
    EXPECT_FALSE(detail.credential_refused);
    EXPECT_EQ(RequestsFor(fake, "CreateRecord").size(), 1u);
  }
}

// Calls SetDdnsRecord for an A record against the API at `base_url`.
Status SetARecord(const std::string& base_url) {
  // Uses a new client for each call, so a connection from an earlier call cannot influence the
  // next. The shape, a base URL in and a Status out, is what the shared checks in the next two
  // tests take.
  DNSPod3 pod(kId, kKey, Options(base_url));
  return pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).status;
}

TEST(Dnspod3ClientTest, OversizedReplyFails) {
  // The shared check supplies its own server and needs only a function that makes one call against
  // it.
  test::ExpectOversizedReplyFails(SetARecord);
}

TEST(Dnspod3ClientTest, RedirectToPlainHttpIsRefused) {
  // The signed request never reaches the plain-text server.
  test::ExpectRedirectToPlainHttpRefused(
      Api(test::DescribeRecordListBody({{1, "www", "A", kOld4}})), "/",
      SetARecord);
}

TEST(Dnspod3ClientTest, ErrorTextNeverHoldsTheSecrets) {
  // Each fault of the transport is in HttpClientTest's counterpart; here,
  // one of them, then the texts the client makes of replies.
  FakeReply reset;
  reset.reset = true;
  FakeReply echo;
  // The key stands in the text twice, so replacing just the first occurrence would fail this case.
  echo.body = test::Api3ErrorBody(
      "AuthFailure.SignatureFailure",
      std::string("signed by ") + kId + " with " + kKey + ", " + kKey);
  FakeReply echo_in_json_error;
  // The secrets follow the colon without quotes, which breaks the JSON right at them. A parser
  // error that quotes its input would carry them into the status.
  echo_in_json_error.body = std::string(R"({"Response":)") + kId + kKey;
  FakeReply long_message;
  // The key comes after 5000 other characters, far beyond the 300 allowed below, so this row tests
  // the shortening together with the removal of secrets.
  long_message.body =
      test::Api3ErrorBody("InternalError", std::string(5000, 'x') + kKey);
  const std::string list =
      test::DescribeRecordListBody({{1, "www", "A", kOld4}});
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"reset", Answer(reset)},
      {"undecodable", Api("not json")},
      {"server echoes the secrets", Answer(echo)},
      {"secrets in broken JSON", Answer(echo_in_json_error)},
      {"secret past a long message", Answer(long_message)},
      {"not found", Api(test::DescribeRecordListBody({}))},
      {"modify refused",
       Api(list, test::Api3ErrorBody("FailedOperation", kId))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), c.handler);
    DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).status;
    // Every row has to fail, because a success would have no text to examine.
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), Not(HasSubstr(kId)));
    EXPECT_THAT(s.message(), Not(HasSubstr(kKey)));
    // The bound applies to all rows, so a reply cannot swell the caller's log through the error
    // message.
    EXPECT_LE(s.message().size(), 300u);
  }
  // The real fake, refusing a wrong key and an unknown id.
  FakeDnspod3 fake(kId, kKey, Tls());
  fake.AddRecord(kZone, {1, "www", "A", kOld4});
  // One half of each pair is wrong: first the key, then the id. The loop searches for the pair
  // that this client was given, so the wrong values must stay out of the text as well as the right
  // ones.
  const std::pair<const char*, const char*> pairs[] = {
      {kId, "AnotherKey00000000000000000000"},
      {"AKIDAnotherIdentifier00000000000", kKey}};
  for (const auto& [id, key] : pairs) {
    DNSPod3 pod(id, key, Options(fake.BaseUrl()));
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNew4).status;
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), Not(HasSubstr(id)));
    EXPECT_THAT(s.message(), Not(HasSubstr(key)));
  }
}

// The client must keep its connection open between calls, also when the name or the type changes.
TEST(Dnspod3ClientTest, SeveralRecordsShareOneTlsHandshake) {
  FakeDnspod3 fake(kId, kKey, Tls());
  const char* names[] = {"a", "b", "c", "d", "e"};
  // Counts up across both types, giving the A records odd ids and the AAAA records even ones, from
  // 1 to 10.
  std::uint64_t id = 1;
  for (const char* name : names) {
    fake.AddRecord(kZone, {id++, name, "A", kOld4});
    fake.AddRecord(kZone, {id++, name, "AAAA", kOld6});
  }
  DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
  for (const char* name : names) {
    ASSERT_TRUE(pod.SetDdnsRecord(kZone, name, RecordType::kA, kNew4).ok());
    ASSERT_TRUE(pod.SetDdnsRecord(kZone, name, RecordType::kAaaa, kNew6).ok());
  }
  EXPECT_EQ(fake.DescribeCount(), 10);
  EXPECT_EQ(fake.ModifyCount(), 10);
  // Ten lists and ten modifications, twenty requests in all, over a single connection. This
  // depends on using one client for the whole loop.
  EXPECT_EQ(fake.server().Connections(), 1);
  EXPECT_EQ(fake.server().Handshakes(), 1);
}

TEST(Dnspod3ClientTest, ConcurrentCallsFromManyThreadsAllSucceed) {
  FakeDnspod3 fake(kId, kKey, Tls());
  // A small delay in each reply makes the calls of different threads overlap; without it they
  // might run one after the other and test little.
  fake.SetDelayMs(2);
  fake.AddRecord(kZone, {1, "www", "A", kOld4});
  fake.AddRecord(kZone, {2, "www", "AAAA", kOld6});
  DNSPod3 pod(kId, kKey, Options(fake.BaseUrl()));
  constexpr int kThreads = 8;
  constexpr int kCalls = 3;
  // All threads share the one client. The helper collects the failures, so an empty result means
  // that every call succeeded.
  EXPECT_THAT(ConcurrentFailures(kThreads, kCalls,
                                 [&pod](int thread) {
                                   // Odd threads update the AAAA record and even ones the A
                                   // record, four of each, so calls for the same record and for
                                   // different ones run side by side.
                                   const bool v6 = thread % 2 == 1;
                                   return pod
                                       .SetDdnsRecord(kZone, "www",
                                                      v6 ? RecordType::kAaaa
                                                         : RecordType::kA,
                                                      v6 ? kNew6 : kNew4)
                                       .status;
                                 }),
              IsEmpty());
  // 8 threads with 3 calls each make 24 lists. The number of modifications is not checked because
  // it depends on timing: several threads can list the old address before the first update
  // arrives.
  EXPECT_EQ(fake.DescribeCount(), kThreads * kCalls);
  EXPECT_EQ(fake.AuthFailures(), 0);
  std::vector<FakeRecord3> records = fake.Records(kZone);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value, kNew4);
  EXPECT_EQ(records[1].value, kNew6);
}

// The fake's own signature check is what the client's tests rely on: it
// must refuse every request whose signed parts were changed after signing.
TEST(Dnspod3ClientTest, FakeRefusesRequestsChangedAfterSigning) {
  const std::int64_t now = 1765800000;
  // Each change spoils one thing after signing. The body edit swaps the six characters of
  // "Domain", which start at index 2, for six others, so the length stays the same. One second
  // more on the timestamp is still within the tolerance and fails on the signature; 1765796400 is
  // 3600 seconds earlier and fails on its age.
  const struct {
    const char* name;
    std::function<void(HttpRequest*)> change;
    const char* code;  // "" : accepted
  } cases[] = {
      {"as signed", [](HttpRequest*) {}, ""},
      {"body changed", [](HttpRequest* r) { r->body.replace(2, 6, "Damain"); },
       "AuthFailure.SignatureFailure"},
      {"action changed",
       [](HttpRequest* r) { r->headers[1] = "X-TC-Action: ModifyDynamicDNS"; },
       "AuthFailure.SignatureFailure"},
      {"timestamp changed",
       [](HttpRequest* r) { r->headers[3] = "X-TC-Timestamp: 1765800001"; },
       "AuthFailure.SignatureFailure"},
      {"timestamp an hour old",
       [](HttpRequest* r) { r->headers[3] = "X-TC-Timestamp: 1765796400"; },
       "AuthFailure.SignatureExpire"},
      {"content type changed",
       [](HttpRequest* r) { r->content_type = "application/json"; },
       "AuthFailure.SignatureFailure"},
      {"no authorization", [](HttpRequest* r) { r->headers.pop_back(); },
       "AuthFailure.InvalidAuthorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod3 fake(kId, kKey, Tls());
    fake.SetNow(now);
    fake.AddRecord(kZone, {1, "www", "A", kOld4});

    const std::string host = HostOf(fake.BaseUrl());
    Tc3Request parts;
    // These must equal the headers sent below: names in lower case and in sorted order, values
    // exactly as on the wire. X-TC-Version is sent but not signed.
    parts.headers = {{"content-type", "application/json; charset=utf-8"},
                     {"host", host},
                     {"x-tc-action", "DescribeRecordList"}};
    parts.payload = R"({"Domain":"example.com"})";
    Result<Tc3Signature> signature = Tc3Sign(parts, {kId, kKey}, "dnspod", now);
    ASSERT_TRUE(signature.ok());
    HttpRequest request;
    request.url = fake.BaseUrl() + "/";
    request.is_post = true;
    request.content_type = "application/json; charset=utf-8";
    request.body = parts.payload;
    // The order matters to the table above: it changes the action at index 1 and the timestamp at
    // index 3, and removes Authorization by dropping the last element. A new header has to be
    // inserted with these positions in mind.
    request.headers = {"Host: " + host, "X-TC-Action: DescribeRecordList",
                       "X-TC-Version: 2021-03-23", "X-TC-Timestamp: 1765800000",
                       "Authorization: " + signature.value().authorization};
    // Comes after the signature was computed, so the signature belongs to the unchanged request.
    c.change(&request);

    HttpClient http(HttpOptions{TestCaFile()});
    Result<HttpReply> reply = http.Perform(request);
    // A refused request still gets a proper HTTP reply; the refusal is found only in the decoded
    // body.
    ASSERT_THAT(reply, test::IsOk());
    DescribeRecordListReply decoded;
    ASSERT_TRUE(DecodeDescribeRecordList(reply.value().body, &decoded).ok());
    // The error code stays empty when the reply holds no error, so the untouched request can be
    // checked by the same comparison.
    EXPECT_EQ(decoded.Response.Error.Code, c.code);
    EXPECT_EQ(fake.AuthFailures(), *c.code == '\0' ? 0 : 1);
  }
}

}  // namespace
}  // namespace zarix

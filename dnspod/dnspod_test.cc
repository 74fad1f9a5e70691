/*
 * Runs the DNSPod client over TLS against local fake servers and checks both the requests it sends
 * and the outcomes it reports. A call to SetDdnsRecord first fetches the zone's list, then picks a
 * record by name, type and line, and after that sends one update, one creation or nothing. The
 * tests script this path either with handlers that return canned replies or with the FakeDnspod
 * model, which keeps records between calls. They then read the recorded requests, the returned
 * Status, the FailureDetail flags and the list that LoadRecordList returns. The record ids and
 * addresses in the canned replies must agree with those in the lists, because the client counts an
 * update as done only when the reply names the same record and, if it gives a value, the value
 * sent.
 */
#include "dnspod/dnspod.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_tests.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "status_matchers.h"

namespace zarix {
namespace {

using test::Answer;
using test::ConcurrentFailures;
using test::FakeDnspod;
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

// The expected form bodies below spell this token out with its comma encoded as %2C, and
// ErrorTextNeverHoldsTheToken searches for the text on either side of the comma. A change here has
// to be carried over to those literals, or the search would look for text that can no longer
// occur.
constexpr char kToken[] = "12345,secret-token";
constexpr char kZone[] = "example.com";
// The value most updates send. The canned reply kDdnsOk repeats it as a literal, as do the
// expected request bodies, so it has to change in step with them: a reply holding another value
// does not confirm the update.
constexpr char kNewAddress[] = "203.0.113.7";
// Must differ from kNewAddress. A listed record that already holds the address asked for is left
// alone, so with equal values no update request would go out and the tests that count one would
// fail.
constexpr char kOldAddress[] = "198.51.100.4";

using Rec = test::FakeRecord;

// A Record.List reply with code "1" listing `records`.
std::string ListReply(const std::vector<Rec>& records) {
  // The zone is fixed to kZone, so tests that use these lists have to ask for that zone as well.
  return test::RecordListBody(kZone, records);
}

// How the API answers a successful Record.Ddns: the record's id is a number.
const std::string kDdnsOk = R"({
  "status": {"code": "1", "message": "Action completed successful",
             "created_at": "2024-05-01 12:00:01"},
  "record": {"id": 16894439, "name": "www", "value": "203.0.113.7"}
})";

// One record whose id equals the one in kDdnsOk and whose value is the old address, so that
// setting kNewAddress sends an update and kDdnsOk confirms it. As the text is fixed, each later
// list shows the old address again, and repeated calls send an update every time.
const std::string kOneARecord =
    ListReply({{"16894439", "www", "A", kOldAddress}});

// How the API answers an update it carried out: code "1" and the record the
// request named, its id a number, holding the value sent.
std::string Confirmation(const RecordedRequest& r) {
  // Not const, because operator[] on a std::map inserts a missing key with an empty string. A
  // request that lacks a field is therefore echoed with an empty value instead of stopping the
  // handler with an exception.
  std::map<std::string, std::string> form = test::DecodeForm(r.body);
  // The nested braces become JSON objects because every inner list is a pair that starts with a
  // string, which is how nlohmann::json tells an object from an array. strtoll turns the id from
  // the form, "16894439", into the number 16894439; a missing id would come out as 0 and confirm
  // nothing.
  const nlohmann::json reply = {
      {"status",
       {{"code", "1"},
        {"message", "Action completed successful"},
        {"created_at", "2024-05-01 12:00:01"}}},
      {"record",
       {{"id", std::strtoll(form["record_id"].c_str(), nullptr, 10)},
        {"name", form["sub_domain"]},
        {"value", form["value"]}}}};
  return reply.dump();
}

// Answers Record.List with `list`, and Record.Ddns and Record.Modify as the
// API does when it carries them out.
Handler Api(std::string list) {
  // The list is captured by value because the handler runs after this function has returned and
  // its parameter is gone.
  return [list](const RecordedRequest& r) {
    FakeReply reply;
    // The update reply is built from the request itself, so it confirms whatever record and value
    // were sent. A test that uses this handler has to look at the recorded requests to learn
    // whether these were the right ones.
    reply.body = r.path == "/Record.List" ? list : Confirmation(r);
    return reply;
  };
}

// Answers Record.List with `list`, and Record.Ddns and Record.Modify with
// `update`.
Handler Api(std::string list, std::string update) {
  // Any path other than /Record.List gets the fixed `update` text, whatever the request held. That
  // suits tests of refusals and mismatched replies; for a success the text has to name the listed
  // record itself.
  return [list, update](const RecordedRequest& r) {
    FakeReply reply;
    reply.body = r.path == "/Record.List" ? list : update;
    return reply;
  };
}

// `text` with every "$name" of `values` replaced by its value.
std::string Substitute(std::string text,
                       const std::map<std::string, std::string>& values) {
  // The names are handled in map order over the whole text, so a value put in for an earlier name
  // is scanned again for later ones. No name may be the beginning of another: with "new" and
  // "newer", "$new" would match inside "$newer" and leave "er" behind.
  for (const auto& [name, value] : values) {
    const std::string key = "$" + name;
    // The next search starts after the inserted value, not at its beginning. A value that contains
    // its own key is thus not expanded again, which would otherwise loop without end.
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Filters the server's log by exact path and keeps the order of arrival. The result is a snapshot
// taken at the call, so it has to be fetched after the client call whose requests are being
// counted.
std::vector<RecordedRequest> RequestsTo(const FakeServer& fake,
                                        const std::string& path) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : fake.Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// The CA file lets the client verify the certificate of the fake server, as the connection is TLS
// in these tests too. The default of ten seconds only limits a run that hangs; tests in which the
// server stalls pass 1000, because they wait for the whole timeout.
DNSPodOptions Options(const std::string& base_url, long timeout_ms = 10000) {
  return DNSPodOptions{base_url, {TestCaFile(), timeout_ms}};
}

// For tests that hold the server themselves. Helpers that start their own server hand over just
// its base URL and go through the overload above.
DNSPodOptions Options(const FakeServer& fake, long timeout_ms = 10000) {
  return Options(fake.BaseUrl(), timeout_ms);
}

// Expects `s` to be the outcome a case table names in `error`: null for
// success, "" for a decoder's error (of any text but the API's refusal), or
// else exactly that text.
void ExpectOutcome(const Status& s, const char* error) {
  // The null test comes first because the next branch reads the first character of `error`.
  if (error == nullptr) {
    EXPECT_THAT(s, test::IsOk());
  } else if (*error != '\0') {
    EXPECT_FALSE(s.ok());
    // The text is compared whole, so that a prefix or suffix added by the client shows up as a
    // failure.
    EXPECT_EQ(s.message(), error);
  } else {
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), Not(IsEmpty()));
    // Keeps a reply that could not be decoded apart from a refusal without a message, whose
    // fallback text this is. The two differ in more than wording: after a refusal the update was
    // certainly not made, after an unreadable reply it may have been.
    EXPECT_NE(s.message(), "update record error");
  }
}

// publicRequest supplies the two fields that every form body below carries next to its own. Each
// name maps to a list of values, hence the inner braces. No server is needed, as nothing is sent.
TEST(DnspodClientTest, PublicRequestHoldsTokenAndFormat) {
  DNSPod pod(kToken);
  EXPECT_EQ(pod.LoginToken, kToken);
  EXPECT_EQ(pod.publicRequest(),
            (FormValues{{"format", {"json"}}, {"login_token", {kToken}}}));
}

// The token here has a space in place of the hyphen to show both encodings at once: the comma
// becomes %2C and the space becomes +. The fields come out in alphabetical order of their names,
// which is what allows the body to be compared as one string.
TEST(DnspodClientTest, RecordListRequestIsAnEncodedFormPost) {
  FakeServer fake(Tls(), Api(kOneARecord));
  DNSPod pod("12345,secret token", Options(fake));
  ASSERT_TRUE(pod.GetRecordList(kZone).ok());

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/Record.List");
  EXPECT_EQ(r.body,
            "domain=example.com&format=json&login_token=12345%2Csecret+token");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
  // Works as a list of allowed headers: one more header sent by the client, such as one added by
  // the HTTP library, fails the test. The names are compared in lower case, the form in which the
  // fake server records them.
  for (const auto& [name, value] : r.headers) {
    EXPECT_THAT(name, testing::AnyOf("host", "user-agent", "accept",
                                     "content-type", "content-length"));
  }
}

// The update takes the record id and the line from the list just fetched, not from the caller, who
// passes neither. The line name goes out as percent-encoded UTF-8: the six bytes of 默认 become
// %E9%BB%98%E8%AE%A4.
TEST(DnspodClientTest, RecordDdnsRequestCarriesTheRecordsIdAndLine) {
  FakeServer fake(
      Tls(), Api(ListReply({{"16894439", "www", "A", kOldAddress, "默认"}})));
  DNSPod pod(kToken, Options(fake));
  Status s =
      pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
  ASSERT_THAT(s, test::IsOk());

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[0].body,
            "domain=example.com&format=json&login_token=12345%2Csecret-token");
  const RecordedRequest& r = requests[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/Record.Ddns");
  EXPECT_EQ(r.body,
            "domain=example.com&format=json&login_token=12345%2Csecret-token"
            "&record_id=16894439&record_line=%E9%BB%98%E8%AE%A4"
            "&sub_domain=www&value=203.0.113.7");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
}

// The choice goes by exact, case-sensitive name and type. Among several matches the first enabled
// one wins, and only if all are disabled is the first of them taken. The address is compared after
// the choice, so a later record that already holds it does not prevent the update of the first. A
// chosen record with an empty id ends the call with "record not found"; it is not skipped in
// favour of the next.
TEST(DnspodClientTest, SetDdnsRecordPicksTheFirstARecordOfTheExactName) {
  // A success with a null record_id means that the chosen record already held the address. In the
  // row where a disabled record 7 holds the new address and an enabled record 8 holds the old one,
  // record 8 is chosen and updated, so the match in 7 does not count.
  const struct {
    const char* name;
    std::vector<Rec> records;
    const char* error;      // null: success
    const char* record_id;  // null: no Record.Ddns is sent
  } cases[] = {
      {"single match", {{"7", "www", "A", kOldAddress}}, nullptr, "7"},
      {"two matches: the first",
       {{"7", "www", "A", kOldAddress}, {"8", "www", "A", kOldAddress}},
       nullptr,
       "7"},
      {"other types and names passed over",
       {{"1", "www", "AAAA", "2001:db8::1"},
        {"2", "www", "CNAME", "host.example.net."},
        {"3", "mail", "A", kOldAddress},
        {"4", "www.example.com", "A", kOldAddress},
        {"5", "www", "A", kOldAddress}},
       nullptr,
       "5"},
      {"only AAAA and CNAME",
       {{"1", "www", "AAAA", "2001:db8::1"},
        {"2", "www", "CNAME", "host.example.net."}},
       "record not found",
       nullptr},
      {"type in other case",
       {{"1", "www", "a", kOldAddress}},
       "record not found",
       nullptr},
      {"name in other case",
       {{"1", "WWW", "A", kOldAddress}},
       "record not found",
       nullptr},
      {"name with trailing dot",
       {{"1", "www.", "A", kOldAddress}},
       "record not found",
       nullptr},
      {"empty id",
       {{"", "www", "A", kOldAddress}},
       "record not found",
       nullptr},
      {"empty id first, good one second",
       {{"", "www", "A", kOldAddress}, {"9", "www", "A", kOldAddress}},
       "record not found",
       nullptr},
      {"no records", {}, "record not found", nullptr},
      {"already holds the address",
       {{"7", "www", "A", kNewAddress}},
       nullptr,
       nullptr},
      {"first holds the address, second does not",
       {{"7", "www", "A", kNewAddress}, {"8", "www", "A", kOldAddress}},
       nullptr,
       nullptr},
      {"first differs, second holds the address",
       {{"7", "www", "A", kOldAddress}, {"8", "www", "A", kNewAddress}},
       nullptr,
       "7"},
      {"disabled first, enabled second: the enabled one",
       {{"7", "www", "A", kOldAddress, "默认", "600", "0", "0"},
        {"8", "www", "A", kOldAddress}},
       nullptr,
       "8"},
      {"disabled one holds the address, enabled one does not",
       {{"7", "www", "A", kNewAddress, "默认", "600", "0", "0"},
        {"8", "www", "A", kOldAddress}},
       nullptr,
       "8"},
      {"every match disabled: the first",
       {{"7", "www", "A", kOldAddress, "默认", "600", "0", "0"},
        {"8", "www", "A", kOldAddress, "默认", "600", "0", "0"}},
       nullptr,
       "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and client are new for each case, so the request counts start at zero and no stored
    // list or open connection carries over.
    FakeServer fake(Tls(), Api(ListReply(c.records)));
    DNSPod pod(kToken, Options(fake));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
    if (c.error == nullptr) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
    }
    EXPECT_EQ(RequestsTo(fake, "/Record.List").size(), 1u);
    std::vector<RecordedRequest> ddns = RequestsTo(fake, "/Record.Ddns");
    if (c.record_id == nullptr) {
      EXPECT_THAT(ddns, IsEmpty());
    } else {
      ASSERT_EQ(ddns.size(), 1u);
      // The closing "&" is part of the search so that the id has to match in full: "&record_id=7&"
      // does not occur in a body with id 70. It relies on another field following the id, which
      // record_line does here.
      EXPECT_THAT(ddns[0].body,
                  HasSubstr(std::string("&record_id=") + c.record_id + "&"));
    }
  }
}

// Compressed IPv6 text is sent as given, with each colon encoded as %3A, so the expected bodies
// below contain 2001%3Adb8%3A%3A7.
constexpr char kNewAddress6[] = "2001:db8::7";
constexpr char kOldAddress6[] = "2001:db8::4";

// The two ways a record is updated, each with the old and the new value of
// its family.
struct UpdateKind {
  RecordType type;
  const char* path;
  const char* old_value;
  const char* new_value;
};
// Tests of the reply rules run their tables once per entry, which holds both requests to the same
// rules. The old and new values belong to the record type and differ from each other, so that an
// update is always needed.
constexpr UpdateKind kUpdateKinds[] = {
    {RecordType::kA, "/Record.Ddns", kOldAddress, kNewAddress},
    {RecordType::kAaaa, "/Record.Modify", kOldAddress6, kNewAddress6},
};

// How the API answers a successful Record.Modify.
const std::string kModifyOk = R"({
  "status": {"code": "1", "message": "Action completed successful",
             "created_at": "2024-05-01 12:00:01"},
  "record": {"id": 16894441, "name": "www", "value": "2001:db8::7",
             "status": "enable"}
})";

// An AAAA record is changed with Record.Modify, which resets every field it
// is not sent: the record's line, TTL and status go along as listed, so
// that only the value changes.
TEST(DnspodClientTest, RecordModifyRequestKeepsTheLineAndTtlOfAnAaaaRecord) {
  const std::string prefix =
      "domain=example.com&format=json&login_token=12345%2Csecret-token"
      "&record_id=16894441";
  // Each row gives the complete body, so a field too many fails as surely as a missing one. The
  // line id is preferred and goes out as record_line_id, with "10=1" encoded as 10%3D1; only when
  // the list has no id is the name sent as record_line. An empty TTL is left out, not sent as an
  // empty field. The listed flag "0" becomes status=disable.
  const struct {
    const char* name;
    Rec record;
    std::string body;
  } cases[] = {
      {"line id and TTL",
       {"16894441", "www", "AAAA", kOldAddress6, "联通", "120", "10=1"},
       prefix + "&record_line_id=10%3D1&record_type=AAAA&status=enable"
                "&sub_domain=www&ttl=120&value=2001%3Adb8%3A%3A7"},
      {"default line",
       {"16894441", "www", "AAAA", kOldAddress6, "默认", "600", "0"},
       prefix + "&record_line_id=0&record_type=AAAA&status=enable"
                "&sub_domain=www&ttl=600&value=2001%3Adb8%3A%3A7"},
      {"no line id: the line by name",
       {"16894441", "www", "AAAA", kOldAddress6, "境外", "3600", ""},
       prefix + "&record_line=%E5%A2%83%E5%A4%96&record_type=AAAA&status=enable"
                "&sub_domain=www&ttl=3600&value=2001%3Adb8%3A%3A7"},
      {"no TTL listed: none sent",
       {"16894441", "www", "AAAA", kOldAddress6, "默认", "", "0"},
       prefix + "&record_line_id=0&record_type=AAAA&status=enable"
                "&sub_domain=www&value=2001%3Adb8%3A%3A7"},
      {"disabled: stays disabled",
       {"16894441", "www", "AAAA", kOldAddress6, "默认", "600", "0", "0"},
       prefix + "&record_line_id=0&record_type=AAAA&status=disable"
                "&sub_domain=www&ttl=600&value=2001%3Adb8%3A%3A7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kModifyOk carries a fixed id, 16894441, so each record in the table has to use that id; with
    // another one the client would report that the reply does not confirm the update.
    FakeServer fake(Tls(), Api(ListReply({c.record}), kModifyOk));
    DNSPod pod(kToken, Options(fake));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kAaaa, kNewAddress6).status;
    ASSERT_THAT(s, test::IsOk());
    std::vector<RecordedRequest> requests = fake.Requests();
    // An assertion that ends the test, because requests[1] is read next and would be out of range
    // if no update had been sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/Record.List");
    const RecordedRequest& r = requests[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/Record.Modify");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.at("content-type"),
              "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
  }
}

// When every record of the name and type is disabled, the first is updated
// and must stay disabled: Record.Modify gives a record sent no status the
// default, enabled, and Record.Ddns takes no status and keeps it.
TEST(DnspodClientTest, UpdateLeavesTheRecordEnabledOrDisabled) {
  const struct {
    const char* name;
    RecordType type;
    const char* enabled;
    const char* old_value;
    const char* new_value;
  } cases[] = {
      {"enabled A", RecordType::kA, "1", kOldAddress, kNewAddress},
      {"disabled A", RecordType::kA, "0", kOldAddress, kNewAddress},
      {"enabled AAAA", RecordType::kAaaa, "1", kOldAddress6, kNewAddress6},
      {"disabled AAAA", RecordType::kAaaa, "0", kOldAddress6, kNewAddress6},
  };
  // This loop uses the stateful model because a canned reply could not show what becomes of the
  // record. The check reads the record back after the update instead of looking at the form
  // fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = RecordTypeName(c.type);
    FakeDnspod api(kToken);
    // The single record is the only candidate, so in the "0" rows the client has no enabled record
    // to prefer and must update the disabled one.
    api.AddRecord(kZone, {"16894439", "www", type, c.old_value, "默认", "600",
                          "0", c.enabled});
    DNSPod pod(kToken, Options(api.server()));
    Status s = pod.SetDdnsRecord(kZone, "www", c.type, c.new_value).status;
    ASSERT_THAT(s, test::IsOk());
    const Rec after = api.Find(kZone, "www", type);
    EXPECT_EQ(after.value, c.new_value);
    EXPECT_EQ(after.enabled, c.enabled);
  }
}

// Extends the rules of choice to AAAA records and to a requested line. The line narrows the
// candidates before enabled records are preferred: when 联通 is asked for and its only record is
// disabled, that record is updated although an enabled one exists on another line. The line may be
// given by name or by id.
TEST(DnspodClientTest, SetDdnsRecordPicksTheFirstRecordOfTheTypeAndName) {
  const struct {
    const char* name;
    const char* type;
    std::vector<Rec> records;
    const char* error;  // null: success
    const char* path;   // the update sent; null: none
    const char* record_id;
    // The default lets rows without a line leave the field out. An empty line places no
    // restriction on the choice, so records on any line are candidates.
    const char* line = "";  // the line asked for
  } cases[] = {
      {"AAAA passes over A and CNAME",
       "AAAA",
       {{"1", "www", "A", kOldAddress},
        {"2", "www", "CNAME", "host.example.net."},
        {"3", "mail", "AAAA", kOldAddress6},
        {"4", "www", "AAAA", kOldAddress6},
        {"5", "www", "AAAA", kOldAddress6}},
       nullptr,
       "/Record.Modify",
       "4"},
      {"A passes over AAAA",
       "A",
       {{"4", "www", "AAAA", kOldAddress6}, {"1", "www", "A", kOldAddress}},
       nullptr,
       "/Record.Ddns",
       "1"},
      {"only an A record for AAAA",
       "AAAA",
       {{"1", "www", "A", kOldAddress}},
       "record not found",
       nullptr,
       nullptr},
      {"type in other case",
       "AAAA",
       {{"1", "www", "aaaa", kOldAddress6}},
       "record not found",
       nullptr,
       nullptr},
      {"AAAA already holds the address",
       "AAAA",
       {{"4", "www", "AAAA", kNewAddress6}},
       nullptr,
       nullptr,
       nullptr},
      {"a line by its name: that line's record alone",
       "A",
       {{"1", "www", "A", kOldAddress},
        {"2", "www", "A", kOldAddress, "联通", "600", "10=1"}},
       nullptr,
       "/Record.Ddns",
       "2",
       "联通"},
      {"a line by its id",
       "AAAA",
       {{"1", "www", "AAAA", kOldAddress6},
        {"2", "www", "AAAA", kOldAddress6, "联通", "600", "10=1"}},
       nullptr,
       "/Record.Modify",
       "2",
       "10=1"},
      {"the line's record disabled, another line's enabled",
       "A",
       {{"1", "www", "A", kOldAddress},
        {"2", "www", "A", kOldAddress, "联通", "600", "10=1", "0"}},
       nullptr,
       "/Record.Ddns",
       "2",
       "联通"},
      {"the line's record holds the address, another line's does not",
       "A",
       {{"1", "www", "A", kOldAddress},
        {"2", "www", "A", kNewAddress, "联通", "600", "10=1"}},
       nullptr,
       nullptr,
       nullptr,
       "联通"},
      {"no record on the line",
       "A",
       {{"1", "www", "A", kOldAddress}},
       "record not found",
       nullptr,
       nullptr,
       "电信"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), Api(ListReply(c.records)));
    DNSPod pod(kToken, Options(fake));
    // The value has to suit the type, as an A record cannot hold an IPv6 address. Only "A" and
    // "AAAA" occur in the table, so a single comparison decides.
    const std::string value =
        std::string(c.type) == "A" ? kNewAddress : kNewAddress6;
    // The result of ParseRecordType is dereferenced without a check, so the type column may hold
    // only names that it accepts. The odd spelling "aaaa" is therefore given to a listed record
    // and not to the request.
    Status s = pod.SetDdnsRecord(kZone, "www", *ParseRecordType(c.type), value,
                                 nullptr, c.line)
                   .status;
    if (c.error == nullptr) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
    }
    std::vector<RecordedRequest> requests = fake.Requests();
    // One request is the list and the second, if any, the update. Comparing the total also catches
    // a request to some other path, which a count per path would miss.
    ASSERT_EQ(requests.size(), c.path == nullptr ? 1u : 2u);
    if (c.path != nullptr) {
      EXPECT_EQ(requests[1].path, c.path);
      EXPECT_THAT(requests[1].body,
                  HasSubstr(std::string("&record_id=") + c.record_id + "&"));
    }
  }
}

// A JSON null decodes without error but has neither a code nor a message, so it counts as a
// refusal and gets the fallback text. HTML cannot be decoded and yields the decoder's own error,
// the "" row.
TEST(DnspodClientTest, RecordModifyRepliesAreJudgedAsRecordDdnsReplies) {
  const struct {
    const char* name;
    std::string body;
    const char* error;  // null: success; "": a decoder error of any text
  } cases[] = {
      {"as the API answers", kModifyOk, nullptr},
      {"server refuses",
       R"({"status":{"code":"-15","message":"record locked"}})",
       "record locked"},
      {"null reply", "null", "update record error"},
      {"HTML error page", "<html>502 Bad Gateway</html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(
        Tls(),
        Api(ListReply({{"16894441", "www", "AAAA", kOldAddress6}}), c.body));
    DNSPod pod(kToken, Options(fake));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kAaaa, kNewAddress6).status;
    EXPECT_EQ(RequestsTo(fake, "/Record.Modify").size(), 1u);
    ExpectOutcome(s, c.error);
  }
}

// The code is compared as text with exactly "1": "1 " and "01" are refusals. A refusal without a
// message gives a failed Status whose message is empty, so callers have to test ok() and must not
// take an empty message for success. An empty record list with code "1" is a valid reply and is
// stored.
TEST(DnspodClientTest, RecordListReplyIsStoredOnlyWithCodeOne) {
  const std::string realistic = ListReply(
      {{"16894439", "www", "A", kOldAddress}, {"16894440", "@", "NS", "ns."}});
  const struct {
    const char* name;
    int status;
    std::string body;
    bool ok;
    const char* message;  // the exact error text, when the test knows it
    std::size_t records;  // when ok: the stored reply's record count
  } cases[] = {
      {"realistic reply", 200, realistic, true, nullptr, 2},
      {"empty record list", 200,
       R"({"status":{"code":"1","message":""},"records":[]})", true, nullptr,
       0},
      {"server refuses", 200,
       R"({"status":{"code":"-1","message":"Login failed"}})", false,
       "Login failed", 0},
      {"server refuses without a message", 200,
       R"({"status":{"code":"6"},"records":[]})", false, "", 0},
      {"code with a space", 200, R"({"status":{"code":"1 ","message":"m"}})",
       false, "m", 0},
      {"code 01", 200, R"({"status":{"code":"01","message":"m"}})", false, "m",
       0},
      {"null reply", 200, "null", false, "", 0},
      {"empty object", 200, "{}", false, "", 0},
      // The decoder's own cases are in dnspod_json_test.cc; one undecodable
      // reply shows that its error is passed up.
      {"HTML error page", 502,
       "<html><body><h1>502 Bad Gateway</h1></body></html>", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first good reply is stored before the reply under test arrives. Without it, a failed call
    // that cleared the stored list could not be told from one that left it alone.
    FakeServer fake(Tls(), Api(ListReply({{"1", "before", "A", "1.2.3.4"}})));
    DNSPod pod(kToken, Options(fake));
    ASSERT_TRUE(pod.GetRecordList(kZone).ok());
    std::shared_ptr<const RecordList> before = pod.LoadRecordList(kZone);
    ASSERT_NE(before, nullptr);

    FakeReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // The handler is swapped on the running server, so the same client, with its stored list,
    // makes the second call.
    fake.SetHandler(Answer(reply));
    Status s = pod.GetRecordList(kZone);
    std::shared_ptr<const RecordList> after = pod.LoadRecordList(kZone);
    if (c.ok) {
      ASSERT_THAT(s, test::IsOk());
      // Compares the pointers, not the contents: a successful fetch publishes a new object. On
      // failure the pointers must be equal, which shows that not even an identical copy was
      // stored.
      ASSERT_NE(after, before);
      EXPECT_EQ(after->Status.Code, "1");
      EXPECT_EQ(after->Records.size(), c.records);
    } else {
      EXPECT_FALSE(s.ok());
      if (c.message != nullptr) {
        EXPECT_EQ(s.message(), c.message);
      }
      // A failed call leaves the earlier reply in place.
      EXPECT_EQ(after, before);
      ASSERT_EQ(after->Records.size(), 1u);
      EXPECT_EQ(after->Records[0].Name, "before");
    }
  }
}

// All values in the list are JSON strings, even the numeric ones such as id and ttl, and are kept
// as text. Before the first successful fetch the stored list is a null pointer, so a caller has to
// check it before use.
TEST(DnspodClientTest, StoredReplyKeepsEveryDecodedField) {
  const std::string body = R"({
    "status": {"code": "1", "message": "ok", "created_at": "2024-05-01"},
    "records": [{"id": "11", "ttl": "600", "value": "198.51.100.4",
                 "enabled": "1", "status": "enable",
                 "updated_on": "2024-04-30 10:00:00", "name": "www",
                 "line": "默认", "line_id": "0", "type": "A",
                 "monitor_status": "ok", "remark": "home",
                 "use_aqb": "no", "mx": "0"}]})";
  FakeServer fake(Tls(), Api(body));
  DNSPod pod(kToken, Options(fake));
  EXPECT_EQ(pod.LoadRecordList(kZone), nullptr);
  ASSERT_TRUE(pod.GetRecordList(kZone).ok());
  std::shared_ptr<const RecordList> list = pod.LoadRecordList(kZone);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Status.Message, "ok");
  EXPECT_EQ(list->Status.CreatedAt, "2024-05-01");
  ASSERT_EQ(list->Records.size(), 1u);
  // The reference points into the object owned by `list`, so it is valid for as long as that
  // pointer is held, whatever the client stores later.
  const RecordInfo& r = list->Records[0];
  EXPECT_EQ(r.Id, "11");
  EXPECT_EQ(r.Ttl, "600");
  EXPECT_EQ(r.Value, "198.51.100.4");
  EXPECT_EQ(r.Enabled, "1");
  EXPECT_EQ(r.Status, "enable");
  EXPECT_EQ(r.UpdatedOn, "2024-04-30 10:00:00");
  EXPECT_EQ(r.Name, "www");
  EXPECT_EQ(r.Line, "默认");
  EXPECT_EQ(r.LineId, "0");
  EXPECT_EQ(r.Type, "A");
  EXPECT_EQ(r.MonitorStatus, "ok");
  EXPECT_EQ(r.Remark, "home");
  EXPECT_EQ(r.UseAqb, "no");
  EXPECT_EQ(r.Mx, "0");
  // Other zones are kept apart.
  EXPECT_EQ(pod.LoadRecordList("example.net"), nullptr);
}

// A stored list is never changed under a reader. LoadRecordList hands out shared ownership of a
// const object, and a new reply replaces the client's pointer only, so `held` still shows "first"
// while a new load shows "second".
TEST(DnspodClientTest, NewReplyReplacesTheStoredOneWithoutTouchingIt) {
  FakeServer fake(Tls(), Api(ListReply({{"1", "first", "A", "1.1.1.1"}})));
  DNSPod pod(kToken, Options(fake));
  ASSERT_TRUE(pod.GetRecordList(kZone).ok());
  std::shared_ptr<const RecordList> held = pod.LoadRecordList(kZone);

  fake.SetHandler(Api(ListReply({{"2", "second", "A", "2.2.2.2"}})));
  ASSERT_TRUE(pod.GetRecordList(kZone).ok());
  ASSERT_EQ(held->Records.size(), 1u);
  EXPECT_EQ(held->Records[0].Name, "first");
  std::shared_ptr<const RecordList> now = pod.LoadRecordList(kZone);
  ASSERT_EQ(now->Records.size(), 1u);
  EXPECT_EQ(now->Records[0].Name, "second");
}

// Sets out when a failed update is certain. A readable refusal is certain even with HTTP status
// 500, as the API has answered. A success code with a status outside 2xx is not trusted as
// success, nor is a reply that cannot be read; in both cases the update may have been made, and
// `uncertain` tells the caller so. Status 201 counts as success just as 200 does.
TEST(DnspodClientTest, RecordDdnsRepliesDecideTheOutcome) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* error;  // null: success; "" : a decoder error of any text
    bool uncertain;     // the update may have been applied all the same
  } cases[] = {
      {"as the API answers, record id a number", 200, kDdnsOk, nullptr, false},
      {"any 2xx status", 201, kDdnsOk, nullptr, false},
      {"server refuses", 200,
       R"({"status":{"code":"-15","message":"record locked"}})",
       "record locked", false},
      {"server refuses with an error status", 500,
       R"({"status":{"code":"-15","message":"record locked"}})",
       "record locked", false},
      {"null reply", 200, "null", "update record error", false},
      {"success code with an error status", 500, kDdnsOk, "HTTP status 500",
       true},
      {"HTML error page", 502, "<html>502 Bad Gateway</html>",
       "HTTP status 502", true},
      {"undecodable reply", 200, "<html>ok</html>", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by reference, which holds because the server is destroyed at the end of
    // the same loop pass. The list request is answered normally so that only the update reply
    // varies.
    FakeServer fake(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      if (r.path == "/Record.Ddns") {
        reply.status = c.status;
        reply.body = c.body;
      } else {
        reply.body = kOneARecord;
      }
      return reply;
    });
    DNSPod pod(kToken, Options(fake));
    FailureDetail detail;
    // Starts with the opposite of the expected value, so the client has to write the flag in every
    // outcome, success included. A caller may reuse a FailureDetail from an earlier call without
    // reading a stale answer.
    detail.uncertain = !c.uncertain;
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress, &detail)
            .status;
    EXPECT_EQ(RequestsTo(fake, "/Record.Ddns").size(), 1u);
    ExpectOutcome(s, c.error);
    EXPECT_EQ(detail.uncertain, c.uncertain);
  }
}

// Code "1" alone does not confirm an update: the reply must name the record
// and, when it gives one, the value sent. A reply that does not may come
// from an update that is applied later, or never: the outcome is uncertain.
TEST(DnspodClientTest, UpdateReplyMustNameTheRecordAndTheValueSent) {
  // The id is compared by its digits, whether the reply gives it as a number or as a string. A
  // null value counts as not given and does no harm, while an empty string is a value that differs
  // from the one sent and so withholds the confirmation. The name in the reply plays no part in
  // the rule.
  const struct {
    const char* name;
    std::string body;  // "$new" and "$old": the value sent and the old one
    bool confirms;
  } cases[] = {
      {"id a number, the value sent",
       R"({"status":{"code":"1"},"record":{"id":16894439,"name":"www","value":"$new"}})",
       true},
      {"id a string, the value sent",
       R"({"status":{"code":"1"},"record":{"id":"16894439","value":"$new"}})",
       true},
      {"no value", R"({"status":{"code":"1"},"record":{"id":16894439}})", true},
      {"null value",
       R"({"status":{"code":"1"},"record":{"id":16894439,"value":null}})",
       true},
      {"status only",
       R"({"status":{"code":"1","message":"Action completed successful"}})",
       false},
      {"null record", R"({"status":{"code":"1"},"record":null})", false},
      {"empty record", R"({"status":{"code":"1"},"record":{}})", false},
      {"record without id",
       R"({"status":{"code":"1"},"record":{"name":"www","value":"$new"}})",
       false},
      {"another record's id",
       R"({"status":{"code":"1"},"record":{"id":16894440,"value":"$new"}})",
       false},
      {"another record's id as a string",
       R"({"status":{"code":"1"},"record":{"id":"16894440","value":"$new"}})",
       false},
      {"the old value",
       R"({"status":{"code":"1"},"record":{"id":16894439,"value":"$old"}})",
       false},
      {"an empty value",
       R"({"status":{"code":"1"},"record":{"id":16894439,"value":""}})", false},
  };
  for (const UpdateKind& kind : kUpdateKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(RecordTypeName(kind.type)) + ": " + c.name);
      // One table serves both record types: "$new" becomes the IPv4 address for the A pass and the
      // IPv6 address for the AAAA pass. The id is the same in both, so it stays a literal.
      const std::string body = Substitute(
          c.body, {{"new", kind.new_value}, {"old", kind.old_value}});
      FakeServer fake(
          Tls(), Api(ListReply({{"16894439", "www", RecordTypeName(kind.type),
                                 kind.old_value}}),
                     body));
      DNSPod pod(kToken, Options(fake));
      FailureDetail detail;
      Result<RecordUpdate> update =
          pod.SetDdnsRecord(kZone, "www", kind.type, kind.new_value, &detail);
      EXPECT_EQ(RequestsTo(fake, kind.path).size(), 1u);
      if (c.confirms) {
        // Has to end the test on failure, since the result holds no update to dereference in the
        // next line.
        ASSERT_THAT(update.status, test::IsOk());
        EXPECT_TRUE(update->changed);
        EXPECT_FALSE(detail.uncertain);
      } else {
        EXPECT_FALSE(update.ok());
        EXPECT_EQ(update.status.message(),
                  "json: reply does not confirm the update");
        EXPECT_TRUE(detail.uncertain);
      }
      // Holds for both outcomes: an unconfirmed update says nothing about the token, so the caller
      // must not treat it as a rejected login.
      EXPECT_FALSE(detail.credential_refused);
    }
  }
}

// A refused update fails with the API's own message, which a notice gives as
// its reason; only a refusal without one says "update record error".
TEST(DnspodClientTest, RefusedUpdateFailsWithTheApisMessage) {
  // In the last row the message is 250 x, the 18-byte token and 300 y. Replacing the token with
  // "…", three bytes in UTF-8, gives 253 bytes before the first y, so three y fit into the 256 and
  // "..." marks the cut. Done in the other order, the cut at 256 would leave the first six bytes
  // of the token in the text, where a search for the whole token no longer finds them.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"zone locked",
       R"({"status":{"code":"21","message":"域名已锁定，无法修改记录","created_at":"2024-05-01 12:00:01"}})",
       "域名已锁定，无法修改记录"},
      {"refusal naming the record",
       R"({"status":{"code":"8","message":"Record id invalid"},"record":{"id":16894439}})",
       "Record id invalid"},
      {"empty message", R"({"status":{"code":"21","message":""}})",
       "update record error"},
      {"no message", R"({"status":{"code":"21"}})", "update record error"},
      // The token leaves the message before it is cut to 256 bytes, so that
      // no cut leaves part of it.
      {"a message quoting the token",
       R"({"status":{"code":"21","message":"bad token )" + std::string(kToken) +
           R"("}})",
       "bad token …"},
      {"a long message with the token where the cut falls",
       R"({"status":{"code":"21","message":")" + std::string(250, 'x') +
           kToken + std::string(300, 'y') + R"("}})",
       std::string(250, 'x') + "…yyy..."},
  };
  for (const UpdateKind& kind : kUpdateKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(RecordTypeName(kind.type)) + ": " + c.name);
      FakeServer fake(
          Tls(), Api(ListReply({{"16894439", "www", RecordTypeName(kind.type),
                                 kind.old_value}}),
                     c.body));
      DNSPod pod(kToken, Options(fake));
      FailureDetail detail;
      Status s =
          pod.SetDdnsRecord(kZone, "www", kind.type, kind.new_value, &detail)
              .status;
      // Exactly one request: the client does not repeat an update that the API has refused.
      EXPECT_EQ(RequestsTo(fake, kind.path).size(), 1u);
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
      // The API's refusal: the update was not carried out.
      EXPECT_FALSE(detail.uncertain);
      EXPECT_FALSE(detail.credential_refused);
    }
  }
}

TEST(DnspodClientTest, FailedRecordListSendsNoRecordDdns) {
  // The server takes the request but sends no answer, so this case ends only through the client's
  // timeout.
  FakeReply stall;
  stall.stall = true;
  const struct {
    const char* name;
    Handler handler;
    const char* error;  // null: any non-empty text
  } cases[] = {
      {"server refuses",
       Api(R"({"status":{"code":"-1","message":"bad token"}})"), "bad token"},
      {"undecodable", Api("<html></html>"), nullptr},
      {"stall", Answer(stall), nullptr},
      {"success code with an error status", Answer([] {
         FakeReply r;
         r.status = 500;
         // The body alone would be a valid list with a record to update. The HTTP status overrules
         // it, so the call fails, no update follows and the list is not stored.
         r.body = ListReply({{"7", "www", "A", kOldAddress}});
         return r;
       }()),
       "HTTP status 500"},
      {"gateway error page", Answer([] {
         FakeReply r;
         r.status = 502;
         r.content_type = "text/html";
         r.body = "<html>502</html>";
         return r;
       }()),
       "HTTP status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), c.handler);
    // The stall case waits out this whole timeout, so one second keeps the test short; the other
    // cases are answered at once.
    DNSPod pod(kToken, Options(fake, 1000));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
    EXPECT_FALSE(s.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(s.message(), c.error);
    } else {
      EXPECT_THAT(s.message(), Not(IsEmpty()));
    }
    EXPECT_THAT(RequestsTo(fake, "/Record.Ddns"), IsEmpty());
    EXPECT_EQ(pod.LoadRecordList(kZone), nullptr);
  }
}

// credential_refused depends on the API's code alone and is set for "-1", "-2", "-8" and "85",
// whether the list or the update was refused. Other refusals leave it false: "6" and "-99" are
// failures, but not of the token. The message is the same in all rows, which shows that its text
// does not decide.
TEST(DnspodClientTest, RefusedTokenIsToldApartFromOtherFailures) {
  auto status = [](const char* code) {
    return std::string(R"({"status":{"code":")") + code +
           R"(","message":"m"}})";
  };
  const struct {
    const char* name;
    std::string list;
    std::string update;
    bool refused;
  } cases[] = {
      {"login failed", status("-1"), kDdnsOk, true},
      {"usage limit", status("-2"), kDdnsOk, true},
      {"too many failed logins", status("-8"), kDdnsOk, true},
      {"location refused", status("85"), kDdnsOk, true},
      {"bad user id", status("6"), kDdnsOk, false},
      {"feature paused", status("-99"), kDdnsOk, false},
      {"update: login failed", kOneARecord, status("-1"), true},
      {"update: record locked", kOneARecord, status("-15"), false},
      {"success", kOneARecord, kDdnsOk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the list is refused the update text is never requested, so those rows carry kDdnsOk
    // just to fill the field.
    FakeServer fake(Tls(), Api(c.list, c.update));
    DNSPod pod(kToken, Options(fake));
    FailureDetail detail;
    // Preset to the wrong answer, so that the "success" row also proves that the flag is cleared
    // and not merely left alone.
    detail.credential_refused = !c.refused;
    (void)pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress, &detail);
    EXPECT_EQ(detail.credential_refused, c.refused);
  }
}

// How the API answers a Record.Create it carried out: code "1" and the new
// record, its id a string.
const std::string kCreateOk = R"({
  "status": {"code": "1", "message": "Action completed successful",
             "created_at": "2024-05-01 12:00:01"},
  "record": {"id": "16894450", "name": "www", "status": "enable"}
})";

// Answers Record.List with `list` and Record.Create with `create`; an
// update is answered as the API answers one it carried out.
Handler CreateApi(std::string list, std::string create = kCreateOk) {
  // Both texts are copied into the handler. The default creation reply names an id but no value,
  // which is enough for a confirmation; the address is checked only if the reply gives one.
  return [list, create](const RecordedRequest& r) {
    FakeReply reply;
    if (r.path == "/Record.List") {
      reply.body = list;
    } else if (r.path == "/Record.Create") {
      reply.body = create;
    } else {
      reply.body = Confirmation(r);
    }
    return reply;
  };
}

// A missing record is created with its name, type, line and the TTL asked
// for, enabled, holding the address; the line goes by its id when it is
// one, by its name otherwise, and is 默认 when none is asked for.
TEST(DnspodClientTest, MissingRecordIsCreatedWithTheFieldsTheApiTakes) {
  const std::string prefix =
      "domain=example.com&format=json&login_token=12345%2Csecret-token";
  // Each row is the complete creation body after the common fields. "10=1" and "0" are recognised
  // as line ids and go out as record_line_id, while 联通 and 默认 go out by name as record_line.
  // Without a line the default is sent by name, so the empty string and "默认" give the same field.
  // The numeric TTL is written in decimal, 120 as ttl=120.
  const struct {
    const char* name;
    RecordType type;
    const char* value;
    const char* line;
    std::int64_t ttl;
    std::string body;
  } cases[] = {
      {"no line: the default line by name", RecordType::kA, kNewAddress, "",
       600,
       prefix + "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&status=enable"
                "&sub_domain=www&ttl=600&value=203.0.113.7"},
      {"a line by its name", RecordType::kAaaa, kNewAddress6, "联通", 120,
       prefix + "&record_line=%E8%81%94%E9%80%9A&record_type=AAAA"
                "&status=enable&sub_domain=www&ttl=120"
                "&value=2001%3Adb8%3A%3A7"},
      {"a line by its id", RecordType::kA, kNewAddress, "10=1", 3600,
       prefix + "&record_line_id=10%3D1&record_type=A&status=enable"
                "&sub_domain=www&ttl=3600&value=203.0.113.7"},
      {"the default line by its id", RecordType::kAaaa, kNewAddress6, "0", 600,
       prefix + "&record_line_id=0&record_type=AAAA&status=enable"
                "&sub_domain=www&ttl=600&value=2001%3Adb8%3A%3A7"},
      {"the default line by its name", RecordType::kA, kNewAddress, "默认", 600,
       prefix + "&record_line=%E9%BB%98%E8%AE%A4&record_type=A&status=enable"
                "&sub_domain=www&ttl=600&value=203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of other names and of the other type are no reason to
    // create none.
    FakeServer fake(
        Tls(), CreateApi(ListReply({{"1", "mail", "A", kOldAddress},
                                    {"2", "mail", "AAAA", kOldAddress6},
                                    {"3", "www", "CNAME", "h.example."}})));
    DNSPod pod(kToken, Options(fake));
    // Passing a pointer to this object is what permits a creation; the object itself carries only
    // what the list cannot supply, the TTL.
    RecordCreation create;
    create.ttl = c.ttl;
    FailureDetail detail;
    Result<RecordUpdate> update = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, &detail, c.line, &create);
    ASSERT_THAT(update.status, test::IsOk());
    EXPECT_TRUE(update->created);
    // A creation counts as a change, so a caller that reports changes needs to test `changed`
    // only. `previous` is empty because no earlier value existed.
    EXPECT_TRUE(update->changed);
    EXPECT_EQ(update->previous, "");
    EXPECT_FALSE(detail.uncertain);
    std::vector<RecordedRequest> requests = fake.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/Record.List");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/Record.Create");
    EXPECT_EQ(requests[1].body, c.body);
    EXPECT_EQ(requests[1].headers.at("content-type"),
              "application/x-www-form-urlencoded");
  }
}

// Whether a record is created: only when the fresh list holds none of that
// name, type and line, and only when the caller allows it.
TEST(DnspodClientTest, RecordIsCreatedOnlyWhenMissingAndAllowed) {
  const std::vector<Rec> full_page = [] {
    std::vector<Rec> records;
    for (int i = 0; i < 3000; ++i) {
      records.push_back({std::to_string(i + 1), "host" + std::to_string(i), "A",
                         kOldAddress});
    }
    return records;
  }();
  // Creation needs two things: permission, and a list that shows the record to be absent. A
  // disabled record or one without an id still exists, so neither leads to a second one. A record
  // on another line does not count when a line is asked for, so there a creation follows.
  const struct {
    const char* name;
    std::vector<Rec> records;
    const char* line;
    bool allowed;
    const char* error;   // null: success
    const char* update;  // the update sent, if any
    bool created;
  } cases[] = {
      {"missing, allowed", {}, "", true, nullptr, nullptr, true},
      {"missing, not allowed",
       {},
       "",
       false,
       "record not found",
       nullptr,
       false},
      {"another line's record only: created on this line",
       {{"7", "www", "A", kOldAddress}},
       "联通",
       true,
       nullptr,
       nullptr,
       true},
      {"another line's record only, not allowed",
       {{"7", "www", "A", kOldAddress}},
       "联通",
       false,
       "record not found",
       nullptr,
       false},
      {"found: updated as before",
       {{"7", "www", "A", kOldAddress}},
       "",
       true,
       nullptr,
       "/Record.Ddns",
       false},
      {"found on its line: updated as before",
       {{"7", "www", "A", kOldAddress},
        {"8", "www", "A", kOldAddress, "联通", "600", "10=1"}},
       "10=1",
       true,
       nullptr,
       "/Record.Ddns",
       false},
      {"found holding the address: nothing sent",
       {{"7", "www", "A", kNewAddress}},
       "",
       true,
       nullptr,
       nullptr,
       false},
      {"found disabled: updated, not created",
       {{"7", "www", "A", kOldAddress, "默认", "600", "0", "0"}},
       "",
       true,
       nullptr,
       "/Record.Ddns",
       false},
      {"listed without an id: no second record",
       {{"", "www", "A", kOldAddress}},
       "",
       true,
       "record not found",
       nullptr,
       false},
      {"a full page of other records: the record may be on the next", full_page,
       "", true, "record not found", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), CreateApi(ListReply(c.records)));
    DNSPod pod(kToken, Options(fake));
    const RecordCreation create;
    // Permission is expressed by the last argument: a null pointer forbids creation and a missing
    // record is then an error, as it is for callers that leave the argument out.
    Result<RecordUpdate> update =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress, nullptr,
                          c.line, c.allowed ? &create : nullptr);
    if (c.error == nullptr) {
      ASSERT_THAT(update.status, test::IsOk());
      EXPECT_EQ(update->created, c.created);
    } else {
      EXPECT_FALSE(update.ok());
      EXPECT_EQ(update.status.message(), c.error);
    }
    EXPECT_EQ(RequestsTo(fake, "/Record.List").size(), 1u);
    EXPECT_EQ(RequestsTo(fake, "/Record.Create").size(), c.created ? 1u : 0u);
    // Only whether `update` is set matters here. The path can be fixed because all rows ask for an
    // A record, which is updated through Record.Ddns.
    EXPECT_EQ(RequestsTo(fake, "/Record.Ddns").size(),
              c.update != nullptr ? 1u : 0u);
  }
}

// Against the model: the record made is on the line asked for, with the
// TTL asked for; the zone's stored list holds it at once, and the next
// call finds it and sends nothing more.
TEST(DnspodClientTest, CreatedRecordIsFoundByTheNextCall) {
  // line_name and line_id state how the model lists the new record, whichever form was asked for:
  // a request for "7=0" is listed under 境外 with that id. The next call must find the record by the
  // same argument that created it.
  const struct {
    const char* name;
    RecordType type;
    const char* value;
    const char* line;       // as asked for
    const char* line_name;  // as the API lists the new record
    const char* line_id;
  } cases[] = {
      {"A on the default line", RecordType::kA, kNewAddress, "默认", "默认",
       "0"},
      {"A on a line by name", RecordType::kA, kNewAddress, "联通", "联通",
       "10=1"},
      {"AAAA on a line by id", RecordType::kAaaa, kNewAddress6, "7=0", "境外",
       "7=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = RecordTypeName(c.type);
    FakeDnspod api(kToken);
    // The same name on the telecom line stays as it is.
    api.AddRecord(kZone, {"16894439", "www", type,
                          c.type == RecordType::kA ? kOldAddress : kOldAddress6,
                          "电信", "600", "10=0"});
    DNSPod pod(kToken, Options(api.server()));
    RecordCreation create;
    // Differs from the 600 of the record already in the zone, so a TTL copied from that record
    // would be noticed.
    create.ttl = 1200;
    Result<RecordUpdate> first = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, nullptr, c.line, &create);
    ASSERT_THAT(first.status, test::IsOk());
    EXPECT_TRUE(first->created);
    EXPECT_EQ(api.CreateCount(), 1);

    std::vector<Rec> records = api.Records(kZone);
    // The model keeps the order of insertion, so index 0 is the record set up above and index 1
    // the one just made.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].line, "电信");
    EXPECT_NE(records[0].value, c.value);
    const Rec& made = records[1];
    EXPECT_EQ(made.name, "www");
    EXPECT_EQ(made.type, type);
    EXPECT_EQ(made.value, c.value);
    EXPECT_EQ(made.line, c.line_name);
    EXPECT_EQ(made.line_id, c.line_id);
    EXPECT_EQ(made.ttl, "1200");
    EXPECT_EQ(made.enabled, "1");
    EXPECT_NE(made.id, records[0].id);

    // The stored list already holds the new record.
    std::shared_ptr<const RecordList> stored = pod.LoadRecordList(kZone);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->Records.size(), 2u);
    // The id can only have come from the creation reply, since no second list has been fetched
    // yet. A client that stored the record without it could not address it in a later update.
    EXPECT_EQ(stored->Records[1].Id, made.id);
    EXPECT_EQ(stored->Records[1].Value, c.value);

    // Permission to create is given again on purpose: it is the list, not a missing permission,
    // that must keep the second call from making another record.
    Result<RecordUpdate> second = pod.SetDdnsRecord(
        kZone, "www", c.type, c.value, nullptr, c.line, &create);
    ASSERT_THAT(second.status, test::IsOk());
    EXPECT_FALSE(second->created);
    EXPECT_FALSE(second->changed);
    // When nothing had to be sent, `previous` still reports the value found, which equals the one
    // asked for.
    EXPECT_EQ(second->previous, c.value);
    EXPECT_EQ(api.CreateCount(), 1);
    EXPECT_EQ(api.DdnsCount() + api.ModifyCount(), 0);
    EXPECT_EQ(api.Records(kZone).size(), 2u);
  }
}

// A Record.Create reply is judged as an update's: the API's refusal is
// certain and carries its message (the token taken out, cut); no answer of
// the API's own leaves the record possibly created.
TEST(DnspodClientTest, CreateRepliesDecideTheOutcome) {
  // Unlike an update, a creation cannot know the id beforehand, so any id will do: "9" confirms as
  // well as 16894450. An id has to be present, though, and a value, if given, must be the one
  // sent. A refusal without a message has its own fallback, "create record error". No row has both
  // flags set, as a refused token means that the API did answer.
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* error;  // null: success; "": a decoder error of any text
    bool uncertain;
    bool refused;
  } cases[] = {
      {"as the API answers", 200, kCreateOk, nullptr, false, false},
      {"id a number", 200,
       R"({"status":{"code":"1"},"record":{"id":16894450}})", nullptr, false,
       false},
      {"the value sent", 200,
       R"({"status":{"code":"1"},"record":{"id":"9","value":"203.0.113.7"}})",
       nullptr, false, false},
      {"refused: bad line", 200,
       R"({"status":{"code":"26","message":"记录线路错误"}})", "记录线路错误",
       false, false},
      {"refused with an error status", 500,
       R"({"status":{"code":"31","message":"存在冲突的记录"}})",
       "存在冲突的记录", false, false},
      {"refused without a message", 200, R"({"status":{"code":"21"}})",
       "create record error", false, false},
      {"refused quoting the token", 200,
       R"({"status":{"code":"7","message":"bad token )" + std::string(kToken) +
           R"("}})",
       "bad token …", false, false},
      {"login failed", 200,
       R"({"status":{"code":"-1","message":"Login failed"}})", "Login failed",
       false, true},
      {"usage limit", 200, R"({"status":{"code":"-2","message":"limit"}})",
       "limit", false, true},
      {"status only", 200, R"({"status":{"code":"1"}})",
       "json: reply does not confirm the creation", true, false},
      {"record without id", 200,
       R"({"status":{"code":"1"},"record":{"name":"www"}})",
       "json: reply does not confirm the creation", true, false},
      {"another value", 200,
       R"({"status":{"code":"1"},"record":{"id":"9","value":"198.51.100.4"}})",
       "json: reply does not confirm the creation", true, false},
      {"success code with an error status", 500, kCreateOk, "HTTP status 500",
       true, false},
      {"gateway error page", 502, "<html>502 Bad Gateway</html>",
       "HTTP status 502", true, false},
      {"undecodable reply", 200, "<html>ok</html>", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      if (r.path == "/Record.Create") {
        reply.status = c.status;
        reply.body = c.body;
      } else {
        // An empty list with code "1" is what brings the client to the creation: the record is
        // known to be absent.
        reply.body = ListReply({});
      }
      return reply;
    });
    DNSPod pod(kToken, Options(fake));
    FailureDetail detail;
    // Both flags start inverted, so each outcome has to write both of them.
    detail.uncertain = !c.uncertain;
    detail.credential_refused = !c.refused;
    const RecordCreation create;
    Result<RecordUpdate> update = pod.SetDdnsRecord(
        kZone, "www", RecordType::kA, kNewAddress, &detail, {}, &create);
    EXPECT_EQ(RequestsTo(fake, "/Record.Create").size(), 1u);
    ExpectOutcome(update.status, c.error);
    if (c.error == nullptr) {
      EXPECT_TRUE(update->created);
    }
    EXPECT_EQ(detail.uncertain, c.uncertain);
    EXPECT_EQ(detail.credential_refused, c.refused);
    // A failed creation adds nothing to the stored list.
    std::shared_ptr<const RecordList> stored = pod.LoadRecordList(kZone);
    // Not null even when the creation failed, because the list request before it succeeded and was
    // stored. From zero records it grows to one only after a confirmed creation.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Records.size(), c.error == nullptr ? 1u : 0u);
  }
}

TEST(DnspodClientTest, LostCreateReplyLeavesTheOutcomeUncertain) {
  FakeServer fake(Tls(), [](const RecordedRequest& r) {
    FakeReply reply;
    reply.body = ListReply({});
    // Only the creation stalls; the list is answered, so the client gets far enough to send the
    // request whose reply is lost.
    reply.stall = r.path == "/Record.Create";
    return reply;
  });
  DNSPod pod(kToken, Options(fake, 1000));
  FailureDetail detail;
  const RecordCreation create;
  Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress,
                               &detail, {}, &create)
                 .status;
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("timed out"));
  EXPECT_TRUE(detail.uncertain);
  EXPECT_FALSE(detail.credential_refused);
  // The client must not send it again by itself: the first request may have been carried out, and
  // a repeat could leave two records of the same name.
  EXPECT_EQ(RequestsTo(fake, "/Record.Create").size(), 1u);
}

// A refused list creates nothing, whatever the refusal.
TEST(DnspodClientTest, FailedListCreatesNothing) {
  const struct {
    const char* name;
    std::string list;
    bool refused;
  } cases[] = {
      {"login failed", R"({"status":{"code":"-1","message":"Login failed"}})",
       true},
      {"bad domain", R"({"status":{"code":"6","message":"Domain id invalid"}})",
       false},
      {"undecodable", "<html></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), CreateApi(c.list));
    DNSPod pod(kToken, Options(fake));
    FailureDetail detail;
    const RecordCreation create;
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress,
                                 &detail, {}, &create)
                   .status;
    EXPECT_FALSE(s.ok());
    // A failed list must not be mistaken for an empty one. The text "record not found" would show
    // that the client had searched a list it never received, and with creation allowed it would
    // then have made a record.
    EXPECT_NE(s.message(), "record not found");
    EXPECT_EQ(detail.credential_refused, c.refused);
    // Nothing that could change the zone was sent, so the outcome is certain although the list
    // itself failed.
    EXPECT_FALSE(detail.uncertain);
    EXPECT_THAT(RequestsTo(fake, "/Record.Create"), IsEmpty());
  }
}

// The model accepts every token it was given and refuses any other as
// DNSPod refuses a failed login, for the list and the creation alike.
TEST(DnspodClientTest, FakeAcceptsEachTokenItWasGiven) {
  constexpr char kOther[] = "67890,other-token";
  FakeDnspod api(kToken);
  api.AddToken(kOther);
  // Gives the model one record of another name, so that www is missing at the start and the zone
  // holds two records at the end.
  api.AddRecord(kZone, {"1", "mail", "A", kOldAddress});
  const RecordCreation create;
  const struct {
    const char* token;
    bool accepted;
  } cases[] = {{kToken, true}, {kOther, true}, {"12345,wrong-token", false}};
  // The order of the rows matters, since they share one model: the first accepted token finds no
  // www record and creates it, the second finds the address already there and sends no change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    DNSPod pod(c.token, Options(api.server()));
    FailureDetail detail;
    Status s = pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress,
                                 &detail, {}, &create)
                   .status;
    if (c.accepted) {
      EXPECT_THAT(s, test::IsOk());
    } else {
      EXPECT_EQ(s.message(), "Login failed");
      EXPECT_TRUE(detail.credential_refused);
    }
  }
  // The first accepted token created the record; the second found it.
  EXPECT_EQ(api.CreateCount(), 1);
  EXPECT_EQ(api.Records(kZone).size(), 2u);
}

TEST(DnspodClientTest, TransportErrorOfTheUpdateIsPassedUp) {
  FakeServer fake(Tls(), [](const RecordedRequest& r) {
    FakeReply reply;
    reply.body = kOneARecord;
    // The body is set for this path too, but the stall keeps it from being sent.
    reply.stall = r.path == "/Record.Ddns";
    return reply;
  });
  DNSPod pod(kToken, Options(fake, 1000));
  FailureDetail detail;
  Status s =
      pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress, &detail)
          .status;
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("timed out"));
  // The request went out: it may still be carried out.
  EXPECT_TRUE(detail.uncertain);
  // A timed-out update is not repeated by the client; whether to try again is left to the caller,
  // who learns from `uncertain` that the first may still take effect.
  EXPECT_EQ(RequestsTo(fake, "/Record.Ddns").size(), 1u);
}

TEST(DnspodClientTest, RedirectToPlainHttpIsRefused) {
  // The token never reaches the plain-text server, not even a connection.
  test::ExpectRedirectToPlainHttpRefused(
      Api(kOneARecord), "/Record.List", [](const std::string& base_url) {
        // A new client per call, built on the URL the helper provides, so no earlier connection or
        // stored list affects the result.
        DNSPod pod(kToken, Options(base_url));
        return pod.GetRecordList(kZone);
      });
}

TEST(DnspodClientTest, RedirectToAnotherHttpsHostIsRefused) {
  // The target's certificate is good for localhost as for 127.0.0.1; only
  // the host name differs from the API's.
  FakeServer target(Tls(), Api(kOneARecord));
  // The port and path are valid, so following the redirect would succeed and leave a trace on
  // `target`; only the client's own rule prevents it.
  const std::string elsewhere =
      "https://localhost:" + std::to_string(target.port()) + "/Record.List";
  // All five statuses have to be refused alike. 307 and 308 would repeat the POST with the token
  // in its body at the other host, while 301, 302 and 303 may be turned into a GET, which still
  // must not go there.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeReply redirect;
    redirect.status = status;
    redirect.headers = {{"Location", elsewhere}};
    FakeServer fake(Tls(), Answer(redirect));
    DNSPod pod(kToken, Options(fake));
    Status s = pod.GetRecordList(kZone);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), testing::StartsWith("redirect refused"));
    EXPECT_EQ(pod.LoadRecordList(kZone), nullptr);
  }
  // `target` outlives the loop, so this count covers all five statuses together. Zero connections
  // is stronger than zero requests, because it rules out even a TLS handshake with the other host.
  EXPECT_EQ(target.Connections(), 0);
  EXPECT_THAT(target.Requests(), IsEmpty());
}

TEST(DnspodClientTest, RedirectBetweenHttpsAddressesIsFollowed) {
  // Declared before `origin`, whose handler refers to it, so that it is destroyed after it.
  FakeServer target(Tls(), Api(kOneARecord));
  FakeServer origin(Tls(), [&target](const RecordedRequest& r) {
    FakeReply reply;
    // 307 keeps both the method and the body of a POST. That matters here: the reply of `target`
    // is built from the form it receives, so an update whose body was lost on the way would not be
    // confirmed.
    reply.status = 307;
    reply.headers = {{"Location", target.BaseUrl() + r.path}};
    return reply;
  });
  DNSPod pod(kToken, Options(origin));
  Status s =
      pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
  ASSERT_THAT(s, test::IsOk());
  std::vector<RecordedRequest> requests = target.Requests();
  // Both the list and the update are redirected, one each, so the client returns to the original
  // address for its second request and does not remember the first redirect.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[0].body, origin.Requests()[0].body);
  EXPECT_EQ(requests[1].path, "/Record.Ddns");
  EXPECT_EQ(requests[1].body, origin.Requests()[1].body);
}

// The helper provides the oversized reply and judges the failure; the client contributes only the
// call. GetRecordList is enough for this, as the reply is to the first request.
TEST(DnspodClientTest, OversizedReplyFails) {
  test::ExpectOversizedReplyFails([](const std::string& base_url) {
    DNSPod pod(kToken, Options(base_url));
    return pod.GetRecordList(kZone);
  });
}

TEST(DnspodClientTest, ErrorTextNeverHoldsTheToken) {
  // Each fault of the transport is in HttpClientTest's counterpart; here,
  // one of them and one of the decoder, to show the client adds nothing of
  // the request to their texts.
  FakeReply reset;
  // The connection is broken off in place of a reply, which gives an error text from the
  // transport, where request data could slip in.
  reset.reset = true;
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"reset", Answer(reset)},
      {"undecodable", Api("not json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(), c.handler);
    DNSPod pod(kToken, Options(fake));
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
    ASSERT_FALSE(s.ok());
    // Looks for each side of the token separately, since a text cut in the middle of it would hold
    // one part without the other.
    EXPECT_THAT(s.message(), Not(HasSubstr("secret")));
    EXPECT_THAT(s.message(), Not(HasSubstr("12345")));
  }
}

TEST(DnspodClientTest, SequentialCallsShareOneTlsHandshake) {
  FakeServer fake(Tls(), Api(kOneARecord));
  DNSPod pod(kToken, Options(fake));
  // Has to be a constant expression, because the braces of std::size_t{2 * kCalls} below reject
  // the conversion of an int that is not one.
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) {
    Status s =
        pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress).status;
    ASSERT_THAT(s, test::IsOk());
  }
  // Five calls with a list and an update each make ten requests. The canned list keeps showing the
  // old address, so no call can skip its update. All ten have to travel over one connection, which
  // fails if the client opens a new one per call or per request.
  EXPECT_EQ(fake.Requests().size(), std::size_t{2 * kCalls});
  EXPECT_EQ(fake.Connections(), 1);
  EXPECT_EQ(fake.Handshakes(), 1);
}

TEST(DnspodClientTest, ConcurrentCallsFromManyThreadsAllSucceed) {
  FakeServer fake(Tls(), [](const RecordedRequest& r) {
    FakeReply reply;
    // The short delay keeps requests open long enough for the threads to overlap; answered at
    // once, the calls might run one after another and prove little.
    reply.delay_ms = 2;
    reply.body = r.path == "/Record.Ddns" ? kDdnsOk : kOneARecord;
    return reply;
  });
  DNSPod pod(kToken, Options(fake));
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  // Eight threads make five calls each on one shared client, and the helper returns the failures,
  // so an empty result means that all forty succeeded.
  EXPECT_THAT(
      ConcurrentFailures(
          kThreads, kCalls,
          [&pod](int /*thread*/) {
            return pod.SetDdnsRecord(kZone, "www", RecordType::kA, kNewAddress)
                .status;
          }),
      IsEmpty());
  // Forty lists and forty updates show that every call fetched its own list: calls for the same
  // zone are not merged, and none uses the list stored by another thread.
  EXPECT_EQ(RequestsTo(fake, "/Record.List").size(),
            std::size_t{kThreads * kCalls});
  EXPECT_EQ(RequestsTo(fake, "/Record.Ddns").size(),
            std::size_t{kThreads * kCalls});
  std::shared_ptr<const RecordList> list = pod.LoadRecordList(kZone);
  ASSERT_NE(list, nullptr);
  // All threads store a list for the same zone. The result must be one whole reply with its single
  // record, not several replies joined together.
  EXPECT_EQ(list->Records.size(), 1u);
}

}  // namespace
}  // namespace zarix

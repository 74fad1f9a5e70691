#include "dnspod/dnspod_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "status_matchers.h"

namespace zarix {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(
      std::string(ZARIX_SOURCE_DIR) + "/testdata/dnspod_json/" + name,
      std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "name=value" for each non-empty field, in declaration order.
void AddField(const char* name, const std::string& value, std::string* out) {
  if (value.empty()) return;
  if (!out->empty() && out->back() != '{') *out += ' ';
  *out += std::string(name) + "=" + value;
}

std::string Describe(const ReplyStatus& s) {
  std::string out = "status{";
  AddField("code", s.Code, &out);
  AddField("message", s.Message, &out);
  AddField("created_at", s.CreatedAt, &out);
  return out + "}";
}

std::string Describe(const RecordInfo& r) {
  std::string out = "{";
  AddField("id", r.Id, &out);
  AddField("ttl", r.Ttl, &out);
  AddField("value", r.Value, &out);
  AddField("enabled", r.Enabled, &out);
  AddField("status", r.Status, &out);
  AddField("updated_on", r.UpdatedOn, &out);
  AddField("name", r.Name, &out);
  AddField("line", r.Line, &out);
  AddField("line_id", r.LineId, &out);
  AddField("type", r.Type, &out);
  AddField("monitor_status", r.MonitorStatus, &out);
  AddField("remark", r.Remark, &out);
  AddField("use_aqb", r.UseAqb, &out);
  AddField("mx", r.Mx, &out);
  return out + "}";
}

std::string Describe(const RecordList& list) {
  std::string out = Describe(list.Status) + " records[";
  for (const RecordInfo& r : list.Records) out += Describe(r);
  return out + "]";
}

// The status, then "record{id=... value=...}" when the reply had a record;
// a value that is present is shown even when empty.
std::string Describe(const DdnsReply& reply) {
  std::string out = Describe(reply.Status);
  if (!reply.HasRecord) return out;
  out += " record{";
  AddField("id", reply.Record.Id, &out);
  if (reply.Record.Value) {
    if (out.back() != '{') out += ' ';
    out += "value=" + *reply.Record.Value;
  }
  return out + "}";
}

constexpr char kEmptyList[] = "status{} records[]";

struct Case {
  const char* name;
  std::string body;
  bool ok;
  // For a success, Describe() of the result; for a failure, a text the
  // error must contain (may be empty).
  const char* want;
};

void RunRecordListCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordList list;
    const Status s = DecodeRecordList(c.body, &list);
    if (c.ok) {
      EXPECT_THAT(s, test::IsOk());
      EXPECT_EQ(Describe(list), c.want);
    } else {
      EXPECT_FALSE(s.ok()) << Describe(list);
      EXPECT_NE(s.message(), "");
      EXPECT_NE(s.message().find(c.want), std::string::npos) << s.message();
    }
  }
}

TEST(DnspodJsonTest, RejectsAnythingButOneObjectOrNull) {
  RunRecordListCases({
      {"null", "null", true, kEmptyList},
      {"empty object", "{}", true, kEmptyList},
      {"white space around", " \t\r\n{}\n\r\t ", true, kEmptyList},
      {"null in white space", "\n null \n", true, kEmptyList},
      {"html error page",
       "<html><head><title>502 Bad Gateway</title></head></html>", false, ""},
      {"top-level array", "[]", false, "array"},
      {"top-level array of objects", "[{\"status\":{\"code\":\"1\"}}]", false,
       "array"},
      {"top-level string", "\"1\"", false, "string"},
      {"top-level number", "1", false, "number"},
      {"top-level true", "true", false, "boolean"},
      {"top-level false", "false", false, "boolean"},
  });
}

TEST(DnspodJsonTest, WrongTypeForAFieldFailsTheDecode) {
  RunRecordListCases({
      {"code as number", R"({"status":{"code":1,"message":"m"}})", false,
       "number into string field code"},
      {"code as boolean", R"({"status":{"code":true}})", false, "code"},
      {"code as object", R"({"status":{"code":{}}})", false, "code"},
      {"code as array", R"({"status":{"code":["1"]}})", false, "code"},
      {"message as number", R"({"status":{"message":0}})", false, "message"},
      {"status as string", R"({"status":"1"})", false, "status"},
      {"status as number", R"({"status":1})", false, "status"},
      {"status as array", R"({"status":[]})", false, "status"},
      {"records as object", R"({"records":{}})", false, "records"},
      {"records as string", R"({"records":""})", false, "records"},
      {"records as boolean", R"({"records":false})", false, "records"},
      {"record as number", R"({"records":[1]})", false, "records"},
      {"record as string", R"({"records":["www"]})", false, "records"},
      {"record as array", R"({"records":[[]]})", false, "records"},
      {"ttl as number", R"({"records":[{"name":"www","ttl":600}]})", false,
       "number into string field ttl"},
      {"mx as number", R"({"records":[{"mx":10}]})", false, "mx"},
      {"id as number", R"({"records":[{"id":16894439}]})", false, "id"},
      {"line_id as float", R"({"records":[{"line_id":1.5}]})", false,
       "line_id"},
      {"enabled as boolean", R"({"records":[{"enabled":true}]})", false,
       "enabled"},
      {"wrong type after a good record",
       R"({"records":[{"id":"1"},{"id":"2","ttl":{}}]})", false, "ttl"},
      // A folded name still names the field, so its type still counts.
      {"folded name with wrong type", R"({"STATUS":{"CODE":1}})", false,
       "code"},
  });
}

TEST(DnspodJsonTest, MatchesMemberNamesWithoutRegardToCase) {
  RunRecordListCases({
      {"capitalised", R"({"Status":{"Code":"1"},"Records":[{"Id":"7"}]})", true,
       "status{code=1} records[{id=7}]"},
      {"upper case",
       R"({"STATUS":{"MESSAGE":"m","CREATED_AT":"t"},"RECORDS":[{"NAME":"www","TYPE":"A","VALUE":"v","LINE":"l","LINE_ID":"0","UPDATED_ON":"u","MONITOR_STATUS":"Ok","USE_AQB":"no"}]})",
       true,
       "status{message=m created_at=t} records[{value=v updated_on=u "
       "name=www line=l line_id=0 type=A monitor_status=Ok use_aqb=no}]"},
      {"mixed case", R"({"sTaTuS":{"cOdE":"1"},"rEcOrDs":[{"tTl":"600"}]})",
       true, "status{code=1} records[{ttl=600}]"},
      {"long s escaped", R"({"\u017ftatus":{"code":"1"}})", true,
       "status{code=1} records[]"},
      {"long s raw", "{\"\xC5\xBFtatu\xC5\xBF\":{\"code\":\"1\"}}", true,
       "status{code=1} records[]"},
      {"long s in a record field",
       R"({"records":[{"\u017fTATU\u017f":"enable","u\u017fe_aqb":"no"}]})",
       true, "status{} records[{status=enable use_aqb=no}]"},
      {"kelvin sign raw", "{\"records\":[{\"remar\xE2\x84\xAA\":\"r\"}]}", true,
       "status{} records[{remark=r}]"},
      {"kelvin sign escaped", R"({"records":[{"REMAR\u212a":"r"}]})", true,
       "status{} records[{remark=r}]"},
      // The number values show that these names match no field: a matched
      // string field would fail on them.
      {"kelvin sign is not s", R"({"records":[{"\u212atatus":1}]})", true,
       "status{} records[{}]"},
      {"long s is not k", R"({"records":[{"remar\u017f":1}]})", true,
       "status{} records[{}]"},
      {"dotted capital I is not i", R"({"records":[{"\u0130d":1}]})", true,
       "status{} records[{}]"},
      {"dotless i is not i", R"({"records":[{"\u0131d":1}]})", true,
       "status{} records[{}]"},
      {"fullwidth letters are not ASCII", R"({"records":[{"\uff49\uff44":1}]})",
       true, "status{} records[{}]"},
      {"underscore is not folded", R"({"records":[{"line-id":1,"lineid":1}]})",
       true, "status{} records[{}]"},
      {"prefix and extension",
       R"({"status":{"cod":1,"codes":1,"code ":1," code":1}})", true,
       kEmptyList},
      {"escaped plain name", R"({"\u0073tatus":{"\u0063ode":"1"}})", true,
       "status{code=1} records[]"},
      // The exact and the folded name reach the same field; the later wins.
      {"exact then folded", R"({"status":{"code":"a","CODE":"b"}})", true,
       "status{code=b} records[]"},
      {"folded then exact", R"({"status":{"CODE":"a","code":"b"}})", true,
       "status{code=b} records[]"},
  });
}

TEST(DnspodJsonTest, IgnoresMembersNoFieldNames) {
  RunRecordListCases({
      {"every type at the top",
       R"({"n":null,"t":true,"f":false,"i":-12,"u":18446744073709551615,"big":123456789012345678901234567890,"x":1.5e3,"s":"x","a":[1,"2",null,{}],"o":{"k":"v"},"status":{"code":"1"}})",
       true, "status{code=1} records[]"},
      // Members inside an ignored value are not fields, whatever their name.
      {"field names inside an ignored object",
       R"({"domain":{"status":"enable","ttl":600,"records":5,"code":1},"status":{"code":"1"}})",
       true, "status{code=1} records[]"},
      {"deeply nested",
       R"({"info":[[[{"a":[{"b":[[{"records":{"ttl":1}}]]}]}]]],"records":[{"id":"1"}]})",
       true, "status{} records[{id=1}]"},
      {"in the status", R"({"status":{"code":"1","extra":[1,{"code":2}]}})",
       true, "status{code=1} records[]"},
      {"in a record",
       R"({"records":[{"weight":null,"hold":{"ttl":5},"x":[1,2],"n":3,"id":"9"}]})",
       true, "status{} records[{id=9}]"},
      {"empty name", R"({"":1,"status":{"":{}}})", true, kEmptyList},
      // An update reply's record is no field of a list.
      {"record of any type",
       R"({"record":5,"RECORD":{"id":1.5},"status":{"code":"1"}})", true,
       "status{code=1} records[]"},
  });
}

TEST(DnspodJsonTest, LaterMembersOverwriteAndNullLeavesFields) {
  RunRecordListCases({
      {"repeated string", R"({"status":{"code":"1","code":"2"}})", true,
       "status{code=2} records[]"},
      {"repeated status applies its members",
       R"({"status":{"code":"1","message":"a"},"status":{"message":"b"}})",
       true, "status{code=1 message=b} records[]"},
      {"repeated records replace the list",
       R"({"records":[{"id":"1"},{"id":"2"}],"records":[{"name":"n"}]})", true,
       "status{} records[{name=n}]"},
      {"empty records replace the list",
       R"({"records":[{"id":"1"}],"records":[]})", true, kEmptyList},
      {"null string", R"({"status":{"code":"1","code":null}})", true,
       "status{code=1} records[]"},
      {"null status", R"({"status":{"code":"1"},"status":null})", true,
       "status{code=1} records[]"},
      {"null records", R"({"records":[{"id":"1"}],"records":null})", true,
       "status{} records[{id=1}]"},
      {"null record is an empty element",
       R"({"records":[null,{"id":"2"},null]})", true,
       "status{} records[{}{id=2}{}]"},
      {"null fields in a record", R"({"records":[{"id":null,"ttl":null}]})",
       true, "status{} records[{}]"},
      {"string escapes",
       R"({"records":[{"line":"\u9ed8\u8ba4","name":"a\"b\\c\/d","remark":"\ud83d\ude00\t"}]})",
       true,
       "status{} records[{name=a\"b\\c/d line=默认 "
       "remark=\xF0\x9F\x98\x80\t}]"},
      {"empty strings", R"({"status":{"code":"","message":""}})", true,
       kEmptyList},
  });
}

TEST(DnspodJsonTest, MissingMembersKeepWhatTheReplyHeld) {
  RecordList list;
  list.Status.Code = "9";
  list.Status.Message = "old";
  list.Records.resize(3);
  list.Records[0].Id = "old";
  ASSERT_TRUE(DecodeRecordList(R"({"status":{"message":"new"}})", &list).ok());
  EXPECT_EQ(Describe(list), "status{code=9 message=new} records[{id=old}{}{}]");

  ASSERT_TRUE(DecodeRecordList(R"({"records":[{"name":"www"}]})", &list).ok());
  EXPECT_EQ(Describe(list), "status{code=9 message=new} records[{name=www}]");
}

TEST(DnspodJsonTest, DecodesRecordListReply) {
  const std::string body = ReadFixture("record_list.json");
  ASSERT_FALSE(body.empty());
  RecordList list;
  const Status s = DecodeRecordList(body, &list);
  ASSERT_THAT(s, test::IsOk());

  EXPECT_EQ(list.Status.Code, "1");
  EXPECT_EQ(list.Status.Message, "Action completed successful");
  EXPECT_EQ(list.Status.CreatedAt, "2026-12-15 10:00:00");

  // id, ttl, value, enabled, status, updated_on, name, line, line_id, type,
  // monitor_status, remark, use_aqb, mx.
  const std::vector<RecordInfo> want = {
      {"16894401", "86400", "f1g1ns1.dnspod.net.", "1", "enable",
       "2026-11-02 08:11:40", "@", "默认", "0", "NS", "", "", "no", "0"},
      {"16894439", "600", "1.2.3.4", "1", "enable", "2026-12-15 09:58:12",
       "www", "默认", "0", "A", "", "", "no", "0"},
      {"16894440", "600", "5.6.7.8", "1", "enable", "2026-12-15 09:58:30",
       "www", "电信", "10=0", "A", "", "", "no", "0"},
      {"16894502", "600", "mx.example.com.", "1", "enable",
       "2026-12-01 17:20:03", "mail", "默认", "0", "MX", "", "", "no", "10"},
      {"16894577", "600", "2001:db8::1", "1", "enable", "2026-12-10 21:04:55",
       "home", "默认", "0", "AAAA", "", "IPv6 备用", "no", "0"},
      {"16894578", "120", "203.0.113.7", "0", "disable", "2026-12-14 23:59:59",
       "home", "默认", "0", "A", "Ok", "家里的 \"NAS\"", "no", "0"},
  };
  ASSERT_EQ(list.Records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Describe(list.Records[i]), Describe(want[i]));
  }
}

TEST(DnspodJsonTest, DecodesDdnsReply) {
  const std::string body = ReadFixture("record_ddns.json");
  ASSERT_FALSE(body.empty());
  DdnsReply reply;
  const Status s = DecodeDdnsReply(body, &reply);
  ASSERT_THAT(s, test::IsOk());
  EXPECT_EQ(Describe(reply),
            "status{code=1 message=Action completed successful "
            "created_at=2026-12-15 10:00:05} "
            "record{id=16894439 value=1.2.3.4}");
}

TEST(DnspodJsonTest, DdnsReplyReadsItsStatusAndRecord) {
  const Case cases[] = {
      {"fixture-like", R"({"status":{"code":"1"},"record":{"id":1}})", true,
       "status{code=1} record{id=1}"},
      {"null", "null", true, "status{}"},
      {"empty object", "{}", true, "status{}"},
      {"no status", R"({"record":{"id":"1"}})", true, "status{} record{id=1}"},
      {"other code", R"({"status":{"code":"-15","message":"m"}})", true,
       "status{code=-15 message=m}"},
      {"folded name", R"({"STATUS":{"Code":"1"}})", true, "status{code=1}"},
      // A Ddns reply has no record list, so "records" is just another
      // member.
      {"records of any type", R"({"records":5,"status":{"code":"1"}})", true,
       "status{code=1}"},
      {"code as number", R"({"status":{"code":1}})", false, "code"},
      {"status as string", R"({"status":"1"})", false, "status"},
      // Record.Modify's record also carries its name and status.
      {"as Record.Modify answers",
       R"({"status":{"code":"1"},"record":{"id":16894441,"name":"www","value":"2001:db8::7","status":"enable"}})",
       true, "status{code=1} record{id=16894441 value=2001:db8::7}"},
      {"id as a string", R"({"record":{"id":"16894439"}})", true,
       "status{} record{id=16894439}"},
      {"id zero", R"({"record":{"id":0}})", true, "status{} record{id=0}"},
      {"id minus zero", R"({"record":{"id":-0}})", true,
       "status{} record{id=0}"},
      {"largest 64-bit id", R"({"record":{"id":18446744073709551615}})", true,
       "status{} record{id=18446744073709551615}"},
      {"id past 64 bits", R"({"record":{"id":18446744073709551616}})", false,
       "non-integer number into string or integer field id"},
      {"negative id", R"({"record":{"id":-1}})", false,
       "negative number into string or integer field id"},
      {"id with a fraction", R"({"record":{"id":1.0}})", false,
       "non-integer number into string or integer field id"},
      {"id with an exponent", R"({"record":{"id":1e3}})", false,
       "non-integer number"},
      {"id as boolean", R"({"record":{"id":true}})", false,
       "boolean into string or integer field id"},
      {"id as object", R"({"record":{"id":{}}})", false, "field id"},
      {"id as array", R"({"record":{"id":[1]}})", false, "field id"},
      {"value as number", R"({"record":{"value":1}})", false,
       "number into string field value"},
      {"empty value is present", R"({"record":{"id":1,"value":""}})", true,
       "status{} record{id=1 value=}"},
      {"null value is absent", R"({"record":{"id":1,"value":null}})", true,
       "status{} record{id=1}"},
      {"null record is absent", R"({"record":null})", true, "status{}"},
      {"empty record", R"({"record":{}})", true, "status{} record{}"},
      {"record as string", R"({"record":"1"})", false, "object field record"},
      {"record as array", R"({"record":[]})", false, "object field record"},
      {"folded names", R"({"RECORD":{"ID":7,"Value":"v"}})", true,
       "status{} record{id=7 value=v}"},
      {"members no field names",
       R"({"record":{"name":1,"status":[],"weight":null,"id":"7"}})", true,
       "status{} record{id=7}"},
      {"repeated record applies its members",
       R"({"record":{"id":1,"value":"a"},"record":{"value":"b"}})", true,
       "status{} record{id=1 value=b}"},
      // Only the record's id takes a number.
      {"number in the status beside a record",
       R"({"record":{"id":1},"status":{"code":1}})", false, "code"},
      {"top-level array", "[]", false, ""},
      // One syntax fault shows that this reply goes through the syntax
      // check too; the check's own cases are in json_strict_test.cc.
      {"trailing garbage", R"({"status":{"code":"1"}} x)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdnsReply reply;
    const Status s = DecodeDdnsReply(c.body, &reply);
    if (c.ok) {
      EXPECT_THAT(s, test::IsOk());
      EXPECT_EQ(Describe(reply), c.want);
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.message().find(c.want), std::string::npos) << s.message();
    }
  }
}

TEST(DnspodJsonTest, ErrorsDoNotQuoteTheBody) {
  const std::string filler(100000, 'x');
  const std::string digits(5000, '9');
  const std::string bodies[] = {
      "{\"status\":{\"message\":\"" + filler + "\n\"}}",
      "{\"status\":{\"message\":\"" + filler + "\xFF\"}}",
      "{\"a\":" + digits + "e999}",
      "{\"status\":{\"message\":\"" + filler + "\"}} " + filler,
      "{\"" + filler + "\":1,\"status\":1}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    RecordList list;
    const Status s = DecodeRecordList(body, &list);
    ASSERT_FALSE(s.ok());
    EXPECT_LT(s.message().size(), 200u) << s.message();
    EXPECT_EQ(s.message().find("xxxxxxxxxx"), std::string::npos);
  }
}

// `count` copies of `element`, comma-separated.
std::string Elements(const std::string& element, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out;
}

TEST(DnspodJsonTest, RecordListLongerThanTheLimitFailsTheDecode) {
  const std::string at = Elements("{}", kMaxRecords);
  const std::string over = Elements("{}", kMaxRecords + 1);
  const std::string nulls_over = Elements("null", kMaxRecords + 1);
  const std::string ids_over = Elements(R"({"id":"1"})", kMaxRecords + 1);
  const std::string limit = std::to_string(kMaxRecords);
  const struct {
    const char* name;
    std::string body;
    bool ok;
    std::size_t records;  // when ok
  } cases[] = {
      {"exactly the limit", R"({"records":[)" + at + "]}", true, kMaxRecords},
      {"one empty object over", R"({"records":[)" + over + "]}", false, 0},
      {"one null over", R"({"records":[)" + nulls_over + "]}", false, 0},
      {"one full record over", R"({"records":[)" + ids_over + "]}", false, 0},
      {"one over, null last",
       R"({"records":[)" + at + R"(,null],"status":{"code":"1"}})", false, 0},
      // A repeated "records" replaces the list, so each counts on its own.
      {"the limit twice over in repeated members",
       R"({"records":[)" + at + R"(],"records":[)" + at + "]}", true,
       kMaxRecords},
      {"over the limit, then replaced",
       R"({"records":[)" + over + R"(],"records":[]})", false, 0},
      // Arrays elsewhere make no records.
      {"long ignored array", R"({"x":[)" + over + "]}", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordList list;
    const Status s = DecodeRecordList(c.body, &list);
    if (c.ok) {
      ASSERT_THAT(s, test::IsOk());
      EXPECT_EQ(list.Records.size(), c.records);
    } else {
      ASSERT_FALSE(s.ok()) << list.Records.size();
      EXPECT_EQ(s.message(), "json: more than " + limit + " records");
    }
  }
  // A Ddns reply keeps no records, so its "records" may be of any length.
  DdnsReply ddns;
  const Status s = DecodeDdnsReply(R"({"records":[)" + over + "]}", &ddns);
  EXPECT_THAT(s, test::IsOk());
}

TEST(DnspodJsonTest, DecodesLargeAndDeepReplies) {
  // Thousands of records, as a large zone lists them.
  std::string body = R"({"status":{"code":"1"},"records":[)";
  const int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) body += ',';
    const std::string n = std::to_string(i);
    body += R"({"id":")" + n + R"(","ttl":"600","value":"10.0.0.1",)";
    body += R"("enabled":"1","status":"enable",)";
    body += R"("updated_on":"2026-12-15 10:00:00","name":"h)" + n + R"(",)";
    body += R"("line":"默认","line_id":"0","type":"A","weight":null,)";
    body += R"("monitor_status":"","remark":"","use_aqb":"no","mx":"0"})";
  }
  body += "]}";
  RecordList list;
  Status s = DecodeRecordList(body, &list);
  ASSERT_THAT(s, test::IsOk());
  ASSERT_EQ(list.Records.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(list.Records[i].Id, std::to_string(i));
    ASSERT_EQ(list.Records[i].Name, "h" + std::to_string(i));
  }
  EXPECT_EQ(Describe(list.Records.back()),
            "{id=2999 ttl=600 value=10.0.0.1 enabled=1 status=enable "
            "updated_on=2026-12-15 10:00:00 name=h2999 line=默认 line_id=0 "
            "type=A use_aqb=no mx=0}");

  // An ignored member nested far deeper than any call stack would allow.
  const std::size_t kDepth = 200000;
  const std::string deep = R"({"status":{"code":"1"},"x":)" +
                           std::string(kDepth, '[') + std::string(kDepth, ']') +
                           "}";
  list = RecordList();
  s = DecodeRecordList(deep, &list);
  ASSERT_THAT(s, test::IsOk());
  EXPECT_EQ(list.Status.Code, "1");
}

}  // namespace
}  // namespace zarix

#include "dnspod/dnspod3_json.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "status_matchers.h"

namespace zarix {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// A DescribeRecordList reply as the API writes it.
constexpr char kRealisticList[] = R"({
  "Response": {
    "RecordCountInfo": {"SubdomainCount": 2, "ListCount": 2, "TotalCount": 2},
    "RecordList": [
      {"RecordId": 556507778, "Value": "198.51.100.4", "Status": "ENABLE",
       "UpdatedOn": "2021-03-28 11:27:09", "Name": "www", "Line": "默认",
       "LineId": "0", "Type": "A", "Weight": null, "MonitorStatus": "",
       "Remark": "", "TTL": 600, "MX": 0, "DefaultNS": false},
      {"RecordId": 556507779, "Value": "2001:db8::1", "Status": "DISABLE",
       "UpdatedOn": "2021-03-28 11:27:10", "Name": "www", "Line": "电信",
       "LineId": "10=0", "Type": "AAAA", "Weight": 10, "MonitorStatus": "",
       "Remark": "home", "TTL": 120, "MX": 0, "DefaultNS": false}
    ],
    "RequestId": "d2b5e3f8-0c5c-4b3a-9d8e-1f2a3b4c5d6e"
  }
})";

TEST(Dnspod3JsonTest, RealisticRecordListKeepsEveryFieldRead) {
  DescribeRecordListReply reply;
  Status s = DecodeDescribeRecordList(kRealisticList, &reply);
  ASSERT_THAT(s, test::IsOk());
  EXPECT_TRUE(reply.Response.Present);
  EXPECT_FALSE(reply.Response.HasError);
  EXPECT_EQ(reply.Response.RequestId, "d2b5e3f8-0c5c-4b3a-9d8e-1f2a3b4c5d6e");
  ASSERT_EQ(reply.RecordList.size(), 2u);
  const RecordListItem& a = reply.RecordList[0];
  EXPECT_EQ(a.RecordId, std::uint64_t{556507778});
  EXPECT_EQ(a.Name, "www");
  EXPECT_EQ(a.Type, "A");
  EXPECT_EQ(a.Value, "198.51.100.4");
  EXPECT_EQ(a.Line, "默认");
  EXPECT_EQ(a.LineId, "0");
  EXPECT_EQ(a.TTL, std::uint64_t{600});
  EXPECT_EQ(a.Status, "ENABLE");
  const RecordListItem& aaaa = reply.RecordList[1];
  EXPECT_EQ(aaaa.RecordId, std::uint64_t{556507779});
  EXPECT_EQ(aaaa.Type, "AAAA");
  EXPECT_EQ(aaaa.Line, "电信");
  EXPECT_EQ(aaaa.LineId, "10=0");
  EXPECT_EQ(aaaa.TTL, std::uint64_t{120});
  EXPECT_EQ(aaaa.Status, "DISABLE");
}

TEST(Dnspod3JsonTest, RecordListRepliesDecodeStrictly) {
  const struct {
    const char* name;
    std::string body;
    bool ok;
    const char* error;  // when !ok: a substring of the message, or null
    bool present;       // when ok
    bool has_error;     // when ok
    std::size_t records;
  } cases[] = {
      {"empty list", R"({"Response":{"RecordList":[],"RequestId":"r"}})", true,
       nullptr, true, false, 0},
      {"error reply",
       R"({"Response":{"Error":{"Code":"ResourceNotFound.NoDataOfRecord",)"
       R"("Message":"No records"},"RequestId":"r"}})",
       true, nullptr, true, true, 0},
      {"error object without members", R"({"Response":{"Error":{}}})", true,
       nullptr, true, true, 0},
      {"null error leaves no error", R"({"Response":{"Error":null}})", true,
       nullptr, true, false, 0},
      {"null response", R"({"Response":null})", true, nullptr, false, false, 0},
      {"top-level null", "null", true, nullptr, false, false, 0},
      {"empty object", "{}", true, nullptr, false, false, 0},
      {"unknown members of every type",
       R"({"x":[1,{"y":null}],"Response":{"n":-1,"f":1.5,"b":true,"s":"",)"
       R"("o":{"RecordList":7},"RecordList":[{"RecordId":1,"Weight":null,)"
       R"("MX":0,"DefaultNS":false,"Tags":["a",{"b":[]}],"Score":-2.5e3}]}})",
       true, nullptr, true, false, 1},
      {"null members leave fields as they are",
       R"({"Response":{"RecordList":[{"RecordId":null,"Name":null,"TTL":null,)"
       R"("Status":null}]}})",
       true, nullptr, true, false, 1},
      {"repeated list replaces the earlier one",
       R"({"Response":{"RecordList":[{},{}],"RecordList":[{}]}})", true,
       nullptr, true, false, 1},
      {"names in other letter case are other members",
       R"({"Response":{"recordlist":[{}],"error":{"code":"x"}}})", true,
       nullptr, true, false, 0},
      {"largest integer",
       R"({"Response":{"RecordList":[{"RecordId":18446744073709551615}]}})",
       true, nullptr, true, false, 1},
      {"record id as a string",
       R"({"Response":{"RecordList":[{"RecordId":"556507778"}]}})", false,
       "integer field RecordId", false, false, 0},
      {"ttl as a string", R"({"Response":{"RecordList":[{"TTL":"600"}]}})",
       false, "integer field TTL", false, false, 0},
      {"ttl with a fraction", R"({"Response":{"RecordList":[{"TTL":600.0}]}})",
       false, "integer field TTL", false, false, 0},
      {"ttl with an exponent", R"({"Response":{"RecordList":[{"TTL":6e2}]}})",
       false, "integer field TTL", false, false, 0},
      {"negative record id", R"({"Response":{"RecordList":[{"RecordId":-1}]}})",
       false, "integer field RecordId", false, false, 0},
      {"integer past 64 bits",
       R"({"Response":{"RecordList":[{"RecordId":18446744073709551616}]}})",
       false, "integer field RecordId", false, false, 0},
      {"value as a number", R"({"Response":{"RecordList":[{"Value":1}]}})",
       false, "string field Value", false, false, 0},
      {"line id as a number", R"({"Response":{"RecordList":[{"LineId":0}]}})",
       false, "string field LineId", false, false, 0},
      {"name as an array", R"({"Response":{"RecordList":[{"Name":[]}]}})",
       false, "string field Name", false, false, 0},
      {"status as a boolean",
       R"({"Response":{"RecordList":[{"Status":true}]}})", false,
       "string field Status", false, false, 0},
      {"error code as a number", R"({"Response":{"Error":{"Code":4000}}})",
       false, "string field Code", false, false, 0},
      {"error as a string", R"({"Response":{"Error":"failed"}})", false,
       "object field Error", false, false, 0},
      {"request id as a number", R"({"Response":{"RequestId":5}})", false,
       "string field RequestId", false, false, 0},
      {"response as an array", R"({"Response":[]})", false,
       "object field Response", false, false, 0},
      {"record list as an object", R"({"Response":{"RecordList":{}}})", false,
       "array field RecordList", false, false, 0},
      {"null element", R"({"Response":{"RecordList":[null]}})", false,
       "an element of RecordList", false, false, 0},
      {"string element", R"({"Response":{"RecordList":["www"]}})", false,
       "an element of RecordList", false, false, 0},
      {"top-level array", "[]", false, "the reply object", false, false, 0},
      {"top-level string", R"("Response")", false, "the reply object", false,
       false, 0},
      {"top-level number", "1", false, "the reply object", false, false, 0},
      {"truncated", R"({"Response":{"RecordList":[{"RecordId":1)", false,
       nullptr, false, false, 0},
      {"HTML page", "<html><body>502 Bad Gateway</body></html>", false, nullptr,
       false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescribeRecordListReply reply;
    Status s = DecodeDescribeRecordList(c.body, &reply);
    if (c.ok) {
      ASSERT_THAT(s, test::IsOk());
      EXPECT_EQ(reply.Response.Present, c.present);
      EXPECT_EQ(reply.Response.HasError, c.has_error);
      EXPECT_EQ(reply.RecordList.size(), c.records);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.message(), StartsWith("json: "));
      if (c.error != nullptr) {
        EXPECT_THAT(s.message(), HasSubstr(c.error));
      }
    }
  }
}

TEST(Dnspod3JsonTest, ErrorMembersAreRead) {
  DescribeRecordListReply reply;
  Status s = DecodeDescribeRecordList(
      R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure",)"
      R"("Message":"The provided credentials could not be validated."},)"
      R"("RequestId":"f8b3"}})",
      &reply);
  ASSERT_THAT(s, test::IsOk());
  EXPECT_TRUE(reply.Response.HasError);
  EXPECT_EQ(reply.Response.Error.Code, "AuthFailure.SignatureFailure");
  EXPECT_EQ(reply.Response.Error.Message,
            "The provided credentials could not be validated.");
  EXPECT_EQ(reply.Response.RequestId, "f8b3");
}

TEST(Dnspod3JsonTest, RecordListLongerThanTheLimitFails) {
  const struct {
    std::size_t records;
    bool ok;
  } cases[] = {{kMaxRecords, true}, {kMaxRecords + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    std::string body = R"({"Response":{"RecordList":[)";
    for (std::size_t i = 0; i < c.records; ++i) {
      if (i != 0) body += ',';
      body += R"({"RecordId":1})";
    }
    body += "]}}";
    DescribeRecordListReply reply;
    Status s = DecodeDescribeRecordList(body, &reply);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(reply.RecordList.size(), c.records);
    }
  }
}

TEST(Dnspod3JsonTest, ErrorTextQuotesNoPartOfTheBody) {
  const std::string secretish = "AKIDsecretlooking0123456789";
  const std::string bodies[] = {
      R"({"Response":{"Error":{"Code":")" + secretish + "\"",
      R"({"Response":)" + secretish + "}",
      R"({"Response":{"RecordList":[{"TTL":)" + secretish + "}]}}",
      "\"" + secretish + std::string(2000, 'x'),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    DescribeRecordListReply reply;
    Status s = DecodeDescribeRecordList(body, &reply);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), Not(HasSubstr("AKID")));
    EXPECT_LE(s.message().size(), 200u);
  }
}

TEST(Dnspod3JsonTest, ModifyDynamicDnsReplies) {
  const struct {
    const char* name;
    const char* body;
    bool ok;
    bool has_error;
    std::optional<std::uint64_t> record_id;
    const char* code;
  } cases[] = {
      {"success", R"({"Response":{"RecordId":162,"RequestId":"ab4f"}})", true,
       false, 162, ""},
      {"success without record id", R"({"Response":{"RequestId":"ab4f"}})",
       true, false, std::nullopt, ""},
      {"error",
       R"({"Response":{"Error":{"Code":"LimitExceeded.RecordTtlLimit",)"
       R"("Message":"TTL too small"},"RequestId":"ab4f"}})",
       true, true, std::nullopt, "LimitExceeded.RecordTtlLimit"},
      {"record list is a member no field names",
       R"({"Response":{"RecordList":"x","RecordId":7}})", true, false, 7, ""},
      {"record id as a string", R"({"Response":{"RecordId":"162"}})", false,
       false, std::nullopt, ""},
      {"not json", "Bad Gateway", false, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModifyDynamicDnsReply reply;
    Status s = DecodeModifyDynamicDns(c.body, &reply);
    ASSERT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) continue;
    EXPECT_TRUE(reply.Response.Present);
    EXPECT_EQ(reply.Response.HasError, c.has_error);
    EXPECT_EQ(reply.RecordId, c.record_id);
    EXPECT_EQ(reply.Response.Error.Code, c.code);
  }
}

}  // namespace
}  // namespace zarix

/*
 * Compares the signing functions with fixed expected strings, working from whole signatures down
 * to the hash, date and encoding helpers. The first two tests run Tc3Sign from end to end; the
 * others call single functions, so a failure there points to the step at fault. Tests that take
 * several inputs loop over a table and name the current row with SCOPED_TRACE. The example
 * credentials, content type and payload are shared constants, and the expected signatures hold
 * only for exactly these values.
 */
#include "dnspod/tc3.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "status_matchers.h"

namespace zarix {
namespace {

// The id appears only in the Authorization value, while the key also determines every expected
// signature.
constexpr char kExampleId[] = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE";
constexpr char kExampleKey[] = "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE";
// Already in lower case and without outer blanks, so its canonical form is the same text.
constexpr char kJson[] = "application/json; charset=utf-8";
// The payload of the API's own worked example; the backslash escapes are
// literal characters of the body.
constexpr char kExamplePayload[] =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
// Depends on the payload's exact bytes, its spaces included. Neither the timestamp nor the service
// enters it, so the rows that share the payload share this hash.
constexpr char kExampleHashedPayload[] =
    "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064";

TEST(Tc3Test, SignaturesMatchKnownValues) {
  // The first row is the worked example of the signing documentation; the
  // others were computed with the openssl command-line tool, step by step.
  const struct {
    const char* name;
    const char* service;
    const char* host;
    const char* action;  // null: X-TC-Action is not signed
    const char* payload;
    // The second and third rows are one second apart. 1551139200 is 17953 * 86400, so a new UTC
    // day starts there, changing the scope, the signing key and with them the signature.
    std::int64_t timestamp;
    const char* hashed_payload;
    const char* scope;
    const char* signed_headers;
    const char* signature;
  } cases[] = {
      {"documented example", "cvm", "cvm.tencentcloudapi.com", nullptr,
       kExamplePayload, 1551113065, kExampleHashedPayload,
       "2019-02-25/cvm/tc3_request", "content-type;host",
       "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168"},
      {"last second before midnight UTC", "cvm", "cvm.tencentcloudapi.com",
       nullptr, kExamplePayload, 1551139199, kExampleHashedPayload,
       "2019-02-25/cvm/tc3_request", "content-type;host",
       "9a822d1ea6ecc687b4a06590095868f5e80c701808c4e426600071bd57ebc9ba"},
      {"midnight UTC starts the next date", "cvm", "cvm.tencentcloudapi.com",
       nullptr, kExamplePayload, 1551139200, kExampleHashedPayload,
       "2019-02-26/cvm/tc3_request", "content-type;host",
       "109e4065e3f87d2f4ac6e51456114f627129ce42efe3cf009f0bf6f2a3369919"},
      {"dnspod with the action signed, value in lower case", "dnspod",
       "dnspod.tencentcloudapi.com", "DescribeRecordList",
       R"({"Domain":"example.com","RecordType":"A","Subdomain":"www"})",
       1700000000,
       "eaf65ce1b61adcd879517ba3737e6448cd9a287d07942a5277939b35787d96bb",
       "2023-11-14/dnspod/tc3_request", "content-type;host;x-tc-action",
       "9d6a91f81a3ce5ced126b543e33040c8eb7bdb0b7bc4e078674c5c8bc0a4b5a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Method, path and query keep their defaults, and the expected signatures rest on them.
    Tc3Request request;
    // Out of order and in mixed case: the canonical form sorts and lowers.
    if (c.action != nullptr)
      request.headers.emplace_back("X-TC-Action", c.action);
    request.headers.emplace_back("Host", c.host);
    request.headers.emplace_back("Content-Type", kJson);
    request.payload = c.payload;
    Result<Tc3Signature> signed_request =
        Tc3Sign(request, {kExampleId, kExampleKey}, c.service, c.timestamp);
    // An error result stops the test here, before value() is called; the remaining rows are then
    // not run.
    ASSERT_THAT(signed_request, test::IsOk());
    const Tc3Signature& s = signed_request.value();
    EXPECT_EQ(s.hashed_payload, c.hashed_payload);
    EXPECT_EQ(s.credential_scope, c.scope);
    EXPECT_EQ(s.signature, c.signature);
    // Put together from the row's own fields, so a wrong separator or name order shows even when
    // the signature matches.
    EXPECT_EQ(s.authorization, std::string("TC3-HMAC-SHA256 Credential=") +
                                   kExampleId + "/" + c.scope +
                                   ", SignedHeaders=" + c.signed_headers +
                                   ", Signature=" + c.signature);
    // Cuts off the last line, the hash of the canonical request, which the table does not list. A
    // wrong hash there would still show in the signature compared above.
    EXPECT_EQ(
        s.string_to_sign.substr(0, s.string_to_sign.rfind('\n')),
        "TC3-HMAC-SHA256\n" + std::to_string(c.timestamp) + "\n" + c.scope);
  }
}

// Takes the same input as the first row of the table above, but compares both intermediate strings
// in full, which shows the step where a mismatch begins.
TEST(Tc3Test, DocumentedExampleIntermediateStrings) {
  Tc3Request request;
  request.headers = {{"content-type", kJson},
                     {"host", "cvm.tencentcloudapi.com"}};
  request.payload = kExamplePayload;
  Result<Tc3Signature> s =
      Tc3Sign(request, {kExampleId, kExampleKey}, "cvm", 1551113065);
  ASSERT_TRUE(s.ok());
  // The empty third line is the query. The later blank line separates the headers from the list of
  // their names.
  EXPECT_EQ(s.value().canonical_request,
            std::string("POST\n/\n\n"
                        "content-type:application/json; charset=utf-8\n"
                        "host:cvm.tencentcloudapi.com\n"
                        "\n"
                        "content-type;host\n") +
                kExampleHashedPayload);
  // The last line is the SHA-256 of the canonical request checked just before.
  EXPECT_EQ(s.value().string_to_sign,
            "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n"
            "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
}

TEST(Tc3Test, HeaderNamesAndValuesAreTrimmedAndLowered) {
  Tc3Request request;
  // Blanks stand around a name as well as around values. The space inside the content type is not
  // at an end and has to stay.
  request.headers = {{" Host ", "\tCVM.TencentCloudAPI.com "},
                     {"X-TC-Action", " DescribeInstances"},
                     {"Content-Type", kJson}};
  EXPECT_EQ(Tc3SignedHeaders(request), "content-type;host;x-tc-action");
  // The payload hash is appended as given: it keeps its capitals, and no newline follows it.
  EXPECT_EQ(Tc3CanonicalRequest(request, "HASH"),
            "POST\n/\n\n"
            "content-type:application/json; charset=utf-8\n"
            "host:cvm.tencentcloudapi.com\n"
            "x-tc-action:describeinstances\n"
            "\n"
            "content-type;host;x-tc-action\n"
            "HASH");
}

TEST(Tc3Test, MethodPathAndQueryAreLinesOfTheCanonicalRequest) {
  Tc3Request request;
  request.method = "GET";
  request.path = "/v1/";
  // Path and query are copied unchanged, so the capitals of "Limit" and "Offset" stay, unlike
  // those of headers.
  request.query = "Limit=10&Offset=0";
  // With a single header the list of names is just "host", with no ';'.
  request.headers = {{"host", "h"}};
  EXPECT_EQ(Tc3CanonicalRequest(request, "HASH"),
            "GET\n/v1/\nLimit=10&Offset=0\nhost:h\n\nhost\nHASH");
}

TEST(Tc3Test, DateIsTheUtcCivilDate) {
  // Expectations from date(1): date -u -d @SECONDS +%Y-%m-%d.
  const struct {
    // Signed, because rows before 1970 are included: for -1, truncating division would give
    // 1970-01-01. Rows one second apart check that the date turns exactly at midnight, and the
    // years 1 and 9999 check the zero padding and the upper end of four-digit years.
    std::int64_t timestamp;
    const char* date;
  } cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {1551139199, "2019-02-25"},
      {1551139200, "2019-02-26"},
      {951782400, "2000-02-29"},  // a leap day of a year divisible by 400
      {951868799, "2000-02-29"},
      {1709164800, "2024-02-29"},
      {4107542399, "2100-02-28"},  // 2100 has no leap day
      {4107542400, "2100-03-01"},
      {2147483647, "2038-01-19"},  // the last second of a 32-bit time_t
      {2147483648, "2038-01-19"},
      {4102444800, "2100-01-01"},
      {-62135596800, "0001-01-01"},
      {253402300799, "9999-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(Tc3Date(c.timestamp), c.date);
  }
}

TEST(Tc3Test, HashAndMacPrimitives) {
  Result<std::string> empty = Sha256Hex("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  Result<std::string> mac = HmacSha256("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(mac.ok());
  // HmacSha256 returns raw bytes, so they are put in hex to compare with the published digits.
  EXPECT_EQ(HexEncode(mac.value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // 0x80 and 0xff check that bytes with the high bit set are not sign-extended.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  // A key longer than SHA-256's block is hashed first (RFC 4231, test
  // case 6).
  Result<std::string> long_key =
      HmacSha256(std::string(131, '\xaa'),
                 "Test Using Larger Than Block-Size Key - Hash Key First");
  ASSERT_TRUE(long_key.ok());
  EXPECT_EQ(HexEncode(long_key.value()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 4648's test vectors, each tail length, and bytes of every high bit.
TEST(Tc3Test, Base64) {
  const struct {
    // A std::string rather than a C string, so that a row can hold a zero byte in the middle.
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The last two rows reach the end of the alphabet: 0xfb 0xff splits into 62, 63 and 60, which
    // are '+', '/' and '8', and one '=' completes the group.
    EXPECT_EQ(Base64Encode(c.in), c.out);
  }
}

}  // namespace
}  // namespace zarix

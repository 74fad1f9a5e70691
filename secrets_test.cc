#include "secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "config.h"
#include "fake_server.h"
#include "net/http.h"
#include "net/public_ip.h"
#include "schedule.h"

namespace zarix {
namespace {

using Kind = AddressSource::Kind;
using testing::HasSubstr;

NotifyTarget Target(NotifyKind kind, const std::string& url,
                    const std::string& host, const std::string& secret = "",
                    const std::string& chat_id = "") {
  NotifyTarget t;
  t.kind = kind;
  t.url = url;
  t.host = host;
  t.secret = secret;
  t.chat_id = chat_id;
  return t;
}

// A configuration holding every kind of secret.
Config EverySecret() {
  Config c;
  c.LoginToken = "4242,0123abcdef4567";
  c.SecretId = "AKIDexampleGu5t";
  c.SecretKey = "Gu5tKey9exampleSecret";
  c.Notify = {
      Target(NotifyKind::kServerchan, "https://sctapi.ftqq.com/SCTkey.send",
             "sctapi.ftqq.com"),
      Target(NotifyKind::kTelegram,
             "https://api.telegram.org/bot123456789:AAHdEfGhIjK/sendMessage",
             "api.telegram.org", "", "-100555666777"),
      Target(NotifyKind::kDingtalk,
             "https://oapi.dingtalk.com/robot/send?access_token=d1ng%2Btoken",
             "oapi.dingtalk.com", "SECsign1ng"),
      Target(NotifyKind::kWebhook,
             "https://hookuser:h00kpass@hooks.example.net/x",
             "hooks.example.net"),
  };
  c.Ipv4From = {
      {Kind::kEchoUrl, "https://user:pass@echo.example/ip?token=abcdef"},
      {Kind::kInterface, "eth0"}};
  c.Ipv6From = {{Kind::kEchoUrl, "https://me:pw1@echo6.example/"}};
  return c;
}

TEST(SecretValuesTest, EveryConfiguredSecretLeavesForeignTexts) {
  const SecretValues secrets = SecretsOf(EverySecret());
  const struct {
    const char* name;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"ServerChan key split off its .send", "code 40001: bad key SCTkey",
       "code 40001: bad key …"},
      {"ServerChan path segment", "POST /SCTkey.send failed", "POST /… failed"},
      {"Telegram bot id alone", "Unauthorized: bot id 123456789",
       "Unauthorized: bot id …"},
      {"Telegram token alone", "token AAHdEfGhIjK revoked", "token … revoked"},
      {"Telegram URL keeps its host",
       "Could not resolve https://api.telegram.org/bot123456789:AAHdEfGhIjK/"
       "sendMessage",
       "Could not resolve https://api.telegram.org/…/…"},
      {"Telegram chat id", "chat -100555666777 not found", "chat … not found"},
      {"login token as ID,TOKEN", "Login failed for 4242,0123abcdef4567",
       "Login failed for …"},
      {"login token alone", "token 0123abcdef4567 invalid", "token … invalid"},
      {"the ID alone is no secret", "account 4242 locked",
       "account 4242 locked"},
      {"API 3.0 key pair",
       "AuthFailure: AKIDexampleGu5t / Gu5tKey9exampleSecret",
       "AuthFailure: … / …"},
      {"query value as written and decoded",
       "access_token=d1ng%2Btoken or d1ng+token", "access_token=… or …"},
      {"signing secret", "sign SECsign1ng mismatch", "sign … mismatch"},
      {"webhook user name and password", "401 for hookuser:h00kpass",
       "401 for …:…"},
      {"echo password and query value", "denied pass, token abcdef",
       "denied …, token …"},
      {"values under 4 bytes are left", "pw1 is wrong for me",
       "pw1 is wrong for me"},
      {"one value inside another", "x4242,0123abcdef4567y", "x…y"},
      {"two values that overlap", "AKIDexampleGu5tKey9exampleSecret!", "…!"},
      {"every occurrence", "SCTkey SCTkey", "… …"},
      {"nothing secret", "Could not resolve host: hooks.example.net",
       "Could not resolve host: hooks.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.Redact(c.text), c.redacted);
  }
}

TEST(SecretValuesTest, EmptyValuesRedactNothing) {
  EXPECT_EQ(SecretValues().Redact("a text"), "a text");
  EXPECT_EQ(SecretsOf(Config()).Redact("a text"), "a text");
}

TEST(ShownUrlTest, NoSecretValueOfTheUrlIsShown) {
  const struct {
    const char* name;
    std::string url;
    std::string shown;
  } cases[] = {
      {"user information and query value",
       "https://user:pass@echo.example/ip?token=abcdef",
       "https://…@echo.example/ip?token=…"},
      {"a user name alone is a key", "https://KEY1234@echo.example/",
       "https://…@echo.example/"},
      {"items without a value and empty values",
       "http://echo.example/ip?a=1&b&c=", "http://echo.example/ip?a=…&…&c="},
      {"a fragment", "https://echo.example/ip#s3cr3t-frag",
       "https://echo.example/ip#…"},
      {"nothing to hide is shown as written", "https://api.ipify.org",
       "https://api.ipify.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownUrl(c.url), c.shown);
    // What is shown holds none of the values redaction takes from the URL.
    SecretValues secrets;
    secrets.AddUrl(c.url, false);
    EXPECT_EQ(secrets.Redact(ShownUrl(c.url)), ShownUrl(c.url));
  }
}

// -check's report against fakes on loopback whose answers quote the
// configured secrets: an echo that redirects to a closed port named in its
// URL's query, an API that quotes the login token, and chat services that
// quote their keys.
TEST(CheckRedactTest, ReportHoldsNoConfiguredSecret) {
  std::uint16_t closed_port;
  {
    test::FakeServer gone(
        {false, "server", "127.0.0.1", 0},
        [](const test::RecordedRequest&) { return test::FakeReply(); });
    closed_port = gone.port();
  }
  const std::string closed = std::to_string(closed_port);
  test::FakeServer echo(
      {false, "server", "127.0.0.1", 0}, [&](const test::RecordedRequest& r) {
        test::FakeReply reply;
        if (r.path.rfind("/hop", 0) == 0) {
          reply.status = 302;
          reply.headers = {{"Location", "http://127.0.0.1:" + closed + "/"}};
          return reply;
        }
        reply.content_type = "text/plain";
        reply.body = "203.0.113.7\n";
        return reply;
      });
  test::FakeServer chat({}, [](const test::RecordedRequest& r) {
    test::FakeReply reply;
    if (r.path.find("SCTkey5678") != std::string::npos) {
      reply.body = R"({"code":40001,"message":"bad pushtoken SCTkey5678"})";
    } else {
      reply.body = R"({"ok":false,"description":"Unauthorized: bot 123456789, )"
                   R"(token AAHdEfGhIjK, chat -100555666777, 0123abcdef4567"})";
    }
    return reply;
  });

  Config config;
  config.LoginToken = "4242,0123abcdef4567";
  config.DomainList = {{"example.com", "www", RecordType::kA, std::nullopt}};
  config.Ipv4From = {
      {Kind::kEchoUrl,
       echo.BaseUrl().replace(7, 0, "user:pass@") + "/ip?token=abcdef"},
      {Kind::kEchoUrl, echo.BaseUrl() + "/hop?to=" + closed}};
  config.Notify = {
      Target(NotifyKind::kServerchan, chat.BaseUrl() + "/SCTkey5678.send",
             "127.0.0.1"),
      Target(NotifyKind::kTelegram,
             chat.BaseUrl() + "/bot123456789:AAHdEfGhIjK/sendMessage",
             "127.0.0.1", "", "-100555666777")};
  ApiAccess api;
  api.name = "token API";
  api.find = [](const std::string&, const std::string&, RecordType,
                FailureDetail* detail) -> Result<ListedRecord> {
    detail->credential_refused = true;
    return Status::Error("Login failed: 4242,0123abcdef4567");
  };

  AddressDiscovery discovery;
  std::string report;
  EXPECT_EQ(CheckConfig(config, discovery, api, &report), 1);
  HttpOptions options;
  options.ca_file = test::TestCaFile();
  HttpClient http(options);
  CheckNotify(config, http, /*check_ok=*/false, &report);

  EXPECT_THAT(report,
              HasSubstr("http://…@127.0.0.1:" + std::to_string(echo.port()) +
                        "/ip?token=…  203.0.113.7\n"));
  EXPECT_THAT(report, HasSubstr("/hop?to=…"));
  EXPECT_THAT(report, HasSubstr("failed: Failed to connect to 127.0.0.1 "
                                "port … after"));
  EXPECT_THAT(report, HasSubstr("failed: Login failed: …\n"));
  EXPECT_THAT(report, HasSubstr("failed: code 40001: bad pushtoken …\n"));
  EXPECT_THAT(report, HasSubstr("failed: ok false: Unauthorized: bot …, "
                                "token …, chat …, …\n"));
  const std::string secrets[] = {"pass",           "abcdef",       closed,
                                 "0123abcdef4567", "SCTkey5678",   "123456789",
                                 "AAHdEfGhIjK",    "-100555666777"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(report.find(secret), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace zarix

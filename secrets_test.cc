#include "secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"

namespace zarix {
namespace {

using Kind = AddressSource::Kind;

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
  AccountConfig office;
  office.Name = "office";
  office.SecretId = "AKIDoffice7pair";
  office.SecretKey = "0ff1ceKeyExampleSecret";
  AccountConfig family;
  family.Name = "family";
  family.LoginToken = "5555,fam1lytoken";
  c.Accounts = {office, family};
  DomainConfig own;
  own.From = {{Kind::kEchoUrl, "https://echo.example/wan2?key=wan2secret"}};
  c.DomainList = {own};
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
      {"another account's key pair",
       "AuthFailure: AKIDoffice7pair signed with 0ff1ceKeyExampleSecret",
       "AuthFailure: … signed with …"},
      {"another account's token", "token 5555,fam1lytoken, fam1lytoken",
       "token …, …"},
      {"a record's own echo URL", "denied wan2secret", "denied …"},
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

}  // namespace
}  // namespace zarix

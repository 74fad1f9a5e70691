#include "notify/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "temp_dir.h"

namespace zarix {
namespace {

using Keys = std::map<std::string, std::string>;

Result<NotifyTarget> Read(const Keys& keys) {
  return ReadNotifyTarget("[notify<t>]", [&keys](const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
  });
}

constexpr char kKey[] = "KEY0123456789secretkey";

// A failed notice with a value in every field; defined below.
Notice Sample();

TEST(NotifyConfigTest, UnusableSectionsAreOneLineErrorsThatNeverQuoteTheUrl) {
  const std::string wecom =
      std::string("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=") +
      kKey;
  const struct {
    const char* name;
    Keys keys;
    std::string error;  // "" when the section is usable
  } cases[] = {
      {"no url", {{"kind", "wecom"}}, "[notify<t>] url: missing"},
      {"unreadable url",
       {{"url", std::string("https://[::1/") + kKey}},
       "[notify<t>] url: not a usable URL with a host"},
      {"url with one slash after the scheme",
       {{"url", std::string("https:/hooks.example.com/") + kKey}},
       "[notify<t>] url: not a usable URL with a host"},
      {"url with a NUL byte",
       {{"url", std::string("https://hooks.example.com\0/", 27) + kKey}},
       "[notify<t>] url: not a usable URL with a host"},
      {"url without a host",
       {{"url", std::string("https:///") + kKey}},
       "[notify<t>] url: not a usable URL with a host"},
      {"plain http to a public host",
       {{"url", std::string("http://hooks.example.com/") + kKey}},
       "[notify<t>] url: not an https:// address (http:// only for a webhook "
       "on a loopback or private address)"},
      {"plain http to wecom",
       {{"url", "http://qyapi.weixin.qq.com/send?key=" + std::string(kKey)}},
       "[notify<t>] url: not an https:// address (http:// only for a webhook "
       "on a loopback or private address)"},
      {"plain http to a private address",
       {{"url", "http://192.168.1.5:8080/hook"}},
       ""},
      {"plain http to loopback IPv6", {{"url", "http://[::1]:9/hook"}}, ""},
      {"plain http to a link-local address",
       {{"url", "http://169.254.7.1/hook"}},
       ""},
      {"plain http to a name that only ends in localhost",
       {{"url", std::string("http://notlocalhost/") + kKey}},
       "[notify<t>] url: not an https:// address (http:// only for a webhook "
       "on a loopback or private address)"},
      {"plain http to a private address, as another kind",
       {{"url", "http://10.0.0.2/bark"}, {"kind", "bark"}},
       "[notify<t>] url: not an https:// address (http:// only for a webhook "
       "on a loopback or private address)"},
      {"another scheme",
       {{"url", "ftp://127.0.0.1/x"}},
       "[notify<t>] url: not an https:// address (http:// only for a webhook "
       "on a loopback or private address)"},
      {"port 0",
       {{"url", std::string("https://hooks.example.com:0/") + kKey}},
       "[notify<t>] url: names port 0"},
      {"port 0 written long",
       {{"url",
         "https://qyapi.weixin.qq.com:000/send?key=" + std::string(kKey)}},
       "[notify<t>] url: names port 0"},
      {"placeholder in the host",
       {{"url", std::string("http://localhost{domain}/") + kKey},
        {"method", "GET"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder as the host",
       {{"url", std::string("https://{domain}/") + kKey}, {"method", "GET"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder as the port",
       {{"url", std::string("http://localhost:{type}/") + kKey},
        {"method", "GET"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder in the user",
       {{"url", std::string("https://{prefix}@hooks.example.com/") + kKey}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder in the password",
       {{"url", std::string("https://u:{reason}@hooks.example.com/") + kKey},
        {"method", "GET"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder in the fragment",
       {{"url",
         std::string("https://hooks.example.com/x?k=") + kKey + "#{event}"},
        {"method", "GET"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder in the scheme",
       {{"url", std::string("{type}https://hooks.example.com/") + kKey}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholder in a chat service's host",
       {{"url",
         "https://qyapi.weixin.qq.com{domain}/send?key=" + std::string(kKey)},
        {"kind", "wecom"}},
       "[notify<t>] url: a placeholder outside the path and the query"},
      {"placeholders in a GET's path and query",
       {{"url", "https://hooks.example.com/{prefix}/{type}?e={event}#top"},
        {"method", "GET"}},
       ""},
      {"JSON body with a bare address",
       {{"url", "https://hooks.example.com/x"}, {"body", "{\"ip\":{new}}"}},
       "[notify<t>] body: not JSON once its placeholders are filled in; put "
       "each inside a JSON string, as in {\"ip\":\"{new}\"}"},
      {"+json body outside a string",
       {{"url", "https://hooks.example.com/x"},
        {"content_type", "Application/Vnd.Event+JSON ; charset=utf-8"},
        {"body", "[\"a\" {old}]"}},
       "[notify<t>] body: not JSON once its placeholders are filled in; put "
       "each inside a JSON string, as in {\"ip\":\"{new}\"}"},
      {"JSON body that is text",
       {{"url", "https://hooks.example.com/x"}, {"body", "{event}: {new}"}},
       "[notify<t>] body: not JSON once its placeholders are filled in; put "
       "each inside a JSON string, as in {\"ip\":\"{new}\"}"},
      {"placeholder after a backslash",
       {{"url", "https://hooks.example.com/x"}, {"body", "[\"\\{event}\"]"}},
       "[notify<t>] body: not JSON once its placeholders are filled in; put "
       "each inside a JSON string, as in {\"ip\":\"{new}\"}"},
      {"placeholder inside a \\u escape",
       {{"url", "https://hooks.example.com/x"}, {"body", "[\"\\u00{old}\"]"}},
       "[notify<t>] body: not JSON once its placeholders are filled in; put "
       "each inside a JSON string, as in {\"ip\":\"{new}\"}"},
      {"JSON body with every placeholder in strings",
       {{"url", "https://hooks.example.com/x"},
        {"body",
         "{\"{event}\":[\"{domain}\",\"{prefix}\",\"{type}\",\"{old}\","
         "\"{new}\",\"\\\\{reason}\",\"{time}\"],\"n\":1}"}},
       ""},
      {"text body that is no JSON",
       {{"url", "https://hooks.example.com/x"},
        {"content_type", "text/plain"},
        {"body", "{\"ip\":{new}}"}},
       ""},
      {"unknown kind",
       {{"url", wecom}, {"kind", "slack"}},
       "[notify<t>] kind: \"slack\" is not webhook, wecom, dingtalk, feishu, "
       "telegram, bark, serverchan, healthchecks, uptime-kuma or command"},
      {"unknown event",
       {{"url", wecom}, {"events", "changed, exploded"}},
       "[notify<t>] events: \"exploded\" is not changed, failed, recovered or "
       "address-lost"},
      {"only commas",
       {{"url", wecom}, {"events", " , ,"}},
       "[notify<t>] events: no event named"},
      {"telegram without chat_id",
       {{"url", std::string("https://api.telegram.org/bot") + kKey}},
       "[notify<t>] chat_id: missing; a telegram target needs one"},
      {"chat_id elsewhere",
       {{"url", wecom}, {"chat_id", "42"}},
       "[notify<t>] chat_id: a wecom target takes none"},
      {"secret for telegram",
       {{"url", std::string("https://api.telegram.org/bot") + kKey},
        {"chat_id", "42"},
        {"secret", "x"}},
       "[notify<t>] secret: a telegram target takes none"},
      {"body for a chat service",
       {{"url", wecom}, {"body", "{event}"}},
       "[notify<t>] body: a wecom target takes none"},
      {"args for a webhook",
       {{"url", "https://hooks.example.com/x"}, {"args", "-v"}},
       "[notify<t>] args: a webhook target takes none"},
      {"kind command with a url",
       {{"url", wecom}, {"kind", "command"}},
       "[notify<t>] command: missing; a command target needs one"},
      {"unknown method",
       {{"url", "https://hooks.example.com/x"}, {"method", "DELETE"}},
       "[notify<t>] method: \"DELETE\" is not POST, GET or PUT"},
      {"GET with a body",
       {{"url", "https://hooks.example.com/x"},
        {"method", "get"},
        {"body", "{event}"}},
       "[notify<t>] body: a GET sends no body; put the placeholders in url's "
       "query"},
      {"GET with placeholders in the query",
       {{"url", "https://hooks.example.com/x?e={event}&r={reason}"},
        {"method", "GET"}},
       ""},
      {"health monitor ignores events",
       {{"url", std::string("https://hc-ping.com/") + kKey},
        {"events", "whatever"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyTarget> t = Read(c.keys);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << t.status.message();
      continue;
    }
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.status.message(), c.error);
    EXPECT_EQ(t.status.message().find(kKey), std::string::npos);
  }
}

// Writes a shell script NAME that exits 0, with `mode`, into `dir`;
// returns its path.
std::string WriteCommandFile(const test::TempDir& dir, const std::string& name,
                             mode_t mode) {
  return dir.Write(name, "#!/bin/sh\nexit 0\n", mode);
}

TEST(NotifyConfigTest, CommandSectionsAreReadOrRefusedInOneLine) {
  const test::TempDir files;
  const std::string run = WriteCommandFile(files, "restart-vpn", 0755);
  const std::string plain = WriteCommandFile(files, "plain.sh", 0644);
  const std::string secret_arg = "--token=argS3cretValue";
  const struct {
    const char* name;
    Keys keys;
    std::string error;  // "" when the section is usable
  } cases[] = {
      {"command alone", {{"command", run}}, ""},
      {"command with args and events",
       {{"command", run}, {"args", "wg0 " + secret_arg}, {"events", "changed"}},
       ""},
      {"kind command written out", {{"command", run}, {"kind", "Command"}}, ""},
      {"relative path",
       {{"command", "bin/x"}},
       "[notify<t>] command: \"bin/x\" is not an absolute path"},
      {"missing file",
       {{"command", files.path() + "/nowhere"}},
       "[notify<t>] command: \"" + files.path() + "/nowhere\" does not exist"},
      {"file without execute permission",
       {{"command", plain}},
       "[notify<t>] command: \"" + plain + "\" is not an executable file"},
      {"a folder",
       {{"command", files.path()}},
       "[notify<t>] command: \"" + files.path() +
           "\" is not an executable file"},
      {"control bytes in the path are escaped",
       {{"command", "x\ty"}},
       "[notify<t>] command: \"x\\ty\" is not an absolute path"},
      {"url and command",
       {{"command", run}, {"url", "https://hooks.example.com/x"}},
       "[notify<t>] command: a target takes url or command, not both"},
      {"kind command without command",
       {{"kind", "command"}},
       "[notify<t>] command: missing; a command target needs one"},
      {"another kind with command",
       {{"command", run}, {"kind", "wecom"}},
       "[notify<t>] kind: \"wecom\" runs no command; leave kind out or "
       "write kind = command"},
      {"secret",
       {{"command", run}, {"secret", "s"}},
       "[notify<t>] secret: a command target takes none"},
      {"chat_id",
       {{"command", run}, {"chat_id", "42"}},
       "[notify<t>] chat_id: a command target takes none"},
      {"method",
       {{"command", run}, {"method", "GET"}},
       "[notify<t>] method: a command target takes none"},
      {"content_type",
       {{"command", run}, {"content_type", "text/plain"}},
       "[notify<t>] content_type: a command target takes none"},
      {"body",
       {{"command", run}, {"body", "{new}"}},
       "[notify<t>] body: a command target takes none"},
      {"unreadable args, never quoted",
       {{"command", run}, {"args", "\"" + secret_arg}},
       "[notify<t>] args: a quote that is not closed"},
      {"unknown event",
       {{"command", run}, {"events", "changed exploded"}},
       "[notify<t>] events: \"exploded\" is not changed, failed, recovered "
       "or address-lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyTarget> t = Read(c.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.status.message();
      EXPECT_EQ(t->kind, NotifyKind::kCommand);
      EXPECT_EQ(t->command, run);
      EXPECT_EQ(t->host, "restart-vpn");
      // Named by the file's base name, never by its arguments.
      EXPECT_EQ(t->Name(), "command restart-vpn");
      EXPECT_TRUE(t->url.empty());
      EXPECT_FALSE(IsHealthMonitor(t->kind));
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status.message(), c.error);
    EXPECT_EQ(t.status.message().find("argS3cret"), std::string::npos);
  }
  Result<NotifyTarget> some = Read({{"command", run},
                                    {"args", "wg0 " + secret_arg},
                                    {"events", "changed, recovered"}});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->args, (std::vector<std::string>{"wg0", secret_arg}));
  EXPECT_TRUE(some->Wants(NotifyEvent::kChanged));
  EXPECT_FALSE(some->Wants(NotifyEvent::kFailed));
  EXPECT_TRUE(some->Wants(NotifyEvent::kTest));
  // Its arguments count as secrets; its path does not.
  EXPECT_EQ(RedactTarget(*some, "refused " + secret_arg + " at " + run),
            "refused … at " + run);
  // A secret after a name, in a URL's user information or query, leaves
  // alone too: a program may print just that part.
  Result<NotifyTarget> named = Read(
      {{"command", run},
       {"args",
        "--key=K3yValue99 user:Pa55word https://u:Pw77@h.example/x?t=T0k3n"}});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(RedactTarget(*named,
                         "refused K3yValue99, Pa55word, Pw77 and T0k3n at "
                         "h.example"),
            "refused …, …, … and … at h.example");
  Result<HttpRequest> request = NoticeRequest(*some, Sample(), 0);
  EXPECT_FALSE(request.ok());
}

TEST(NotifyConfigTest, CommandArgumentsSplitAtWhiteSpaceOutsideQuotes) {
  using Args = std::vector<std::string>;
  const struct {
    std::string text;
    Args args;
    std::string error;  // "" when readable
  } cases[] = {
      {"", {}, ""},
      {" \t ", {}, ""},
      {"restart wg0", {"restart", "wg0"}, ""},
      {"  a \t b  c ", {"a", "b", "c"}, ""},
      {"\"two words\" x", {"two words", "x"}, ""},
      {"x \"two words\"", {"x", "two words"}, ""},
      {"\"\" after-empty", {"", "after-empty"}, ""},
      {"\"say \\\"hi\\\"\" \"back\\\\slash\"",
       {"say \"hi\"", "back\\slash"},
       ""},
      {"C:\\dir a\\b", {"C:\\dir", "a\\b"}, ""},
      {"$HOME * ; | `x`", {"$HOME", "*", ";", "|", "`x`"}, ""},
      {"'single quotes' stay", {"'single", "quotes'", "stay"}, ""},
      {"\"tab\tinside\"", {"tab\tinside"}, ""},
      {"\"not closed", {}, "a quote that is not closed"},
      {"a \"b\\\"", {}, "a quote that is not closed"},
      {"\"a\\nb\"", {}, "a backslash inside quotes that is not \\\" or \\\\"},
      {"\"end\\", {}, "a backslash inside quotes that is not \\\" or \\\\"},
      {"--key=\"x\"",
       {},
       "a double quote inside an item; quote the whole item"},
      {"\"a\"b",
       {},
       "a quoted item runs into what follows; put a space after its closing "
       "quote"},
      {"\"a\"\"b\"",
       {},
       "a quoted item runs into what follows; put a space after its closing "
       "quote"},
      {std::string("a\0b", 3), {}, "a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Args> got = SplitCommandArgs(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status.message();
      EXPECT_EQ(*got, c.args);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status.message(), c.error);
    }
  }
}

// What a command sees of a notice: every variable, each exactly once.
TEST(NotifyCommandTest, EnvironmentHoldsTheNoticeAndNothingElse) {
  Notice changed = Sample();
  changed.event = NotifyEvent::kChanged;
  changed.line = "电信";
  changed.account = "home";
  changed.reason = "";
  Notice lost;
  lost.event = NotifyEvent::kAddressLost;
  lost.type = "AAAA";
  lost.reason = std::string("no answer\0hidden", 16);
  lost.time = 0;
  const struct {
    const char* name;
    Notice notice;
    std::vector<std::string> env;
  } cases[] = {
      {"changed",
       changed,
       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ZARIX_EVENT=changed",
        "ZARIX_DOMAIN=example.com", "ZARIX_PREFIX=www", "ZARIX_TYPE=A",
        "ZARIX_LINE=电信", "ZARIX_ACCOUNT=home", "ZARIX_OLD=198.51.100.1",
        "ZARIX_NEW=203.0.113.7",
        "ZARIX_REASON=", "ZARIX_TIME=2026-12-09T10:00:01Z"}},
      {"address lost: empty fields are set, a value ends at a NUL",
       lost,
       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ZARIX_EVENT=address-lost",
        "ZARIX_DOMAIN=", "ZARIX_PREFIX=", "ZARIX_TYPE=AAAA", "ZARIX_LINE=",
        "ZARIX_ACCOUNT=", "ZARIX_OLD=", "ZARIX_NEW=", "ZARIX_REASON=no answer",
        "ZARIX_TIME=1970-01-01T00:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandEnvironment(c.notice), c.env);
  }
  Notice test;
  test.event = NotifyEvent::kTest;
  EXPECT_EQ(CommandEnvironment(test)[1], "ZARIX_EVENT=test");
}

TEST(NotifyConfigTest, KindFollowsTheHostUnlessGiven) {
  const struct {
    std::string url;
    const char* kind;  // the kind key, or ""
    NotifyKind want;
    const char* name;
  } cases[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", "",
       NotifyKind::kWecom, "wecom qyapi.weixin.qq.com"},
      {"https://oapi.dingtalk.com/robot/send?access_token=t", "",
       NotifyKind::kDingtalk, "dingtalk oapi.dingtalk.com"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/id", "",
       NotifyKind::kFeishu, "feishu open.feishu.cn"},
      {"https://OPEN.LARKSUITE.COM/open-apis/bot/v2/hook/id", "",
       NotifyKind::kFeishu, "feishu open.larksuite.com"},
      {"https://api.day.app/devicekey", "", NotifyKind::kBark,
       "bark api.day.app"},
      {"https://sctapi.ftqq.com/SCT1.send", "", NotifyKind::kServerchan,
       "serverchan sctapi.ftqq.com"},
      {"https://hc-ping.com/uuid", "", NotifyKind::kHealthchecks,
       "healthchecks hc-ping.com"},
      {"https://bark.example.net/devicekey", "Bark", NotifyKind::kBark,
       "bark bark.example.net"},
      {"https://kuma.example.net/api/push/tok?status=up&msg=OK&ping=",
       "uptime-kuma", NotifyKind::kUptimeKuma, "uptime-kuma kuma.example.net"},
      {"https://hooks.example.com/x", "", NotifyKind::kWebhook,
       "webhook hooks.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<NotifyTarget> t = Read({{"url", c.url}, {"kind", c.kind}});
    ASSERT_TRUE(t.ok()) << t.status.message();
    EXPECT_EQ(t->kind, c.want);
    EXPECT_EQ(t->Name(), c.name);
    EXPECT_EQ(t->events, kAllNotifyEvents);
  }
  Result<NotifyTarget> some =
      Read({{"url", "https://hooks.example.com/x"},
            {"events", "changed,recovered  address-lost"}});
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->Wants(NotifyEvent::kChanged));
  EXPECT_FALSE(some->Wants(NotifyEvent::kFailed));
  EXPECT_TRUE(some->Wants(NotifyEvent::kAddressLost));
  EXPECT_TRUE(some->Wants(NotifyEvent::kTest));
}

// The configuration reader's part: sections named notify<...>, the error
// line naming the section, and files without them as before.
TEST(NotifyConfigTest, ConfigurationReadsNotifySections) {
  const std::string path = testing::TempDir() + "/notify.ini";
  const std::string common =
      "[common]\nid = 1\ntoken = t\n[domain<a>]\ndomain = example.com\n"
      "prefix = www\n";
  {
    std::ofstream(path) << common
                        << "[notify<chat>]\nurl = "
                           "https://oapi.dingtalk.com/robot/send?access_token="
                        << kKey
                        << "\nsecret = SEC\n[notify<ping>]\n"
                           "url = https://hc-ping.com/abc\n";
  }
  Result<Config> config = GetIniConfig(path);
  ASSERT_TRUE(config.ok()) << config.status.message();
  ASSERT_EQ(config->Notify.size(), 2u);
  EXPECT_EQ(config->Notify[0].kind, NotifyKind::kDingtalk);
  EXPECT_EQ(config->Notify[0].secret, "SEC");
  EXPECT_EQ(config->Notify[1].kind, NotifyKind::kHealthchecks);

  { std::ofstream(path) << common << "[notify<x>]\nkind = wecom\n"; }
  config = GetIniConfig(path);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status.message(), "[notify<x>] url: missing");

  // A command's args through the file reader, which takes one pair of
  // quotes off a value wrapped in them.
  const test::TempDir files;
  const std::string run = WriteCommandFile(files, "hook", 0755);
  {
    std::ofstream(path) << common << "[notify<a>]\ncommand = " << run
                        << "\nargs = -i \"wg 0\"\n[notify<b>]\ncommand = "
                        << run << "\nargs = '\"a b\" \"c d\"'\n";
  }
  config = GetIniConfig(path);
  ASSERT_TRUE(config.ok()) << config.status.message();
  ASSERT_EQ(config->Notify.size(), 2u);
  EXPECT_EQ(config->Notify[0].args, (std::vector<std::string>{"-i", "wg 0"}));
  EXPECT_EQ(config->Notify[1].args, (std::vector<std::string>{"a b", "c d"}));

  { std::ofstream(path) << common << "[notify<x>]\ncommand = bin/x\n"; }
  config = GetIniConfig(path);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status.message(),
            "[notify<x>] command: \"bin/x\" is not an absolute path");

  { std::ofstream(path) << common << "[notifyx]\nurl = http://x/\n"; }
  config = GetIniConfig(path);
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->Notify.empty());
  std::remove(path.c_str());
}

Notice Sample() {
  Notice n;
  n.event = NotifyEvent::kFailed;
  n.domain = "example.com";
  n.prefix = "www";
  n.type = "A";
  n.old_address = "198.51.100.1";
  n.new_address = "203.0.113.7";
  n.reason = "say \"no\" & go\\n\x01 é";
  n.time = 1796810401;  // 2026-12-09T10:00:01Z
  return n;
}

TEST(NotifyTemplateTest, PlaceholdersAreEscapedForTheContentType) {
  const struct {
    const char* name;
    const char* text;
    TemplateEscape escape;
    std::string want;
  } cases[] = {
      {"json", "{\"r\":\"{reason}\",\"e\":\"{event}\"}", TemplateEscape::kJson,
       "{\"r\":\"say \\\"no\\\" & go\\\\n\\u0001 é\",\"e\":\"failed\"}"},
      {"form", "r={reason}&n={new}", TemplateEscape::kForm,
       "r=say+%22no%22+%26+go%5Cn%01+%C3%A9&n=203.0.113.7"},
      {"url", "?r={reason}&t={time}", TemplateEscape::kUrl,
       "?r=say%20%22no%22%20%26%20go%5Cn%01%20%C3%A9&t=2026-12-09T10%3A00%"
       "3A01Z"},
      {"plain", "{prefix}.{domain} {type} {old}->{new}", TemplateEscape::kNone,
       "www.example.com A 198.51.100.1->203.0.113.7"},
      {"unknown and broken braces stay", "{nope} {event", TemplateEscape::kJson,
       "{nope} {event"},
      {"placeholder next to braces", "{{event}}", TemplateEscape::kNone,
       "{failed}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandTemplate(c.text, Sample(), c.escape), c.want);
  }
  // Bytes that are not UTF-8 cannot break a JSON body.
  Notice bad = Sample();
  bad.reason = "\xff\xfe";
  EXPECT_EQ(ExpandTemplate("{reason}", bad, TemplateEscape::kJson),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(NotifyTemplateTest, WebhookRequestsFollowMethodAndContentType) {
  NotifyTarget t = *Read({{"url", "https://hooks.example.com/x?a={new}"}});
  Result<HttpRequest> r = NoticeRequest(t, Sample(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_post);
  // A POST's url is sent as written.
  EXPECT_EQ(r->url, "https://hooks.example.com/x?a={new}");
  EXPECT_EQ(r->body,
            "{\"account\":\"\",\"domain\":\"example.com\",\"event\":\"failed\","
            "\"line\":\"\",\"new\":\"203.0."
            "113.7\",\"old\":\"198.51.100.1\",\"prefix\":\"www\",\"reason\":"
            "\"say \\\"no\\\" & go\\\\n\\u0001 é\",\"time\":\"2026-12-09T10:"
            "00:01Z\",\"type\":\"A\"}");

  t = *Read({{"url", "https://hooks.example.com/x?a={new}&e={event}"},
             {"method", "GET"}});
  r = NoticeRequest(t, Sample(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_post);
  EXPECT_EQ(r->url, "https://hooks.example.com/x?a=203.0.113.7&e=failed");

  t = *Read({{"url", "https://hooks.example.com/x"},
             {"method", "put"},
             {"content_type", "application/x-www-form-urlencoded"},
             {"body", "text={prefix}+{reason}"}});
  r = NoticeRequest(t, Sample(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "PUT");
  EXPECT_EQ(r->content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r->body, "text=www+say+%22no%22+%26+go%5Cn%01+%C3%A9");
}

// The URL's value of `name`=... replaced by "S": a signature that changes
// with the secret.
std::string MaskParameter(std::string url, const std::string& name) {
  const std::size_t at = url.find(name + "=");
  if (at == std::string::npos) return url;
  const std::size_t start = at + name.size() + 1;
  const std::size_t end = url.find_first_of("&#", start);
  return url.replace(
      start, (end == std::string::npos ? url.size() : end) - start, "S");
}

TEST(NotifyRequestTest, AddedPartsGoIntoThePathOrQueryNeverAfterThem) {
  const struct {
    const char* name;
    Keys keys;
    bool up;           // a ping's outcome; ignored for notices
    std::string want;  // the request's URL, a DingTalk signature as "S"
  } cases[] = {
      {"healthchecks success",
       {{"url", "https://hc-ping.com/uuid"}},
       true,
       "https://hc-ping.com/uuid"},
      {"healthchecks failure",
       {{"url", "https://hc-ping.com/uuid/"}},
       false,
       "https://hc-ping.com/uuid/fail"},
      {"healthchecks failure with a query",
       {{"url", "https://hc-ping.com/uuid?create=1"}},
       false,
       "https://hc-ping.com/uuid/fail?create=1"},
      {"healthchecks failure, slug and trailing slash before a query",
       {{"url", "https://hc-ping.com/pingkey/db-backup/?create=1"}},
       false,
       "https://hc-ping.com/pingkey/db-backup/fail?create=1"},
      {"healthchecks success with a query",
       {{"url", "https://hc-ping.com/uuid?create=1"}},
       true,
       "https://hc-ping.com/uuid?create=1"},
      {"healthchecks failure with a fragment",
       {{"url", "https://hc-ping.com/uuid?create=1#note"}},
       false,
       "https://hc-ping.com/uuid/fail?create=1#note"},
      {"uptime kuma with a fragment and no query",
       {{"url", "https://kuma.example.net/api/push/tok#note"},
        {"kind", "uptime-kuma"}},
       false,
       "https://kuma.example.net/api/push/tok?status=down&msg=m&ping=#note"},
      {"uptime kuma replaces the query",
       {{"url", "https://kuma.example.net/api/push/tok?status=up&msg=OK&ping="},
        {"kind", "uptime-kuma"}},
       true,
       "https://kuma.example.net/api/push/tok?status=up&msg=m&ping="},
      {"telegram",
       {{"url", "https://api.telegram.org/botT/"}, {"chat_id", "42"}},
       true,
       "https://api.telegram.org/botT/sendMessage"},
      {"telegram with a query",
       {{"url", "https://api.telegram.org/botT?x=1"}, {"chat_id", "42"}},
       true,
       "https://api.telegram.org/botT/sendMessage?x=1"},
      {"signed dingtalk",
       {{"url", "https://oapi.dingtalk.com/robot/send?access_token=T"},
        {"secret", "SEC1"}},
       true,
       "https://oapi.dingtalk.com/robot/"
       "send?access_token=T&timestamp=0&sign=S"},
      {"signed dingtalk with a fragment",
       {{"url", "https://oapi.dingtalk.com/robot/send?access_token=T#note"},
        {"secret", "SEC1"}},
       true,
       "https://oapi.dingtalk.com/robot/send?access_token=T&timestamp=0&sign=S"
       "#note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyTarget> t = Read(c.keys);
    ASSERT_TRUE(t.ok()) << t.status.message();
    std::string url;
    if (IsHealthMonitor(t->kind)) {
      url = PingRequest(*t, c.up, "m").url;
    } else {
      Result<HttpRequest> r = NoticeRequest(*t, Sample(), 0);
      ASSERT_TRUE(r.ok()) << r.status.message();
      url = r->url;
    }
    EXPECT_EQ(MaskParameter(url, "sign"), c.want);
  }
}

TEST(NotifyRequestTest, OnlyHttpsToAPublicHostMayUseTheProxy) {
  const struct {
    Keys keys;
    bool direct;
  } cases[] = {
      // Plain http: a proxy would read the key in the path.
      {{{"url", "http://127.0.0.1/api/webhook/SECRETKEY"}}, true},
      {{{"url", "http://192.168.1.5:8123/api/webhook/k"}}, true},
      {{{"url", "http://[::1]:9/hook"}}, true},
      {{{"url", "http://[fd12:3456::1]/hook"}, {"method", "GET"}}, true},
      {{{"url", "http://ha.localhost:8123/hook"}}, true},
      // Hosts inside the machine or the site, over https.
      {{{"url", "https://localhost/hook"}}, true},
      {{{"url", "https://LOCALHOST.:8443/hook"}}, true},
      {{{"url", "https://ha.localhost/hook"}}, true},
      {{{"url", "https://10.1.2.3/hook"}}, true},
      {{{"url", "https://172.16.0.1/hook"}}, true},
      {{{"url", "https://172.31.255.254/hook"}}, true},
      {{{"url", "https://192.168.0.1/hook"}}, true},
      {{{"url", "https://169.254.10.20/hook"}}, true},
      {{{"url", "https://[fe80::1]/hook"}}, true},
      {{{"url", "https://[fc00::1]/hook"}}, true},
      {{{"url", "https://[::ffff:192.168.1.1]/hook"}}, true},
      {{{"url", "https://192.168.1.9/api/push/t"}, {"kind", "uptime-kuma"}},
       true},
      {{{"url", "https://10.0.0.8/uuid"}, {"kind", "healthchecks"}}, true},
      {{{"url", "https://192.168.1.9/bark-key"}, {"kind", "bark"}}, true},
      // Public hosts over https may use it.
      {{{"url", "https://hooks.example.com/x?a={new}"}, {"method", "GET"}},
       false},
      {{{"url", "https://localhost.example.com/hook"}}, false},
      {{{"url", "https://mylocalhost/hook"}}, false},
      {{{"url", "https://172.32.0.1/hook"}}, false},
      {{{"url", "https://192.0.2.1/hook"}}, false},
      {{{"url", "https://[2001:db8::1]/hook"}}, false},
      {{{"url", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"}},
       false},
      {{{"url", "https://oapi.dingtalk.com/robot/send?access_token=t"},
        {"secret", "SEC1"}},
       false},
      {{{"url", "https://api.telegram.org/botT"}, {"chat_id", "42"}}, false},
      {{{"url", "https://hc-ping.com/uuid"}}, false},
      {{{"url", "https://kuma.example.net/api/push/t"},
        {"kind", "uptime-kuma"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.at("url"));
    Result<NotifyTarget> t = Read(c.keys);
    ASSERT_TRUE(t.ok()) << t.status.message();
    for (NotifyEvent event : {NotifyEvent::kChanged, NotifyEvent::kFailed}) {
      Notice notice = Sample();
      notice.event = event;
      Result<HttpRequest> r = NoticeRequest(*t, notice, 0);
      ASSERT_TRUE(r.ok()) << r.status.message();
      EXPECT_EQ(r->direct, c.direct) << NotifyEventName(event);
    }
    if (IsHealthMonitor(t->kind)) {
      EXPECT_EQ(PingRequest(*t, true, "m").direct, c.direct);
      EXPECT_EQ(PingRequest(*t, false, "m").direct, c.direct);
    }
  }
}

TEST(NotifyTemplateTest, ContentTypesAreComparedAsMediaTypes) {
  const struct {
    const char* content_type;
    TemplateEscape want;
  } cases[] = {
      {"application/json", TemplateEscape::kJson},
      {"application/json; charset=utf-8", TemplateEscape::kJson},
      {"application/json ; charset=utf-8", TemplateEscape::kJson},
      {"application/json\t;charset=utf-8", TemplateEscape::kJson},
      {" Application/JSON ", TemplateEscape::kJson},
      {"APPLICATION/JSON;CHARSET=UTF-8", TemplateEscape::kJson},
      {"application/vnd.api+json", TemplateEscape::kJson},
      {"application/ld+JSON \t; profile=x", TemplateEscape::kJson},
      {"application/x-www-form-urlencoded", TemplateEscape::kForm},
      {" application/x-www-form-urlencoded ; charset=utf-8",
       TemplateEscape::kForm},
      {"Application/X-WWW-Form-Urlencoded", TemplateEscape::kForm},
      {"application/x-www-form-urlencodedx", TemplateEscape::kNone},
      {"application/jsonx", TemplateEscape::kNone},
      {"text/plain; charset=utf-8", TemplateEscape::kNone},
  };
  const std::string body = "\"{reason}\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    Result<NotifyTarget> t = Read({{"url", "https://hooks.example.com/x"},
                                   {"content_type", c.content_type},
                                   {"body", body}});
    ASSERT_TRUE(t.ok()) << t.status.message();
    Result<HttpRequest> r = NoticeRequest(*t, Sample(), 0);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r->body, ExpandTemplate(body, Sample(), c.want));
    // The type is sent as written.
    EXPECT_EQ(r->content_type, c.content_type);
  }
}

TEST(NotifyTextTest, MessagesReadWellOnAPhone) {
  Notice n = Sample();
  n.event = NotifyEvent::kChanged;
  EXPECT_EQ(NoticeText(n),
            "zarix：www.example.com（A）已更新 198.51.100.1 → 203.0.113.7");
  n.prefix = "@";
  n.event = NotifyEvent::kRecovered;
  EXPECT_EQ(NoticeText(n), "zarix：example.com（A）已恢复，指向 203.0.113.7");
  n.event = NotifyEvent::kFailed;
  n.reason = "Login failed";
  EXPECT_EQ(NoticeText(n), "zarix：example.com（A）更新失败：Login failed");
  n.reminder = true;
  EXPECT_EQ(NoticeText(n), "zarix：example.com（A）仍然更新失败：Login failed");
  // The line and the account, by name, tell records of one name apart.
  n.reminder = false;
  n.event = NotifyEvent::kChanged;
  n.prefix = "home";
  n.line = "联通";
  n.account = "office";
  EXPECT_EQ(NoticeText(n),
            "zarix：home.example.com（A，线路 联通，账号 office）已更新 "
            "198.51.100.1 → 203.0.113.7");
  Notice lost;
  lost.event = NotifyEvent::kAddressLost;
  lost.type = "AAAA";
  lost.reason = "no source answered";
  EXPECT_EQ(NoticeText(lost),
            "zarix：无法获得公网 IPv6 地址：no source answered");
}

TEST(NotifyReplyTest, EachServiceSaysWhetherItTookTheMessage) {
  auto target = [](const std::string& url, const char* kind = "") {
    Keys keys = {{"url", url}, {"kind", kind}};
    if (std::string(kind) == "telegram" ||
        url.find("telegram") != std::string::npos) {
      keys["chat_id"] = "42";
    }
    return *Read(keys);
  };
  // Made by a function rather than braces: GCC 12 at -O3 takes the
  // braced strings of this table for maybe-uninitialized.
  auto Reply = [](long status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::string wecom =
      "https://qyapi.weixin.qq.com/send?key=" + std::string(kKey);
  const struct {
    const char* name;
    NotifyTarget target;
    HttpReply reply;
    std::string error;  // "" when taken
  } cases[] = {
      {"wecom ok", target(wecom),
       Reply(200, "{\"errcode\":0,\"errmsg\":\"ok\"}"), ""},
      {"wecom refuses, quoting the key", target(wecom),
       Reply(200, std::string("{\"errcode\":93000,\"errmsg\":\"invalid key ") +
                      kKey + "\"}"),
       "errcode 93000: invalid key …"},
      {"wecom error page", target(wecom), Reply(502, "<html>"),
       "HTTP status 502"},
      {"wecom answer that is not its own", target(wecom), Reply(200, "hello"),
       "answer without errcode"},
      {"feishu ok", target("https://open.feishu.cn/h/x"),
       Reply(200, "{\"code\":0,\"msg\":\"success\"}"), ""},
      {"feishu old ok", target("https://open.feishu.cn/h/x"),
       Reply(200, "{\"StatusCode\":0}"), ""},
      {"feishu sign refused", target("https://open.feishu.cn/h/x"),
       Reply(200, "{\"code\":19021,\"msg\":\"sign match fail\"}"),
       "code 19021: sign match fail"},
      {"telegram refused", target("https://api.telegram.org/botX"),
       Reply(200, "{\"ok\":false,\"description\":\"chat not found\"}"),
       "ok false: chat not found"},
      {"healthchecks ok", target("https://hc-ping.com/u"), Reply(200, "OK"),
       ""},
      {"healthchecks not found", target("https://hc-ping.com/u"),
       Reply(200, "OK (not found)"), "answer \"OK (not found)\", not OK"},
      {"uptime kuma refuses",
       target("https://k.example.net/api/push/t", "uptime-kuma"),
       Reply(200,
             "{\"ok\":false,\"msg\":\"Monitor not found or not active.\"}"),
       "ok false: Monitor not found or not active."},
      {"webhook 204", target("https://hooks.example.com/x"), Reply(204, ""),
       ""},
      {"webhook 500", target("https://hooks.example.com/x"), Reply(500, ""),
       "HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = JudgeReply(c.target, c.reply);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
  }
}

TEST(NotifyRedactTest, NothingOfTheUrlSurvives) {
  NotifyTarget t = *Read(
      {{"url", "https://api.telegram.org/bot123456:ABCdefGHIjkl/sendMessage"},
       {"chat_id", "-100987654321"}});
  const std::string text =
      "Could not resolve https://api.telegram.org/bot123456:ABCdefGHIjkl/"
      "sendMessage, token ABCdefGHIjkl, chat -100987654321, path "
      "/bot123456:ABCdefGHIjkl/sendMessage";
  const std::string redacted = RedactTarget(t, text);
  EXPECT_EQ(redacted.find("ABCdefGHIjkl"), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find("987654321"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("Could not resolve"), std::string::npos);
}

TEST(NotifyRedactTest, KeysInsideAPathSegmentLeaveTooAndTheHostStays) {
  const struct {
    const char* name;
    Keys keys;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"ServerChan key without .send",
       {{"url", "https://sctapi.ftqq.com/SCTkey.send"}},
       "code 40001: bad pushtoken SCTkey",
       "code 40001: bad pushtoken …"},
      {"Telegram bot id alone",
       {{"url", "https://api.telegram.org/bot123456789:AAHdEfGhIjK"},
        {"chat_id", "-1001"}},
       "Unauthorized: bot 123456789",
       "Unauthorized: bot …"},
      {"Telegram token alone",
       {{"url", "https://api.telegram.org/bot123456789:AAHdEfGhIjK"},
        {"chat_id", "-1001"}},
       "token AAHdEfGhIjK revoked",
       "token … revoked"},
      {"short keys",
       {{"url", "https://api.day.app/k3y9"}},
       "device k3y9 not found",
       "device … not found"},
      {"the URL in a transport error keeps its host",
       {{"url", "https://api.day.app/k3y9/"}},
       "Could not resolve https://api.day.app/k3y9/",
       "Could not resolve https://api.day.app/…/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyTarget> t = Read(c.keys);
    ASSERT_TRUE(t.ok()) << t.status.message();
    EXPECT_EQ(RedactTarget(*t, c.text), c.redacted);
  }
}

TEST(NotifyRedactTest, EveryPartOfFourBytesOrMoreIsRemoved) {
  const struct {
    const char* name;
    Keys keys;
    std::string text;
    std::string want;
  } cases[] = {
      {"path segment shorter than 8 bytes",
       {{"url", "https://hc-ping.com/pingkey/db-backup/?create=1"}},
       "check pingkey not found",
       "check … not found"},
      {"query value holding a colon",
       {{"url", "https://hooks.example.com/x?t=ab:cd&n=1"}},
       "token ab:cd refused",
       "token … refused"},
      {"user information",
       {{"url", "https://alice:pw12@hooks.example.com/x"}},
       "401 for alice:pw12, then pw12 alone",
       "401 for …:…, then … alone"},
      {"path segment libcurl drops",
       {{"url", "https://hooks.example.com/s3cr3tpath/../hook"}},
       "no route s3cr3tpath",
       "no route …"},
      {"fragment",
       {{"url", "https://hooks.example.com/x#frag-s3cr3t"}},
       "saw frag-s3cr3t",
       "saw …"},
      {"part made whole by a removal",
       {{"url", "https://hooks.example.com/a…bcdefgh/zzzz"}},
       "got azzzzbcdefgh",
       "got …"},
      {"signing secret and chat ID",
       {{"url", "https://oapi.dingtalk.com/robot/send?access_token=t"},
        {"secret", "SEC1"}},
       "secret SEC1 wrong",
       "secret … wrong"},
      {"short words stay",
       {{"url", "https://api.telegram.org/bot123456:ABCdefGHIjkl/sendMessage"},
        {"chat_id", "-42"}},
       "Bad Request: chat -42 not found",
       "Bad Request: chat -42 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyTarget> t = Read(c.keys);
    ASSERT_TRUE(t.ok()) << t.status.message();
    EXPECT_EQ(RedactTarget(*t, c.text), c.want);
  }
}

}  // namespace
}  // namespace zarix

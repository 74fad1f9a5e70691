#include "notify/notify.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/command.h"
#include "base/quote.h"
#include "dnspod/tc3.h"
#include "net/curl_url.h"
#include "net/form.h"
#include "net/ip_address.h"
#include "net/secret_values.h"

namespace zarix {
namespace {

using Json = nlohmann::json;

constexpr struct {
  NotifyKind kind;
  const char* name;
} kKinds[] = {
    {NotifyKind::kWebhook, "webhook"},
    {NotifyKind::kWecom, "wecom"},
    {NotifyKind::kDingtalk, "dingtalk"},
    {NotifyKind::kFeishu, "feishu"},
    {NotifyKind::kTelegram, "telegram"},
    {NotifyKind::kBark, "bark"},
    {NotifyKind::kServerchan, "serverchan"},
    {NotifyKind::kHealthchecks, "healthchecks"},
    {NotifyKind::kUptimeKuma, "uptime-kuma"},
    {NotifyKind::kCommand, "command"},
};

constexpr struct {
  NotifyEvent event;
  const char* name;
} kEvents[] = {
    {NotifyEvent::kChanged, "changed"},
    {NotifyEvent::kFailed, "failed"},
    {NotifyEvent::kRecovered, "recovered"},
    {NotifyEvent::kAddressLost, "address-lost"},
    {NotifyEvent::kTest, "test"},
};

// The parts of a URL the configuration checks, each "" when absent.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal in brackets
  std::string path;
  std::string query;
  std::string user;
  std::string password;
  std::string port;  // as libcurl writes the number
  std::string zone;  // an IPv6 literal's zone
  std::string fragment;

  // Whether `other` names the same place, whatever its path and query.
  bool SameButPathAndQuery(const UrlParts& other) const {
    return scheme == other.scheme && host == other.host && user == other.user &&
           password == other.password && port == other.port &&
           zone == other.zone && fragment == other.fragment;
  }
};

std::string urlPart(CURLU* url, CURLUPart part) {
  return CurlUrlPart(url, part).value_or("");
}

// `url` read by libcurl's parser, the one the exchange uses (which needs
// no curl_global_init); none when it cannot read it or finds no host.
std::optional<UrlParts> readUrl(const std::string& url) {
  // libcurl reads up to a NUL byte; the request would go to that prefix
  // with the rest dropped.
  if (url.find('\0') != std::string::npos) return std::nullopt;
  // Two slashes follow the scheme, no fewer and no more: libcurl also reads
  // "https:/x" and "https:///x" as the host "x", where the parts the URL is
  // cut into here (cutUrl, RedactTarget) would differ from its own.
  const std::size_t scheme_end = url.find(':');
  if (scheme_end == std::string::npos ||
      url.compare(scheme_end, 3, "://") != 0 ||
      url.compare(scheme_end, 4, ":///") == 0) {
    return std::nullopt;
  }
  // Any scheme is read, whatever protocols this libcurl was built with (the
  // self-contained build has no ftp, for one): the caller judges the scheme
  // and says what is wrong with it.
  const CurlUrl parsed = ParseCurlUrl(url, CURLU_NON_SUPPORT_SCHEME);
  if (parsed == nullptr) return std::nullopt;
  UrlParts parts{AsciiLowered(urlPart(parsed.get(), CURLUPART_SCHEME)),
                 AsciiLowered(urlPart(parsed.get(), CURLUPART_HOST)),
                 urlPart(parsed.get(), CURLUPART_PATH),
                 urlPart(parsed.get(), CURLUPART_QUERY),
                 urlPart(parsed.get(), CURLUPART_USER),
                 urlPart(parsed.get(), CURLUPART_PASSWORD),
                 urlPart(parsed.get(), CURLUPART_PORT),
                 urlPart(parsed.get(), CURLUPART_ZONEID),
                 urlPart(parsed.get(), CURLUPART_FRAGMENT)};
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// The placeholders of a webhook's URL and body, in the order
// ExpandTemplate gives their values.
constexpr std::string_view kPlaceholders[] = {
    "{event}", "{domain}", "{prefix}", "{type}", "{old}",
    "{new}",   "{reason}", "{time}",   "{line}", "{account}",
};

// `text` with each placeholder replaced by `value(i)`, where i is its index
// in kPlaceholders; other braces stay as they are.
template <typename Value>
std::string replacePlaceholders(const std::string& text, const Value& value) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (std::size_t p = 0; p < std::size(kPlaceholders); ++p) {
        const std::string_view placeholder = kPlaceholders[p];
        if (text.compare(i, placeholder.size(), placeholder) != 0) continue;
        out += value(p);
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// A URL cut where its path ends: the scheme, authority and path; the query
// with its '?'; the fragment with its '#' (each "" when absent). What a
// request adds to a configured URL goes at the end of the path or of the
// query: after the whole URL it would land in its query (where "/fail" is
// no path) or its fragment (which is never sent).
struct UrlCut {
  std::string head;
  std::string query;
  std::string fragment;

  std::string Joined() const { return head + query + fragment; }
};

// `url` cut as libcurl reads it: the authority ends at the first '/', '?'
// or '#', so the first '?' or '#' of a URL it reads ends the path.
UrlCut cutUrl(const std::string& url) {
  UrlCut cut;
  const std::size_t hash = url.find('#');
  cut.head = url.substr(0, hash);
  if (hash != std::string::npos) cut.fragment = url.substr(hash);
  const std::size_t question = cut.head.find('?');
  if (question != std::string::npos) {
    cut.query = cut.head.substr(question);
    cut.head.resize(question);
  }
  return cut;
}

// Whether `host` (lower case, as libcurl gives it: an IPv6 literal in
// brackets, without a zone) is inside the machine or the site: localhost
// or a name under .localhost (which libcurl resolves to loopback itself),
// or a loopback, private (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10) or unique-local (fc00::/7) address literal. Plain
// http stays there, and no proxy is needed to reach it.
bool isLocalHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  static constexpr std::string_view kLocalhost = ".localhost";
  if (host == kLocalhost.substr(1) ||
      (host.size() > kLocalhost.size() &&
       host.compare(host.size() - kLocalhost.size(), kLocalhost.size(),
                    kLocalhost) == 0)) {
    return true;
  }
  if (host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  const std::optional<IpBytes> ip = ParseIpAddress(host);
  if (!ip) return false;
  const IpBytes& b = *ip;
  if (FamilyOf(b) == IpFamily::kIpv4) {
    const std::uint8_t a = b[12], c = b[13];
    return a == 127 || a == 10 || (a == 172 && (c & 0xf0) == 16) ||
           (a == 192 && c == 168) || (a == 169 && c == 254);
  }
  static constexpr IpBytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback6 || (b[0] & 0xfe) == 0xfc ||  // ::1, fc00::/7
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);     // fe80::/10
}

// Whether a request to `url` connects to the host itself rather than
// through the environment's proxy: always over plain http (a proxy would
// read the whole request, the target's key with it) and to a host inside
// the machine or the site (a proxy elsewhere cannot reach it and has no
// business seeing it). An https request to a public host may use the
// proxy: some networks reach a chat service only through one. A URL that
// cannot be read goes direct.
bool goesDirect(const std::string& url) {
  const std::optional<UrlParts> parts = readUrl(url);
  return !parts || parts->scheme != "https" || isLocalHost(parts->host);
}

// Every byte but A-Z a-z 0-9 - _ . ~ as %XX: a URL query component.
std::string urlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// `text` as the inside of a JSON string. Bytes that are not UTF-8 become
// U+FFFD, so that a reason from elsewhere never breaks the document.
std::string jsonInside(const std::string& text) {
  const std::string quoted =
      Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string jsonDump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record as a person names it: the apex as the zone itself.
std::string recordName(const Notice& n) {
  return n.prefix == "@" ? n.domain : n.prefix + "." + n.domain;
}

// A short title for services that show one (Bark, ServerChan).
std::string title(const Notice& n) {
  switch (n.event) {
    case NotifyEvent::kChanged:
      return "zarix：地址已更新";
    case NotifyEvent::kFailed:
      return "zarix：更新失败";
    case NotifyEvent::kRecovered:
      return "zarix：已恢复";
    case NotifyEvent::kAddressLost:
      return "zarix：无法获得地址";
    case NotifyEvent::kTest:
      break;
  }
  return "zarix：测试消息";
}

std::string familyName(const std::string& type) {
  return type == "AAAA" ? "IPv6" : "IPv4";
}

// The default webhook body: a JSON object of every field.
std::string defaultWebhookBody(const Notice& n) {
  Json body = Json::object();
  body["event"] = NotifyEventName(n.event);
  body["domain"] = n.domain;
  body["prefix"] = n.prefix;
  body["type"] = n.type;
  body["old"] = n.old_address;
  body["new"] = n.new_address;
  body["reason"] = n.reason;
  body["time"] = Rfc3339(n.time);
  body["line"] = n.line;
  body["account"] = n.account;
  return jsonDump(body);
}

// The media type of a Content-Type value as HTTP compares it: the part
// before the first ';', without the spaces and tabs around it, in lower
// case ("Application/JSON ; charset=utf-8" is "application/json").
std::string mediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const std::size_t first = content_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const std::size_t last = content_type.find_last_not_of(" \t");
  return AsciiLowered(content_type.substr(first, last - first + 1));
}

// How a webhook body of `content_type` escapes its placeholders: inside a
// JSON string for application/json and any +json type, form-encoded for
// application/x-www-form-urlencoded, not at all for any other type.
TemplateEscape escapeFor(const std::string& content_type) {
  const std::string media = mediaType(content_type);
  if (media == "application/x-www-form-urlencoded") {
    return TemplateEscape::kForm;
  }
  if (media == "application/json" ||
      (media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0)) {
    return TemplateEscape::kJson;
  }
  return TemplateEscape::kNone;
}

// Whether the JSON body template `body` gives JSON for every notice. It is
// filled in for every event with values of each shape a notice holds: IPv6
// and IPv4 addresses, a reason with quotes and a backslash, and every field
// empty. A placeholder outside a JSON string, after a backslash or inside
// a \u escape gives no JSON with one of them.
bool jsonTemplateHolds(const std::string& body) {
  Notice v6, v4, empty;
  v6.domain = "example.com";
  v6.prefix = "www";
  v6.type = "AAAA";
  v6.old_address = "2001:db8::1";
  v6.new_address = "2001:db8::2";
  v6.reason = "DNSPod said \"no\" \\ {new}";
  v6.time = 1796810401;
  v4 = v6;
  v4.type = "A";
  v4.old_address = "198.51.100.1";
  v4.new_address = "203.0.113.7";
  v4.reason = "timeout";
  for (const Notice* sample : {&v6, &v4, &empty}) {
    for (const auto& e : kEvents) {
      Notice notice = *sample;
      notice.event = e.event;
      if (!Json::accept(ExpandTemplate(body, notice, TemplateEscape::kJson))) {
        return false;
      }
    }
  }
  return true;
}

HttpRequest jsonPost(std::string url, const Json& body) {
  HttpRequest request;
  request.url = std::move(url);
  request.is_post = true;
  request.content_type = "application/json; charset=utf-8";
  request.body = jsonDump(body);
  // Answers are a few hundred bytes; an error page is a few KiB.
  request.max_body = 64u << 10;
  return request;
}

// A JSON object in `body`, or a discarded value.
Json parseObject(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  return value.is_object() ? value : Json(Json::value_t::discarded);
}

// The service's own failure: "errcode 310000: keywords not in content".
Status serviceError(const NotifyTarget& target, const std::string& what) {
  return Status::Error(RedactTarget(target, what));
}

}  // namespace

const char* NotifyKindName(NotifyKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "webhook";
}

const char* NotifyEventName(NotifyEvent event) {
  for (const auto& e : kEvents) {
    if (e.event == event) return e.name;
  }
  return "test";
}

NotifyKind KindForHost(const std::string& host) {
  static constexpr struct {
    const char* host;
    NotifyKind kind;
  } kHosts[] = {
      {"qyapi.weixin.qq.com", NotifyKind::kWecom},
      {"oapi.dingtalk.com", NotifyKind::kDingtalk},
      {"open.feishu.cn", NotifyKind::kFeishu},
      {"open.larksuite.com", NotifyKind::kFeishu},
      {"api.telegram.org", NotifyKind::kTelegram},
      {"api.day.app", NotifyKind::kBark},
      {"sctapi.ftqq.com", NotifyKind::kServerchan},
      {"hc-ping.com", NotifyKind::kHealthchecks},
  };
  for (const auto& h : kHosts) {
    if (host == h.host) return h.kind;
  }
  return NotifyKind::kWebhook;
}

Result<NotifyTarget> ReadNotifyTarget(
    const std::string& section,
    const std::function<std::string(const char* key)>& get) {
  auto error = [&section](const std::string& key, const std::string& what) {
    return Status::Error(section + " " + key + ": " + what);
  };
  // The events key, the same for every kind but the health monitors.
  auto readEvents = [&](NotifyTarget* t) -> Status {
    const std::string events = get("events");
    if (events.empty() || IsHealthMonitor(t->kind)) return Status();
    t->events = 0;
    std::size_t start = 0;
    while (start < events.size()) {
      const std::size_t end = events.find_first_of(" \t,", start);
      const std::string name =
          events.substr(start, end == std::string::npos ? end : end - start);
      start = end == std::string::npos ? events.size() : end + 1;
      if (name.empty()) continue;
      bool known = false;
      for (const auto& e : kEvents) {
        if (e.event != NotifyEvent::kTest && name == e.name) {
          t->events |= EventBit(e.event);
          known = true;
        }
      }
      if (!known) {
        return error("events",
                     QuoteText(name) +
                         " is not changed, failed, recovered or address-lost");
      }
    }
    if (t->events == 0) return error("events", "no event named");
    return Status();
  };
  // The keys of the targets that send requests, which a command takes
  // none of.
  static constexpr const char* kRequestKeys[] = {
      "url", "secret", "chat_id", "method", "content_type", "body"};

  NotifyTarget t;
  const std::string kind = get("kind");
  t.command = get("command");
  if (!t.command.empty()) {
    t.kind = NotifyKind::kCommand;
    if (!get("url").empty()) {
      return error("command", "a target takes url or command, not both");
    }
    if (!kind.empty() && !EqualsIgnoringAsciiCase(kind, "command")) {
      return error("kind", QuoteText(kind) +
                               " runs no command; leave kind out or write "
                               "kind = command");
    }
    // The path is no secret, but it is the user's text: quoted.
    const std::string problem = CommandFileProblem(t.command);
    if (!problem.empty()) {
      return error("command", QuoteText(t.command) + " " + problem);
    }
    t.host = t.command.substr(t.command.rfind('/') + 1);
    for (const char* key : kRequestKeys) {
      if (!get(key).empty()) {
        return error(key, "a command target takes none");
      }
    }
    // The arguments may hold secrets: no error quotes them.
    Result<std::vector<std::string>> args = SplitCommandArgs(get("args"));
    if (!args.ok()) return error("args", args.status.message());
    t.args = std::move(*args);
    const Status events = readEvents(&t);
    if (!events.ok()) return events;
    return t;
  }
  if (EqualsIgnoringAsciiCase(kind, "command")) {
    return error("command", "missing; a command target needs one");
  }

  t.url = get("url");
  if (t.url.empty()) return error("url", "missing");
  // A GET webhook fills in placeholders in its URL's path and query. One
  // anywhere else would send the request elsewhere (another host, a port
  // that is a word) or be lost (a fragment is never sent): the URL must
  // read the same, but for its path and query, with every placeholder left
  // out and with every placeholder a word.
  const std::optional<UrlParts> url = readUrl(
      replacePlaceholders(t.url, [](std::size_t) { return std::string(); }));
  const std::optional<UrlParts> marked = readUrl(replacePlaceholders(
      t.url, [](std::size_t) { return std::string("placeholder"); }));
  // The URL is a secret: no text here quotes it.
  if (!url && !marked) return error("url", "not a usable URL with a host");
  if (!url || !marked || !url->SameButPathAndQuery(*marked)) {
    return error("url", "a placeholder outside the path and the query");
  }
  // No service can be reached on port 0: every message would fail.
  if (url->port == "0") return error("url", "names port 0");
  t.host = url->host;

  if (kind.empty()) {
    t.kind = KindForHost(t.host);
  } else {
    bool known = false;
    for (const auto& k : kKinds) {
      if (EqualsIgnoringAsciiCase(kind, k.name)) {
        t.kind = k.kind;
        known = true;
      }
    }
    if (!known) {
      return error("kind", QuoteText(kind) +
                               " is not webhook, wecom, dingtalk, feishu, "
                               "telegram, bark, serverchan, healthchecks, "
                               "uptime-kuma or command");
    }
  }

  if (url->scheme != "https" &&
      !(url->scheme == "http" && t.kind == NotifyKind::kWebhook &&
        isLocalHost(t.host))) {
    return error("url",
                 "not an https:// address (http:// only for a webhook on a "
                 "loopback or private address)");
  }

  // Keys only some kinds take.
  const struct {
    const char* key;
    bool taken;
    std::string* into;
  } keys[] = {
      {"secret",
       t.kind == NotifyKind::kDingtalk || t.kind == NotifyKind::kFeishu,
       &t.secret},
      {"chat_id", t.kind == NotifyKind::kTelegram, &t.chat_id},
      {"method", t.kind == NotifyKind::kWebhook, &t.method},
      {"content_type", t.kind == NotifyKind::kWebhook, &t.content_type},
      {"body", t.kind == NotifyKind::kWebhook, &t.body},
      {"args", false, nullptr},
  };
  for (const auto& k : keys) {
    std::string value = get(k.key);
    if (value.empty()) continue;
    if (!k.taken) {
      return error(k.key, std::string("a ") + NotifyKindName(t.kind) +
                              " target takes none");
    }
    *k.into = std::move(value);
  }
  if (t.kind == NotifyKind::kTelegram && t.chat_id.empty()) {
    return error("chat_id", "missing; a telegram target needs one");
  }
  if (t.kind == NotifyKind::kWebhook) {
    bool known = false;
    for (const char* method : {"POST", "GET", "PUT"}) {
      if (EqualsIgnoringAsciiCase(t.method, method)) {
        t.method = method;
        known = true;
      }
    }
    if (!known) {
      return error("method", QuoteText(t.method) + " is not POST, GET or PUT");
    }
    if (t.method == "GET" && !t.body.empty()) {
      return error("body",
                   "a GET sends no body; put the placeholders in url's query");
    }
    if (!t.body.empty() && escapeFor(t.content_type) == TemplateEscape::kJson &&
        !jsonTemplateHolds(t.body)) {
      return error("body",
                   "not JSON once its placeholders are filled in; put each "
                   "inside a JSON string, as in {\"ip\":\"{new}\"}");
    }
  }

  const Status events = readEvents(&t);
  if (!events.ok()) return events;
  return t;
}

Result<std::vector<std::string>> SplitCommandArgs(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return Status::Error("a NUL byte");
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    std::string item;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == text.size() || (text[i] != '"' && text[i] != '\\')) {
            return Status::Error(
                "a backslash inside quotes that is not \\\" or \\\\");
          }
          item += text[i++];
          continue;
        }
        item += c;
      }
      if (!closed) return Status::Error("a quote that is not closed");
      if (i < text.size() && !blank(text[i])) {
        return Status::Error(
            "a quoted item runs into what follows; put a space after its "
            "closing quote");
      }
    } else {
      while (i < text.size() && !blank(text[i])) {
        if (text[i] == '"') {
          return Status::Error(
              "a double quote inside an item; quote the whole item");
        }
        item += text[i++];
      }
    }
    args.push_back(std::move(item));
  }
  return args;
}

std::string Rfc3339(std::int64_t seconds) {
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) of_day += 86400;
  char time[16];
  std::snprintf(
      time, sizeof time, "T%02d:%02d:%02dZ", static_cast<int>(of_day / 3600),
      static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  return Tc3Date(seconds) + time;
}

std::vector<std::string> CommandEnvironment(const Notice& n) {
  const std::string time = Rfc3339(n.time);
  const struct {
    const char* name;
    const std::string& value;
  } fields[] = {
      {"ZARIX_DOMAIN", n.domain},   {"ZARIX_PREFIX", n.prefix},
      {"ZARIX_TYPE", n.type},       {"ZARIX_LINE", n.line},
      {"ZARIX_ACCOUNT", n.account}, {"ZARIX_OLD", n.old_address},
      {"ZARIX_NEW", n.new_address}, {"ZARIX_REASON", n.reason},
      {"ZARIX_TIME", time},
  };
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + kCommandSearchPath);
  env.push_back(std::string("ZARIX_EVENT=") + NotifyEventName(n.event));
  for (const auto& f : fields) {
    env.push_back(std::string(f.name) + "=" +
                  f.value.substr(0, f.value.find('\0')));
  }
  return env;
}

std::string NoticeText(const Notice& n) {
  // The line and the account, by name, tell apart the records of one name
  // on two lines, or of two accounts.
  std::string record = recordName(n) + "（" + n.type;
  if (!n.line.empty()) record += "，线路 " + n.line;
  if (!n.account.empty()) record += "，账号 " + n.account;
  record += "）";
  switch (n.event) {
    case NotifyEvent::kChanged:
      if (n.old_address.empty()) {
        return "zarix：" + record + "已更新为 " + n.new_address;
      }
      return "zarix：" + record + "已更新 " + n.old_address + " → " +
             n.new_address;
    case NotifyEvent::kFailed:
      return "zarix：" + record +
             (n.reminder ? "仍然更新失败：" : "更新失败：") + n.reason;
    case NotifyEvent::kRecovered:
      if (n.domain.empty()) {
        return "zarix：已重新获得公网 " + familyName(n.type) + " 地址 " +
               n.new_address;
      }
      return "zarix：" + record + "已恢复，指向 " + n.new_address;
    case NotifyEvent::kAddressLost:
      return "zarix：" + std::string(n.reminder ? "仍然" : "") +
             "无法获得公网 " + familyName(n.type) + " 地址：" + n.reason;
    case NotifyEvent::kTest:
      break;
  }
  return "zarix：测试消息，通知设置可用";
}

std::string ExpandTemplate(const std::string& text, const Notice& notice,
                           TemplateEscape escape) {
  const std::string event = NotifyEventName(notice.event);
  const std::string time = Rfc3339(notice.time);
  const std::string* const values[] = {
      &event,
      &notice.domain,
      &notice.prefix,
      &notice.type,
      &notice.old_address,
      &notice.new_address,
      &notice.reason,
      &time,
      &notice.line,
      &notice.account,
  };
  static_assert(std::size(values) == std::size(kPlaceholders));
  return replacePlaceholders(text, [&](std::size_t p) {
    const std::string& raw = *values[p];
    switch (escape) {
      case TemplateEscape::kJson:
        return jsonInside(raw);
      case TemplateEscape::kForm:
        return QueryEscape(raw);
      case TemplateEscape::kUrl:
        return urlEscape(raw);
      case TemplateEscape::kNone:
        break;
    }
    return raw;
  });
}

namespace {

// NoticeRequest's request, before the proxy is chosen.
Result<HttpRequest> noticeRequest(const NotifyTarget& target,
                                  const Notice& notice, std::int64_t now_ms) {
  const std::string text = NoticeText(notice);
  switch (target.kind) {
    case NotifyKind::kWecom:
      return jsonPost(target.url,
                      {{"msgtype", "text"}, {"text", {{"content", text}}}});
    case NotifyKind::kDingtalk: {
      UrlCut url = cutUrl(target.url);
      if (!target.secret.empty()) {
        // sign = URL-encode(Base64(HMAC-SHA256(secret, "MS\nsecret"))).
        const std::string ts = std::to_string(now_ms);
        Result<std::string> mac =
            HmacSha256(target.secret, ts + "\n" + target.secret);
        if (!mac.ok()) return mac.status;
        url.query += url.query.empty() ? "?" : "&";
        url.query +=
            "timestamp=" + ts + "&sign=" + urlEscape(Base64Encode(*mac));
      }
      return jsonPost(url.Joined(),
                      {{"msgtype", "text"}, {"text", {{"content", text}}}});
    }
    case NotifyKind::kFeishu: {
      Json body = {{"msg_type", "text"}, {"content", {{"text", text}}}};
      if (!target.secret.empty()) {
        // sign = Base64(HMAC-SHA256(key "S\nsecret", empty message)).
        const std::string ts = std::to_string(now_ms / 1000);
        Result<std::string> mac = HmacSha256(ts + "\n" + target.secret, "");
        if (!mac.ok()) return mac.status;
        body["timestamp"] = ts;
        body["sign"] = Base64Encode(*mac);
      }
      return jsonPost(target.url, body);
    }
    case NotifyKind::kTelegram: {
      UrlCut url = cutUrl(target.url);
      std::string& path = url.head;
      while (!path.empty() && path.back() == '/') path.pop_back();
      const std::string method = "/sendMessage";
      if (path.size() < method.size() ||
          path.compare(path.size() - method.size(), method.size(), method) !=
              0) {
        path += method;
      }
      return jsonPost(url.Joined(),
                      {{"chat_id", target.chat_id}, {"text", text}});
    }
    case NotifyKind::kBark:
      return jsonPost(
          target.url,
          {{"title", title(notice)}, {"body", text}, {"group", "zarix"}});
    case NotifyKind::kServerchan: {
      HttpRequest request;
      request.url = target.url;
      request.is_post = true;
      request.body = EncodeForm({{"title", {title(notice)}}, {"desp", {text}}});
      request.max_body = 64u << 10;
      return request;
    }
    case NotifyKind::kHealthchecks:
    case NotifyKind::kUptimeKuma:
      return PingRequest(target, notice.event != NotifyEvent::kFailed, text);
    case NotifyKind::kCommand:
      return Status::Error("a command target is run, not sent a request");
    case NotifyKind::kWebhook:
      break;
  }
  HttpRequest request;
  request.max_body = 64u << 10;
  if (target.method == "GET") {
    request.url = ExpandTemplate(target.url, notice, TemplateEscape::kUrl);
    return request;
  }
  request.url = target.url;
  request.is_post = true;
  if (target.method != "POST") request.method = target.method;
  request.content_type = target.content_type;
  request.body =
      target.body.empty()
          ? defaultWebhookBody(notice)
          : ExpandTemplate(target.body, notice, escapeFor(target.content_type));
  return request;
}

}  // namespace

Result<HttpRequest> NoticeRequest(const NotifyTarget& target,
                                  const Notice& notice, std::int64_t now_ms) {
  Result<HttpRequest> request = noticeRequest(target, notice, now_ms);
  if (request.ok()) request->direct = goesDirect(request->url);
  return request;
}

HttpRequest PingRequest(const NotifyTarget& target, bool up,
                        const std::string& message) {
  HttpRequest request;
  request.max_body = 64u << 10;
  UrlCut url = cutUrl(target.url);
  if (target.kind == NotifyKind::kUptimeKuma) {
    // The push URL Uptime Kuma shows already carries a query
    // (?status=up&msg=OK&ping=): ours replaces it.
    url.query = std::string("?status=") + (up ? "up" : "down") +
                "&msg=" + urlEscape(message) + "&ping=";
  } else {
    // healthchecks: the path's end names the check (a UUID, or a ping key
    // and a slug); "/fail" after it reports a failure. A query such as
    // ?create=1 stays after the path.
    std::string& path = url.head;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!up) path += "/fail";
  }
  request.url = url.Joined();
  request.direct = goesDirect(request.url);
  return request;
}

Status JudgeReply(const NotifyTarget& target, const HttpReply& reply) {
  if (!reply.Success()) return HttpStatusError(reply.status);
  const Json body = parseObject(reply.body);
  auto number = [&body](const char* key) -> std::optional<long long> {
    if (body.is_discarded() || !body.contains(key)) return std::nullopt;
    const Json& v = body[key];
    return v.is_number_integer() ? std::optional<long long>(v.get<long long>())
                                 : std::optional<long long>(-1);
  };
  auto text = [&body](const char* key) -> std::string {
    if (body.is_discarded() || !body.contains(key)) return "";
    const Json& v = body[key];
    return v.is_string() ? v.get<std::string>() : "";
  };
  switch (target.kind) {
    case NotifyKind::kWecom:
    case NotifyKind::kDingtalk: {
      const std::optional<long long> code = number("errcode");
      if (!code) return serviceError(target, "answer without errcode");
      if (*code != 0) {
        return serviceError(
            target, "errcode " + std::to_string(*code) + ": " + text("errmsg"));
      }
      return Status();
    }
    case NotifyKind::kFeishu: {
      // Older bots answer StatusCode instead of code.
      std::optional<long long> code = number("code");
      if (!code) code = number("StatusCode");
      if (!code) return serviceError(target, "answer without code");
      if (*code != 0) {
        std::string why = text("msg");
        if (why.empty()) why = text("StatusMessage");
        return serviceError(target,
                            "code " + std::to_string(*code) + ": " + why);
      }
      return Status();
    }
    case NotifyKind::kTelegram:
    case NotifyKind::kUptimeKuma:
      if (body.is_discarded() || !body.contains("ok") ||
          !body["ok"].is_boolean()) {
        return serviceError(target, "answer without ok");
      }
      if (!body["ok"].get<bool>()) {
        std::string why = text("description");
        if (why.empty()) why = text("msg");
        return serviceError(target, "ok false: " + why);
      }
      return Status();
    case NotifyKind::kBark:
    case NotifyKind::kServerchan: {
      // Both answer {"code":200|0,...} when they took the message.
      const std::optional<long long> code = number("code");
      if (code && *code != 0 && *code != 200) {
        std::string why = text("message");
        return serviceError(target,
                            "code " + std::to_string(*code) + ": " + why);
      }
      return Status();
    }
    case NotifyKind::kHealthchecks: {
      std::string answer = reply.body;
      while (!answer.empty() &&
             (answer.back() == '\n' || answer.back() == '\r')) {
        answer.pop_back();
      }
      if (answer != "OK") {
        return serviceError(
            target, "answer " + QuoteText(answer.substr(0, 80)) + ", not OK");
      }
      return Status();
    }
    case NotifyKind::kCommand:
    case NotifyKind::kWebhook:
      break;
  }
  return Status();
}

void AddTargetSecrets(const NotifyTarget& target, SecretValues* secrets) {
  secrets->AddUrl(target.url, true);
  secrets->Add(target.secret);
  secrets->Add(target.chat_id);
  // An argument may be a secret, or carry one after a name ("--key=S",
  // "user:S") or inside a URL: each part a program may print alone.
  for (const std::string& arg : target.args) {
    secrets->Add(arg);
    for (char separator : {'=', ':'}) {
      const std::size_t at = arg.find(separator);
      if (at != std::string::npos) secrets->Add(arg.substr(at + 1));
    }
    if (arg.find("://") != std::string::npos) secrets->AddUrl(arg, true);
  }
}

std::string RedactTarget(const NotifyTarget& target, std::string text) {
  SecretValues secrets;
  AddTargetSecrets(target, &secrets);
  return secrets.Redact(std::move(text));
}

}  // namespace zarix

// Fuzzes the notification targets: reading a [notify<NAME>] section, the
// requests made for it, the judging of answers and the redaction of texts.
//
// The input is lines: url, kind, secret, chat_id, events, method,
// content_type and body (the section's keys, "" meaning missing, as the
// configuration reader gives them); then a notice's domain, prefix, type,
// old and new address, reason and time (decimal seconds, clamped to the
// years 1970 to 9999, as a notice's clock time); then an Uptime Kuma
// message; the rest is a text from elsewhere (a service's answer, a
// transport error). Missing lines are empty.
//
// Checks, for every input:
//   - a section ReadNotifyTarget refuses gets one line "[notify<f>] KEY: ..."
//     that holds no line break, and no copy of kCanary when the url, the
//     secret or the chat_id holds it and no key that an error may quote
//     (kind, events, method) does: errors never quote the URL or the
//     secrets, whatever part of them the token sits in (a check on the
//     URL's parts themselves would trip over the errors' fixed words,
//     "path" or "query" being a path segment of their own);
//   - for a section it accepts, for every event, with and without the
//     reminder flag, for the input's notice and for one whose fields are all
//     empty (as a family's address-lost has no record): NoticeRequest
//     succeeds; the request's URL reads with libcurl's URL API, with the
//     configured scheme, host (the target's host), port, user, password and
//     fragment; a request over http is direct; a body whose Content-Type is
//     JSON (application/json or a +json type, compared as media types) is JSON
//     by nlohmann's parser; a webhook POST or PUT goes to the URL exactly as
//     written, with the configured Content-Type; a GET webhook's URL is the
//     template's own text with each placeholder replaced by its value
//     percent-encoded (only A-Z a-z 0-9 - _ . ~ as they are, every other byte
//     as %XX in upper-case hex), which decodes to the value;
//   - for a health monitor, both pings read with the configured scheme,
//     host, port and fragment; healthchecks keeps the configured query and
//     a failure's path ends in "/fail"; Uptime Kuma's query starts with
//     status=up or status=down and is percent-encoded;
//   - RedactTarget leaves none of the URL's secret parts of at least 4
//     bytes in a text holding the rest input, the URL and each of those
//     parts: the path's segments, the query's values, the user and the
//     password as written, and the secret and chat_id; JudgeReply's
//     failure holds none of them either.
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "notify/notify.h"
#include "percent.h"

namespace {

using zarix::fuzz::IsUnreserved;
using zarix::fuzz::UpperHexValue;

using zarix::Notice;
using zarix::NotifyEvent;
using zarix::NotifyKind;
using zarix::NotifyTarget;

// A token that the seeds put into the url, the secret or the chat_id: no
// error may quote it.
constexpr std::string_view kCanary = "Zq7CanaryXk4";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "notify_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

// As Check, naming `part` (a secret part or a URL) in the report.
void CheckAbout(bool ok, const char* what, std::string_view part) {
  if (!ok) {
    std::fprintf(stderr, "notify_fuzz: about \"%.*s\":\n",
                 static_cast<int>(part.size()), part.data());
    Check(ok, what);
  }
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The parts of a URL as libcurl's URL API reads it, as notify.cc reads
// it; each "" when absent.
struct CurlParts {
  std::string scheme, host, port, user, password, path, query, fragment;
};

std::optional<CurlParts> ReadWithCurl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&u](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK)
      return std::string();
    std::string out = text != nullptr ? text : "";
    curl_free(text);
    return out;
  };
  return CurlParts{zarix::AsciiLowered(part(CURLUPART_SCHEME)),
                   zarix::AsciiLowered(part(CURLUPART_HOST)),
                   part(CURLUPART_PORT),
                   part(CURLUPART_USER),
                   part(CURLUPART_PASSWORD),
                   part(CURLUPART_PATH),
                   part(CURLUPART_QUERY),
                   part(CURLUPART_FRAGMENT)};
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The parts of `url` that may be secret, as written: the path's segments,
// the query's values, the user and the password. The authority ends at the
// first '/', '?' or '#' after "://", the user information at its last '@';
// the path ends at the first '?' or '#', the query at the first '#'.
std::vector<std::string> SecretUrlParts(const std::string& url) {
  std::vector<std::string> parts;
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority =
      scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end =
      std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view all(url);
  const std::string_view host_part =
      all.substr(authority, authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = host_part.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    parts.emplace_back(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      parts.emplace_back(userinfo.substr(colon + 1));
    }
  }
  const std::string_view rest = all.substr(authority_end);
  const std::string_view before_fragment = rest.substr(0, rest.find('#'));
  const std::size_t question = before_fragment.find('?');
  for (std::string& segment : Split(before_fragment.substr(0, question), '/')) {
    parts.push_back(std::move(segment));
  }
  if (question != std::string_view::npos) {
    for (const std::string& pair :
         Split(before_fragment.substr(question + 1), '&')) {
      const std::size_t equals = pair.find('=');
      if (equals != std::string::npos) parts.push_back(pair.substr(equals + 1));
    }
  }
  return parts;
}

// The Content-Type's media type: before the first ';', without spaces and
// tabs around it, in lower case.
std::string MediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const std::size_t first = content_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const std::size_t last = content_type.find_last_not_of(" \t");
  return zarix::AsciiLowered(content_type.substr(first, last - first + 1));
}

bool IsJsonType(std::string_view content_type) {
  const std::string media = MediaType(content_type);
  return media == "application/json" ||
         (media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0);
}

// How many bytes `value` takes percent-encoded.
std::size_t EncodedSize(std::string_view value) {
  std::size_t n = 0;
  for (char c : value) n += IsUnreserved(c) ? 1 : 3;
  return n;
}

// Whether `encoded` is percent-encoded as a query component: unreserved
// bytes as they are, every other byte as %XX in upper-case hex. Sets
// `*decoded` to what it stands for.
bool PercentDecode(std::string_view encoded, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      if (!IsUnreserved(encoded[i])) return false;
      *decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return false;
    const int hi = UpperHexValue(encoded[i + 1]);
    const int lo = UpperHexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char byte = static_cast<char>(hi * 16 + lo);
    // A byte that needs no encoding is never encoded.
    if (IsUnreserved(byte)) return false;
    *decoded += byte;
    i += 2;
  }
  return true;
}

constexpr std::string_view kPlaceholders[] = {
    "{event}", "{domain}", "{prefix}", "{type}",
    "{old}",   "{new}",    "{reason}", "{time}",
};

// The value of kPlaceholders[i] for `notice`.
std::string PlaceholderValue(std::size_t i, const Notice& notice) {
  switch (i) {
    case 0:
      return zarix::NotifyEventName(notice.event);
    case 1:
      return notice.domain;
    case 2:
      return notice.prefix;
    case 3:
      return notice.type;
    case 4:
      return notice.old_address;
    case 5:
      return notice.new_address;
    case 6:
      return notice.reason;
  }
  return zarix::Rfc3339(notice.time);
}

// Checks that `url` is `text` with each placeholder, read left to right,
// replaced by its value percent-encoded.
void CheckFilledIn(const std::string& text, const std::string& url,
                   const Notice& notice) {
  std::size_t t = 0;
  std::size_t u = 0;
  while (t < text.size()) {
    std::size_t which = std::size(kPlaceholders);
    if (text[t] == '{') {
      for (std::size_t p = 0; p < std::size(kPlaceholders); ++p) {
        if (text.compare(t, kPlaceholders[p].size(), kPlaceholders[p]) == 0) {
          which = p;
          break;
        }
      }
    }
    if (which == std::size(kPlaceholders)) {
      Check(u < url.size() && url[u] == text[t],
            "a GET URL keeps the template's own text");
      ++t;
      ++u;
      continue;
    }
    const std::string value = PlaceholderValue(which, notice);
    const std::size_t size = EncodedSize(value);
    std::string decoded;
    Check(u + size <= url.size() &&
              PercentDecode(std::string_view(url).substr(u, size), &decoded) &&
              decoded == value,
          "a GET URL holds each value percent-encoded");
    t += kPlaceholders[which].size();
    u += size;
  }
  Check(u == url.size(), "a GET URL holds nothing after the template");
}

// Checks that `url` goes where `target` says: the configured scheme, host,
// port, user, password and fragment.
CurlParts CheckSamePlace(const NotifyTarget& target, const CurlParts& wanted,
                         const std::string& url) {
  const std::optional<CurlParts> got = ReadWithCurl(url);
  Check(got.has_value(), "a request's URL reads");
  Check(got->host == target.host, "a request goes to the target's host");
  Check(got->scheme == wanted.scheme && got->port == wanted.port &&
            got->user == wanted.user && got->password == wanted.password,
        "a request keeps the scheme, port and user information");
  Check(got->fragment == wanted.fragment,
        "nothing is added after the fragment, nor the fragment lost");
  return *got;
}

// The first `count` lines of `input` (missing ones empty); `*rest` is what
// follows them.
std::vector<std::string> Lines(std::string_view input, std::size_t count,
                               std::string* rest) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    const std::size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view()
                                          : input.substr(end + 1);
  }
  *rest = std::string(input);
  return lines;
}

// The decimal digits of `text` as seconds, at most those of the end of the
// year 9999 (what Rfc3339 writes with four digits).
std::int64_t Seconds(const std::string& text) {
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    value = std::min(kLast, value * 10 + (c - '0'));
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const char* const kKeys[] = {"url",          "kind",   "secret",
                                      "chat_id",      "events", "method",
                                      "content_type", "body"};
  std::string rest;
  const std::vector<std::string> lines =
      Lines(std::string_view(reinterpret_cast<const char*>(data), size),
            std::size(kKeys) + 9, &rest);
  std::map<std::string, std::string> keys;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) keys[kKeys[i]] = lines[i];
  Notice base;
  base.domain = lines[8];
  base.prefix = lines[9];
  base.type = lines[10];
  base.old_address = lines[11];
  base.new_address = lines[12];
  base.reason = lines[13];
  base.time = Seconds(lines[14]);
  const std::string& message = lines[15];

  const std::string section = "[notify<f>]";
  zarix::Result<NotifyTarget> read = zarix::ReadNotifyTarget(
      section, [&keys](const char* key) { return keys[key]; });
  if (!read.ok()) {
    const std::string& error = read.status.message();
    Check(error.rfind(section + " ", 0) == 0, "an error names the section");
    Check(!Contains(error, "\n") && !Contains(error, "\r"),
          "an error is one line");
    const bool secret_canary = Contains(keys["url"], kCanary) ||
                               Contains(keys["secret"], kCanary) ||
                               Contains(keys["chat_id"], kCanary);
    const bool quoted_canary = Contains(keys["kind"], kCanary) ||
                               Contains(keys["events"], kCanary) ||
                               Contains(keys["method"], kCanary);
    if (secret_canary && !quoted_canary) {
      Check(!Contains(error, kCanary), "an error never quotes the URL");
    }
    return 0;
  }
  const NotifyTarget& target = *read;

  const std::optional<CurlParts> configured = ReadWithCurl(target.url);
  Check(configured.has_value(), "an accepted URL reads");

  static constexpr NotifyEvent kEvents[] = {
      NotifyEvent::kChanged, NotifyEvent::kFailed, NotifyEvent::kRecovered,
      NotifyEvent::kAddressLost, NotifyEvent::kTest};
  Notice empty;
  empty.time = base.time;
  for (NotifyEvent event : kEvents) {
    for (int variant = 0; variant < 4; ++variant) {
      Notice notice = variant < 2 ? base : empty;
      notice.event = event;
      notice.reminder = variant % 2 == 1;
      const zarix::Result<zarix::HttpRequest> request =
          zarix::NoticeRequest(target, notice, 1796810401000);
      Check(request.ok(), "NoticeRequest succeeds for an accepted target");
      CheckSamePlace(target, *configured, request->url);
      if (configured->scheme == "http") {
        Check(request->direct, "a request over plain http is direct");
      }
      if (request->is_post && IsJsonType(request->content_type)) {
        Check(nlohmann::json::accept(request->body),
              "a body of a JSON content type is JSON");
      }
      if (target.kind != NotifyKind::kWebhook) continue;
      if (target.method == "GET") {
        Check(!request->is_post, "a GET webhook sends a GET");
        CheckFilledIn(target.url, request->url, notice);
      } else {
        Check(request->is_post && request->url == target.url,
              "a POST or PUT webhook goes to the URL as written");
        Check(request->content_type == target.content_type,
              "a webhook sends its Content-Type");
      }
    }
  }

  if (zarix::IsHealthMonitor(target.kind)) {
    for (bool up : {true, false}) {
      const zarix::HttpRequest ping = zarix::PingRequest(target, up, message);
      const CurlParts got = CheckSamePlace(target, *configured, ping.url);
      if (configured->scheme == "http") {
        Check(ping.direct, "a ping over plain http is direct");
      }
      if (target.kind == NotifyKind::kHealthchecks) {
        Check(got.query == configured->query,
              "a healthchecks ping keeps the query");
        if (!up) {
          Check(got.path.size() >= 5 &&
                    got.path.compare(got.path.size() - 5, 5, "/fail") == 0,
                "a healthchecks failure's path ends in /fail");
        }
      } else {
        const std::string status = up ? "status=up&" : "status=down&";
        Check(got.query.rfind(status, 0) == 0,
              "an Uptime Kuma ping starts its query with the status");
        for (const std::string& pair : Split(got.query, '&')) {
          const std::size_t equals = pair.find('=');
          std::string decoded;
          Check(equals != std::string::npos &&
                    PercentDecode(std::string_view(pair).substr(equals + 1),
                                  &decoded),
                "an Uptime Kuma ping's query is percent-encoded");
        }
      }
    }
  }

  std::vector<std::string> secrets = SecretUrlParts(target.url);
  secrets.push_back(target.secret);
  secrets.push_back(target.chat_id);
  secrets.erase(
      std::remove_if(secrets.begin(), secrets.end(),
                     [](const std::string& s) { return s.size() < 4; }),
      secrets.end());
  std::string text = rest + " " + target.url;
  for (const std::string& s : secrets) text += " " + s + rest;
  const std::string redacted = zarix::RedactTarget(target, text);
  for (const std::string& s : secrets) {
    CheckAbout(!Contains(redacted, s), "RedactTarget leaves no secret part", s);
  }

  // A service's refusal quoting the text, in its own words and as a body
  // it does not understand.
  const std::string quoted = nlohmann::json(text).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const std::string& body :
       {"{\"errcode\":1,\"code\":1,\"ok\":false,\"errmsg\":" + quoted +
            ",\"msg\":" + quoted + ",\"description\":" + quoted +
            ",\"message\":" + quoted + "}",
        text}) {
    zarix::HttpReply reply;
    reply.status = 200;
    reply.body = body;
    const zarix::Status judged = zarix::JudgeReply(target, reply);
    for (const std::string& s : secrets) {
      CheckAbout(!Contains(judged.message(), s),
                 "a service's refusal quotes no secret part", s);
    }
  }
  return 0;
}

// Notification targets and the messages sent to them: what a [notify<NAME>]
// section configures, the request each kind of service takes for one
// notice (a chat message, a webhook call, a health monitor's ping), the
// environment a command target runs with, and how each service's answer is
// judged. The delivery (queues, retries, threads, running a command:
// base/command.h) lives in notifier.h; this file holds pure functions only,
// but for ReadNotifyTarget's look at a command's file.
//
// A target's URL usually carries the service's key (WeCom's key, DingTalk's
// access token, the Telegram bot token, the Bark device key, the
// ServerChan SendKey, the healthchecks UUID). It is a secret: nothing here
// puts it into an error text, and a target is named to people by its kind
// and host only (NotifyTarget::Name). RedactTarget removes it from texts
// that come from elsewhere (libcurl's messages, a service's answer). A
// command target's arguments may hold secrets too: it is named by its
// file's base name only, and its arguments count as secrets.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_NOTIFY_H_
#define ZARIX_NOTIFY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "net/http.h"
#include "net/secret_values.h"

namespace zarix {

// The services a target can be.
enum class NotifyKind {
  kWebhook,       // any HTTP(S) endpoint; method, content type, body template
  kWecom,         // 企业微信 group robot
  kDingtalk,      // 钉钉 robot, optionally signed
  kFeishu,        // 飞书 / Lark custom bot, optionally signed
  kTelegram,      // Telegram bot's sendMessage
  kBark,          // Bark push (api.day.app or a self-hosted server)
  kServerchan,    // Server酱 (ServerChan Turbo)
  kHealthchecks,  // healthchecks.io ping URL
  kUptimeKuma,    // Uptime Kuma push monitor
  kCommand,       // a program run on this machine (base/command.h)
};

// The kind's name as the configuration writes it: "webhook", "wecom", ...,
// "command".
const char* NotifyKindName(NotifyKind kind);

// Whether `kind` is a health monitor: it gets a ping after cycles, not
// notices.
constexpr bool IsHealthMonitor(NotifyKind kind) {
  return kind == NotifyKind::kHealthchecks || kind == NotifyKind::kUptimeKuma;
}

// What a notice says happened.
enum class NotifyEvent {
  kChanged,      // a record now holds a new address
  kFailed,       // a record could not be updated
  kRecovered,    // a failing record (or a lost family) holds its address
  kAddressLost,  // no source gave a usable address of a needed family
  kTest,         // -check's test message
};

// "changed", "failed", "recovered", "address-lost" or "test".
const char* NotifyEventName(NotifyEvent event);

// The set of events a target gets: one bit per NotifyEvent.
inline constexpr unsigned EventBit(NotifyEvent event) {
  return 1u << static_cast<unsigned>(event);
}
inline constexpr unsigned kAllNotifyEvents =
    EventBit(NotifyEvent::kChanged) | EventBit(NotifyEvent::kFailed) |
    EventBit(NotifyEvent::kRecovered) | EventBit(NotifyEvent::kAddressLost);

// One configured target.
struct NotifyTarget {
  NotifyKind kind = NotifyKind::kWebhook;
  std::string url;      // a secret, see above; "" for a command
  std::string host;     // the URL's host, or the command's base name
  std::string secret;   // DingTalk and Feishu: the signing secret, or ""
  std::string chat_id;  // Telegram: the chat to write to
  unsigned events = kAllNotifyEvents;  // ignored by health monitors
  // Webhook only: the method ("POST", "GET" or "PUT"), the Content-Type of
  // a POST or PUT, and the body template ("": the default JSON object).
  std::string method = "POST";
  std::string content_type = "application/json";
  std::string body;
  // Command only: the absolute path of the program and its arguments
  // (which may hold secrets, see above).
  std::string command;
  std::vector<std::string> args;

  // "KIND HOST", e.g. "dingtalk oapi.dingtalk.com" or "command
  // restart-vpn": the only way the program names a target to people.
  std::string Name() const {
    return std::string(NotifyKindName(kind)) + " " + host;
  }
  // Whether the target gets notices of `event` (always the test message).
  bool Wants(NotifyEvent event) const {
    return event == NotifyEvent::kTest || (events & EventBit(event)) != 0;
  }
};

// Reads the target of one [notify<NAME>] section. `section` is the
// section's name as an error shows it ("[notify<ops>]"); `get(key)` gives a
// key's value, "" when missing. A section holds either url or command:
//
// With url: kind (optional where the host says it: KindForHost), secret
// (dingtalk, feishu), chat_id (telegram, required there), events (not for
// health monitors, where it is ignored), method, content_type and body
// (webhook). Fails with one line "SECTION KEY: what is wrong" for a missing
// or unusable url (which is never quoted), a url naming port 0 or holding a
// placeholder (see ExpandTemplate) anywhere but in its path and query, an
// unknown kind or event, a url that is not https:// (a webhook may use
// http:// to a local host: localhost, a name ending in .localhost, or a
// loopback, private, link-local or unique-local address literal), telegram
// without chat_id, a key the kind does not take, an unknown method, a GET
// with a body, and a body of a JSON content type (application/json or
// +json) that is not JSON once its placeholders are filled in with sample
// values.
//
// With command (kind "command", which may be left out): command, the
// absolute path of an executable file, run without a shell; args, its
// arguments as SplitCommandArgs reads them (optional); events. The file is
// looked at now (CommandFileProblem, base/command.h): SECTION command:
// "PATH" is not an absolute path, does not exist, or is not an executable
// file. Fails too for a section with both url and command, a kind other
// than command, any key of the other kinds (url, secret, chat_id, method,
// content_type, body), unreadable args (never quoted: they may hold
// secrets) and an unknown event. The target's host is the file's base name.
//
// Other keys are ignored, as in every section.
Result<NotifyTarget> ReadNotifyTarget(
    const std::string& section,
    const std::function<std::string(const char* key)>& get);

// The kind that `host` (lower case) belongs to: qyapi.weixin.qq.com wecom,
// oapi.dingtalk.com dingtalk, open.feishu.cn and open.larksuite.com feishu,
// api.telegram.org telegram, api.day.app bark, sctapi.ftqq.com serverchan,
// hc-ping.com healthchecks; any other host webhook.
NotifyKind KindForHost(const std::string& host);

// Reads a command target's args: items separated by spaces and tabs. An
// item is either a run of characters without white space and without '"'
// (a backslash there is an ordinary character), or a quoted item: between
// double quotes, holding anything, with \" for a double quote and \\ for a
// backslash (no other backslash escape), and followed by white space or the
// end. "" is an empty argument. Fails, without quoting the text, for a
// quote not closed, another escape inside quotes, a '"' inside an unquoted
// item, a quoted item followed by anything but white space, and a NUL byte.
//
// The configuration reader takes one pair of quotes off a value wrapped in
// them, so a value whose first and last items are both quoted is written
// wrapped once more in single quotes: args = '"a b" "c d"'.
Result<std::vector<std::string>> SplitCommandArgs(const std::string& text);

// One notice: what happened to which record, for every target.
struct Notice {
  NotifyEvent event = NotifyEvent::kTest;
  // The record: its zone, its name in the zone and its type ("A" or
  // "AAAA"). For a family's address-lost or recovered, domain and prefix
  // are empty and type names the family's record type.
  std::string domain;
  std::string prefix;
  std::string type;
  std::string line;         // the record's DNSPod line, "" when not set
  std::string account;      // the account's name, "" for [common]'s
  std::string old_address;  // changed: what the record held
  std::string new_address;  // changed, recovered: what it holds now
  std::string reason;       // failed, address-lost: why, no secret in it
  std::int64_t time = 0;    // when it happened, seconds since the epoch
  bool reminder = false;    // failed, address-lost: still so, hours later
};

// `seconds` since the epoch as RFC 3339 in UTC: "2026-12-15T10:00:01Z".
std::string Rfc3339(std::int64_t seconds);

// The search path a command runs with.
inline constexpr char kCommandSearchPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// The whole environment a command target runs with for `notice`, each
// "NAME=value", in this order: PATH (kCommandSearchPath), ZARIX_EVENT
// (NotifyEventName), ZARIX_DOMAIN, ZARIX_PREFIX, ZARIX_TYPE, ZARIX_LINE,
// ZARIX_ACCOUNT, ZARIX_OLD, ZARIX_NEW, ZARIX_REASON and ZARIX_TIME
// (Rfc3339). Every variable is set, empty where the notice has no value; a
// value ends at a NUL byte, which no environment can hold.
std::vector<std::string> CommandEnvironment(const Notice& notice);

// The notice as a short Chinese text for a chat message:
// "zarix：www.example.com（A）已更新 198.51.100.1 → 198.51.100.2".
std::string NoticeText(const Notice& notice);

// How a webhook template's placeholders are escaped.
enum class TemplateEscape {
  kJson,  // inside a JSON string: \" \\ \n and \u00XX for controls
  kForm,  // application/x-www-form-urlencoded (QueryEscape)
  kUrl,   // a URL's query: %XX for everything but A-Z a-z 0-9 - _ . ~
  kNone,  // as it is (a text/plain body)
};

// `text` with each of {event} {domain} {prefix} {type} {old} {new}
// {reason} {time} {line} {account} replaced by the notice's value, escaped by
// `escape`. Other braces stay as they are.
std::string ExpandTemplate(const std::string& text, const Notice& notice,
                           TemplateEscape escape);

// The request that tells `target` of `notice` (a health monitor gets the
// ping PingRequest makes, a failure for `failed`; a command target fails:
// it is run, not sent a request). `now_ms` (milliseconds
// since the epoch) is the time a DingTalk or Feishu signature is made for.
// The request is `direct` (never through the environment's proxy) over
// plain http and to a local host as ReadNotifyTarget names them; only an
// https request to another host may use the proxy. Fails only when OpenSSL
// cannot sign.
Result<HttpRequest> NoticeRequest(const NotifyTarget& target,
                                  const Notice& notice, std::int64_t now_ms);

// The ping that tells health monitor `target` how a cycle went: `up` when
// every record holds its address; `message` a short text for Uptime Kuma.
// healthchecks gets a GET of the URL, with "/fail" at the end of its path
// (before a query such as ?create=1) when not `up`; Uptime Kuma a GET of
// the URL with its query replaced by status, msg and ping. `direct` as for
// NoticeRequest.
HttpRequest PingRequest(const NotifyTarget& target, bool up,
                        const std::string& message);

// Whether `target`'s service took the message: the status must be 2xx, and
// the service's own answer must say so where it has one (wecom and
// dingtalk errcode 0, feishu code 0, telegram and uptime-kuma ok true,
// healthchecks "OK"). The failure's text quotes the service's message,
// passed through RedactTarget.
Status JudgeReply(const NotifyTarget& target, const HttpReply& reply);

// Adds the secret values of `target` to `*secrets`: its URL's user name and
// password, path segments and their parts, query values and fragment
// (SecretValues::AddUrl), its signing secret and chat ID, and a command's
// arguments.
void AddTargetSecrets(const NotifyTarget& target, SecretValues* secrets);

// `text` with every secret value of `target` (its URL's user name and
// password, path segments and their parts, query values, its signing secret
// and chat ID, a command's arguments; see AddTargetSecrets) replaced by "…":
// for texts
// from elsewhere that may quote them.
std::string RedactTarget(const NotifyTarget& target, std::string text);

}  // namespace zarix

#endif  // ZARIX_NOTIFY_H_

// -check: what a cycle would do, asked of every address source and of the
// API, with nothing changed. For a person at a terminal who wants to know
// why a record does not follow the address: each source's answer or why it
// failed, then each record's current value, the value a cycle would
// publish, its line and TTL, and through which API, or why it cannot be
// looked up.
//
// The report is one line per source and per record, the columns aligned:
//   source  IPv4  https://api.ipify.org/  203.0.113.7
//   source  IPv6  iface:eth0              failed: interface eth0 has no ...
//   record  www.example.com  A     token API  198.51.100.1 -> 203.0.113.7  line
//   默认  TTL 600  would update record  v6.example.com   AAAA  token API  not
//   looked up: no IPv6 address
// Texts that come from outside (a server's message, an echo's URL) are
// quoted by QuoteText when they hold anything it escapes. No secret is
// printed: an echo URL is shown without its password and query values
// (ShownUrl), and every configured secret is taken out of each failure's
// text (SecretValues, secrets.h) before it is quoted.
//
// Thread safety: call from one thread; the sources and the API may be
// asked from it only.
#ifndef ZARIX_CHECK_H_
#define ZARIX_CHECK_H_

#include <string>

#include "config.h"
#include "net/http.h"
#include "net/public_ip.h"
#include "schedule.h"

namespace zarix {

// Checks `config` with `discovery` and `api`, appending the report to
// `*out`. Every source of each family a record needs is asked; a record is
// looked up only when its family has an address; after the API refuses the
// credential no further record is looked up (DNSPod locks an account after
// too many failed logins). Returns 0 when a cycle would succeed (every
// needed family has an address and every record was found), 1 otherwise.
int CheckConfig(const Config& config, AddressDiscovery& discovery,
                const ApiAccess& api, std::string* out);

// Sends one test message (NotifyEvent::kTest) to every notification target
// of `config` through `http`, and to every health monitor a ping that tells
// the check's outcome (`check_ok`: a success ping, otherwise a failure
// ping), once each, without retrying, all at once on threads of their own,
// so that stalled targets together cost about one exchange's time limit.
// Appends one line per target to `*out`, in the file's order:
//   notify  dingtalk oapi.dingtalk.com  test message sent
//   notify  command restart-vpn          test run succeeded
//   notify  healthchecks hc-ping.com    failure ping sent
//   notify  webhook 192.168.1.5         failed: HTTP status 404
// Targets are named by kind and host only; no configured secret is left
// in a failure's text. Whether a target fails does not change -check's status,
// which is about the cycle.
void CheckNotify(const Config& config, HttpClient& http, bool check_ok,
                 std::string* out);

// CheckConfig and CheckNotify with the program's own sources, API client
// and HTTP client, the report written to standard output; CheckConfig's
// status.
int RunCheck(const Config& config);

}  // namespace zarix

#endif  // ZARIX_CHECK_H_

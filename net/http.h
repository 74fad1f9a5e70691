// The HTTP transport that every network exchange of the program goes through:
// POSTs to DNSPod's APIs (a form to the token API, JSON to API 3.0) and plain
// GETs to the address-echo endpoints.
//
// HttpClient sits on libcurl. Each exchange has one overall time limit
// (resolution, connect, TLS, redirects and body), certificates are verified
// against the system trust store or a CA file (see HttpOptions), proxies come
// from the environment, and reply bodies are read whole up to a byte limit
// that the caller sets. Connections are kept alive and reused: idle easy
// handles wait in a small pool, so a later exchange with the same host, in
// the same cycle or a later one, skips the connection and TLS set-up.
//
// Thread safety: one HttpClient may be used from any number of threads at
// once; no easy handle is ever used by two threads at the same time.
// CurlGlobal must exist (made in main, before any thread) while any client
// is in use.
#ifndef ZARIX_HTTP_H_
#define ZARIX_HTTP_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "net/ip_address.h"

namespace zarix {

// Initialises libcurl for the process on construction and cleans it up on
// destruction. When libcurl runs on OpenSSL, construction also makes and
// drops one TLS context, so that OpenSSL's one-off set-up is done at start-up
// and not inside the first connection. Make exactly one, in main, before any
// thread starts. Not copyable or movable.
//
// Every handle runs with CURLOPT_NOSIGNAL, so libcurl installs no signal
// handler of its own: a peer that closes a TLS connection would raise
// SIGPIPE and kill the process, unless the process ignores SIGPIPE. main does
// that before any thread starts; any other program using HttpClient must
// do the same.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// The User-Agent every request carries: "zarix/VERSION (CONTACT-EMAIL)".
std::string UserAgent();

// Which redirects an exchange follows.
enum class Redirects {
  // Redirects to http:// and https:// addresses on any host are followed, at
  // most 10, as libcurl follows them; one to any other scheme fails the
  // exchange with an error starting "redirect refused". For requests that
  // carry nothing secret (the address-echo endpoint).
  kFollow,
  // Only a redirect to an https:// address on the host of the request's
  // `url` is followed: the host names must be equal without regard to ASCII
  // case; the port may differ. Any other redirect, and an eleventh one, fails
  // the exchange, before any connection to the new address, with an error
  // starting "redirect refused" that quotes nothing of the address. 307 and
  // 308 resend the same method and body; 301, 302 and 303 turn a POST into a
  // GET without body, as libcurl does. Every hop sends the same headers.
  // For requests that carry a secret (the DNSPod API).
  kSameHostHttps,
};

struct HttpRequest {
  std::string url;
  // A POST of `body` when `is_post`; otherwise a GET, and `body` is unused.
  bool is_post = false;
  // With `is_post`: another method that sends `body` the same way ("PUT");
  // empty for POST.
  std::string method;
  // The body of a POST, sent as it is: a form (the token API) or JSON
  // (API 3.0).
  std::string body;
  // The Content-Type of a POST, e.g. "application/json; charset=utf-8".
  // Empty: "application/x-www-form-urlencoded".
  std::string content_type;
  // More request header lines, each "Name: value", sent on every hop.
  std::vector<std::string> headers;
  // The exchange fails once the reply body grows past this many bytes.
  std::size_t max_body = 16u << 20;
  // Which redirects are followed (see Redirects). The strict policy unless
  // a request that carries nothing secret asks for more.
  Redirects redirects = Redirects::kSameHostHttps;
  // Connect to the host itself, never through a proxy, whatever the
  // environment's proxy variables say (false: proxies as the environment
  // names them).
  bool direct = false;
  // When not empty, the path of a Unix socket to connect to instead of the
  // URL's host (whose name is still sent as the Host header); no proxy is
  // used then.
  std::string unix_socket;
  // When set, connect over that family only, also when a kept-alive
  // connection is picked and after a redirect; the exchange fails when the
  // name has no address of it. (Whether a URL naming an address literal of
  // the other family fails too depends on the libcurl version.) Unset: any.
  std::optional<IpFamily> family;
};

// The settings of one HttpClient, each with its default in parentheses. The
// API clients and the address discovery embed one each; the program keeps
// every default, tests change them.
struct HttpOptions {
  // Where the certificates that server certificates are verified against
  // come from. ca_file is a PEM file of them, ca_path a folder of one
  // certificate per file under the names `openssl rehash` (c_rehash) gives
  // them; either or both. With both empty, the system trust store: the
  // TLS library's bundle (/etc/ssl/certs/ca-certificates.crt on Debian and
  // OpenWrt) when that file exists, else its folder (/etc/ssl/certs). The
  // configuration's [common] ca_file and ca_path set them; tests name
  // their CA.
  std::string ca_file;
  // The overall limit of one exchange, in milliseconds: resolution,
  // connection, TLS, every redirect and the whole body (10000). Tests of a
  // stalling server shorten it.
  long timeout_ms = 10000;
  // Last, with an initializer, so that {ca_file, timeout_ms} still reads
  // as it did.
  std::string ca_path = "";
};

// What an exchange produced: the last reply's HTTP status code and body.
struct HttpReply {
  long status = 0;
  std::string body;

  // Whether the status code is 2xx.
  bool Success() const { return status >= 200 && status < 300; }
};

// The failure of an exchange whose reply had status code `status`, other
// than 2xx: "HTTP status 503".
Status HttpStatusError(long status);

// What is wrong with `path` as HttpOptions::ca_file (`folder` false) or
// ca_path (`folder` true), in words that follow the path: "does not exist",
// "is not a folder", "cannot be read: Permission denied"; empty when
// nothing is. Says nothing of the certificates inside.
std::string TrustPathProblem(const std::string& path, bool folder);

class HttpClient {
 public:
  // A client whose every exchange runs under `options`.
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange, following redirects as `request.redirects` says,
  // all within the one overall time limit. On success returns the status
  // code and body of the last reply, whatever the code is. Fails, with
  // libcurl's message, when the exchange fails (resolution, connection, TLS,
  // time limit, too many redirects), with a message starting "redirect refused"
  // for a redirect the policy refuses, or when a body exceeds
  // `request.max_body`. No message holds the request body.
  Result<HttpReply> Perform(const HttpRequest& request);

 private:
  struct Pool;
  const HttpOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zarix

#endif  // ZARIX_HTTP_H_

// The HTTP transport that every network exchange of the program goes through:
// a form POST to the DNSPod API and a plain GET to the address-echo endpoint.
//
// HttpClient sits on libcurl. Each exchange has an overall limit of 10 s
// (resolution, connect, TLS, redirects and body), certificates are verified
// against the system trust store (or a CA file given for tests), proxies come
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
#include <string>
#include <vector>

#include "status.h"

namespace zarix {

// Initialises libcurl for the process on construction and cleans it up on
// destruction; also sets SIGPIPE to be ignored, since a peer that closes a
// TLS connection must not kill the program. Make exactly one, in main, before
// any thread starts. Not copyable or movable.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// The User-Agent every request carries: "zarix/VERSION (CONTACT-EMAIL)".
std::string UserAgent();

// Which addresses an exchange may connect to.
enum class IpVersion { kAny, kIpv4Only, kIpv6Only };

struct HttpRequest {
  std::string url;
  // Sent as a POST with "Content-Type: application/x-www-form-urlencoded"
  // when `is_post`; otherwise the request is a GET and `form_body` is unused.
  bool is_post = false;
  std::string form_body;
  // The Content-Type of a POST whose body is not a form, e.g.
  // "application/json; charset=utf-8"; `form_body` is then sent as it is.
  // Empty: a form.
  std::string content_type;
  // More request header lines, each "Name: value", sent on every hop.
  std::vector<std::string> headers;
  // The exchange fails once the reply body grows past this many bytes.
  std::size_t max_body = 16u << 20;
  // When true, a redirect is followed only to an https:// address; a
  // redirect to anything else fails the exchange. When false, redirects to
  // http:// and https:// are both followed.
  bool https_redirects_only = false;
  // kIpv4Only or kIpv6Only: connect over that family only, also when a
  // kept-alive connection is picked and after a redirect; the exchange fails
  // when the name has no address of it. (Whether a URL naming an address
  // literal of the other family fails too depends on the libcurl version.)
  IpVersion ip_version = IpVersion::kAny;
};

class HttpClient {
 public:
  // `ca_file`: when empty, server certificates are verified against the
  // system trust store; otherwise against the PEM certificates in that file
  // only (tests). `timeout_ms` is the overall limit of one exchange.
  explicit HttpClient(std::string ca_file = "", long timeout_ms = 10000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. On success returns the reply body, whatever the
  // HTTP status code. Fails, with libcurl's message, when the exchange fails
  // (resolution, connection, TLS, time limit, too many redirects, a refused
  // redirect) or when the body exceeds `request.max_body`.
  Result<std::string> Perform(const HttpRequest& request);

 private:
  struct Pool;
  std::string ca_file_;
  long timeout_ms_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zarix

#endif  // ZARIX_HTTP_H_

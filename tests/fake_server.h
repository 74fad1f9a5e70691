// FakeServer: a scripted HTTP/1.1 server on loopback, with or without TLS,
// standing in for the DNSPod API and the address-echo endpoint in tests.
//
// It records every request (method, path, headers, raw body), answers each
// from a handler the test sets, keeps connections alive (for ever, or until
// idle for a set time), and counts accepted connections and completed TLS
// handshakes, full and resumed. Replies can be delayed, can stall
// without an answer, can reset the connection, or can send a body of any
// size. It serves each connection on a thread of its own, so overlapping
// clients are served side by side.
//
// Thread safety: all methods may be called from any thread while it runs.
// The handler is called from the connection threads, possibly several at
// once.
//
// Linking the fakes also registers a GoogleTest environment that holds the
// test program's one CurlGlobal and sets no_proxy=* for the process, so
// in-process clients never leave loopback through a proxy.
#ifndef ZARIX_TESTS_FAKE_SERVER_H_
#define ZARIX_TESTS_FAKE_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarix::test {

// The folder of the test certificates (made at build time), and the test CA
// that signs "server" and "wrongname".
std::string CertFile(const std::string& name);  // e.g. CertFile("ca.pem")
std::string TestCaFile();

// Copies the certificate of each PEM file in `pem_files` into the folder
// `dir` under the name OpenSSL looks it up by in a CA folder (the subject
// name's hash, ".0"), as `openssl rehash` would. False when one cannot be
// read or written.
bool WriteHashedCaFolder(const std::string& dir,
                         const std::vector<std::string>& pem_files);

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target, e.g. "/Record.List"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  int delay_ms = 0;    // wait this long before answering
  bool stall = false;  // never answer; hold the connection until shutdown
  bool reset = false;  // close the connection abruptly, without a reply
  // When non-zero, send a body of this many 'x' bytes (streamed) instead of
  // `body`.
  std::size_t huge_body = 0;
  // Send no Content-Length; the body ends when the server closes the
  // connection.
  bool close_delimited = false;
  // Send the header and half of the body, then hold the connection without
  // another byte until shutdown.
  bool stall_in_body = false;
};

using Handler = std::function<FakeReply(const RecordedRequest&)>;

struct FakeServerOptions {
  bool tls = true;
  // Which certificate TLS presents: "server" (signed by the test CA for
  // localhost, 127.0.0.1, dnsapi.cn, dnspod.tencentcloudapi.com,
  // api.ipify.org), "wrongname" (signed by the test CA for another name) or
  // "untrusted" (self-signed).
  std::string cert = "server";
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Keep every request for Requests(). A long soak turns this off so that
  // the fake's memory stays flat.
  bool record = true;
  // When non-zero, a kept-alive connection that carries no request for this
  // many milliseconds is closed, as real servers close idle connections.
  int idle_close_ms = 0;
};

class FakeServer {
 public:
  FakeServer(FakeServerOptions options, Handler handler);
  ~FakeServer();  // stops accepting, ends stalls, joins every thread
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT", without a slash.
  std::string BaseUrl() const;

  void SetHandler(Handler handler);
  std::vector<RecordedRequest> Requests() const;
  int Connections() const;  // connections accepted
  int Handshakes() const;   // TLS handshakes completed
  int Resumed() const;      // of those, the ones that resumed a session

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_FAKE_SERVER_H_

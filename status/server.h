// The status server's transport: a small, bounded, read-mostly HTTP server
// on GNU libmicrohttpd, listening on one loopback address, one other
// address (when the configuration allows it) or a Unix socket, and handing
// each complete request to one handler.
//
// Bounds (ServerLimits): one thread serves every connection (libmicrohttpd's
// internal loop: epoll on Linux, poll() elsewhere); at most `connections` are
// open at once (more are refused as they arrive); a connection idle for
// `timeout` is closed; each connection reads its request line and headers into
// at most `memory_per_connection` bytes (a longer request gets an error status
// or is closed). Request bodies are read and thrown away. The handler runs on
// the server's thread, so it must return quickly: it copies what it shows
// under short locks and never waits for the network.
//
// Thread safety: a StatusServer is made and destroyed by one thread; the
// handler is called from the server's own thread only.
#ifndef ZARIX_STATUS_SERVER_H_
#define ZARIX_STATUS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace zarix {

// Where a server listens: "HOST:PORT" with a numeric IPv4 address, or
// "[V6]:PORT", or "unix:/absolute/path".
struct ListenAddress {
  bool unix_socket = false;
  std::string host;  // the numeric address, without brackets
  int port = 0;      // 0: any free port (tests)
  std::string path;  // the socket's path
  // Whether only this machine can connect: a Unix socket, or a loopback
  // address (127.0.0.0/8, ::1).
  bool Local() const;
  // As written: "127.0.0.1:8080", "[::1]:8080", "unix:/run/zarix.sock".
  std::string Text() const;
};

// Parses `text` as above; fails with a text saying what is wrong (a host
// name instead of an address, a port outside 1-65535, a relative path).
Result<ListenAddress> ParseListenAddress(const std::string& text);

struct ServerRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the path as sent, without the query
  bool local = false;  // the peer is on this machine (loopback or socket)
};

struct ServerReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string allow;  // for 405: the methods the path takes
};

using ServerHandler = std::function<ServerReply(const ServerRequest&)>;

struct ServerLimits {
  unsigned connections = 32;
  std::chrono::seconds timeout{10};
  std::size_t memory_per_connection = 16 * 1024;
};

class StatusServer {
 public:
  // Binds `where` and starts serving through `handler` with `limits`.
  // Fails when the address cannot be bound (in use, not this machine's,
  // no permission) or the server cannot start. A Unix socket's path is
  // replaced when a socket already sits there; any other file is left and
  // the start fails.
  static Result<std::unique_ptr<StatusServer>> Start(const ListenAddress& where,
                                                     ServerHandler handler,
                                                     ServerLimits limits = {});

  // Stops serving, closes every connection and removes the socket file.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The TCP port listened on (the one chosen for port 0); 0 for a socket.
  int Port() const { return port_; }

 private:
  struct Daemon;
  StatusServer() = default;

  ServerHandler handler_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  std::string socket_path_;
};

}  // namespace zarix

#endif  // ZARIX_STATUS_SERVER_H_

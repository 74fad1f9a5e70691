/*
 * Binds a socket for a ListenAddress, runs libmicrohttpd on it and passes each complete request to
 * one handler. StatusServer::Start binds first, so that an address problem comes back as a Result,
 * and then gives the daemon the listening descriptor and a pointer to the handler it stored. From
 * then on Answer runs on the daemon's thread, more than once per request, and only its last call
 * reaches the handler. Shutdown stops the daemon before the handler and the socket file go.
 */
#include "status/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "net/events.h"
#include "net/ip_address.h"

namespace zarix {

namespace {

constexpr char kUnixPrefix[] = "unix:";

bool IsLoopback(const IpBytes& ip) {
  if (FamilyOf(ip) == IpFamily::kIpv4) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// Binds `fd` to `addr` and listens on it: the descriptor, released from
// `fd`, or why not.
Result<int> bindAndListen(UniqueFd& fd, const sockaddr* addr, socklen_t len,
                          const ListenAddress& where) {
  if (bind(fd.get(), addr, len) != 0) {
    return ErrnoStatus("cannot bind " + where.Text(), errno);
  }
  if (listen(fd.get(), 16) != 0) {
    return ErrnoStatus("cannot listen on " + where.Text(), errno);
  }
  return fd.release();
}

// A listening socket bound to `where`, or why not.
Result<int> Listen(const ListenAddress& where) {
  if (where.unix_socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte of the zeroed sun_path as the terminator. It is tested here too
    // because a ListenAddress can be filled in without ParseListenAddress.
    if (where.path.size() >= sizeof(addr.sun_path)) {
      return Status::Error("the socket path is too long");
    }
    std::memcpy(addr.sun_path, where.path.data(), where.path.size());
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a
    // socket.
    if (lstat(where.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return Status::Error(where.path + " exists and is not a socket");
      }
      unlink(where.path.c_str());
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd.get() < 0) return ErrnoStatus("socket", errno);
    return bindAndListen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                         where);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return Status::Error("cannot use " + where.Text());
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found,
                                                           &freeaddrinfo);
  UniqueFd fd(socket(found->ai_family, SOCK_STREAM, 0));
  if (fd.get() < 0) return ErrnoStatus("socket", errno);
  const int one = 1;
  // Set before bind, so that a restart is not refused while old connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (found->ai_family == AF_INET6) {
    // Keeps a socket on [::] to IPv6; where the system's default differs, it would take IPv4 peers
    // as well.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return bindAndListen(fd, found->ai_addr, found->ai_addrlen, where);
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

// Whether the peer of `connection` is on this machine.
bool PeerIsLocal(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // A peer that cannot be told counts as remote, so doubt never grants what is kept for this
  // machine.
  if (info == nullptr || info->client_addr == nullptr) return false;
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_UNIX) return true;
  IpBytes ip{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // Builds the IPv4-mapped form ::ffff:a.b.c.d; sin_addr is in network order, so its first octet
    // lands in ip[12], where IsLoopback looks.
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
  } else {
    return false;
  }
  return IsLoopback(ip);
}

// The marker of a request whose headers have been seen.
char kRequestSeen;

// libmicrohttpd calls this when the headers are in, again for each piece of body, and a last time
// with a size of 0. For a POST with the body hello, the first call sets the marker, the next drops
// the bytes and the last runs the handler.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                  const char* method, const char*, const char*,
                  std::size_t* upload_data_size, void** request) {
  // The pointer starts null for each request and keeps its value between calls. Only the marker's
  // address counts, so one byte serves every request and nothing needs freeing.
  if (*request == nullptr) {
    *request = &kRequestSeen;
    return MHD_YES;
  }
  // A body is not read: no endpoint takes one.
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  const auto& handler = *static_cast<const ServerHandler*>(cls);
  ServerReply reply;
  // An exception must not unwind through libmicrohttpd's C frames.
  try {
    reply = handler({method, url, PeerIsLocal(connection)});
  } catch (...) {
    reply = {500, "text/plain; charset=utf-8", "internal error\n", ""};
  }
  // The copy is needed because `reply` ends with this call, while the body may be sent later.
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  // The page has its style inline and nothing else: no script, no frame,
  // no request anywhere.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; "
                          "frame-ancestors 'none'; form-action 'none'");
  if (!reply.allow.empty()) {
    MHD_add_response_header(response, "Allow", reply.allow.c_str());
  }
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

bool ListenAddress::Local() const {
  if (unix_socket) return true;
  const auto ip = ParseIpAddress(host);
  return ip && IsLoopback(*ip);
}

std::string ListenAddress::Text() const {
  if (unix_socket) return kUnixPrefix + path;
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  ListenAddress where;
  if (text.rfind(kUnixPrefix, 0) == 0) {
    where.unix_socket = true;
    where.path = text.substr(sizeof kUnixPrefix - 1);
    if (where.path.empty() || where.path[0] != '/') {
      return Status::Error("a socket's path must be absolute (unix:/PATH)");
    }
    if (where.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return Status::Error("the socket path is too long");
    }
    return where;
  }
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return Status::Error("not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH");
    }
    where.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    const auto ip = ParseIpAddress(where.host);
    if (!ip || FamilyOf(*ip) != IpFamily::kIpv6) {
      return Status::Error("not an IPv6 address inside the brackets");
    }
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets: in ::1:8080 the port cannot be told
    // from the address.
    if (colon == std::string::npos || text.find(':') != colon) {
      return Status::Error("not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH");
    }
    where.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    const auto ip = ParseIpAddress(where.host);
    if (!ip || FamilyOf(*ip) != IpFamily::kIpv4) {
      return Status::Error("not a numeric IPv4 address before the port");
    }
  }
  // The order matters: std::stoi throws on text without digits and on overflow, so length and
  // digits come first. Five digits reach at most 99999; 65536 fails the range, +80 the digit test.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Status::Error("the port must be 1 to 65535");
  }
  where.port = std::stoi(port);
  return where;
}

// MHD_stop_daemon waits for the server's thread, so no handler call is running once this is gone.
struct StatusServer::Daemon {
  ~Daemon() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
  MHD_Daemon* daemon = nullptr;
};

// The server is filled in before the daemon starts, because a request may arrive at once. The
// daemon keeps a pointer to handler_, which stays valid since the StatusServer is on the heap and
// never moves.
Result<std::unique_ptr<StatusServer>> StatusServer::Start(
    const ListenAddress& where, ServerHandler handler, ServerLimits limits) {
  Result<int> fd = Listen(where);
  if (!fd.ok()) return fd.status;
  std::unique_ptr<StatusServer> server(new StatusServer());
  server->handler_ = std::move(handler);
  server->port_ = where.unix_socket ? 0 : BoundPort(*fd);
  if (where.unix_socket) server->socket_path_ = where.path;
  server->daemon_ = std::make_unique<Daemon>();

  // libmicrohttpd's thread is started from a thread that blocks SIGUSR1,
  // so that it blocks the signal too and the event loop alone gets it.
  const int listen_fd = *fd;
  MHD_Daemon* daemon = nullptr;
  const ServerHandler* handler_ptr = &server->handler_;
  std::thread starter;
  const bool started = StartThreadWithoutWakeSignal(&starter, [&] {
    // The options are variadic, so each value must have the exact type libmicrohttpd reads, hence
    // the cast to unsigned.
    daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr,
                              &Answer, const_cast<ServerHandler*>(handler_ptr),
                              MHD_OPTION_LISTEN_SOCKET, listen_fd,
                              MHD_OPTION_CONNECTION_LIMIT, limits.connections,
                              MHD_OPTION_CONNECTION_TIMEOUT,
                              static_cast<unsigned>(limits.timeout.count()),
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                              limits.memory_per_connection, MHD_OPTION_END);
  });
  // The join makes the starter's write to `daemon` visible here. Without a thread `daemon` stays
  // null and the start fails below.
  if (started) starter.join();
  if (daemon == nullptr) {
    close(listen_fd);
    if (where.unix_socket) unlink(where.path.c_str());
    return Status::Error("the status server did not start on " + where.Text());
  }
  server->daemon_->daemon = daemon;
  return server;
}

// Stops the daemon first, while handler_ still exists, and removes the file only when nothing
// serves it any more.
StatusServer::~StatusServer() {
  daemon_.reset();
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

}  // namespace zarix

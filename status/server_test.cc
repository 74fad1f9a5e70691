/*
 * Checks address parsing on its own and the running server from outside, through real sockets. The
 * server tests start a StatusServer on a free loopback port or on a socket in a fresh folder, send
 * raw request bytes through Exchange and compare the raw reply. A Recorder is the handler: it
 * keeps each request that reached it, so a test can also show that one was not handed on. It is
 * shared between the server's thread and the test's, so its list is read under its lock.
 */
#include "status/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zarix {
namespace {

TEST(ListenAddressTest, TakesNumericAddressesAndAbsoluteSockets) {
  const struct {
    const char* text;
    const char* error;  // nullptr: parses
    bool local;
  } cases[] = {
      {"127.0.0.1:8080", nullptr, true},
      {"127.1.2.3:1", nullptr, true},
      {"[::1]:65535", nullptr, true},
      {"unix:/run/zarix/status.sock", nullptr, true},
      {"0.0.0.0:8080", nullptr, false},
      {"192.168.1.2:80", nullptr, false},
      {"[::]:80", nullptr, false},
      {"[fe80::1]:80", nullptr, false},
      {"localhost:8080", "not a numeric IPv4 address before the port", false},
      {"127.0.0.1", "not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH", false},
      {"::1:8080", "not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH", false},
      {"[::1]8080", "not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH", false},
      {"[::1", "not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH", false},
      {"[127.0.0.1]:80", "not an IPv6 address inside the brackets", false},
      {"127.0.0.1:0", "the port must be 1 to 65535", false},
      {"127.0.0.1:65536", "the port must be 1 to 65535", false},
      {"127.0.0.1:+80", "the port must be 1 to 65535", false},
      {"127.0.0.1:99999999999999999999", "the port must be 1 to 65535", false},
      {"127.0.0.1:", "the port must be 1 to 65535", false},
      {"unix:status.sock", "a socket's path must be absolute (unix:/PATH)",
       false},
      {"unix:", "a socket's path must be absolute (unix:/PATH)", false},
      {"", "not ADDRESS:PORT, [IPV6]:PORT or unix:/PATH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ListenAddress> where = ParseListenAddress(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(where.ok());
      EXPECT_EQ(where.status.message(), c.error);
      // A failed parse has no address, so Local() and Text() must not be reached.
      continue;
    }
    ASSERT_TRUE(where.ok()) << where.status.message();
    EXPECT_EQ(where->Local(), c.local);
    EXPECT_EQ(where->Text(), c.text);  // written back as it was given
  }
  // The path is one character longer than sun_path: a slash and as many x as the array has bytes.
  EXPECT_FALSE(ParseListenAddress(
                   "unix:/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x'))
                   .ok());
}

// A folder of its own under the test's temporary folder.
std::string FreshFolder() {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/zarix-srv-XXXXXX";
  // mkdtemp writes the name over the XXXXXX, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  // Empty on failure, which the caller must test before building a path from it.
  return made ? made : "";
}

// Sends `request` whole over a new connection and reads until the server
// closes it.
std::string Exchange(const sockaddr* addr, socklen_t len,
                     const std::string& request) {
  const int fd = socket(addr->sa_family, SOCK_STREAM, 0);
  if (fd < 0) return "";
  std::string reply;
  // MSG_NOSIGNAL makes a send to a closed connection fail instead of ending the test program with
  // SIGPIPE. A failed connect or a short send leaves the reply empty.
  if (connect(fd, addr, len) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // recv gives 0 at the server's close and -1 on an error such as a reset; both end the loop and
    // keep what came before.
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

std::string OverTcp(int port, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Exchange(reinterpret_cast<sockaddr*>(&addr), sizeof addr, request);
}

std::string OverSocket(const std::string& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return Exchange(reinterpret_cast<sockaddr*>(&addr), sizeof addr, request);
}

// A handler that remembers what it was asked and answers with the path.
struct Recorder {
  std::mutex mu;
  std::vector<ServerRequest> seen;
  // The handler holds `this`, so the Recorder must outlive the server: the tests declare it first,
  // and it is destroyed last.
  ServerHandler Handler() {
    return [this](const ServerRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
      ServerReply reply;
      // Thrown after the push, so this request still counts in `seen`.
      if (r.path == "/throws") throw std::runtime_error("secret detail");
      if (r.path == "/only-get") {
        reply.status = 405;
        reply.allow = "GET, HEAD";
      }
      reply.body = r.method + " " + r.path + (r.local ? " local" : "");
      return reply;
    };
  }
};

// Port 0 has the system pick a free port, so tests running side by side do not collide.
// ParseListenAddress refuses 0, hence the address filled in by hand.
ListenAddress Loopback() {
  ListenAddress where;
  where.host = "127.0.0.1";
  where.port = 0;
  return where;
}

TEST(StatusServerTest, HandsEachRequestToTheHandlerWithSafeHeaders) {
  Recorder recorder;
  auto server = StatusServer::Start(Loopback(), recorder.Handler());
  ASSERT_TRUE(server.ok()) << server.status.message();
  const int port = (*server)->Port();
  ASSERT_GT(port, 0);

  // HTTP/1.0 without keep-alive makes the server close after its reply, which is what ends the
  // loop in Exchange.
  std::string reply =
      OverTcp(port, "GET /status.json?refresh=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  for (const char* header :
       {"Cache-Control: no-store", "X-Content-Type-Options: nosniff",
        "Referrer-Policy: no-referrer",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Security-Policy: default-src 'none'"}) {
    EXPECT_NE(reply.find(header), std::string::npos) << header << "\n" << reply;
  }
  // The query is not part of the path; the peer is this machine.
  EXPECT_NE(reply.find("\r\n\r\nGET /status.json local"), std::string::npos)
      << reply;

  // A body sent with a request is read and dropped, not handed on.
  reply =
      OverTcp(port, "POST /cycle HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
  // The blank line in the pattern ties the match to the start of the reply's body.
  EXPECT_NE(reply.find("\r\n\r\nPOST /cycle local"), std::string::npos)
      << reply;

  // This method reaches the handler like the others: the 405 and its Allow come from the Recorder,
  // and the transport passes them on.
  reply = OverTcp(port, "DELETE /only-get HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 405", 0), 0u) << reply;
  EXPECT_NE(reply.find("Allow: GET, HEAD"), std::string::npos) << reply;

  // An exception in the handler is a plain 500 that says nothing of it.
  reply = OverTcp(port, "GET /throws HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;

  // The server still runs, hence the lock. The four are the GET, the POST, the DELETE and the one
  // that threw; the POST's body caused no call of its own.
  std::lock_guard<std::mutex> lock(recorder.mu);
  ASSERT_EQ(recorder.seen.size(), 4u);
  EXPECT_EQ(recorder.seen[1].method, "POST");
}

TEST(StatusServerTest, RefusesRequestsLargerThanItsMemory) {
  Recorder recorder;
  ServerLimits limits;
  limits.memory_per_connection = 4096;
  auto server = StatusServer::Start(Loopback(), recorder.Handler(), limits);
  ASSERT_TRUE(server.ok()) << server.status.message();
  // The path alone is over 65536 characters, sixteen times the 4096 bytes a connection may use.
  const std::string reply =
      OverTcp((*server)->Port(), "GET /" + std::string(64 * 1024, 'a') +
                                     " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Either an error status or a closed connection; never the handler.
  if (!reply.empty()) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply.substr(0, 200);
  }
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_TRUE(recorder.seen.empty());
}

// Takes one path through its cases: free, a left-over socket, an ordinary file. Each server that
// starts has a block of its own, so its destructor has run before the file is looked for.
TEST(StatusServerTest, UnixSocketIsReplacedOnlyWhenItIsASocket) {
  const std::string dir = FreshFolder();
  ASSERT_FALSE(dir.empty());
  Recorder recorder;
  ListenAddress where;
  where.unix_socket = true;
  where.path = dir + "/status.sock";

  {
    auto first = StatusServer::Start(where, recorder.Handler());
    ASSERT_TRUE(first.ok()) << first.status.message();
    EXPECT_EQ((*first)->Port(), 0);
    const std::string reply =
        OverSocket(where.path, "HEAD /healthz HTTP/1.0\r\n\r\n");
    // The Recorder returns a body for HEAD as well; libmicrohttpd leaves it out.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    // HEAD: the headers alone.
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "") << reply;
  }
  struct stat st {};
  EXPECT_NE(lstat(where.path.c_str(), &st), 0) << "the socket was not removed";

  // A socket file left by a run that crashed is replaced.
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.path.data(), where.path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound socket leaves its file behind, just as a killed server would.
    close(fd);
    ASSERT_EQ(lstat(where.path.c_str(), &st), 0);
  }
  {
    auto second = StatusServer::Start(where, recorder.Handler());
    ASSERT_TRUE(second.ok()) << second.status.message();
    EXPECT_NE(OverSocket(where.path, "GET / HTTP/1.0\r\n\r\n")
                  .find("\r\n\r\nGET / local"),
              std::string::npos);
  }
  EXPECT_NE(lstat(where.path.c_str(), &st), 0) << "the socket was not removed";

  // Any other file at the path is left as it is and the start fails.
  std::ofstream(where.path) << "keep me\n";
  auto refused = StatusServer::Start(where, recorder.Handler());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status.message(),
            where.path + " exists and is not a socket");
  std::ifstream kept(where.path);
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "keep me");
  unlink(where.path.c_str());
  rmdir(dir.c_str());
}

// SO_REUSEADDR does not let two sockets listen on one address and port, so the second bind fails.
TEST(StatusServerTest, AnAddressInUseFailsTheStart) {
  Recorder recorder;
  auto first = StatusServer::Start(Loopback(), recorder.Handler());
  ASSERT_TRUE(first.ok()) << first.status.message();
  ListenAddress same = Loopback();
  // The real port is needed: 0 would simply get another free one.
  same.port = (*first)->Port();
  auto second = StatusServer::Start(same, recorder.Handler());
  ASSERT_FALSE(second.ok());
  // The rest of the message is the system's error text, which is not compared.
  EXPECT_EQ(second.status.message().rfind("cannot bind " + same.Text(), 0), 0u)
      << second.status.message();
}

}  // namespace
}  // namespace zarix

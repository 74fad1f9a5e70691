#include "fake_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "gtest/gtest.h"
#include "net/http.h"

namespace zarix::test {
namespace {

// A file descriptor that is closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// The registered CurlGlobal of every test program that links the fakes: it
// exists before the first test starts a thread and ends after the last. It
// also keeps libcurl off any proxy named in the environment, so that tests
// never leave the loopback interface.
class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    global_ = std::make_unique<CurlGlobal>();
  }
  void TearDown() override { global_.reset(); }

 private:
  std::unique_ptr<CurlGlobal> global_;
};

[[maybe_unused]] testing::Environment* const kCurlEnvironment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);

constexpr std::size_t kMaxHeadBytes = 64 << 10;
constexpr std::size_t kChunkBytes = 64 << 10;

std::string OpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The byte stream of one connection, with or without TLS. Blocking; a
// shutdown() of the socket from another thread ends any wait.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads up to `n` bytes into `buf`; 0 at the end of the stream or on error.
  std::size_t Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, buf,
                         static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    for (;;) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  // Writes all of `data`; false when the peer has gone.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = std::min<std::size_t>(data.size(), 1 << 20);
      if (ssl_ != nullptr) {
        int put = SSL_write(ssl_, data.data(), static_cast<int>(n));
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      } else {
        ssize_t put = send(fd_, data.data(), n, 0);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

std::string CertFile(const std::string& name) {
  return std::string(ZARIX_TEST_CERTS) + "/" + name;
}

std::string TestCaFile() { return CertFile("ca.pem"); }

bool WriteHashedCaFolder(const std::string& dir,
                         const std::vector<std::string>& pem_files) {
  for (const std::string& pem : pem_files) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(pem.c_str(), "r"),
                                                 &BIO_free);
    if (in == nullptr) return false;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (cert == nullptr) return false;
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_subject_name_hash(cert.get()));
    std::unique_ptr<BIO, decltype(&BIO_free)> out(
        BIO_new_file((dir + "/" + name).c_str(), "w"), &BIO_free);
    if (out == nullptr || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      return false;
    }
  }
  return true;
}

struct FakeServer::Impl {
  struct Connection {
    UniqueFd fd;        // guarded by mu; closed by the thread that serves it
    bool done = false;  // guarded by mu
    std::thread thread;
  };

  FakeServerOptions options;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::atomic<int> accepted{0};
  std::atomic<int> handshakes{0};
  std::atomic<int> resumed{0};

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::list<std::unique_ptr<Connection>> connections;

  bool Start();
  void Stop();
  void AcceptLoop();
  void JoinFinished();
  void Serve(Connection* conn);
  bool ReadRequest(Stream& stream, std::string& buffer, RecordedRequest* req,
                   bool* keep_alive);
  bool SendReply(Stream& stream, const FakeReply& reply, bool keep_alive);
  // Waits `ms` milliseconds; false when the server stops first.
  bool Sleep(int ms);
  void WaitForStop();
};

bool FakeServer::Impl::Start() {
#ifdef SIGPIPE
  // A client that goes away mid-reply must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (options.tls) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    const std::string cert = CertFile(options.cert + ".pem");
    const std::string key = CertFile(options.cert + ".key");
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      ADD_FAILURE() << "fake server: cannot load " << cert << ": "
                    << OpenSslErrors();
      return false;
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  if (int rc =
          getaddrinfo(options.address.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    ADD_FAILURE() << "fake server: bad address " << options.address << ": "
                  << gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, AddrinfoDeleter> addresses(found);

  listener.reset(
      socket(found->ai_family, found->ai_socktype, found->ai_protocol));
  int on = 1;
  if (listener.get() < 0 ||
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) !=
          0 ||
      bind(listener.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      listen(listener.get(), 128) != 0) {
    ADD_FAILURE() << "fake server: cannot listen on " << options.address
                  << " port " << options.port << ": " << std::strerror(errno);
    return false;
  }
  // Non-blocking, so that a connection the client abandons between poll()
  // and accept() cannot block the acceptor.
  fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);

  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound),
                  &bound_len) != 0) {
    ADD_FAILURE() << "fake server: getsockname: " << std::strerror(errno);
    return false;
  }
  if (bound.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  } else {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "fake server: pipe: " << std::strerror(errno);
    return false;
  }
  wake_read.reset(pipe_fds[0]);
  wake_write.reset(pipe_fds[1]);

  acceptor = std::thread(&Impl::AcceptLoop, this);
  return true;
}

void FakeServer::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  stop_cv.notify_all();
  if (acceptor.joinable()) {
    const char byte = 0;
    while (write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor.join();
  }
  // No connection is added any more. Wake every thread blocked on its
  // socket; the ones in a stall or a delay wake on stop_cv.
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& conn : connections) {
      if (conn->fd.get() >= 0) shutdown(conn->fd.get(), SHUT_RDWR);
    }
  }
  for (auto& conn : connections) {
    if (conn->thread.joinable()) conn->thread.join();
  }
  connections.clear();
}

void FakeServer::Impl::JoinFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (auto& conn : finished) conn->thread.join();
}

void FakeServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "fake server: poll: " << std::strerror(errno);
      return;
    }
    if (fds[1].revents != 0) return;
    JoinFinished();
    if ((fds[0].revents & POLLIN) == 0) continue;

    UniqueFd fd(accept(listener.get(), nullptr, nullptr));
    if (fd.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Some systems hand on the listener's O_NONBLOCK; connections block.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++accepted;

    auto conn = std::make_unique<Connection>();
    conn->fd = std::move(fd);
    Connection* raw = conn.get();
    std::lock_guard<std::mutex> lock(mu);
    connections.push_back(std::move(conn));
    raw->thread = std::thread(&Impl::Serve, this, raw);
  }
}

bool FakeServer::Impl::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(mu);
  return !stop_cv.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return stopping; });
}

void FakeServer::Impl::WaitForStop() {
  std::unique_lock<std::mutex> lock(mu);
  stop_cv.wait(lock, [this] { return stopping; });
}

void FakeServer::Impl::Serve(Connection* conn) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu);
    fd = conn->fd.get();
  }
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool abort = false;
  bool tls_up = false;
  if (ctx != nullptr) {
    ssl.reset(SSL_new(ctx.get()));
    if (ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 &&
        SSL_accept(ssl.get()) == 1) {
      ++handshakes;
      if (SSL_session_reused(ssl.get()) == 1) ++resumed;
      tls_up = true;
    } else {
      abort = true;
    }
    ERR_clear_error();
  }

  if (options.idle_close_ms > 0) {
    // A read that waits this long fails, which ends the connection.
    timeval idle{options.idle_close_ms / 1000,
                 static_cast<suseconds_t>(options.idle_close_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  }
  Stream stream(fd, tls_up ? ssl.get() : nullptr);
  std::string buffer;
  while (!abort) {
    RecordedRequest request;
    bool keep_alive = false;
    if (!ReadRequest(stream, buffer, &request, &keep_alive)) break;
    Handler handle;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (options.record) requests.push_back(request);
      handle = handler;
    }
    FakeReply reply = handle ? handle(request) : FakeReply{};
    if (reply.delay_ms > 0 && !Sleep(reply.delay_ms)) break;
    if (reply.stall) {
      WaitForStop();
      break;
    }
    if (reply.reset) {
      // Closing with a zero linger time sends RST instead of FIN.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      abort = true;
      break;
    }
    if (!SendReply(stream, reply, keep_alive)) break;
    if (!keep_alive || reply.close_delimited) break;
  }
  if (tls_up && !abort) SSL_shutdown(ssl.get());
  ERR_clear_error();
  ssl.reset();

  std::lock_guard<std::mutex> lock(mu);
  conn->fd.reset();
  conn->done = true;
}

bool FakeServer::Impl::ReadRequest(Stream& stream, std::string& buffer,
                                   RecordedRequest* req, bool* keep_alive) {
  char chunk[16 << 10];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes) return false;
    std::size_t n = stream.Read(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);

  std::string_view rest = head;
  std::size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest =
      eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);

  while (!rest.empty()) {
    eol = rest.find("\r\n");
    line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view()
                                         : rest.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    auto [it, inserted] = req->headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }

  // Clients of this program never send a chunked body.
  if (req->headers.count("transfer-encoding") != 0) return false;
  std::size_t length = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    const std::string& text = it->second;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
  }
  if (auto it = req->headers.find("expect");
      it != req->headers.end() && Lower(it->second) == "100-continue") {
    if (!stream.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (buffer.size() < length) {
    std::size_t n = stream.Read(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
  req->body = buffer.substr(0, length);
  buffer.erase(0, length);

  auto connection = req->headers.find("connection");
  const bool close =
      connection != req->headers.end() &&
      Lower(connection->second).find("close") != std::string::npos;
  *keep_alive = version == "HTTP/1.1" && !close;
  return true;
}

bool FakeServer::Impl::SendReply(Stream& stream, const FakeReply& reply,
                                 bool keep_alive) {
  const std::size_t length =
      reply.huge_body != 0 ? reply.huge_body : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     Reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) {
    head += "Content-Type: " + reply.content_type + "\r\n";
  }
  if (!reply.close_delimited) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  if (!keep_alive || reply.close_delimited) head += "Connection: close\r\n";
  head += "\r\n";

  const std::size_t send_bytes = reply.stall_in_body ? length / 2 : length;
  if (reply.huge_body == 0) {
    // One write for head and body, so that a small reply is one segment.
    if (!stream.Write(head + reply.body.substr(0, send_bytes))) return false;
  } else {
    if (!stream.Write(head)) return false;
    const std::string chunk(kChunkBytes, 'x');
    for (std::size_t sent = 0; sent < send_bytes;) {
      std::size_t n = std::min(kChunkBytes, send_bytes - sent);
      if (!stream.Write(std::string_view(chunk).substr(0, n))) return false;
      sent += n;
    }
  }
  if (reply.stall_in_body) {
    WaitForStop();
    return false;
  }
  return true;
}

FakeServer::FakeServer(FakeServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->Start();
}

FakeServer::~FakeServer() { impl_->Stop(); }

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::BaseUrl() const {
  const std::string& address = impl_->options.address;
  const std::string host =
      address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return std::string(impl_->options.tls ? "https://" : "http://") + host + ":" +
         std::to_string(impl_->port);
}

void FakeServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

int FakeServer::Connections() const { return impl_->accepted.load(); }

int FakeServer::Handshakes() const { return impl_->handshakes.load(); }
int FakeServer::Resumed() const { return impl_->resumed.load(); }

}  // namespace zarix::test

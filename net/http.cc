#include "net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "build_info.h"
#include "net/curl_url.h"

namespace zarix {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The most redirects one exchange follows.
constexpr int kMaxRedirects = 10;

// Idle handles kept for reuse. Each keeps its own connections and TLS
// session cache; a handful covers the overlapping cycles of one updater.
constexpr std::size_t kMaxIdleHandles = 4;

// The folder of the system trust store when libcurl names none.
constexpr char kSystemCaFolder[] = "/etc/ssl/certs";

// Where the write callback collects the reply body.
struct BodySink {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count,
                      void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->max_body - sink->body.size()) {
    sink->too_large = true;
    return 0;  // libcurl ends the exchange with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// The system trust store as libcurl was built to find it: its default CA
// bundle when that file can be read, else its default folder. While a CA
// folder is set too, libcurl's OpenSSL backend does not cache the trust
// store it builds and parses the whole bundle again for every new
// connection (see "TLS: libcurl's CA directory" in doc/BENCHMARKS.md). The
// folder holds the same certificates as the bundle, so it is dropped when
// the bundle exists. Without the bundle (a router whose certificates are
// only a hashed folder) the bundle is dropped instead: libcurl would
// otherwise refuse every connection for the missing file before looking in
// the folder. Looked at once, at the first exchange.
struct SystemTrust {
  std::string bundle;          // the bundle's path, readable; or empty
  std::string folder;          // the folder, when there is no bundle
  std::string missing_bundle;  // the default bundle's path when unreadable
};

const SystemTrust& systemTrust(CURL* handle) {
  static const SystemTrust trust = [handle] {
    SystemTrust t;
    char* bundle = nullptr;
    char* folder = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) != CURLE_OK) {
      bundle = nullptr;
    }
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &folder) != CURLE_OK) {
      folder = nullptr;
    }
    if (bundle != nullptr && access(bundle, R_OK) == 0) {
      t.bundle = bundle;
      return t;
    }
    if (bundle != nullptr) t.missing_bundle = bundle;
    t.folder = folder != nullptr ? folder : kSystemCaFolder;
    return t;
  }();
  return trust;
}

// Says, after a failed verification, where the certificates were looked
// for when the system trust store had no bundle, and what to do about it.
std::string missingBundleHint(const SystemTrust& trust) {
  return "; no CA bundle at " +
         (trust.missing_bundle.empty() ? std::string("the default path")
                                       : trust.missing_bundle) +
         " and none of " + trust.folder +
         " verified it: install one (OpenWrt: opkg install ca-bundle) or set "
         "ca_file";
}

Status tooLarge(std::size_t max_body) {
  return Status::Error("reply body larger than " + std::to_string(max_body) +
                       " bytes");
}

// One part of a parsed URL; empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part) {
  return CurlUrlPart(url, part).value_or("");
}

// Whether the redirect to `target` may be followed from a request to host
// `origin_host` under Redirects::kSameHostHttps. On success `*next` is the
// address to request, as the parser that checked it writes it, so that what
// was checked is what libcurl requests. The messages quote nothing of
// `target`: a server that was sent a secret could put it there.
Status checkSameHostHttps(const std::string& origin_host, const char* target,
                          std::string* next) {
  CurlUrl parsed = ParseCurlUrl(target);
  if (parsed == nullptr) {
    return Status::Error("redirect refused: unreadable address");
  }
  if (!EqualsIgnoringAsciiCase(urlPart(parsed.get(), CURLUPART_SCHEME),
                               "https")) {
    return Status::Error("redirect refused: not an https:// address");
  }
  const std::string host = urlPart(parsed.get(), CURLUPART_HOST);
  if (origin_host.empty() || !EqualsIgnoringAsciiCase(host, origin_host)) {
    return Status::Error("redirect refused: address on another host");
  }
  *next = urlPart(parsed.get(), CURLUPART_URL);
  if (next->empty()) {
    return Status::Error("redirect refused: unreadable address");
  }
  return Status();
}

// The outcome of a transfer on `h` that ended with `rc`, libcurl's text of
// it in `error_text`, and its body in `sink`.
Status transferStatus(CURL* h, CURLcode rc, const char* error_text,
                      const BodySink& sink) {
  if (rc == CURLE_OK) return Status();
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return tooLarge(sink.max_body);
  }
  // libcurl's texts name hosts, ports and protocols, never the request body,
  // so the login token cannot end up in an error message.
  std::string message =
      error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // libcurl calls the scheme of a refused redirect "not supported"; say what
  // happened.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    message = "redirect refused: " + message;
  }
  return Status::Error(std::move(message));
}

// Performs `request` on `h`, which holds every option but the redirect
// handling, following redirects under Redirects::kSameHostHttps within
// `timeout_ms` in all. Returns an error for a refused redirect or a time
// limit spent between hops; otherwise OK, with `*rc` the result of the last
// hop and `*sink` holding the last reply's body.
Status followSameHostHttps(CURL* h, const HttpRequest& request, long timeout_ms,
                           BodySink* sink, CURLcode* rc) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Parsed once: a request whose address libcurl cannot read fails in
  // curl_easy_perform with libcurl's message, before any redirect.
  const CurlUrl origin = ParseCurlUrl(request.url);
  const std::string origin_host =
      origin != nullptr ? urlPart(origin.get(), CURLUPART_HOST) : "";
  std::string next;
  for (int hop = 0;; ++hop) {
    // Each hop gets what is left of the exchange's one time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) {
      return Status::Error("Operation timed out after " +
                           std::to_string(timeout_ms) +
                           " milliseconds, following redirects");
    }
    *rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    if (*rc == CURLE_OK) *rc = curl_easy_perform(h);
    if (*rc != CURLE_OK) return Status();

    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr) {
      return Status();  // the final reply
    }
    if (hop == kMaxRedirects) {
      return Status::Error("redirect refused: more than " +
                           std::to_string(kMaxRedirects) + " redirects");
    }
    Status allowed = checkSameHostHttps(origin_host, target, &next);
    if (!allowed.ok()) return allowed;

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (request.is_post && (code == 301 || code == 302 || code == 303)) {
      // Once a GET, every later hop stays a GET: CURLOPT_HTTPGET drops the
      // POST until the handle is reset.
      *rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (*rc == CURLE_OK && !request.method.empty()) {
        *rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                               static_cast<char*>(nullptr));
      }
    }
    if (*rc == CURLE_OK) *rc = curl_easy_setopt(h, CURLOPT_URL, next.c_str());
    if (*rc != CURLE_OK) return Status();
    // Only the last reply's body is returned.
    sink->body.clear();
    sink->too_large = false;
  }
}

// OpenSSL looks up and caches its algorithms when a process makes its first
// TLS context; the first connection pays it, 2-4 ms of CPU on the machines
// measured (section "A cycle's cost" in doc/BENCHMARKS.md), between the
// address reply and the API's first handshake message. One context made and
// dropped at start-up fills those caches before any cycle; libcurl still
// makes its own context for every connection. Nothing is done when libcurl
// runs on another TLS library.
void warmTlsLibrary() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      std::strncmp(info->ssl_version, "OpenSSL/", 8) != 0) {
    return;
  }
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}

}  // namespace

CurlGlobal::CurlGlobal() {
  // A failure here leaves curl_easy_init returning null, which Perform
  // reports on every exchange.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  warmTlsLibrary();
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

Status HttpStatusError(long status) {
  return Status::Error("HTTP status " + std::to_string(status));
}

std::string TrustPathProblem(const std::string& path, bool folder) {
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return "does not exist";
    return std::string("cannot be looked at: ") + std::strerror(e);
  }
  if (folder && !S_ISDIR(st.st_mode)) return "is not a folder";
  if (!folder && S_ISDIR(st.st_mode)) {
    return "is a folder; name it with ca_path";
  }
  // A folder is searched by the certificate's hashed name: it needs x.
  if (access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  return "";
}

std::string UserAgent() { return "zarix/" ZARIX_VERSION " (" ZARIX_EMAIL ")"; }

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CurlEasy> idle;  // most recently used last

  CurlEasy Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CurlEasy handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void Give(CurlEasy handle) {
    // Drop every option, and with them the pointers into this exchange's
    // locals; connections and the TLS session cache stay with the handle.
    curl_easy_reset(handle.get());
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
    // Otherwise the handle is cleaned up here, closing its connections.
  }
};

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::Perform(const HttpRequest& request) {
  CurlEasy handle = pool_->Take();
  if (handle == nullptr) return Status::Error("cannot create a libcurl handle");
  CURL* h = handle.get();
  const bool follow_here = request.redirects == Redirects::kSameHostHttps;

  char error_text[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.max_body = request.max_body;
  CurlSlist headers;

  // Stops at the first option libcurl refuses; `rc` then says which failed.
  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (follow_here) {
    // The redirects are looked at below, one by one, before any is
    // followed; libcurl would resend the body, login token included, to
    // whatever https:// host a reply names.
    set(CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  set(CURLOPT_TIMEOUT_MS, options_.timeout_ms);
  // An empty proxy name turns proxies off, also those of the environment.
  if (request.direct || !request.unix_socket.empty()) set(CURLOPT_PROXY, "");
  if (!request.unix_socket.empty()) {
    set(CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  set(CURLOPT_IPRESOLVE, !request.family ? long{CURL_IPRESOLVE_WHATEVER}
                         : *request.family == IpFamily::kIpv4
                             ? long{CURL_IPRESOLVE_V4}
                             : long{CURL_IPRESOLVE_V6});
  set(CURLOPT_USERAGENT, UserAgent().c_str());
  // A null string turns the option's default off.
  auto path_or_null = [](const std::string& path) {
    return path.empty() ? nullptr : const_cast<char*>(path.c_str());
  };
  const SystemTrust* system_trust = nullptr;
  if (!options_.ca_file.empty() || !options_.ca_path.empty()) {
    set(CURLOPT_CAINFO, path_or_null(options_.ca_file));
    set(CURLOPT_CAPATH, path_or_null(options_.ca_path));
  } else {
    system_trust = &systemTrust(h);
    set(CURLOPT_CAINFO, path_or_null(system_trust->bundle));
    set(CURLOPT_CAPATH, path_or_null(system_trust->folder));
  }
  // Refuses early when the reply announces its length; the write callback
  // enforces the limit on bodies that do not.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  set(CURLOPT_WRITEFUNCTION, &writeBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  // The header list stays set for the whole exchange, so every hop of a
  // redirect sends it.
  // On failure curl_slist_append leaves the list as it was; on success it
  // returns the list's head, which is the same pointer unless it was empty.
  auto add_header = [&rc, &headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) {
      rc = CURLE_OUT_OF_MEMORY;
    } else {
      headers.release();
      headers.reset(list);
    }
  };
  if (request.is_post) {
    add_header("Content-Type: " + (request.content_type.empty()
                                       ? "application/x-www-form-urlencoded"
                                       : request.content_type));
  }
  for (const std::string& line : request.headers) add_header(line);
  if (headers != nullptr) set(CURLOPT_HTTPHEADER, headers.get());
  if (request.is_post) {
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    if (!request.method.empty()) {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  Status status;
  if (rc == CURLE_OK) {
    if (follow_here) {
      status = followSameHostHttps(h, request, options_.timeout_ms, &sink, &rc);
    } else {
      rc = curl_easy_perform(h);
    }
  }
  if (status.ok()) status = transferStatus(h, rc, error_text, sink);
  if (!status.ok() && system_trust != nullptr &&
      !system_trust->missing_bundle.empty() &&
      (rc == CURLE_PEER_FAILED_VERIFICATION ||
       rc == CURLE_SSL_CACERT_BADFILE)) {
    status = Status::Error(status.message() + missingBundleHint(*system_trust));
  }
  HttpReply reply;
  if (status.ok()) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
  }
  pool_->Give(std::move(handle));
  if (!status.ok()) return status;
  return reply;
}

}  // namespace zarix

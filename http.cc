#include "http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <utility>

#include "build_info.h"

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

// Idle handles kept for reuse. Each keeps its own connections and TLS
// session cache; a handful covers the overlapping cycles of one updater.
constexpr std::size_t kMaxIdleHandles = 4;

// Where the write callback collects the reply body.
struct BodySink {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count,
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

// Whether libcurl has a default CA bundle file and it is there. The system
// trust store then reaches libcurl twice: as that bundle, and as the CA
// directory beside it (Debian's libcurl has /etc/ssl/certs/ca-certificates.crt
// and /etc/ssl/certs). As long as a CA directory is set, libcurl's OpenSSL
// backend does not keep the store it builds, and every new connection parses
// the whole bundle again: about 25 ms of CPU for Debian's 140-odd
// certificates, against about 2 ms for a connection once the store built from
// the bundle alone is cached (CURLOPT_CA_CACHE_TIMEOUT, a day by default).
// Both hold the same certificates (update-ca-certificates writes the bundle
// from the directory's sources), so the directory is dropped when the bundle
// exists. Where libcurl has no default bundle, or it is missing, the
// directory stays: it may then be the only trust store. On OpenBSD libcurl's
// bundle is /etc/ssl/cert.pem, the base system's whole trust store, so
// whatever directory the build names adds nothing there.
// Looked at once, at the first exchange.
bool DefaultCaBundleExists(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO came with 7.84.0
  static const bool exists = [handle] {
    char* bundle = nullptr;
    return curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
           bundle != nullptr && access(bundle, R_OK) == 0;
  }();
  return exists;
#else
  (void)handle;
  return false;
#endif
}

Status TooLarge(std::size_t max_body) {
  return Status::Error("reply body larger than " + std::to_string(max_body) +
                       " bytes");
}

}  // namespace

CurlGlobal::CurlGlobal() {
  // A failure here leaves curl_easy_init returning null, which Perform
  // reports on every exchange.
  curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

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

HttpClient::HttpClient(std::string ca_file, long timeout_ms)
    : ca_file_(std::move(ca_file)),
      timeout_ms_(timeout_ms),
      pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<std::string> HttpClient::Perform(const HttpRequest& request) {
  Result<std::string> result;
  CurlEasy handle = pool_->Take();
  if (handle == nullptr) {
    result.status = Status::Error("cannot create a libcurl handle");
    return result;
  }
  CURL* h = handle.get();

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
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // The login token travels in the body of API requests, and libcurl sends
  // the body again on a 307 or 308; a redirect must not carry it in clear.
  set(CURLOPT_REDIR_PROTOCOLS_STR,
      request.https_redirects_only ? "https" : "http,https");
  set(CURLOPT_TIMEOUT_MS, timeout_ms_);
  set(CURLOPT_IPRESOLVE,
      request.ip_version == IpVersion::kIpv4Only   ? long{CURL_IPRESOLVE_V4}
      : request.ip_version == IpVersion::kIpv6Only ? long{CURL_IPRESOLVE_V6}
                                                   : long{CURL_IPRESOLVE_WHATEVER});
  set(CURLOPT_USERAGENT, UserAgent().c_str());
  if (!ca_file_.empty()) {
    set(CURLOPT_CAINFO, ca_file_.c_str());
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (DefaultCaBundleExists(h)) {
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Refuses early when the reply announces its length; the write callback
  // enforces the limit on bodies that do not.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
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
        static_cast<curl_off_t>(request.form_body.size()));
    set(CURLOPT_POSTFIELDS, request.form_body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  if (rc == CURLE_OK) rc = curl_easy_perform(h);

  if (rc == CURLE_OK) {
    result.value = std::move(sink.body);
  } else if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    result.status = TooLarge(request.max_body);
  } else {
    // libcurl's texts name hosts, ports and protocols, never the request
    // body, so the login token cannot end up in an error message.
    std::string message =
        error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // libcurl calls the scheme of a refused redirect "not supported"; say
    // what happened.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
      message = "redirect refused: " + message;
    }
    result.status = Status::Error(std::move(message));
  }
  pool_->Give(std::move(handle));
  return result;
}

}  // namespace zarix

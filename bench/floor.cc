// The floor: the least a careful libcurl program doing the updater's job
// needs, to measure the updater against. It asks the echo endpoint for the
// address at once and then once per period, each family's address from its
// own URL over that family only, all on one easy handle it keeps; and at
// start it sends one HTTPS form POST to the API's Record.List on a second
// easy handle, which it also keeps. Each exchange writes one time-stamped
// line to standard error. No threads of its own, no configuration file, no
// JSON: libcurl with its defaults (the system trust store among them) and a
// time limit.
//
// Keeping the handle is what a careful program does, and with libcurl's
// defaults it brings both savings on the periodic GET: the connection stays
// open between periods (libcurl drops an idle one after 118 s,
// CURLOPT_MAXAGE_CONN, longer than the period), so no TCP or TLS set-up at
// all while the server keeps it; and when the server has closed it, the new
// connection resumes the TLS session the handle cached
// (CURLOPT_SSL_SESSIONID_CACHE), an abbreviated handshake without the
// certificate chain and its verification.
//
// Usage: zarix_floor --get-url URL [--get6-url URL] --post-url URL
//                    [--form BODY] [--period-ms 30000] [--ticks N]
//                    [--thread-per-get 1]
// --get-url is asked over IPv4 and --get6-url, when given, over IPv6, one
// after the other in each period, as the updater does for A and AAAA
// records. The addresses must be given: the floor has none of its own, so
// that it never reaches a real host by mistake (the benchmark passes the
// real endpoints' names only inside its private network). With --ticks, it
// stops after that many periods; without, it runs until killed. With
// --thread-per-get 1, each period's GETs run on a new thread that nobody
// waits for, as the updater runs each cycle: the floor of that design.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void Line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char prefix[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  }
  const std::string line = prefix + text + "\n";
  if (write(2, line.data(), line.size()) < 0) {
    // Nowhere to report it.
  }
}

// One exchange on `handle`; logs the outcome.
void Exchange(CURL* handle, const char* what) {
  std::string body;
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
    body.pop_back();
  }
  if (body.size() > 40) body.resize(40);
  Line(std::string(what) + " " +
       (rc == CURLE_OK ? std::to_string(status) + " " + body
                       : std::string(curl_easy_strerror(rc))));
}

CURL* NewHandle(const std::string& url) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) std::exit(1);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  return handle;
}

// The period's GETs on the one kept handle: the IPv4 address, then the IPv6
// one when asked for.
void Gets(CURL* handle, const std::string& url4, const std::string& url6) {
  curl_easy_setopt(handle, CURLOPT_URL, url4.c_str());
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, long{CURL_IPRESOLVE_V4});
  Exchange(handle, "GET");
  if (url6.empty()) return;
  curl_easy_setopt(handle, CURLOPT_URL, url6.c_str());
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, long{CURL_IPRESOLVE_V6});
  Exchange(handle, "GET6");
}

}  // namespace

int main(int argc, char** argv) {
  long period_ms = 30000;
  long ticks = -1;
  bool thread_per_get = false;
  std::string get_url;
  std::string get6_url;
  std::string post_url;
  std::string form = "login_token=4242%2Cfloor&format=json&domain=example.com";
  if (argc % 2 == 0) {
    std::fprintf(stderr, "zarix_floor: every option takes a value\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--period-ms") {
      period_ms = std::atol(argv[i + 1]);
    } else if (flag == "--ticks") {
      ticks = std::atol(argv[i + 1]);
    } else if (flag == "--get-url") {
      get_url = argv[i + 1];
    } else if (flag == "--get6-url") {
      get6_url = argv[i + 1];
    } else if (flag == "--post-url") {
      post_url = argv[i + 1];
    } else if (flag == "--form") {
      form = argv[i + 1];
    } else if (flag == "--thread-per-get") {
      thread_per_get = std::atol(argv[i + 1]) != 0;
    } else {
      std::fprintf(stderr, "zarix_floor: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (get_url.empty() || post_url.empty()) {
    std::fprintf(stderr, "zarix_floor: --get-url and --post-url are needed\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  std::signal(SIGPIPE, SIG_IGN);

  CURL* get = NewHandle(get_url);
  CURL* post = NewHandle(post_url);
  curl_easy_setopt(post, CURLOPT_POSTFIELDS, form.c_str());

  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(period_ms);
  Clock::time_point next = Clock::now() + period;
  Gets(get, get_url, get6_url);
  Exchange(post, "POST");
  for (long tick = 0; ticks < 0 || tick < ticks; ++tick) {
    std::this_thread::sleep_until(next);
    next += period;
    if (thread_per_get) {
      // The GETs are over long before the next period (10 s limit each,
      // 30 s period).
      std::thread([get, &get_url, &get6_url] {
        Gets(get, get_url, get6_url);
      }).detach();
    } else {
      Gets(get, get_url, get6_url);
    }
  }
  curl_easy_cleanup(post);
  curl_easy_cleanup(get);
  curl_global_cleanup();
  return 0;
}

// libcurl's URL parser in RAII types, for the code that reads URLs the way
// the transport will: the configuration checks, the redirect policy, the
// notification requests and the redaction of URL parts.
//
// Thread safety: the functions keep no state; the parser needs no
// curl_global_init.
#ifndef ZARIX_NET_CURL_URL_H_
#define ZARIX_NET_CURL_URL_H_

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace zarix {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

// `url` as libcurl's parser reads it with `flags` (CURLU_*), or null when
// it cannot (or no handle could be had). The parser reads a C string: it
// stops at a NUL byte.
inline CurlUrl ParseCurlUrl(const std::string& url, unsigned int flags = 0) {
  CurlUrl parsed(curl_url());
  if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL,
                                        url.c_str(), flags) != CURLUE_OK) {
    return nullptr;
  }
  return parsed;
}

// One part of a parsed URL as libcurl writes it (percent-encoded); none
// when the URL has none.
inline std::optional<std::string> CurlUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  const CurlText owned(text);
  return std::string(text);
}

}  // namespace zarix

#endif  // ZARIX_NET_CURL_URL_H_

#include "net/secret_values.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "net/curl_url.h"

namespace zarix {
namespace {

constexpr char kHidden[] = "…";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with each %XX as its byte and, as a query writes a space, each '+'
// as a space.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 +
                                      hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The pieces of `text` between the separators `separators`, empty ones
// included.
std::vector<std::string> split(const std::string& text,
                               const char* separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(separators, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The value of a query item "name=value", or the whole item without '='.
std::string queryValue(const std::string& item) {
  const std::size_t eq = item.find('=');
  return eq == std::string::npos ? item : item.substr(eq + 1);
}

}  // namespace

void SecretValues::Add(const std::string& value) {
  if (value.size() < kMinSecretBytes) return;
  const auto at = std::lower_bound(values_.begin(), values_.end(), value);
  if (at == values_.end() || *at != value) values_.insert(at, value);
}

void SecretValues::AddLoginToken(const std::string& login_token) {
  Add(login_token);
  const std::size_t comma = login_token.find(',');
  if (comma != std::string::npos) Add(login_token.substr(comma + 1));
}

void SecretValues::addEncoded(const std::string& value) {
  Add(value);
  Add(percentDecoded(value));
}

void SecretValues::AddUrl(const std::string& url, bool path) {
  const CurlUrl parsed = ParseCurlUrl(url, CURLU_NON_SUPPORT_SCHEME);
  if (parsed == nullptr) {
    Add(url);
    return;
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    if (const auto text = CurlUrlPart(parsed.get(), part)) addEncoded(*text);
  }
  if (const auto query = CurlUrlPart(parsed.get(), CURLUPART_QUERY)) {
    for (const std::string& item : split(*query, "&")) {
      addEncoded(queryValue(item));
    }
  }
  // A fragment is never sent, but it is written in the file like the rest.
  if (const auto fragment = CurlUrlPart(parsed.get(), CURLUPART_FRAGMENT)) {
    addEncoded(*fragment);
    for (const std::string& item : split(*fragment, "&")) {
      addEncoded(queryValue(item));
    }
  }
  if (!path) return;
  if (const auto whole = CurlUrlPart(parsed.get(), CURLUPART_PATH)) {
    addPath(*whole);
  }
  // The path as written too: libcurl drops "/x/.." and "/./" from its own.
  const std::size_t authority = url.find("://");
  if (authority != std::string::npos) {
    const std::size_t start = url.find_first_of("/?#", authority + 3);
    if (start != std::string::npos && url[start] == '/') {
      addPath(url.substr(start, url.find_first_of("?#", start) - start));
    }
  }
}

void SecretValues::addPath(const std::string& path) {
  for (const std::string& segment : split(path, "/")) {
    std::vector<std::string> pieces = split(segment, ".:");
    pieces.push_back(segment);
    for (const std::string& piece : pieces) {
      addEncoded(piece);
      // Telegram's "bot<ID>:<TOKEN>": the ID and the pair alone.
      if (piece.rfind("bot", 0) == 0) addEncoded(piece.substr(3));
    }
  }
}

std::string SecretValues::Redact(std::string text) const {
  // A value may itself hold "…", so a pass can join what was around a
  // removed run into a value: passes go on until one finds nothing. Each
  // finding shortens the text (a value has at least 4 bytes, "…" 3), so
  // this ends.
  for (;;) {
    std::vector<bool> hidden;
    for (const std::string& value : values_) {
      // Every occurrence, overlapping ones included ("aaaa" in "aaaaa").
      for (std::size_t at = text.find(value); at != std::string::npos;
           at = text.find(value, at + 1)) {
        if (hidden.empty()) hidden.resize(text.size(), false);
        std::fill(hidden.begin() + at, hidden.begin() + at + value.size(),
                  true);
      }
    }
    if (hidden.empty()) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!hidden[i]) {
        out.push_back(text[i]);
      } else if (i == 0 || !hidden[i - 1]) {
        out += kHidden;
      }
    }
    text = std::move(out);
  }
}

std::string ShownUrl(const std::string& url) {
  const CurlUrl parsed = ParseCurlUrl(url, CURLU_NON_SUPPORT_SCHEME);
  if (parsed == nullptr) return kHidden;
  const auto user = CurlUrlPart(parsed.get(), CURLUPART_USER);
  const auto password = CurlUrlPart(parsed.get(), CURLUPART_PASSWORD);
  const auto query = CurlUrlPart(parsed.get(), CURLUPART_QUERY);
  const auto fragment = CurlUrlPart(parsed.get(), CURLUPART_FRAGMENT);
  bool changed = false;
  // Nothing of a URL libcurl cannot rewrite is shown.
  const auto set = [&](CURLUPart part, const char* text) {
    changed = true;
    return curl_url_set(parsed.get(), part, text, 0) == CURLUE_OK;
  };
  // The user information as one "…": the user name is a secret value too.
  if (user || password) {
    if (!set(CURLUPART_USER, kHidden) || !set(CURLUPART_PASSWORD, nullptr)) {
      return kHidden;
    }
  }
  if (fragment && !set(CURLUPART_FRAGMENT, kHidden)) return kHidden;
  if (query) {
    std::string shown;
    bool hides = false;
    const std::vector<std::string> items = split(*query, "&");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& item = items[i];
      const std::size_t eq = item.find('=');
      if (i > 0) shown += '&';
      if (eq != std::string::npos) shown += item.substr(0, eq + 1);
      if (eq == std::string::npos ? !item.empty() : eq + 1 < item.size()) {
        shown += kHidden;
        hides = true;
      }
    }
    if (hides && !set(CURLUPART_QUERY, shown.c_str())) return kHidden;
  }
  if (!changed) return url;
  const auto whole = CurlUrlPart(parsed.get(), CURLUPART_URL);
  return whole ? *whole : kHidden;
}

}  // namespace zarix

// The configured secrets, as values to take out of texts that come from
// elsewhere (libcurl's messages, an echo service's, a notification
// service's or the DNSPod API's answer, any error message made of them)
// before such a text reaches the log, standard output or a notification.
// The program fills one from its whole configuration (SecretsOf,
// secrets.h); notify.cc fills one per target for RedactTarget. Which values
// of a URL are secret is decided here (AddUrl).
//
// What the program counts as a secret:
//   - the token API's login token as "ID,TOKEN" and the TOKEN alone (the ID
//     alone is an account number, not a secret);
//   - the API 3.0 SecretId and SecretKey;
//   - of each notification target's URL: the user name and the password;
//     each path segment, each part of one split at '.' and ':' (ServerChan's
//     "KEY.send", Telegram's "botID:TOKEN"), and each of those without a
//     leading "bot", from the path as written and as libcurl reads it; each
//     query value (the text after the first '=' of an item, or the whole
//     item without '='); the fragment and its values; and the target's
//     `secret` and `chat_id`; the whole URL when libcurl cannot read it;
//   - of each echo source's URL: the user name, the password, each query
//     value and the fragment, as above.
// URL parts count both as written and percent-decoded.
//
// What is left: values shorter than kMinSecretBytes (4) bytes, which cannot
// be told from ordinary text ("bot", "api", "v2", "up", a chat's "-12")
// and would blank letters and digits everywhere; a secret that short is
// guessed in moments anyway. Longer common words of a URL's path ("send",
// "robot", "webhook") are values like any other and are blanked in foreign
// texts too, which costs those texts a word and nothing else. Host names,
// ports, schemes, query names, webhook body templates and interface names
// are no secrets.
//
// Redaction is for foreign texts: callers pass it an error's message or a
// service's answer, never a whole report or log line, so the program's own
// fixed texts, record names and addresses around it stay as they are.
//
// Thread safety: a SecretValues is immutable once built; share it freely.
#ifndef ZARIX_NET_SECRET_VALUES_H_
#define ZARIX_NET_SECRET_VALUES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zarix {

// The shortest value taken out of a text.
inline constexpr std::size_t kMinSecretBytes = 4;

class SecretValues {
 public:
  // No values: Redact returns its text unchanged.
  SecretValues() = default;

  // Adds `value` when it has at least kMinSecretBytes bytes.
  void Add(const std::string& value);
  // Adds a DNSPod login token "ID,TOKEN": whole, and the token alone (the
  // ID is an account number, no secret).
  void AddLoginToken(const std::string& login_token);
  // Adds the secret parts of `url`: its user name, password, query values
  // and fragment; with `path`, its path segments and their parts too (see
  // above). The whole URL when libcurl cannot read it.
  void AddUrl(const std::string& url, bool path);

  // `text` with every occurrence of every value replaced by "…", found by
  // bytes in the text as it came: a run of bytes that one or more
  // occurrences cover (one value inside another, two that overlap or
  // touch) becomes a single "…", so no part of a longer value is left
  // beside a shorter one.
  std::string Redact(std::string text) const;

 private:
  // Adds `value` as written and percent-decoded.
  void addEncoded(const std::string& value);
  // Adds the segments of `path` and their parts.
  void addPath(const std::string& path);

  // Distinct values of at least kMinSecretBytes, sorted.
  std::vector<std::string> values_;
};

// `url` (an echo source's) as a person may be shown it, holding none of the
// values AddUrl takes from it: unchanged when it has no user information,
// query value or fragment; otherwise libcurl's form of it with the user
// information, each query value and the fragment replaced by "…"
// (https://…@host/ip?token=…#…). "…" alone when libcurl cannot read or
// rewrite it.
std::string ShownUrl(const std::string& url);

}  // namespace zarix

#endif  // ZARIX_NET_SECRET_VALUES_H_

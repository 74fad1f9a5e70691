/*
 * Computes request signatures by joining strings and hashing them with OpenSSL, keeping no state
 * between calls. Tc3Sign drives the rest: the payload's hash goes into the canonical request,
 * whose hash goes into the string to sign, which is then signed with a key derived for one date
 * and service. Header names and values pass through canonicalHeaders wherever they are used, so
 * the header lines and the list of names agree in order and spelling. The first hash or MAC that
 * fails ends the work, and its status is returned.
 */
#include "dnspod/tc3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/ascii.h"

namespace zarix {
namespace {

// Ends the credential scope and is also the last message of the key derivation, so a change here
// alters both.
constexpr char kTc3Terminator[] = "tc3_request";

// Strips spaces and tabs only, not line breaks. The result points into the argument's storage and
// must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The headers of `request` as (lower-case name, canonical value), sorted by
// name.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(
    const Tc3Request& request) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    out.emplace_back(AsciiLowered(trim(name)), AsciiLowered(trim(value)));
  }
  // Sorting has to follow the lowering: in ASCII, "X-TC-Action" comes before "host", but
  // "x-tc-action" comes after it.
  std::sort(out.begin(), out.end());
  return out;
}

// Floor division, so that instants before the epoch fall on the day before.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so -1 / 86400 gives 0 with remainder -1; the quotient is then
  // lowered to -1, the day before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<std::string> Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    return Status::Error("cannot compute SHA-256");
  }
  return HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a larger size would not survive the cast below.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Status::Error("HMAC key too long");
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           mac, &length) == nullptr) {
    return Status::Error("cannot compute HMAC-SHA256");
  }
  // The length is passed explicitly because a MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over the bits of its
    // neighbours.
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out += kAlphabet[(n >> shift) & 0x3f];
    }
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "f" (0x66) gives the indices 25 and 32, "Zg", and
    // padding fills the group to four characters.
    std::uint32_t n =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 0x3f];
    out += kAlphabet[(n >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(n >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xff would otherwise give a negative index.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string Tc3Date(std::int64_t timestamp) {
  // Days since 1970-01-01 to a civil date: count from 0000-03-01 so that the
  // leap day ends a year, then split into 400-year eras of 146097 days.
  const std::int64_t days = floorDiv(timestamp, 86400) + 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;  // [0, 146096]
  // The terms take out the leap days passed so far, so that dividing by 365 gives the year. For
  // 2000-02-29, day 146096 of era 4, this is (146096 - 100 + 4 - 1) / 365 = 399.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                                    day_of_era / 36524 - day_of_era / 146096) /
                                   365;  // [0, 399]
  // Day 0 is March 1. The same example gives 146096 - (145635 + 99 - 3) = 365, a day that only
  // leap years reach.
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths follow a pattern of 153 days in five months. Day 365 gives 1827 /
  // 153 = 11, February, and the next line gives 365 - 337 + 1 = 29.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;  // [0, 11]
  const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const std::int64_t month =
      month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  // January and February close a year that began the March before, hence the extra one: 399 + 1600
  // + 1 = 2000.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d",
                static_cast<long long>(year), static_cast<int>(month),
                static_cast<int>(day));
  return text;
}

std::string Tc3CredentialScope(std::int64_t timestamp,
                               std::string_view service) {
  return Tc3Date(timestamp) + "/" + std::string(service) + "/" + kTc3Terminator;
}

std::string Tc3SignedHeaders(const Tc3Request& request) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(request)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string Tc3CanonicalRequest(const Tc3Request& request,
                                std::string_view hashed_payload) {
  std::string out =
      request.method + "\n" + request.path + "\n" + request.query + "\n";
  for (const auto& [name, value] : canonicalHeaders(request)) {
    out += name + ":" + value + "\n";
  }
  // Each header line already ends in a newline, so the one added first here makes the blank line
  // between the headers and their names.
  out += "\n" + Tc3SignedHeaders(request) + "\n";
  out += hashed_payload;
  return out;
}

std::string Tc3StringToSign(std::int64_t timestamp,
                            std::string_view credential_scope,
                            std::string_view hashed_canonical_request) {
  return std::string(kTc3Algorithm) + "\n" + std::to_string(timestamp) + "\n" +
         std::string(credential_scope) + "\n" +
         std::string(hashed_canonical_request);
}

Result<std::string> Tc3SigningKey(std::string_view secret_key,
                                  std::string_view date,
                                  std::string_view service) {
  // The secret goes in as the key and the date as the message. Each raw MAC, not its hex form, is
  // the key of the next step.
  Result<std::string> key = HmacSha256("TC3" + std::string(secret_key), date);
  if (!key.ok()) return key;
  key = HmacSha256(key.value(), service);
  if (!key.ok()) return key;
  return HmacSha256(key.value(), kTc3Terminator);
}

std::string Tc3Authorization(std::string_view secret_id,
                             std::string_view credential_scope,
                             std::string_view signed_headers,
                             std::string_view signature) {
  return std::string(kTc3Algorithm) + " Credential=" + std::string(secret_id) +
         "/" + std::string(credential_scope) +
         ", SignedHeaders=" + std::string(signed_headers) +
         ", Signature=" + std::string(signature);
}

Result<Tc3Signature> Tc3Sign(const Tc3Request& request,
                             const Tc3Credentials& credentials,
                             std::string_view service, std::int64_t timestamp) {
  Tc3Signature s;

  Result<std::string> hashed = Sha256Hex(request.payload);
  if (!hashed.ok()) return hashed.status;
  s.hashed_payload = std::move(hashed.value());
  s.canonical_request = Tc3CanonicalRequest(request, s.hashed_payload);

  s.credential_scope = Tc3CredentialScope(timestamp, service);
  Result<std::string> hashed_request = Sha256Hex(s.canonical_request);
  if (!hashed_request.ok()) return hashed_request.status;
  s.string_to_sign =
      Tc3StringToSign(timestamp, s.credential_scope, hashed_request.value());

  // The date comes from the same timestamp as the scope's, so the key and the scope name the same
  // day.
  Result<std::string> key =
      Tc3SigningKey(credentials.secret_key, Tc3Date(timestamp), service);
  if (!key.ok()) return key.status;
  Result<std::string> mac = HmacSha256(key.value(), s.string_to_sign);
  if (!mac.ok()) return mac.status;
  s.signature = HexEncode(mac.value());

  // Lists the names from the same request again, so they match those inside the canonical request
  // that was signed.
  s.authorization = Tc3Authorization(credentials.secret_id, s.credential_scope,
                                     Tc3SignedHeaders(request), s.signature);
  return s;
}

}  // namespace zarix

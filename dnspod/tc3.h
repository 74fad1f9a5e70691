// TC3-HMAC-SHA256, the request signature of DNSPod's API 3.0 (and of the
// other Tencent Cloud APIs), as pure functions over the parts of a request.
//
// A signature is made in four steps, each a function below so that tests can
// check every intermediate value:
//   1. the canonical request: method, path, query, the signed headers (names
//      and values in lower case, trimmed, sorted by name), the signed header
//      names, and the SHA-256 of the payload, one per line;
//   2. the string to sign: the algorithm, the timestamp, the credential scope
//      "DATE/SERVICE/tc3_request" (DATE the UTC date of the timestamp) and
//      the SHA-256 of the canonical request;
//   3. the signing key: HMAC-SHA256 chained over DATE, SERVICE and
//      "tc3_request", starting from "TC3" followed by the SecretKey;
//   4. the signature: HMAC-SHA256 of the string to sign under that key, in
//      lower-case hex; the Authorization header carries it with the SecretId,
//      the scope and the signed header names.
// Tc3Sign runs them all. Hashes and MACs are OpenSSL's (libcrypto); the
// functions that call it return an error value in the unlikely case that
// OpenSSL cannot compute one.
//
// Timestamps are seconds since the Unix epoch as std::int64_t, whatever the
// size of time_t; the date is computed here, without the C library's time
// functions.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_TC3_H_
#define ZARIX_TC3_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace zarix {

inline constexpr char kTc3Algorithm[] = "TC3-HMAC-SHA256";

// The parts of one HTTP request that the signature covers.
struct Tc3Request {
  std::string method = "POST";
  std::string path = "/";  // the canonical URI
  std::string query;       // the canonical query string; empty for a POST
  // The headers to sign, as sent, in any order and letter case. Each name
  // must appear once; "content-type" and "host" are required by the API.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;  // the request body, byte for byte
};

// A key pair of the API: the SecretId names it, the SecretKey signs.
struct Tc3Credentials {
  std::string secret_id;
  std::string secret_key;
};

// Every value the signature is built from, and the result.
struct Tc3Signature {
  std::string hashed_payload;     // hex SHA-256 of the payload
  std::string canonical_request;  // step 1
  std::string credential_scope;   // "DATE/SERVICE/tc3_request"
  std::string string_to_sign;     // step 2
  std::string signature;          // step 4, lower-case hex
  std::string authorization;      // the Authorization header's value
};

// The lower-case hex SHA-256 of `data`. Fails only when the crypto library
// does.
Result<std::string> Sha256Hex(std::string_view data);

// The raw 32-byte HMAC-SHA256 of `data` under `key`. Fails only when the
// crypto library does.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// `bytes` in lower-case hex, two digits a byte.
std::string HexEncode(std::string_view bytes);

// `bytes` in standard base64 (RFC 4648, section 4), padded with '='.
std::string Base64Encode(std::string_view bytes);

// The UTC date of `timestamp` (seconds since the Unix epoch) as "YYYY-MM-DD",
// proleptic Gregorian, for any timestamp whose year has at most four digits.
std::string Tc3Date(std::int64_t timestamp);

// "DATE/SERVICE/tc3_request" for the UTC date of `timestamp`.
std::string Tc3CredentialScope(std::int64_t timestamp,
                               std::string_view service);

// The names of the headers of `request`, in lower case, sorted, joined by
// ';': e.g. "content-type;host;x-tc-action".
std::string Tc3SignedHeaders(const Tc3Request& request);

// The canonical request of `request`, given the hex SHA-256 of its payload.
std::string Tc3CanonicalRequest(const Tc3Request& request,
                                std::string_view hashed_payload);

// The string to sign, given the hex SHA-256 of the canonical request.
std::string Tc3StringToSign(std::int64_t timestamp,
                            std::string_view credential_scope,
                            std::string_view hashed_canonical_request);

// The raw signing key derived from `secret_key` for `date` ("YYYY-MM-DD")
// and `service`.
Result<std::string> Tc3SigningKey(std::string_view secret_key,
                                  std::string_view date,
                                  std::string_view service);

// The Authorization header's value:
// "TC3-HMAC-SHA256 Credential=ID/SCOPE, SignedHeaders=NAMES, Signature=HEX".
std::string Tc3Authorization(std::string_view secret_id,
                             std::string_view credential_scope,
                             std::string_view signed_headers,
                             std::string_view signature);

// Signs `request` for `service` at `timestamp` with `credentials`: all four
// steps. Fails only when OpenSSL does.
Result<Tc3Signature> Tc3Sign(const Tc3Request& request,
                             const Tc3Credentials& credentials,
                             std::string_view service, std::int64_t timestamp);

}  // namespace zarix

#endif  // ZARIX_TC3_H_

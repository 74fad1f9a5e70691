// The configured secrets of the program as one SecretValues
// (net/secret_values.h says what counts as one), for the foreign texts that
// -check prints, the notifications carry and the status server shows.
#ifndef ZARIX_SECRETS_H_
#define ZARIX_SECRETS_H_

#include <cstddef>
#include <string>

#include "config.h"
#include "net/secret_values.h"

namespace zarix {

// Every secret of `config`: the login token as "ID,TOKEN" and the token
// alone, the key pair, each notification target's (AddTargetSecrets,
// notify.h) and each echo source's URL without its path.
SecretValues SecretsOf(const Config& config);

// The most of a reason (an error's text) that notices and the status server
// tell, in bytes: an API's message may be any text, and 64 waiting notices
// per target stay small.
inline constexpr std::size_t kMaxReasonBytes = 512;

// `reason` as people are told it: every value of `secrets` taken out, then
// cut to kMaxReasonBytes at a character's boundary and marked "…" where
// cut. Cut after the secrets are out, so that no cut leaves half of one.
std::string ToldReason(const SecretValues& secrets, const std::string& reason);

}  // namespace zarix

#endif  // ZARIX_SECRETS_H_

// The configured secrets of the program as one SecretValues
// (net/secret_values.h says what counts as one), for the foreign texts that
// -check prints and the notifications carry.
#ifndef ZARIX_SECRETS_H_
#define ZARIX_SECRETS_H_

#include "config.h"
#include "net/secret_values.h"

namespace zarix {

// Every secret of `config`: the login token as "ID,TOKEN" and the token
// alone, the key pair, each notification target's (AddTargetSecrets,
// notify.h) and each echo source's URL without its path.
SecretValues SecretsOf(const Config& config);

}  // namespace zarix

#endif  // ZARIX_SECRETS_H_

// What the whole-program tests share with their main (e2e_main.cc), which
// sets up a private network and mount namespace before any test runs.
#ifndef ZARIX_TESTS_E2E_H_
#define ZARIX_TESTS_E2E_H_

#include <string>

namespace zarix::testing {

// Empty when the namespace is ready; otherwise why the cases must skip.
const std::string& E2eSkipReason();

// The hosts file inside the namespace: the echo name always points at
// loopback; the API's name only when `with_api`.
std::string HostsFile(bool with_api);
void SetHostsFile(bool with_api);

}  // namespace zarix::testing

#endif  // ZARIX_TESTS_E2E_H_

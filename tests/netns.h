// A private network for whole-program tests and benchmarks: the calling
// process moves into a network and mount namespace of its own, where
//   - only loopback exists (brought up), so nothing can reach a real host;
//   - /etc/hosts points api.ipify.org (and, while wanted, dnsapi.cn and
//     dnspod.tencentcloudapi.com) at 127.0.0.1;
//   - /etc/resolv.conf names a resolver on loopback where none listens, so a
//     name missing from the hosts file fails at once;
//   - /etc/ssl/certs holds only the test CA, as the system trust store.
// Programs started from inside, such as the real updater with its compiled-in
// addresses, talk to fakes listening on ports 443 and 80.
#ifndef ZARIX_TESTS_NETNS_H_
#define ZARIX_TESTS_NETNS_H_

#include <string>

namespace zarix::testing {

// Sets the namespace up. Call it before any thread starts. Returns "" on
// success, or why it could not be done (not root, no namespaces).
std::string EnterPrivateNetwork();

// The hosts file inside the namespace: the echo name always points at
// loopback; the names of both DNSPod APIs only when `with_api`.
std::string HostsFile(bool with_api);
void SetHostsFile(bool with_api);

}  // namespace zarix::testing

#endif  // ZARIX_TESTS_NETNS_H_

// A private network for whole-program tests and benchmarks: the calling
// process moves into a network and mount namespace of its own, where
//   - only loopback exists (brought up), so nothing can reach a real host;
//   - loopback also holds the IPv6 address kEchoAddress6;
//   - /etc/hosts points the echo names at loopback: api.ipify.org at
//     kEchoAddress4 only, api6.ipify.org at kEchoAddress6 only, and the test
//     names echo.zarix.test and other.zarix.test at both; the notification
//     services' names (kNotifyHosts) at kNotifyAddress; and, while wanted,
//     dnsapi.cn, dnspod.tencentcloudapi.com and
//     dnspod.intl.tencentcloudapi.com at 127.0.0.1;
//   - /etc/resolv.conf names a resolver on loopback where none listens, so a
//     name missing from the hosts file fails at once;
//   - /etc/ssl/certs holds only the test CA, as the system trust store.
// Programs started from inside, such as the real updater with its compiled-in
// addresses, talk to fakes listening on ports 443 and 80: the API on
// 127.0.0.1, the echo on kEchoAddress4 and kEchoAddress6.
#ifndef ZARIX_TESTS_NETNS_H_
#define ZARIX_TESTS_NETNS_H_

#include <string>

namespace zarix::test {

// The echo endpoint's addresses inside the namespace. The IPv6 one is not
// ::1: for an IPv4 lookup, glibc reads a hosts-file line of ::1 as
// 127.0.0.1, where the API listens.
inline constexpr char kEchoAddress4[] = "127.0.0.2";
inline constexpr char kEchoAddress6[] = "fd00:ec::1";

// The notification services' names and the loopback address they point at,
// where FakeNotify (fake_notify.h) listens; notify.zarix.test stands for a
// self-hosted server.
inline constexpr char kNotifyAddress[] = "127.0.0.3";
inline constexpr char kNotifyHosts[] =
    "qyapi.weixin.qq.com oapi.dingtalk.com open.feishu.cn open.larksuite.com "
    "api.telegram.org api.day.app sctapi.ftqq.com hc-ping.com "
    "notify.zarix.test";

// Sets the namespace up. Call it before any thread starts. Returns "" on
// success, or why it could not be done (not root, no namespaces).
std::string EnterPrivateNetwork();

// The hosts file inside the namespace: the echo names always point at
// loopback; the names of both DNSPod APIs only when `with_api`.
std::string HostsFile(bool with_api);
void SetHostsFile(bool with_api);

}  // namespace zarix::test

#endif  // ZARIX_TESTS_NETNS_H_

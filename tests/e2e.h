// What the whole-program tests share: the private network set up by their
// main (e2e_main.cc), the echo endpoint, an installed copy of the program
// with its configuration, and reading its log.
#ifndef ZARIX_TESTS_E2E_H_
#define ZARIX_TESTS_E2E_H_

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "netns.h"
#include "process.h"

namespace zarix::test {

// Empty when the namespace is ready; otherwise why the cases must skip.
const std::string& E2eSkipReason();

// Skips the case when the private network could not be made; under CI (the
// environment variable CI set), where it must work, fails it instead.
#define ZARIX_SKIP_WITHOUT_NAMESPACE()                          \
  do {                                                          \
    const std::string& reason = ::zarix::test::E2eSkipReason(); \
    if (!reason.empty()) {                                      \
      if (std::getenv("CI") != nullptr) FAIL() << reason;       \
      GTEST_SKIP() << reason;                                   \
    }                                                           \
  } while (0)

// The token the installed program is configured with, and its secret half,
// which must never appear in anything the program writes.
inline constexpr char kSecret[] = "s3cr3t-t0ken-never-shown";
inline constexpr char kToken[] = "4242,s3cr3t-t0ken-never-shown";

// The addresses the echo endpoint reports to IPv4 and to IPv6 clients.
inline constexpr char kAddress[] = "203.0.113.7";
inline constexpr char kAddress6[] = "2001:db8::7";

// A clean environment for the program: no proxy variables, UTC.
std::vector<std::string> ProgramEnv();

// The echo endpoint under every echo name of the namespace (see netns.h):
// TLS on port 443 of kEchoAddress4 and kEchoAddress6, and plain http on
// port 80 of kEchoAddress4. Each
// listener answers its own family's address, kAddress over IPv4 and
// kAddress6 over IPv6; a fault set for the host name a request names wins,
// then a fault set for every name.
class Echo {
 public:
  Echo();
  void SetFault(Handler fault);  // an empty handler clears it
  // A fault for requests to `host` only (e.g. "other.zarix.test").
  void SetHostFault(const std::string& host, Handler fault);
  // The requests of every listener.
  std::vector<RecordedRequest> Requests() const;
  // The listeners one by one: TLS over IPv4 and IPv6, plain http over IPv4.
  const FakeServer& Tls4() const { return v4_; }
  const FakeServer& Tls6() const { return v6_; }
  const FakeServer& Plain() const { return plain_; }

 private:
  FakeReply answer(const RecordedRequest& request, const char* address);

  mutable std::mutex mu_;
  Handler fault_;
  std::map<std::string, Handler> host_faults_;
  FakeServer v4_;
  FakeServer v6_;
  FakeServer plain_;
};

// The configuration Install writes by default: [common] with the token, and
// the A records www.example.com and nas.example.org.
std::string DefaultConfigText();

// A temporary folder holding a copy of the program and a zarix.ini beside it
// holding `config_text`.
class Install {
 public:
  explicit Install(const std::string& config_text = DefaultConfigText());
  ~Install();
  std::string Binary() const { return dir_ + "/zarix"; }
  std::string Config() const { return dir_ + "/zarix.ini"; }
  // The folder itself, removed with everything in it with the Install.
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The messages of the complete log lines in `err`, each checked for the
// "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> LogMessages(const std::string& err);
std::size_t CountLines(const std::string& err);

// A condition for ChildProcess::WaitFor: the program has written at least
// `n` complete lines to stderr.
std::function<bool(const std::string& out, const std::string& err)>
LinesAtLeast(std::size_t n);

// Expects that the token kSecret is in neither what `zarix` wrote to stdout
// nor what it wrote to stderr.
void ExpectNoSecret(const ChildProcess& zarix);

// The three log lines for `address`.
std::string Unchanged(const std::string& address = kAddress);
std::string Succeeded(const std::string& record,
                      const std::string& address = kAddress);
std::string Failed(const std::string& record,
                   const std::string& address = kAddress);

}  // namespace zarix::test

#endif  // ZARIX_TESTS_E2E_H_

// What the whole-program tests share: the private network set up by their
// main (e2e_main.cc), the echo endpoint on port 80, an installed copy of the
// program with its configuration, and reading its log.
#ifndef ZARIX_TESTS_E2E_H_
#define ZARIX_TESTS_E2E_H_

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "netns.h"

namespace zarix::testing {

// Empty when the namespace is ready; otherwise why the cases must skip.
const std::string& E2eSkipReason();

// Skips the case when the private network could not be made; under CI (the
// environment variable CI set), where it must work, fails it instead.
#define ZARIX_SKIP_WITHOUT_NAMESPACE()                                   \
  do {                                                                   \
    const std::string& reason = ::zarix::testing::E2eSkipReason();       \
    if (!reason.empty()) {                                               \
      if (std::getenv("CI") != nullptr) FAIL() << reason;                \
      GTEST_SKIP() << reason;                                            \
    }                                                                    \
  } while (0)

// The token the installed program is configured with, and its secret half,
// which must never appear in anything the program writes.
inline constexpr char kSecret[] = "s3cr3t-t0ken-never-shown";
inline constexpr char kToken[] = "4242,s3cr3t-t0ken-never-shown";

// The address the echo endpoint reports.
inline constexpr char kAddress[] = "203.0.113.7";

// A clean environment for the program: no proxy variables, UTC.
std::vector<std::string> ProgramEnv();

// The echo endpoint on 127.0.0.1:80 (api.ipify.org inside the namespace),
// answering kAddress, or while a fault is set, the fault's reply.
class Echo {
 public:
  Echo();
  void SetFault(Handler fault);  // an empty handler clears it
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  mutable std::mutex mu_;
  Handler fault_;
  FakeServer server_;
};

// A temporary folder holding a copy of the program and a zarix.ini beside it
// that configures the records www.example.com and nas.example.org.
class Install {
 public:
  Install();
  ~Install();
  std::string Binary() const { return dir_ + "/zarix"; }
  std::string Config() const { return dir_ + "/zarix.ini"; }

 private:
  std::string dir_;
};

// The messages of the complete log lines in `err`, each checked for the
// "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> LogMessages(const std::string& err);
std::size_t CountLines(const std::string& err);

// The three log lines for kAddress.
std::string Unchanged();
std::string Succeeded(const std::string& record);
std::string Failed(const std::string& record);

}  // namespace zarix::testing

#endif  // ZARIX_TESTS_E2E_H_

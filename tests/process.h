// Running the built program as a child process in tests: its output, its
// exit status, and (for a program that runs until killed) reading its
// standard error as it goes.
#ifndef ZARIX_TESTS_PROCESS_H_
#define ZARIX_TESTS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zarix::test {

// The program the tests start: the file the environment variable
// ZARIX_TEST_PROGRAM names when it is set (a self-contained build, or a
// build for another architecture), otherwise the one built with the tests.
std::string ProgramUnderTest();

// Puts a runnable copy of the program under test at `path` (mode 0755).
// When the environment variable ZARIX_TEST_EMULATOR is set, to a command
// and its arguments separated by spaces (such as
// "/usr/bin/qemu-aarch64"), the copy goes to `path` + ".bin" and `path` is
// a shell script that replaces itself with that command running the copy:
// the process ID, the arguments and the descriptors stay those the test
// started.
void InstallProgram(const std::string& path);

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the file to execute; `arg0`, when non-empty, is
// passed as argv[0] instead) with standard input empty, waits for it to end,
// and collects both outputs. Kills it after `timeout`.
ProcessResult RunProcess(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds timeout = std::chrono::seconds(20),
    const std::string& arg0 = "");

// How a ChildProcess's standard descriptors differ from the usual: standard
// input on /dev/null, output and error on pipes the ChildProcess reads.
struct ChildStdio {
  // Descriptors among 0, 1 and 2 left closed in the child; out() or err()
  // then stays empty.
  std::vector<int> closed;
  // When >= 0, the child's standard error is (a copy of) this descriptor,
  // which the caller keeps, instead of the pipe; err() then stays empty.
  int err_fd = -1;
};

// A child that keeps running; killed (SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  // `env` replaces the environment when non-empty.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {},
                        const ChildStdio& stdio = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `done(out, err)` holds or `timeout` passes; returns
  // whether it held.
  bool WaitFor(const std::function<bool(const std::string& out,
                                        const std::string& err)>& done,
               std::chrono::milliseconds timeout);
  // Reads whatever output arrives within `time`.
  void Drain(std::chrono::milliseconds time);

  bool Running();  // false once it has ended
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void readSome(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_PROCESS_H_

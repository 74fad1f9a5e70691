#include "base/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace zarix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using End = CommandOutcome::End;

// The tests' commands are run through /bin/sh; the program never does.
constexpr char kShell[] = "/bin/sh";
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

using test::TempDir;

Result<CommandOutcome> Shell(const std::string& script,
                             const CommandLimits& limits = {}) {
  return RunCommand(kShell, {"-c", script}, kEnv, limits);
}

// Whether this process has a child that is not reaped.
bool HasUnreapedChild() {
  errno = 0;
  return !(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RunCommandTest, EndsAreToldApartAndTheChildIsAlwaysReaped) {
  CommandLimits quick;
  quick.time = milliseconds(300);
  quick.grace = seconds(10);
  const struct {
    const char* name;
    std::string script;
    End end;
    int status;  // kExited
    int signal;  // kSignaled, kTimedOut
    std::string output;
    std::string message;  // CommandStatus's, "" for OK
  } cases[] = {
      {"success", "exit 0", End::kExited, 0, 0, "", ""},
      {"success with output", "echo fine", End::kExited, 0, 0, "fine\n", ""},
      {"non-zero status with output on both streams",
       "echo 'no route' >&2; echo second; exit 3", End::kExited, 3, 0,
       "no route\nsecond\n", "exited with status 3: no route"},
      {"non-zero status, silent", "exit 1", End::kExited, 1, 0, "",
       "exited with status 1"},
      {"killed by a signal of its own", "kill -KILL $$", End::kSignaled, 0,
       SIGKILL, "", "killed by signal 9"},
      {"over the time limit: SIGTERM to its group",
       "echo started; sleep 30; echo never", End::kTimedOut, 0, SIGTERM,
       "started\n", "timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    Result<CommandOutcome> run = Shell(c.script, quick);
    ASSERT_TRUE(run.ok()) << run.status.message();
    EXPECT_EQ(run->end, c.end);
    if (c.end == End::kExited) {
      EXPECT_EQ(run->status, c.status);
    } else {
      EXPECT_EQ(run->signal, c.signal);
    }
    EXPECT_EQ(run->output, c.output);
    EXPECT_EQ(run->output_bytes, c.output.size());
    const Status status = CommandStatus(*run, quick);
    EXPECT_EQ(status.ok(), c.message.empty());
    EXPECT_EQ(status.message(), c.message);
    // Nowhere near the grace: SIGTERM ended it.
    EXPECT_LT(Clock::now() - start, seconds(9));
    EXPECT_FALSE(HasUnreapedChild());
  }
}

TEST(RunCommandTest, OneThatIgnoresSigtermGetsSigkillAfterTheGrace) {
  TempDir dir;
  CommandLimits limits;
  limits.time = milliseconds(200);
  limits.grace = milliseconds(300);
  // It and its child (which inherits the ignoring) stay past SIGTERM; the
  // child writes its process ID first, to be looked for afterwards.
  const std::string pid_file = dir.path() + "/pid";
  Result<CommandOutcome> run = Shell(
      "trap '' TERM; sleep 30 & echo $! > " + pid_file + "; wait", limits);
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->end, End::kTimedOut);
  EXPECT_EQ(run->signal, SIGKILL);
  EXPECT_EQ(CommandStatus(*run, limits).message(), "timed out after 200 ms");
  EXPECT_FALSE(HasUnreapedChild());
  // SIGKILL went to the group: the background sleep is gone too (or, where
  // nothing reaps orphans, a zombie).
  const pid_t sleeper = std::atoi(dir.Read("pid").c_str());
  ASSERT_GT(sleeper, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string state_file = "/proc/" + std::to_string(sleeper) + "/stat";
    std::ifstream stat(state_file);
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    gone = (kill(sleeper, 0) != 0 && errno == ESRCH) || state == "Z";
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(RunCommandTest, TheEnvironmentIsExactlyTheOneGiven) {
  // A variable of this process that must not reach the command.
  ASSERT_EQ(setenv("ZARIX_PARENT_ONLY", "leaked", 1), 0);
  const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "ZARIX_EVENT=changed",
      "ZARIX_REASON=a value with spaces, = and \"quotes\"",
      "ZARIX_OLD=",
  };
  // env itself, no shell between: a shell adds variables of its own.
  Result<CommandOutcome> run = RunCommand("/usr/bin/env", {}, env);
  unsetenv("ZARIX_PARENT_ONLY");
  ASSERT_TRUE(run.ok()) << run.status.message();
  ASSERT_TRUE(run->Succeeded()) << run->output;
  std::vector<std::string> got = Lines(run->output);
  std::vector<std::string> want = env;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(RunCommandTest, ArgumentsArriveAsGivenWithoutAShellReadingThem) {
  TempDir dir;
  // printf prints each argument on a line of its own, as it came.
  const std::vector<std::string> args = {"%s\\n", "two words", "$HOME", "*",
                                         "a;b|c", "",          "'\"\\"};
  Result<CommandOutcome> run = RunCommand("/usr/bin/printf", args, kEnv);
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->output, "two words\n$HOME\n*\na;b|c\n\n'\"\\\n");
}

TEST(RunCommandTest, StandardInputIsDevNull) {
  // cat ends at once on an empty input; a terminal or a pipe of the test
  // runner would hold it until the time limit.
  CommandLimits limits;
  limits.time = seconds(10);
  Result<CommandOutcome> run =
      Shell("cat; if [ /dev/stdin -ef /dev/null ]; then echo null; fi", limits);
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->end, End::kExited);
  EXPECT_EQ(run->output, "null\n");
}

TEST(RunCommandTest, NoDescriptorOfThisProcessReachesTheChild) {
  // Descriptors without close-on-exec, at numbers the shell leaves alone,
  // as a library might leave them.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int numbers[] = {47, 48, 200};
  ASSERT_EQ(dup2(p[0], numbers[0]), numbers[0]);
  ASSERT_EQ(dup2(p[1], numbers[1]), numbers[1]);
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, numbers[2]), numbers[2]);
  // 3 is where the child keeps its report of a failed execve; the others
  // are the pipe and the file at their own numbers too.
  std::string script = "for n in 0 1 2 3";
  for (int fd : {p[0], p[1], file, numbers[0], numbers[1], numbers[2]}) {
    script += " " + std::to_string(fd);
  }
  script += "; do if [ -e /dev/fd/$n ]; then echo open $n; fi; done";
  Result<CommandOutcome> run = Shell(script);
  for (int fd : {p[0], p[1], file, numbers[0], numbers[1], numbers[2]}) {
    close(fd);
  }
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->output, "open 0\nopen 1\nopen 2\n");
}

TEST(RunCommandTest, SignalsStartAtTheirDefaults) {
  if (access("/proc/self/status", R_OK) != 0) {
    GTEST_SKIP() << "no /proc/self/status to read the signal masks from";
  }
  // As in the program: SIGPIPE ignored, SIGUSR1 blocked in this thread.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t usr1, mask_before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &mask_before), 0);
  Result<CommandOutcome> run = RunCommand(
      "/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, kEnv);
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->output,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommandTest, OutputIsBoundedAndAChildWritingMuchStillFinishes) {
  CommandLimits limits;
  limits.time = seconds(60);
  const std::size_t kTenMegabytes = 10u << 20;
  Result<CommandOutcome> run =
      Shell("head -c " + std::to_string(kTenMegabytes) +
                " /dev/zero | tr '\\0' x; echo; echo done >&2; exit 2",
            limits);
  ASSERT_TRUE(run.ok()) << run.status.message();
  EXPECT_EQ(run->end, End::kExited);
  EXPECT_EQ(run->status, 2);
  EXPECT_EQ(run->output, std::string(limits.kept, 'x'));
  EXPECT_EQ(run->output_bytes, kTenMegabytes + 1 + 5);
  // The message keeps its first line short.
  EXPECT_EQ(CommandStatus(*run, limits).message(),
            "exited with status 2: " + std::string(200, 'x') + "…");
}

TEST(RunCommandTest, AFileThatCannotRunIsAnErrorAndLeavesNoChild) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "#!/bin/sh\nexit 0\n", 0644);
  const std::string bad_interpreter =
      dir.Write("bad", "#!/nonexistent/interpreter\n", 0755);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {plain, "cannot run: Permission denied"},
      {bad_interpreter, "cannot run: No such file or directory"},
      {dir.path() + "/missing", "cannot run: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<CommandOutcome> run = RunCommand(c.path, {}, kEnv);
    // root may run a file without execute bits only when one is set.
    EXPECT_FALSE(run.ok());
    EXPECT_EQ(run.status.message(), c.error);
    EXPECT_FALSE(HasUnreapedChild());
  }
}

TEST(RunCommandTest, RunsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      Result<CommandOutcome> run =
          Shell("sleep 0.1; echo " + std::to_string(i));
      outputs[i] = run.ok() ? run->output : run.status.message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
  }
  EXPECT_FALSE(HasUnreapedChild());
}

TEST(CommandOutputLineTest, FirstLineThatSaysSomethingEscapedAndCut) {
  const struct {
    std::string output;
    std::string line;
  } cases[] = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"\n  \n  wg0: no such device \r\nsecond line\n", "wg0: no such device"},
      {"no newline at the end", "no newline at the end"},
      {"a\x01"
       "b\tc\x7f"
       "d\x1b[31m",
       "a\\x01b\\x09c\\x7fd\\x1b[31m"},
      {"not UTF-8: \xff\xfe", "not UTF-8: \\xff\\xfe"},
      {"中文错误", "中文错误"},
      {std::string(300, 'x'), std::string(200, 'x') + "…"},
      // 150 two-byte characters: cut after 100 of them, none split.
      {[] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "é";
         return s + "…";
       }()},
      // An escape that would cross the bound goes whole.
      {std::string(198, 'x') + "\x01", std::string(198, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(CommandOutputLine(c.output), c.line);
  }
}

TEST(CommandStatusTest, SaysHowTheRunEnded) {
  CommandLimits production;
  CommandLimits short_limit;
  short_limit.time = milliseconds(1500);
  auto outcome = [](End end, int status, int signal, std::string output) {
    CommandOutcome o;
    o.end = end;
    o.status = status;
    o.signal = signal;
    o.output = std::move(output);
    return o;
  };
  const struct {
    CommandOutcome outcome;
    const CommandLimits& limits;
    std::string message;
  } cases[] = {
      {outcome(End::kExited, 0, 0, "all well\n"), production, ""},
      {outcome(End::kExited, 3, 0, "bad\n"), production,
       "exited with status 3: bad"},
      {outcome(End::kSignaled, 0, 9, ""), production, "killed by signal 9"},
      {outcome(End::kSignaled, 0, 11, "crashing now\n"), production,
       "killed by signal 11: crashing now"},
      {outcome(End::kTimedOut, 0, SIGTERM, "busy\n"), production,
       "timed out after 30 s"},
      {outcome(End::kTimedOut, 0, 0, ""), short_limit,
       "timed out after 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Status s = CommandStatus(c.outcome, c.limits);
    EXPECT_EQ(s.ok(), c.message.empty());
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST(CommandFileProblemTest, OnlyAnAbsolutePathToAnExecutableFileWill) {
  TempDir dir;
  const std::string runnable = dir.Write("run", "#!/bin/sh\n", 0755);
  const std::string plain = dir.Write("plain", "#!/bin/sh\n", 0644);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(runnable.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {runnable, ""},
      {link, ""},
      {"/bin/sh", ""},
      {"", "is not an absolute path"},
      {"bin/x", "is not an absolute path"},
      {"./run", "is not an absolute path"},
      {"~/bin/x", "is not an absolute path"},
      {dir.path() + "/missing", "does not exist"},
      {runnable + "/below", "does not exist"},
      {plain, "is not an executable file"},
      {dir.path(), "is not an executable file"},
      {"/dev/null", "is not an executable file"},
      {std::string("/bin/sh\0x", 9), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CommandFileProblem(c.path), c.problem);
  }
}

}  // namespace
}  // namespace zarix

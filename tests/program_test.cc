// The entry point, run as the built program: banner, options, diagnostics,
// usage text and exit statuses. No case here reaches a complete
// configuration, so no case ever starts the update schedule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "build_info.h"
#include "flags.h"
#include "process.h"

namespace zarix {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunProcess;

const std::string kBanner = std::string("welcome to our website ") +
                            ZARIX_WEBSITE + "\n" + std::string(40, '-') +
                            "\n腾讯扣扣：" + ZARIX_IM_NUMBER + "\n电子邮箱：" +
                            ZARIX_EMAIL + "\n" + std::string(40, '-') + "\n";

// A temporary directory holding a copy of the program, removed afterwards.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& dir_name) {
    char tmpl[] = "/tmp/zarix-prog-XXXXXX";
    base_ = mkdtemp(tmpl);
    dir_ = base_ + "/" + dir_name;
    fs::create_directories(dir_);
    binary_ = dir_ + "/zarix";
    test::InstallProgram(binary_);
  }
  ~ProgramCopy() { fs::remove_all(base_); }
  const std::string& dir() const { return dir_; }
  const std::string& binary() const { return binary_; }

  void Write(const std::string& name, const std::string& text) const {
    FILE* f = fopen((dir_ + "/" + name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }

 private:
  std::string base_, dir_, binary_;
};

const char kCommonOnly[] = "[common]\nid = 1\ntoken = secret\n";
const char kComplete[] =
    "[common]\nid = 1\ntoken = secret\n[domain<a>]\ndomain = example.com\n"
    "prefix = www\n";

TEST(ProgramTest, CommandLines) {
  ProgramCopy prog("plain");
  prog.Write("common.ini", kCommonOnly);
  prog.Write("complete.ini", kComplete);
  const std::string usage = UsageText(prog.binary(), prog.dir() + "/zarix.ini");
  const std::string common = prog.dir() + "/common.ini";
  const std::string complete = prog.dir() + "/complete.ini";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no arguments and no file beside", {}, 0, ""},
      {"common section without domains", {"-c", common}, 0, ""},
      {"missing file", {"-c", prog.dir() + "/none.ini"}, 0, ""},
      {"undefined option",
       {"-x"},
       2,
       "flag provided but not defined: -x\n" + usage},
      {"undefined long option with value",
       {"--verbose=1"},
       2,
       "flag provided but not defined: -verbose\n" + usage},
      {"value missing", {"-c"}, 2, "flag needs an argument: -c\n" + usage},
      {"help", {"-h"}, 2, usage},
      {"long help", {"--help"}, 2, usage},
      {"three dashes", {"---"}, 2, "bad flag syntax: ---\n" + usage},
      // The second -c is read: were it the first, the program would run.
      {"last -c wins", {"-c", complete, "-c", common}, 0, ""},
      {"option-like value is a path", {"-c", "-h"}, 0, ""},
      {"empty value", {"-c="}, 0, ""},
      {"equals form", {"--c=" + common}, 0, ""},
      {"options after -- ignored", {"--", "-x", "-c", complete}, 0, ""},
      {"options after a word ignored", {"word", "-x"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {prog.binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, c.err);
  }
}

// -version prints its lines alone, with no banner, reads no configuration
// (one that would end the program with an error is not looked at) and exits
// 0; the first lines are the program's and libcurl's.
TEST(ProgramTest, VersionPrintsTheLibrariesAndExits) {
  ProgramCopy prog("plain");
  prog.Write("bad.ini", "[common]\nsecret_id = half\n");
  ProcessResult r =
      RunProcess({prog.binary(), "-version", "-c", prog.dir() + "/bad.ini"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out.rfind(std::string("zarix ") + ZARIX_VERSION + "\nlibcurl/", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\nlibmicrohttpd/"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kBanner), std::string::npos) << r.out;
}

TEST(ProgramTest, UsageNamesTheProgramAsInvoked) {
  ProgramCopy prog("plain");
  ProcessResult r = RunProcess({prog.binary(), "-h"}, std::chrono::seconds(20),
                               "zarix-by-another-name");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.rfind("Usage of zarix-by-another-name:\n", 0), 0u) << r.err;
}

TEST(ProgramTest, DefaultPathIsQuotedInUsage) {
  // A space, a double quote, a non-ASCII letter and a control byte.
  ProgramCopy prog("odd \"dir\" é\x01x");
  ProcessResult r = RunProcess({prog.binary(), "-h"});
  EXPECT_EQ(r.exit_status, 2);
  const std::string dir_quoted = prog.dir().substr(0, prog.dir().rfind('/'));
  const std::string want = "    \t (default \"" + dir_quoted +
                           "/odd \\\"dir\\\" é\\x01x/zarix.ini\")\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST(ProgramTest, ReaderGoneAwayDoesNotKillTheProgram) {
  // Standard output is a pipe whose reader has already gone: writing the
  // banner fails, and the program carries on to its normal end.
  ProgramCopy prog("plain");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(prog.binary().c_str(), "zarix", "-c", "/nonexistent/zarix.ini",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProgramTest, ConfigurationThatNeverComesOrNeverEndsEndsTheProgram) {
  ProgramCopy prog("plain");
  const std::string fifo = prog.dir() + "/fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      // Nobody ever opens it for writing.
      {"FIFO without a writer", fifo},
      // Endless: the program stops at its size limit.
      {"/dev/zero", "/dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProcess({prog.binary(), "-c", c.path});
    ASSERT_FALSE(r.timed_out);
    // As for an unreadable file: an incomplete configuration.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
  }
}

// How a run with the configuration in a pipe went.
struct PipedRun {
  std::size_t taken = 0;  // bytes of the text the program took in
  bool exited = false;
  int exit_status = -1;
};

// Runs `binary -c /dev/fd/N`, N the read end of a pipe, as a shell runs
// `zarix -c <(printf ...)`, and writes `text` into the pipe while the
// program runs. Gives up, killing the program, when it takes nothing for
// 20 s.
PipedRun RunWithPipedConfiguration(const std::string& binary,
                                   const std::string& text) {
  // The program may stop reading early; the write must then fail, not kill
  // the test.
  signal(SIGPIPE, SIG_IGN);
  PipedRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    execl(binary.c_str(), "zarix", "-c", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  while (run.taken < text.size()) {
    pollfd p = {fds[1], POLLOUT, 0};
    if (poll(&p, 1, 20000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n =
        write(fds[1], text.data() + run.taken, text.size() - run.taken);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EPIPE: the program closed the pipe
    run.taken += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exited = true;
    run.exit_status = WEXITSTATUS(status);
  }
  return run;
}

TEST(ProgramTest, ConfigurationThroughAPipeIsReadUpToTheLimit) {
  ProgramCopy prog("plain");
  // The [common] section, then comment lines: far more than a pipe holds, so
  // the writer finishes only if the program reads on to the end.
  const auto document = [](std::size_t size) {
    std::string text = kCommonOnly;
    while (text.size() < size) text += "# " + std::string(97, 'c') + "\n";
    text.resize(size);
    return text;
  };
  const struct {
    const char* name;
    std::size_t size;
    bool whole;
  } cases[] = {
      {"512 KiB, read to its end", 512u << 10, true},
      {"exactly 1 MiB, read to its end", 1u << 20, true},
      {"4 MiB, reading stops past 1 MiB", 4u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PipedRun run =
        RunWithPipedConfiguration(prog.binary(), document(c.size));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    if (c.whole) {
      EXPECT_EQ(run.taken, c.size);
    } else {
      EXPECT_LT(run.taken, c.size);
    }
  }
}

}  // namespace
}  // namespace zarix

// The entry point, run as the built program: banner, options, diagnostics,
// usage text and exit statuses. No case here reaches a complete
// configuration, so no case ever starts the update schedule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_info.h"
#include "flags.h"
#include "process.h"

namespace zarix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProcess;

const std::string kBanner =
    std::string("welcome to our website ") + ZARIX_WEBSITE + "\n" +
    std::string(40, '-') + "\n腾讯扣扣：" + ZARIX_IM_NUMBER + "\n电子邮箱：" +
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
    fs::copy_file(ZARIX_BINARY, binary_);
    chmod(binary_.c_str(), 0755);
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
  const std::string usage =
      UsageText(prog.binary(), prog.dir() + "/zarix.ini");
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
      {"undefined option", {"-x"}, 2,
       "flag provided but not defined: -x\n" + usage},
      {"undefined long option with value", {"--verbose=1"}, 2,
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
  const std::string want =
      "    \t (default \"" + dir_quoted + "/odd \\\"dir\\\" é\\x01x/zarix.ini\")\n";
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

}  // namespace
}  // namespace zarix

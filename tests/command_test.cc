// The program running a command target against the fakes: the environment a
// change reaches the command with (and nothing of the program's own, no
// token), a command that fails once retried and delivered, -check's test
// run, and the configuration errors of a command that cannot run. The
// commands are shell scripts the tests write; the program runs them without
// a shell of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "process.h"

namespace zarix::test {
namespace {

using testing::HasSubstr;
using testing::Not;

FakeServerOptions ApiOptions() {
  return FakeServerOptions{true, "server", "127.0.0.1", 443};
}

// Writes an executable script `name` into `install`'s folder; returns its
// path.
std::string WriteScript(const Install& install, const std::string& name,
                        const std::string& body) {
  const std::string path = install.Dir() + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "NAME=value" lines of an env dump, by name.
std::map<std::string, std::string> Variables(const std::string& dump) {
  std::map<std::string, std::string> out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A [notify<hook>] section running `path` with `lines` after it.
std::string HookSection(const std::string& path, const std::string& lines) {
  return "\n[notify<hook>]\ncommand = " + path + "\n" + lines + "\n";
}

TEST(CommandTest, AChangeReachesTheCommandAsItsEnvironment) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  // The script first: the configuration is read with a look at its file.
  Install install(DefaultConfigText());
  const std::string d = install.Dir();
  const std::string script = WriteScript(
      install, "record-change",
      "env > " + d + "/env\nprintf '%s\\n' \"$@\" > " + d + "/args");
  {
    std::ofstream(install.Config())
        << DefaultConfigText()
        << HookSection(script, "args = -i \"two words\" $HOME");
  }
  // The program inherits this process's environment, with a variable of
  // its own added; the command gets none of it.
  ASSERT_EQ(setenv("ZARIX_PARENT_ONLY", "must-not-pass", 1), 0);
  ProcessResult r =
      RunProcess({install.Binary(), "-once", "-c", install.Config()});
  unsetenv("ZARIX_PARENT_ONLY");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LogMessages(r.err),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  const std::string dump = ReadFile(d + "/env");
  std::map<std::string, std::string> vars = Variables(dump);
  // /bin/sh adds PWD of its own; everything else came from the program.
  vars.erase("PWD");
  std::vector<std::string> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "PATH", "ZARIX_ACCOUNT", "ZARIX_DOMAIN", "ZARIX_EVENT",
                       "ZARIX_LINE", "ZARIX_NEW", "ZARIX_OLD", "ZARIX_PREFIX",
                       "ZARIX_REASON", "ZARIX_TIME", "ZARIX_TYPE"}))
      << dump;
  EXPECT_EQ(vars["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(vars["ZARIX_EVENT"], "changed");
  EXPECT_EQ(vars["ZARIX_DOMAIN"], "example.com");
  EXPECT_EQ(vars["ZARIX_PREFIX"], "www");
  EXPECT_EQ(vars["ZARIX_TYPE"], "A");
  EXPECT_EQ(vars["ZARIX_OLD"], "198.51.100.1");
  EXPECT_EQ(vars["ZARIX_NEW"], kAddress);
  EXPECT_EQ(vars["ZARIX_REASON"], "");
  EXPECT_TRUE(
      RE2::FullMatch(vars["ZARIX_TIME"], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << vars["ZARIX_TIME"];
  EXPECT_THAT(dump, Not(HasSubstr(kSecret)));
  EXPECT_THAT(dump, Not(HasSubstr("must-not-pass")));
  // The arguments as written, no shell reading them.
  EXPECT_EQ(ReadFile(d + "/args"), "-i\ntwo words\n$HOME\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
}

TEST(CommandTest, ACommandThatFailsIsRunAgainUntilItSucceeds) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install(DefaultConfigText());
  const std::string d = install.Dir();
  // Notes each run; the first fails.
  const std::string script =
      WriteScript(install, "flaky",
                  "echo \"$ZARIX_EVENT $ZARIX_PREFIX $ZARIX_NEW\" >> " + d +
                      "/runs\n"
                      "if [ -e " +
                      d + "/failed-once ]; then exit 0; fi\ntouch " + d +
                      "/failed-once\necho 'not ready' >&2\nexit 1");
  {
    std::ofstream(install.Config())
        << DefaultConfigText() << HookSection(script, "");
  }
  // -once waits up to 10 s for the notices: the second try comes after 5.
  ProcessResult r =
      RunProcess({install.Binary(), "-once", "-c", install.Config()},
                 std::chrono::seconds(30));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LogMessages(r.err),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  EXPECT_EQ(ReadFile(d + "/runs"), std::string("changed www ") + kAddress +
                                       "\nchanged www " + kAddress + "\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
}

TEST(CommandTest, CheckRunsTheCommandWithATestEvent) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  api.AddRecord("example.com", {"11", "www", "A", kAddress});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install(DefaultConfigText());
  const std::string d = install.Dir();
  const std::string good =
      WriteScript(install, "good", "echo \"$ZARIX_EVENT\" > " + d + "/event");
  const std::string bad =
      WriteScript(install, "bad", "echo \"wg0: no such device $1\"\nexit 3");
  {
    std::ofstream(install.Config())
        << DefaultConfigText() << HookSection(good, "")
        << "\n[notify<bad>]\ncommand = " << bad
        << "\nargs = --key=argS3cretValue\n";
  }
  ProcessResult r =
      RunProcess({install.Binary(), "-check", "-c", install.Config()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(d + "/event"), "test\n");
  EXPECT_THAT(r.out, HasSubstr("notify  command good"));
  EXPECT_THAT(r.out, HasSubstr("test run succeeded"));
  // The failure's first line, with the argument (which may be a secret)
  // taken out.
  EXPECT_THAT(r.out, HasSubstr("failed: exited with status 3: wg0: no such "
                               "device …"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("argS3cretValue")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
}

TEST(CommandTest, ACommandThatCannotRunIsAConfigurationError) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, ApiOptions());
  Install probe;
  const std::string plain = probe.Dir() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  chmod(plain.c_str(), 0644);
  const struct {
    const char* name;
    std::string section;
    std::string error;
  } cases[] = {
      {"a relative path", HookSection("bin/restart-vpn", ""),
       "[notify<hook>] command: \"bin/restart-vpn\" is not an absolute path"},
      {"a missing file", HookSection(probe.Dir() + "/missing", ""),
       "[notify<hook>] command: \"" + probe.Dir() +
           "/missing\" does not exist"},
      {"a file that is not executable", HookSection(plain, ""),
       "[notify<hook>] command: \"" + plain + "\" is not an executable file"},
      {"a url beside it",
       HookSection(plain, "url = https://hooks.example.com/x"),
       "[notify<hook>] command: a target takes url or command, not both"},
      {"a key of another kind", HookSection("/bin/true", "method = GET"),
       "[notify<hook>] method: a command target takes none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install(DefaultConfigText() + c.section);
    ProcessResult r =
        RunProcess({install.Binary(), "-once", "-c", install.Config()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, install.Config() + ": " + c.error + "\n");
  }
  EXPECT_TRUE(echo.Requests().empty());
  EXPECT_TRUE(api.server().Requests().empty());
}

}  // namespace
}  // namespace zarix::test

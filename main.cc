// zarix: keeps DNSPod A and AAAA records pointed at this machine's public
// address.
//
// main prints the banner, reads the command line and the configuration file,
// and hands a complete configuration to the update schedule, which runs
// until the process is killed. An incomplete configuration ends the program
// with status 0; an unusable setting with one line on standard error and
// status 1; a bad command line or a help request with status 2; a process
// whose standard descriptors are closed and cannot be opened onto /dev/null
// with status 1.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/platform.h"
#include "base/quote.h"
#include "build_info.h"
#include "check.h"
#include "config.h"
#include "flags.h"
#include "net/events.h"
#include "net/http.h"
#include "run.h"
#include "status_source.h"
#include "version.h"

namespace zarix {

// Writes the banner to standard output.
void Welcome() {
  const std::string rule(40, '-');
  (void)WriteAll(1, std::string("welcome to our website ") + ZARIX_WEBSITE +
                        "\n" + rule + "\n" + "腾讯扣扣：" + ZARIX_IM_NUMBER +
                        "\n" + "电子邮箱：" + ZARIX_EMAIL + "\n" + rule + "\n");
}

}  // namespace zarix

int main(int argc, char** argv) {
  // First, before anything opens a descriptor: a service manager or cron
  // may start the program with 0, 1 or 2 closed, and the first socket would
  // then take that number and receive the log. Without /dev/null there is
  // no safe way on, and no way to say why.
  if (!zarix::OpenStandardDescriptors().ok()) return 1;
  // Before libcurl starts and before the token is read: no key log file, no
  // core dump. A refusal leaves that step undone; the updater works either
  // way.
  (void)zarix::KeepSecretsInProcess();
  zarix::UseOneMallocArena();
  // main owns the disposition of SIGPIPE for the whole process, set here
  // before anything writes and before any thread: a reader that goes away
  // (the banner piped into a pager, a log pipe that closes) or a peer that
  // closes a connection must not kill the program; the failed write is
  // ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A SIGCHLD ignored by whoever started zarix would be inherited, and the
  // kernel would then reap a command target's program before zarix can
  // learn how it ended.
  std::signal(SIGCHLD, SIG_DFL);
  // SIGUSR1 asks for a cycle now (a PPP, DHCP or hotplug hook sends it). Its
  // handler is set here, before the configuration is read, so that a hook
  // that fires while the program starts never ends it: the request waits
  // in a pipe for the event loop. Without the pipe the signal keeps its
  // default disposition and the ticks alone start cycles.
  (void)zarix::InstallWakeSignal();

  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : nullptr;
  const std::string program = argv0 ? argv0 : "zarix";
  const std::string default_path = zarix::RelativeFile("zarix.ini", argv0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  zarix::ParsedFlags flags = zarix::ParseFlags(args, program, default_path);
  // -version prints its lines alone, for scripts and package tools to read.
  if (flags.run && flags.version) {
    (void)zarix::WriteAll(1, zarix::VersionText());
    return 0;
  }
  // The banner opens every run but a health check's, whose one line is
  // all that a container's health log should hold.
  if (!flags.run || !flags.health) zarix::Welcome();
  if (!flags.run) {
    (void)zarix::WriteAll(2, flags.diagnostics);
    return flags.exit_status;
  }

  zarix::Result<zarix::Config> read = zarix::GetIniConfig(flags.config_path);
  if (!read.ok()) {
    // One line: the file, then the section, the key and what is wrong. A
    // path with control characters in it is shown quoted and escaped.
    std::string where = flags.config_path;
    for (char c : where) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        where = zarix::QuoteText(flags.config_path);
        break;
      }
    }
    (void)zarix::WriteAll(2, where + ": " + read.status.message() + "\n");
    return 1;
  }
  const zarix::Config& config = read.value();
  if (flags.health) {
    // Asks the running updater; needs no record nor credential here.
    zarix::CurlGlobal curl;
    std::string line;
    const int status = zarix::AskHealth(config, &line);
    (void)zarix::WriteAll(1, line + "\n");
    return status;
  }
  if (config.Empty()) {
    // Nothing to check is a check that fails; a bare or -once run ends as
    // it always has.
    if (!flags.check) return 0;
    (void)zarix::WriteAll(
        1,
        "configuration  incomplete: no key pair nor id and token in "
        "[common], or no domain section with domain and prefix\n");
    return 1;
  }

  // Before any thread: libcurl's global state, time zone, and the rights the
  // process keeps.
  tzset();
  zarix::CurlGlobal curl;
  // The configuration file has been read and need not stay visible. A
  // refusal is not fatal, but on OpenBSD one part-way leaves the process
  // seeing only the files unveiled before it; should that hide the trust
  // store or the resolver's files, every exchange fails and the records
  // stay as they are until the program is restarted.
  std::vector<std::string> commands;
  for (const zarix::NotifyTarget& target : config.Notify) {
    if (target.kind == zarix::NotifyKind::kCommand) {
      commands.push_back(target.command);
    }
  }
  (void)zarix::NarrowProcessRights(
      config.StatusServer && config.StatusServer->listen.unix_socket
          ? config.StatusServer->listen.path
          : "",
      commands, {config.CaFile, config.CaPath});
  // -check changes nothing, so it wins over -once.
  if (flags.check) return zarix::RunCheck(config);
  if (flags.once) return zarix::RunOnce(config);
  zarix::RunUpdateSchedule(config);
}

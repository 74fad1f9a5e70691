// zarix: keeps DNSPod A records pointed at this machine's public address.
//
// main prints the banner, reads the command line and the configuration file,
// and hands a complete configuration to the update schedule, which runs
// until the process is killed. An incomplete configuration ends the program
// with status 0; an unusable setting with one line on standard error and
// status 1; a bad command line or a help request with status 2.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "build_info.h"
#include "config.h"
#include "flags.h"
#include "http.h"
#include "platform.h"
#include "schedule.h"

namespace {

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace zarix {

// Writes the banner to standard output.
void Welcome() {
  const std::string rule(40, '-');
  writeAll(1, std::string("welcome to our website ") + ZARIX_WEBSITE + "\n" +
                  rule + "\n" + "腾讯扣扣：" + ZARIX_IM_NUMBER + "\n" +
                  "电子邮箱：" + ZARIX_EMAIL + "\n" + rule + "\n");
}

}  // namespace zarix

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // One malloc arena for the whole process. glibc gives a thread that
  // allocates while another holds the main arena an arena of its own (up to
  // eight per core) and keeps that arena's memory after the thread ends.
  // Every cycle runs on a new thread, and cycles overlap when the API is
  // slow, so arenas would pile up over the months, each holding what its
  // last thread freed. The threads here spend their time waiting on the
  // network; sharing one arena costs them nothing measurable. With
  // overlapping cycles (the soak) it lowered peak resident memory by about
  // 0.8 MB.
  mallopt(M_ARENA_MAX, 1);
#endif
  // A reader that goes away (the banner piped into a pager, a log pipe that
  // closes) must not kill the program; a failed write is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  zarix::Welcome();

  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : nullptr;
  const std::string program = argv0 ? argv0 : "zarix";
  const std::string default_path = zarix::RelativeFile("zarix.ini", argv0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  zarix::ParsedFlags flags = zarix::ParseFlags(args, program, default_path);
  if (!flags.run) {
    writeAll(2, flags.diagnostics);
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
    writeAll(2, where + ": " + read.status.message() + "\n");
    return 1;
  }
  const zarix::Config& config = read.value;
  if (config.Empty()) return 0;

  // Before any thread: libcurl's global state, SIGPIPE ignored, time zone,
  // and the rights the process keeps.
  tzset();
  zarix::CurlGlobal curl;
  // A refusal leaves the rights as they were; the updater works either way.
  (void)zarix::NarrowProcessRights(flags.config_path);
  zarix::RunUpdateSchedule(config);
}

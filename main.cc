// zarix: keeps DNSPod A records pointed at this machine's public address.
//
// main prints the banner, reads the command line and the configuration file,
// and hands a complete configuration to the update schedule, which runs
// until the process is killed. An incomplete configuration ends the program
// with status 0; a bad command line or a help request with status 2.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <tuple>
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

  zarix::Config config;
  std::tie(config.LoginToken, config.DomainList) =
      zarix::GetIniConfig(flags.config_path);
  if (config.Empty()) return 0;

  // Before any thread: libcurl's global state, SIGPIPE ignored, time zone,
  // and the rights the process keeps.
  tzset();
  zarix::CurlGlobal curl;
  // A refusal leaves the rights as they were; the updater works either way.
  (void)zarix::NarrowProcessRights(flags.config_path);
  zarix::RunUpdateSchedule(config);
}

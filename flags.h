// The command line: the options -c (the configuration file), -check,
// -health, -once and -version, their parser and the usage text, which shows the
// default path quoted (quote.h).
//
// An option may be written with one dash or two. The value of -c follows as
// the next argument or after '=' in the same one. -check and -once are
// switches: alone they mean true; a value after '=' may be 1, t, T, true,
// TRUE, True or 0, f, F, false, FALSE, False. The last occurrence of an
// option wins. -version is a switch too. Parsing
// stops at "--" or at the first argument that is not an option (a lone "-"
// is not one); what follows is ignored. -h, -help, --h and --help ask for
// the usage text.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_FLAGS_H_
#define ZARIX_FLAGS_H_

#include <string>
#include <vector>

namespace zarix {

// The outcome of parsing the command line.
struct ParsedFlags {
  // The configuration path: the last -c value, or the default.
  std::string config_path;
  // -check: ask every source, look up every record, print what a cycle
  // would do, change nothing.
  bool check = false;
  // -once: run one cycle, then exit.
  bool once = false;
  // -health: ask the running program's status server whether every record
  // holds its address; exit 0 or 1.
  bool health = false;
  // -version: print the version and the libraries it was built with, and
  // exit.
  bool version = false;
  // False when the program must end at once with `exit_status`, after
  // writing `diagnostics` (a complaint and the usage text, or the usage text
  // alone for a help request) to standard error.
  bool run = true;
  int exit_status = 0;
  std::string diagnostics;
};

// Parses `args` (the arguments after the program name). `program` is the
// name the program was invoked by, shown in the usage text; `default_path`
// is the value of -c when it is not given.
ParsedFlags ParseFlags(const std::vector<std::string>& args,
                       const std::string& program,
                       const std::string& default_path);

// The usage text: "Usage of PROGRAM:", then each option in name order with
// what it does, -c with its default.
std::string UsageText(const std::string& program,
                      const std::string& default_path);

}  // namespace zarix

#endif  // ZARIX_FLAGS_H_

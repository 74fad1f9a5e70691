// The command line: the one option -c (the configuration file), its parser
// and the usage text, which shows the default path quoted (quote.h).
//
// The option may be written -c or --c; its value follows as the next
// argument or after '=' in the same one; the last occurrence wins. Parsing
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

// The usage text: "Usage of PROGRAM:", the option line, and its default.
std::string UsageText(const std::string& program,
                      const std::string& default_path);

}  // namespace zarix

#endif  // ZARIX_FLAGS_H_

#include "flags.h"

#include "base/quote.h"

namespace zarix {

namespace {

ParsedFlags fail(const std::string& line, const std::string& program,
                 const std::string& default_path) {
  ParsedFlags f;
  f.run = false;
  f.exit_status = 2;
  if (!line.empty()) f.diagnostics = line + "\n";
  f.diagnostics += UsageText(program, default_path);
  return f;
}

// The value of switch `name` written as `text`, or none when it is not one
// of the words for true and false.
bool parseSwitch(const std::string& text, bool* value) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return *value = true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) {
      *value = false;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string UsageText(const std::string& program,
                      const std::string& default_path) {
  return "Usage of " + program + ":\n  -c string\n    \t (default " +
         QuoteText(default_path) +
         ")\n"
         "  -check\n"
         "    \tprint what a cycle would do, and change nothing\n"
         "  -health\n"
         "    \task the running updater's status server: 0 when every "
         "record holds its address\n"
         "  -once\n"
         "    \trun one cycle, then exit: 0 when every record holds its "
         "address\n"
         "  -version\n"
         "    \tprint the version and the libraries built in, then exit\n";
}

ParsedFlags ParseFlags(const std::vector<std::string>& args,
                       const std::string& program,
                       const std::string& default_path) {
  ParsedFlags result;
  result.config_path = default_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg, program, default_path);
    }
    bool has_value = false;
    std::string value;
    std::size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "check" || name == "once" || name == "health" ||
        name == "version") {
      bool on = true;
      if (has_value && !parseSwitch(value, &on)) {
        return fail("invalid boolean value " + QuoteText(value) + " for -" +
                        name + ": parse error",
                    program, default_path);
      }
      (name == "check"    ? result.check
       : name == "once"   ? result.once
       : name == "health" ? result.health
                          : result.version) = on;
      continue;
    }
    if (name != "c") {
      if (name == "h" || name == "help") return fail("", program, default_path);
      return fail("flag provided but not defined: -" + name, program,
                  default_path);
    }
    if (!has_value) {
      if (i + 1 == args.size()) {
        return fail("flag needs an argument: -c", program, default_path);
      }
      value = args[++i];
    }
    result.config_path = value;
  }
  return result;
}

}  // namespace zarix

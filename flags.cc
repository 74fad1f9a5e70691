#include "flags.h"

#include <cstdio>

#include "printable.h"
#include "utf8.h"

namespace zarix {

namespace {

void appendHex(std::string* out, const char* prefix, unsigned value,
               int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  *out += buf;
}

ParsedFlags fail(const std::string& line, const std::string& program,
                 const std::string& default_path) {
  ParsedFlags f;
  f.run = false;
  f.exit_status = 2;
  if (!line.empty()) f.diagnostics = line + "\n";
  f.diagnostics += UsageText(program, default_path);
  return f;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t len = DecodeUtf8(text, pos, &cp);
    if (len == 0) {
      appendHex(&out, "\\x", static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(pos, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          appendHex(&out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp <= 0xFFFF) {
          appendHex(&out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          appendHex(&out, "\\U", static_cast<unsigned>(cp), 8);
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string UsageText(const std::string& program,
                      const std::string& default_path) {
  return "Usage of " + program + ":\n  -c string\n    \t (default " +
         QuoteText(default_path) + ")\n";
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

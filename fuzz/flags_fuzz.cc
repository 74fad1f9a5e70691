// Fuzzes the command-line parser and the quoting of the default path.
//
// The input is split at NUL bytes (which no real argument can hold). With
// three pieces or more, the first is the program name, the second the
// default configuration path and the rest the arguments; with fewer, every
// piece is an argument (an empty input: none) and the name and default path
// are the usual ones.
//
// Checks, for every input:
//   - ParseFlags either runs, with the default path, an argument, or the
//     text after an '=' in an argument; or stops with exit status 2 and
//     diagnostics made of the usage text, alone (a help request) or after
//     one complaint line: "flag provided but not defined: -NAME" naming an
//     argument, "flag needs an argument: -c", "bad flag syntax: ARG"
//     quoting one, or "invalid boolean value "VALUE" for
//     -check|-health|-once|-version: parse error" quoting what follows the
//     '=' of such a switch;
//   - putting "--", "-", "" or a non-option first makes it run with the
//     default path; putting -h first gives the usage text alone; putting
//     "-c V" or "--c=V" first changes nothing but the path, which becomes V
//     unless the arguments set it again;
//   - QuoteText, for every piece, writes text between double quotes that is
//     valid UTF-8, holds no control byte and no non-printable character
//     left as is, uses lower-case hex digits, and unquotes to the piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "flags.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "flags_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes one UTF-8 character at `s[pos]`, strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF); returns its length, or 0.
std::size_t Utf8At(std::string_view s, std::size_t pos, char32_t* cp) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[pos + i]);
  };
  if (pos >= s.size()) return 0;
  if (b(0) < 0x80) {
    *cp = b(0);
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b(0) & 0xE0) == 0xC0) {
    n = 2, min = 0x80, *cp = b(0) & 0x1F;
  } else if ((b(0) & 0xF0) == 0xE0) {
    n = 3, min = 0x800, *cp = b(0) & 0x0F;
  } else if ((b(0) & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, *cp = b(0) & 0x07;
  } else {
    return 0;
  }
  if (s.size() - pos < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Characters that must never appear unescaped in quoted text: white space
// other than the ASCII space, C1 controls, format characters, a private-use
// character, and noncharacters.
bool MustBeEscaped(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0x80 && c <= 0x9F) || c == 0xE000 || c == 0xFFFE ||
         c == 0xFFFF || c == 0x10FFFF;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads `n` lower-case hex digits at `s[*pos]`.
std::uint32_t ReadHex(std::string_view s, std::size_t* pos, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++*pos) {
    Check(*pos < s.size(), "an escape has all its hex digits");
    const char c = s[*pos];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      Check(false, "an escape uses lower-case hex digits");
      return 0;
    }
    v = v * 16 + static_cast<std::uint32_t>(digit);
  }
  return v;
}

// Undoes QuoteText, checking the form of the quoted text on the way.
std::string Unquote(std::string_view q) {
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"',
        "quoted text is between double quotes");
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    char32_t c;
    const std::size_t len = Utf8At(body, pos, &c);
    Check(len > 0, "quoted text is valid UTF-8");
    Check(c >= 0x20 && c != 0x7F, "quoted text holds no control byte");
    Check(c != '"', "a double quote inside is escaped");
    Check(!MustBeEscaped(c), "a non-printable character is escaped");
    if (c != '\\') {
      out.append(body.substr(pos, len));
      pos += len;
      continue;
    }
    ++pos;
    Check(pos < body.size(), "a backslash starts an escape");
    const char e = body[pos++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        out += static_cast<char>(ReadHex(body, &pos, 2));
        break;
      case 'u': {
        const char32_t v = ReadHex(body, &pos, 4);
        Check(v >= 0x80 && (v < 0xD800 || v > 0xDFFF),
              "\\u escapes a character outside ASCII");
        AppendUtf8(v, &out);
        break;
      }
      case 'U': {
        const char32_t v = ReadHex(body, &pos, 8);
        Check(v > 0xFFFF && v <= 0x10FFFF,
              "\\U escapes a supplementary character");
        AppendUtf8(v, &out);
        break;
      }
      default:
        Check(false, "a backslash starts a known escape");
    }
  }
  return out;
}

void CheckQuote(std::string_view text) {
  Check(Unquote(zarix::QuoteText(text)) == text,
        "quoted text unquotes to the original");
}

// Whether `name` is what an argument spells after its dashes, up to an '='.
bool NamesAnArgument(const std::vector<std::string>& args,
                     std::string_view name) {
  for (const std::string& a : args) {
    for (std::string_view dashes : {"-", "--"}) {
      const std::string spelled = std::string(dashes) + std::string(name);
      if (a == spelled || StartsWith(a, spelled + "=")) return true;
    }
  }
  return false;
}

std::vector<std::string> Prepend(std::vector<std::string> front,
                                 const std::vector<std::string>& args) {
  front.insert(front.end(), args.begin(), args.end());
  return front;
}

// How the outcome changes when arguments are put in front of `args`, whose
// outcome is `f`.
void CheckPrefixes(const std::vector<std::string>& args,
                   const std::string& program, const std::string& default_path,
                   const zarix::ParsedFlags& f) {
  // Parsing stops at "--" and at anything that is not an option, "-" and
  // the empty argument included: what follows is ignored.
  for (const char* stop : {"--", "-", "", "run"}) {
    const zarix::ParsedFlags g =
        zarix::ParseFlags(Prepend({stop}, args), program, default_path);
    Check(g.run && g.config_path == default_path && g.diagnostics.empty(),
          "parsing stops at \"--\" and at a non-option");
  }

  // A help request wins over anything after it.
  const zarix::ParsedFlags help =
      zarix::ParseFlags(Prepend({"-h"}, args), program, default_path);
  Check(!help.run && help.exit_status == 2 &&
            help.diagnostics == zarix::UsageText(program, default_path),
        "-h first gives the usage text alone");

  // An earlier -c takes its value and the parse goes on: a later -c wins,
  // and a later complaint is the same.
  const std::string value = default_path + "~";
  for (const std::vector<std::string>& front :
       {std::vector<std::string>{"-c", value},
        std::vector<std::string>{"--c=" + value}}) {
    const zarix::ParsedFlags g =
        zarix::ParseFlags(Prepend(front, args), program, default_path);
    Check(g.run == f.run, "an earlier -c changes no stop");
    if (!f.run) {
      Check(g.exit_status == f.exit_status && g.diagnostics == f.diagnostics,
            "an earlier -c changes no complaint");
    } else if (f.config_path != default_path) {
      Check(g.config_path == f.config_path, "the last -c wins");
    } else {
      Check(g.config_path == value || g.config_path == default_path,
            "an earlier -c holds unless a later one names the default");
    }
  }
}

void CheckParse(const std::vector<std::string>& args,
                const std::string& program, const std::string& default_path) {
  const zarix::ParsedFlags f = zarix::ParseFlags(args, program, default_path);
  CheckPrefixes(args, program, default_path, f);
  if (f.run) {
    Check(f.exit_status == 0, "a run has exit status 0");
    Check(f.diagnostics.empty(), "a run has no diagnostics");
    bool found = f.config_path == default_path;
    for (const std::string& a : args) {
      if (found) break;
      if (a == f.config_path) found = true;
      for (std::size_t eq = a.find('='); !found && eq != std::string::npos;
           eq = a.find('=', eq + 1)) {
        if (a.compare(eq + 1, std::string::npos, f.config_path) == 0) {
          found = true;
        }
      }
    }
    Check(found, "the path is the default, an argument or follows an '='");
    return;
  }

  Check(f.exit_status == 2, "a stop has exit status 2");
  const std::string usage = zarix::UsageText(program, default_path);
  Check(EndsWith(f.diagnostics, usage), "the diagnostics end with the usage");
  const std::string_view head =
      std::string_view(f.diagnostics)
          .substr(0, f.diagnostics.size() - usage.size());
  if (head.empty()) return;  // a help request
  Check(head.back() == '\n', "the complaint is a line of its own");
  const std::string_view line = head.substr(0, head.size() - 1);
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kBadSyntax = "bad flag syntax: ";
  constexpr std::string_view kBadSwitch = "invalid boolean value ";
  if (StartsWith(line, kUndefined)) {
    Check(NamesAnArgument(args, line.substr(kUndefined.size())),
          "an undefined flag is named as an argument spells it");
  } else if (StartsWith(line, kBadSyntax)) {
    bool quoted = false;
    for (const std::string& a : args) {
      quoted = quoted || line.substr(kBadSyntax.size()) == a;
    }
    Check(quoted, "bad syntax quotes an argument");
  } else if (StartsWith(line, kBadSwitch)) {
    // invalid boolean value "VALUE" for -NAME: parse error, where some
    // argument spells -NAME=VALUE or --NAME=VALUE.
    bool named = false;
    for (const std::string& a : args) {
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(a).substr(0, eq);
      if (StartsWith(name, "--")) {
        name.remove_prefix(2);
      } else if (StartsWith(name, "-")) {
        name.remove_prefix(1);
      }
      if (name != "check" && name != "once" && name != "health" &&
          name != "version") {
        continue;
      }
      const std::string expected =
          std::string(kBadSwitch) + zarix::QuoteText(a.substr(eq + 1)) +
          " for -" + std::string(name) + ": parse error";
      named = named || line == expected;
    }
    Check(named, "a bad switch value is quoted after the switch it follows");
  } else {
    Check(line == "flag needs an argument: -c",
          "the complaint is one of the known ones");
    Check(!args.empty(), "a missing value needs an argument before it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (std::size_t pos = 0; pos <= input.size();) {
    std::size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    pieces.emplace_back(input.substr(pos, end - pos));
    pos = end + 1;
  }

  std::string program = "zarix";
  std::string default_path = "/etc/zarix/zarix.ini";
  std::vector<std::string> args;
  if (pieces.size() >= 3) {
    program = pieces[0];
    default_path = pieces[1];
    args.assign(pieces.begin() + 2, pieces.end());
  } else if (!input.empty()) {
    args = pieces;
  }

  CheckParse(args, program, default_path);
  // Arguments can never hold a NUL byte, but the quoting takes any bytes:
  // quote the whole input too.
  CheckQuote(input);
  for (const std::string& p : pieces) CheckQuote(p);
  return 0;
}

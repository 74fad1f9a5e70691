#include "pellisk/pellisk.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

namespace pellisk {
namespace {

// The UTF-8 encodings of the white-space characters outside ASCII. Each one
// begins with a lead byte, which can never continue an earlier character, so
// a match of these exact bytes is always a whole, validly encoded character,
// whether it is looked for at the start of a text or at its end.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",  // U+2000 .. U+200A, the typographic spaces
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character that ends just before
// `text[end]`, or 0 when none ends there.
std::size_t SpaceBefore(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return IsAsciiSpace(last) ? 1 : 0;
  const std::string_view head = text.substr(0, end);
  for (std::string_view space : kWideSpaces) {
    if (head.size() >= space.size() &&
        head.compare(head.size() - space.size(), space.size(), space) == 0) {
      return space.size();
    }
  }
  return 0;
}

// Whether `value` is wrapped in one pair of the same quote character.
bool IsQuoted(std::string_view value) {
  return value.size() >= 2 && value.front() == value.back() &&
         (value.front() == '"' || value.front() == '\'' ||
          value.front() == '`');
}

// The characters RE2's \s matches; no vertical tab, nothing outside ASCII.
bool IsRe2Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The strings in `list` in which `pattern` finds a match; all of them when
// `pattern` is empty, none when it does not compile.
std::vector<std::string> Filter(const std::vector<std::string>& list,
                                const std::string& pattern) {
  if (pattern.empty()) return list;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  std::vector<std::string> matched;
  if (!re.ok()) return matched;
  for (const std::string& s : list) {
    if (RE2::PartialMatch(s, re)) matched.push_back(s);
  }
  return matched;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string ErrnoMessage(const char* op, const std::string& path, int err) {
  std::string message = std::string(op) + " " + path + ": ";
  if (err == 0) return message + "unknown error";
  return message + std::generic_category().message(err);
}

}  // namespace

std::size_t SpaceAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return IsAsciiSpace(first) ? 1 : 0;
  const std::string_view rest = text.substr(pos);
  for (std::string_view space : kWideSpaces) {
    if (rest.compare(0, space.size(), space) == 0) return space.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = SpaceAt(text, begin)) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = SpaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> Pellisk::LoadFile(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return ErrnoMessage("open", path, errno);

  // Read to the end and only then look at the error flag: fopen succeeds on a
  // directory on some systems, and only the read reports the failure.
  constexpr std::size_t kChunk = 1 << 16;
  std::string content;
  errno = 0;
  for (;;) {
    const std::size_t old_size = content.size();
    content.resize(old_size + kChunk);
    const std::size_t n = std::fread(&content[old_size], 1, kChunk, file.get());
    content.resize(old_size + n);
    if (n < kChunk) break;
  }
  if (std::ferror(file.get())) return ErrnoMessage("read", path, errno);

  // Trim in place: the content may be large, and a copy would double it.
  const std::string_view trimmed = TrimSpace(content);
  const auto begin = static_cast<std::size_t>(trimmed.data() - content.data());
  content.erase(begin + trimmed.size());
  content.erase(0, begin);
  data = std::move(content);
  parse();
  return std::nullopt;
}

void Pellisk::SetData(std::string_view text) {
  data.assign(TrimSpace(text));
  parse();
}

void Pellisk::parse() {
  dataMap.clear();
  nameList.clear();
  dataKeyList.clear();

  // A std::map never moves its elements, so the current section's entries
  // stay put while later sections are added.
  auto section = dataMap.try_emplace(commonField).first;
  nameList.push_back(commonField);
  // The current section's key list, looked up (or made) at its first key.
  std::vector<std::string>* keys = nullptr;

  const std::string_view text = data;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, eol - pos));
    pos = eol + 1;

    if (line.size() < 3 || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty()) continue;
      bool added;
      std::tie(section, added) = dataMap.try_emplace(std::string(name));
      if (added) nameList.push_back(section->first);
      keys = nullptr;
      continue;
    }

    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(' ');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, sep));
    if (key.empty()) continue;
    auto [it, added] = section->second.try_emplace(std::string(key));
    if (!added) continue;  // the first occurrence wins
    std::string_view value = TrimSpace(line.substr(sep + 1));
    if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
    it->second.assign(value);
    if (keys == nullptr) keys = &dataKeyList[section->first];
    keys->push_back(it->first);
  }
}

std::vector<std::string> Pellisk::GetNames(const std::string& pattern) const {
  return Filter(nameList, pattern);
}

std::vector<std::string> Pellisk::GetNameKeys(
    const std::string& name, const std::string& pattern) const {
  auto it = dataKeyList.find(name.empty() ? commonField : name);
  if (it == dataKeyList.end()) return {};
  return Filter(it->second, pattern);
}

std::string Pellisk::GetString(const std::string& name,
                               const std::string& key) const {
  auto section = dataMap.find(name.empty() ? commonField : name);
  if (section == dataMap.end()) return "";
  auto value = section->second.find(key);
  if (value == section->second.end()) return "";
  return value->second;
}

// String() writes every key line as "key = value". A value that begins or
// ends with a space, tab, line feed, form feed or carriage return (what the
// RE2 pattern ^\s|\s$ finds) goes between double quotes, which the reader
// strips after trimming the line. A value that is itself wrapped in a pair of
// one quote character goes between a different one, so that reading strips
// only the added pair.
//
// Among the documents the reader can produce, two kinds of content do not
// survive String() followed by SetData():
//   - A value that begins or ends with a vertical tab or a white-space
//     character outside ASCII (U+0085, U+00A0, U+1680, U+2000..U+200A,
//     U+2028, U+2029, U+202F, U+205F, U+3000). Such a value was read from
//     between quotes. \s does not match these characters, so the value is
//     written unquoted and reading trims them away; when what is left is
//     wrapped in a pair of one quote character, that pair goes too.
//   - A key that begins with '[' whose value ends with ']' (or with ']' and
//     then only the white space of the case above) and does not begin with
//     \s white space. Its line "[key = value]" reads back as the header of a
//     section named by the trimmed text between the brackets (never empty: it
//     holds " = "). The key and its value vanish, that section appears, or
//     re-opens when the document already has one of that name, and the keys
//     that follow the line move into it.
// Nothing else can break, because of what the reader never stores: no name,
// key or value holds a line feed; no key holds '=', begins or ends with white
// space, or begins with '#' or ';'; no section name is empty or begins or ends
// with white space. So every written header reads back as itself, and every
// key line splits at the '=' that String() put there.
std::string Pellisk::String() const {
  std::string out;
  // No line is empty, so an empty `out` means nothing was written yet.
  const auto start_line = [&out] {
    if (!out.empty()) out += '\n';
  };
  for (const std::string& name : nameList) {
    if (name != commonField) {
      // Every header but one on the first line follows an empty line.
      if (!out.empty()) out += '\n';
      start_line();
      out += '[';
      out += name;
      out += ']';
    }
    auto keys = dataKeyList.find(name);
    if (keys == dataKeyList.end()) continue;
    // Every listed key has its value in dataMap (see parse).
    const std::map<std::string, std::string>& values =
        dataMap.find(name)->second;
    for (const std::string& key : keys->second) {
      const std::string& value = values.find(key)->second;
      start_line();
      out += key;
      out += " = ";
      if (!value.empty() &&
          (IsRe2Space(value.front()) || IsRe2Space(value.back()))) {
        out += '"' + value + '"';
      } else if (IsQuoted(value)) {
        const char quote = value.front() == '"' ? '`' : '"';
        out += quote + value + quote;
      } else {
        out += value;
      }
    }
  }
  return out;
}

}  // namespace pellisk

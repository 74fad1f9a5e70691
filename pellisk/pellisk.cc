#include "pellisk/pellisk.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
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

// The length of the valid UTF-8 encoding of one character that starts at
// `text[pos]`, or 0 when none starts there: a stray continuation byte, a
// truncated or overlong encoding, a surrogate, or a code point past
// U+10FFFF.
std::size_t Utf8CharAt(std::string_view text, std::size_t pos) {
  const auto byte = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const auto continues = [](unsigned b) { return (b & 0xC0) == 0x80; };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return pos < text.size() ? 1 : 0;
  const unsigned b1 = byte(pos + 1);
  if (b0 >= 0xC2 && b0 <= 0xDF) return continues(b1) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (b1 < low || b1 > high) return 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) return continues(byte(pos + 2)) ? 3 : 0;
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return continues(byte(pos + 2)) && continues(byte(pos + 3)) ? 4 : 0;
  }
  return 0;
}

// Whether every byte of `text` is ASCII; eight bytes at a time, since
// GetNames asks this of every name it filters.
bool IsAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080u) == 0;
}

bool IsValidUtf8(std::string_view text) {
  if (IsAscii(text)) return true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = Utf8CharAt(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// `text` with each byte that is not part of a valid UTF-8 character replaced
// by U+FFFD.
std::string WithReplacementCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = Utf8CharAt(text, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

// The strings `name(0)` .. `name(count - 1)` in which `pattern` finds a
// match; all of them when `pattern` is empty, none when it does not compile.
// A string that is not valid UTF-8 is matched as if each byte that does not
// belong to a valid character were U+FFFD, and kept with its own bytes.
template <typename NameAt>
std::vector<std::string> Filter(std::size_t count, NameAt name,
                                const std::string& pattern) {
  std::vector<std::string> matched;
  if (pattern.empty()) {
    matched.reserve(count);
    for (std::size_t i = 0; i < count; ++i) matched.emplace_back(name(i));
    return matched;
  }
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return matched;
  std::string repaired;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view s = name(i);
    // RE2 reads the text as UTF-8, where no part of a pattern, not even '.',
    // matches a byte outside a valid character: a name saved as GBK or
    // Latin-1 would match nothing. Only such names pay for a copy.
    std::string_view subject = s;
    if (!IsValidUtf8(s)) {
      repaired = WithReplacementCharacters(s);
      subject = repaired;
    }
    if (RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()),
                          re)) {
      matched.emplace_back(s);
    }
  }
  return matched;
}

std::size_t HashName(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

// Closes a file descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// read(2) that tries again when a signal interrupts it.
ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::string ErrnoMessage(const char* op, const std::string& path, int err) {
  std::string message = std::string(op) + " " + path + ": ";
  if (err == 0) return message + "unknown error";
  return message + std::generic_category().message(err);
}

std::string TooLarge(const std::string& path, std::size_t max_bytes) {
  return "read " + path + ": larger than " + std::to_string(max_bytes) +
         " bytes";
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

std::optional<std::string> Pellisk::LoadFile(const std::string& path,
                                             std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits until some process opens it for
  // writing, which may be never.
  int opened;
  do {
    opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return ErrnoMessage("open", path, errno);
  const ScopedFd file(opened);
  // Reads block again from here on: a pipe whose writer has not written yet
  // must be waited for, not taken for empty. A FIFO without any writer reads
  // as at its end.
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return ErrnoMessage("open", path, errno);
  }

  std::string content;
  struct stat info;
  if (fstat(file.get(), &info) != 0) return ErrnoMessage("open", path, errno);
  // read(2) on a directory does not fail everywhere.
  if (S_ISDIR(info.st_mode)) return ErrnoMessage("read", path, EISDIR);
  // A regular file is read in one piece into a buffer of its size: growing
  // the buffer as the bytes come would hold two copies of a large file at
  // once, and leave up to twice its size allocated.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
      return TooLarge(path, max_bytes);
    }
    if (static_cast<std::uintmax_t>(info.st_size) <
        std::numeric_limits<std::size_t>::max() / 2) {
      content.resize(static_cast<std::size_t>(info.st_size));
      std::size_t filled = 0;
      while (filled < content.size()) {
        const ssize_t n =
            ReadSome(file.get(), &content[filled], content.size() - filled);
        if (n < 0) return ErrnoMessage("read", path, errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      content.resize(filled);
    }
  }
  // Whatever is left: all of a pipe or device, or what a growing file
  // gained. One byte past the limit is enough to know the file is too large.
  char chunk[1 << 14];
  for (;;) {
    const std::size_t room = max_bytes - content.size();
    const std::size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
    const ssize_t n = ReadSome(file.get(), chunk, want);
    if (n < 0) return ErrnoMessage("read", path, errno);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) return TooLarge(path, max_bytes);
    content.append(chunk, static_cast<std::size_t>(n));
  }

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
  sections.clear();
  names.clear();
  slots.clear();

  // The implicit section, named by the empty stretch at the start. A deque
  // keeps its elements in place as it grows, so `current` stays valid.
  Section* current = &sections[addSection(Span{})];

  const std::string_view all = data;
  // Where a part of `all` lies in it.
  const auto at = [&all](std::string_view part) {
    return Span{static_cast<std::size_t>(part.data() - all.data()),
                part.size()};
  };
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t eol = all.find('\n', pos);
    if (eol == std::string_view::npos) eol = all.size();
    const std::string_view line = TrimSpace(all.substr(pos, eol - pos));
    pos = eol + 1;

    if (line.size() < 3 || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty()) continue;
      current = &sections[addSection(at(name))];
      continue;
    }

    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(' ');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, sep));
    if (key.empty()) continue;
    std::string_view value = TrimSpace(line.substr(sep + 1));
    if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
    // Every occurrence is kept for now; finishSection drops all but the
    // first of each key.
    current->entries.push_back(Entry{at(key), at(value)});
  }
  for (Section& section : sections) finishSection(section);
}

std::size_t Pellisk::addSection(Span name) {
  // Twice as many slots as sections at least, so that probes stay short.
  if ((sections.size() + 1) * 2 > slots.size()) {
    std::vector<std::uint32_t> grown(slots.empty() ? 64 : slots.size() * 2, 0);
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t slot : slots) {
      if (slot == 0) continue;
      std::size_t i = HashName(text(names[slot - 1])) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots = std::move(grown);
  }
  const std::string_view wanted = text(name);
  const std::size_t mask = slots.size() - 1;
  std::size_t i = HashName(wanted) & mask;
  for (; slots[i] != 0; i = (i + 1) & mask) {
    if (text(names[slots[i] - 1]) == wanted) return slots[i] - 1;
  }
  // Section indices fit the slots' 32 bits: every section costs a line of
  // at least three bytes, and four billion of them would not fit in memory.
  sections.emplace_back();
  names.push_back(name);
  slots[i] = static_cast<std::uint32_t>(sections.size());
  return sections.size() - 1;
}

const Pellisk::Section* Pellisk::find(std::string_view name) const {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = HashName(name) & mask; slots[i] != 0;
       i = (i + 1) & mask) {
    if (text(names[slots[i] - 1]) == name) return &sections[slots[i] - 1];
  }
  return nullptr;
}

void Pellisk::finishSection(Section& section) {
  std::vector<Entry>& entries = section.entries;
  std::vector<std::uint32_t>& order = section.byKey;
  order.resize(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  // By key, and among equal keys by position in the text.
  std::sort(order.begin(), order.end(),
            [this, &entries](std::uint32_t a, std::uint32_t b) {
              const int c = text(entries[a].key).compare(text(entries[b].key));
              return c < 0 || (c == 0 && a < b);
            });
  // The first occurrence of a key wins; later ones go.
  std::size_t kept = 0;
  std::vector<bool> dropped;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 &&
        text(entries[order[i]].key) == text(entries[order[kept - 1]].key)) {
      if (dropped.empty()) dropped.resize(entries.size(), false);
      dropped[order[i]] = true;
      continue;
    }
    order[kept++] = order[i];
  }
  order.resize(kept);
  if (!dropped.empty()) {
    // Close the gaps, keeping document order, and renumber the lookup order.
    std::vector<std::uint32_t> renumbered(entries.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      renumbered[i] = static_cast<std::uint32_t>(out);
      if (!dropped[i]) entries[out++] = entries[i];
    }
    entries.resize(out);
    for (std::uint32_t& index : order) index = renumbered[index];
  }
  entries.shrink_to_fit();
  order.shrink_to_fit();
}

std::vector<std::string> Pellisk::GetNames(const std::string& pattern) const {
  return Filter(
      names.size(), [this](std::size_t i) { return text(names[i]); }, pattern);
}

std::vector<std::string> Pellisk::GetNameKeys(
    const std::string& name, const std::string& pattern) const {
  const Section* section = find(name);
  if (section == nullptr) return {};
  return Filter(
      section->entries.size(),
      [this, section](std::size_t i) { return text(section->entries[i].key); },
      pattern);
}

std::string Pellisk::GetString(const std::string& name,
                               const std::string& key) const {
  const Section* section = find(name);
  if (section == nullptr) return "";
  const std::vector<Entry>& entries = section->entries;
  const auto it = std::lower_bound(
      section->byKey.begin(), section->byKey.end(), std::string_view(key),
      [this, &entries](std::uint32_t index, std::string_view wanted) {
        return text(entries[index].key) < wanted;
      });
  if (it == section->byKey.end() || text(entries[*it].key) != key) return "";
  return std::string(text(entries[*it].value));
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
//   - A key that begins with '[' whose value ends with ']' (or with ']'
//     followed by white space whose last character is one of the case above,
//     so that the value is written unquoted) and does not begin with \s
//     white space. Its line "[key = value]" reads back as the header of a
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
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& section = sections[i];
    if (i > 0) {  // every section but the implicit one has a header
      // Every header but one on the first line follows an empty line.
      if (!out.empty()) out += '\n';
      start_line();
      out += '[';
      out += text(names[i]);
      out += ']';
    }
    for (const Entry& entry : section.entries) {
      const std::string_view key = text(entry.key);
      const std::string_view value = text(entry.value);
      start_line();
      out += key;
      out += " = ";
      if (!value.empty() &&
          (IsRe2Space(value.front()) || IsRe2Space(value.back()))) {
        out += '"';
        out += value;
        out += '"';
      } else if (IsQuoted(value)) {
        const char quote = value.front() == '"' ? '`' : '"';
        out += quote;
        out += value;
        out += quote;
      } else {
        out += value;
      }
    }
  }
  return out;
}

}  // namespace pellisk

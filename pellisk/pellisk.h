// pellisk: a reader and writer for INI-style documents.
//
// A document is key and value lines grouped under section headers in square
// brackets. Every section and every key is kept in the order of its first
// appearance; lookups take a section name and a key, and the name and key
// lists can be filtered with an RE2 regular expression (search semantics: the
// pattern may match anywhere; anchors written in it apply; a pattern that
// does not compile matches nothing, silently). Patterns read names and keys
// as UTF-8; in one that is not valid UTF-8 (a name saved as GBK or Latin-1),
// each byte that is not part of a valid character reads as U+FFFD, which
// '.' matches, and the name or key is returned with its own bytes.
//
// The syntax, in short:
//   - lines are split at line feeds and trimmed of Unicode white space at both
//     ends (a carriage return before the line feed goes with the trimming);
//     a line shorter than 3 bytes after trimming is skipped;
//   - a line starting with '#' or ';' is a comment (only at the start);
//   - "[name]" opens (or re-opens) the section "name" (trimmed); "[ ]" is
//     skipped; lines before the first header belong to the implicit section,
//     whose name is the empty string;
//   - any other line is "key = value": split at the first '=', or, only when
//     there is no '=', at the first space; key and value are trimmed; the
//     first occurrence of a key in a section wins; a value of 2 bytes or more
//     wrapped in one matching pair of '"', '\'' or '`' loses that pair.
// There are no escapes, no continuations and no trailing comments.
//
// Thread safety: a document is loaded by one thread; afterwards its const
// queries may run from any number of threads.
#ifndef PELLISK_PELLISK_H_
#define PELLISK_PELLISK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellisk {

// Returns the length, in bytes, of the Unicode white-space character (a
// character with the White_Space property, decoded from UTF-8) that starts at
// `text[pos]`, or 0 when none starts there. Bytes that are not valid UTF-8
// and the byte-order mark U+FEFF are not white space.
std::size_t SpaceAt(std::string_view text, std::size_t pos);

// Returns `text` without the Unicode white space at both of its ends.
std::string_view TrimSpace(std::string_view text);

class Pellisk {
 public:
  // A new, empty document: no sections, and every query answers empty.
  Pellisk() = default;

  // No limit on the size of a file LoadFile reads.
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  // Reads the whole file at `path`, trims white space from both ends, and
  // parses it. The file is opened without waiting for a writer, so a FIFO
  // that no process has open for writing reads as empty; a pipe or FIFO that
  // has a writer is read until the writer closes it. At most `max_bytes`
  // bytes are read (no limit by default): a file with more fails the load as
  // unreadable, and reading stops after `max_bytes` + 1 bytes, so a file that
  // never ends (/dev/zero) fails too. On success returns no value. When the
  // file cannot be opened or read, or is larger than `max_bytes`, returns a
  // message ("open PATH: ...", "read PATH: ...") and leaves the document
  // untouched. Call it once, on a new document.
  [[nodiscard]] std::optional<std::string> LoadFile(
      const std::string& path, std::size_t max_bytes = kNoLimit);

  // Parses `data` as if it were the content of a file; `LoadFile` without the
  // file. Call it once, on a new document.
  void SetData(std::string_view data);

  // The section names in document order, the implicit section (the empty
  // name) first. With a non-empty `pattern`, only the names in which the
  // pattern finds a match.
  std::vector<std::string> GetNames(const std::string& pattern = "") const;

  // The keys of section `name` in document order (an empty `name` is the
  // implicit section), filtered by `pattern` as in GetNames. A missing
  // section, or one without keys, gives an empty list.
  std::vector<std::string> GetNameKeys(const std::string& name,
                                       const std::string& pattern = "") const;

  // The value of `key` in section `name` (an empty `name` is the implicit
  // section); the empty string when the section or the key is missing.
  std::string GetString(const std::string& name, const std::string& key) const;

  // The document as INI text that reads back to the same sections, keys and
  // values (see pellisk.cc for the few values that cannot survive the trip).
  std::string String() const;

 private:
  // A stretch of `data`: names, keys and values are kept as positions in the
  // loaded text rather than as strings of their own, so that a document
  // costs little more than its text. Positions, unlike pointers, stay right
  // when the document is copied or moved.
  struct Span {
    std::size_t pos = 0;
    std::size_t size = 0;
  };
  struct Entry {
    Span key;
    Span value;
  };
  struct Section {
    // First occurrences only, in document order.
    std::vector<Entry> entries;
    // Indices into `entries` in the byte order of their keys, for lookups.
    std::vector<std::uint32_t> byKey;
  };

  void parse();
  std::string_view text(Span span) const {
    return std::string_view(data.data() + span.pos, span.size);
  }
  // The section named `name`, or null; the implicit one for "".
  const Section* find(std::string_view name) const;
  // The index of the section named `name`, adding it when it is new.
  std::size_t addSection(Span name);
  // Drops later occurrences of a key and builds the lookup order.
  void finishSection(Section& section);

  std::string data;
  // Document order, the implicit section first. A deque: it never moves its
  // sections to grow, so a large document needs no second copy of the list.
  std::deque<Section> sections;
  // names[i] is the name of sections[i] (empty for the implicit section),
  // kept apart so that going through the names reads little memory.
  std::vector<Span> names;
  // Open-addressing table of the section names: section index + 1, 0 free.
  std::vector<std::uint32_t> slots;
};

}  // namespace pellisk

#endif  // PELLISK_PELLISK_H_

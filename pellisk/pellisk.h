// pellisk: a reader and writer for INI-style documents.
//
// A document is key and value lines grouped under section headers in square
// brackets. Every section and every key is kept in the order of its first
// appearance; lookups take a section name and a key, and the name and key
// lists can be filtered with an RE2 regular expression (search semantics: the
// pattern may match anywhere; anchors written in it apply; a pattern that
// does not compile matches nothing, silently).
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
#include <map>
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

  // Reads the whole file at `path`, trims white space from both ends, and
  // parses it. On success returns no value. When the file cannot be read,
  // returns the system's message and leaves the document untouched. Call it
  // once, on a new document.
  [[nodiscard]] std::optional<std::string> LoadFile(const std::string& path);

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
  void parse();

  std::string data;
  std::map<std::string, std::map<std::string, std::string>> dataMap;
  std::vector<std::string> nameList;
  std::map<std::string, std::vector<std::string>> dataKeyList;
  std::string commonField;
};

}  // namespace pellisk

#endif  // PELLISK_PELLISK_H_

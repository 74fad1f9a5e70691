// Fuzzes the INI reader and writer with arbitrary configuration files.
//
// Checks, for every input:
//   - the reader never crashes, leaks or hangs;
//   - what it stores keeps the invariants the writer relies on: the implicit
//     section comes first, no name or key repeats, no section name is empty
//     or has white space at an end, no key is empty, holds '=' or has white
//     space at an end or starts with '#' or ';', and nothing holds a line
//     feed;
//   - a copy of the document answers the same, and so does a document moved
//     out of that copy, also once the copy is destroyed;
//   - String() followed by SetData() gives back the same sections, keys and
//     values, except for the two kinds of content that String() is known to
//     lose (listed before Pellisk::String() in pellisk.cc); for the first
//     kind the value that comes back must be the one predicted there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellisk/pellisk.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pellisk_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

// The white space that the pattern \s, with which String() decides on
// quotes, matches: no vertical tab and nothing outside ASCII.
bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool IsWrappedInQuotes(std::string_view v) {
  return v.size() >= 2 && v.front() == v.back() &&
         (v.front() == '"' || v.front() == '\'' || v.front() == '`');
}

// Whether String() writes `value` bare: neither end is \s white space (which
// gets double quotes) and it is not wrapped in a quote pair (which gets
// another pair).
bool WrittenBare(std::string_view value) {
  if (value.empty()) return true;
  if (IsPatternSpace(value.front()) || IsPatternSpace(value.back())) {
    return false;
  }
  return !IsWrappedInQuotes(value);
}

bool IsTrimmed(std::string_view s) { return pellisk::TrimSpace(s) == s; }

// Lossy case 1: a value that begins or ends with a vertical tab or a
// white-space character outside ASCII and is written bare. The reader trims
// that white space away, and then strips one quote pair that the rest may be
// wrapped in. (When the other end is \s white space the value is written
// between quotes and survives; it is checked like any other.)
bool IsLossyCase1(std::string_view value) {
  return WrittenBare(value) && !IsTrimmed(value);
}

// The value the reader gives back for a value of lossy case 1.
std::string Case1Result(std::string_view value) {
  std::string_view v = pellisk::TrimSpace(value);
  if (IsWrappedInQuotes(v)) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Lossy case 2: a key beginning with '[' whose value, written bare, ends with
// ']' once the line's trailing white space is trimmed. The line
// "[key = value]" then reads back as a section header. The trailing white
// space here is a run that ends in a vertical tab or a white-space character
// outside ASCII (a bare value cannot end in \s white space); the run may also
// hold ordinary spaces and tabs before that last character, which the line's
// trimming removes as well.
bool IsLossyCase2(std::string_view key, std::string_view value) {
  if (key.empty() || key.front() != '[') return false;
  if (!WrittenBare(value)) return false;
  const std::string_view trimmed = pellisk::TrimSpace(value);
  return !trimmed.empty() && trimmed.back() == ']';
}

struct Entry {
  std::string key;
  std::string value;
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
};

bool SameDocument(const std::vector<Section>& a,
                  const std::vector<Section>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) return false;
    if (a[i].entries.size() != b[i].entries.size()) return false;
    for (std::size_t k = 0; k < a[i].entries.size(); ++k) {
      if (a[i].entries[k].key != b[i].entries[k].key ||
          a[i].entries[k].value != b[i].entries[k].value) {
        return false;
      }
    }
  }
  return true;
}

// The document as the public queries show it.
std::vector<Section> Snapshot(const pellisk::Pellisk& doc) {
  std::vector<Section> out;
  for (const std::string& name : doc.GetNames()) {
    Section s{name, {}};
    for (const std::string& key : doc.GetNameKeys(name)) {
      s.entries.push_back({key, doc.GetString(name, key)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

void CheckInvariants(const std::vector<Section>& doc) {
  Check(!doc.empty() && doc.front().name.empty(),
        "the implicit section comes first");
  std::set<std::string> names;
  for (const Section& s : doc) {
    Check(names.insert(s.name).second, "section names are unique");
    if (&s != &doc.front()) {
      Check(!s.name.empty(), "a section name is not empty");
      Check(IsTrimmed(s.name), "a section name has no white space at an end");
      Check(s.name.find('\n') == std::string::npos,
            "a section name holds no line feed");
    }
    std::set<std::string> keys;
    for (const Entry& e : s.entries) {
      Check(keys.insert(e.key).second, "keys are unique in a section");
      Check(!e.key.empty(), "a key is not empty");
      Check(IsTrimmed(e.key), "a key has no white space at an end");
      Check(e.key.find('=') == std::string::npos, "a key holds no '='");
      Check(e.key.find('\n') == std::string::npos, "a key holds no line feed");
      Check(e.key.front() != '#' && e.key.front() != ';',
            "a key does not start a comment");
      Check(e.value.find('\n') == std::string::npos,
            "a value holds no line feed");
    }
  }
}

// Light checks of the name and key filters: an empty pattern keeps every
// entry, one that does not compile keeps none, and any other keeps a
// subsequence.
void CheckFilters(const pellisk::Pellisk& doc,
                  const std::vector<Section>& snapshot) {
  Check(doc.GetNames("(").empty(), "a bad pattern matches no name");
  if (snapshot.size() < 2) return;
  const std::string& name = snapshot[1].name;
  // A pattern taken from the input itself: the second section's name.
  const std::string pattern = name.substr(0, 32);
  const std::vector<std::string> all = doc.GetNames();
  const std::vector<std::string> some = doc.GetNames(pattern);
  std::size_t j = 0;
  for (const std::string& n : some) {
    while (j < all.size() && all[j] != n) ++j;
    Check(j < all.size(), "a filtered name list is a subsequence");
    ++j;
  }
  const std::vector<std::string> keys = doc.GetNameKeys(name, pattern);
  Check(keys.size() <= snapshot[1].entries.size(),
        "a filtered key list is no longer than the whole");
}

void CheckTrimSpace(std::string_view text) {
  const std::string_view t = pellisk::TrimSpace(text);
  Check(t.data() >= text.data() &&
            t.data() + t.size() <= text.data() + text.size(),
        "TrimSpace returns a part of its input");
  Check(pellisk::TrimSpace(t) == t, "TrimSpace is idempotent");
  Check(t.empty() || pellisk::SpaceAt(t, 0) == 0,
        "TrimSpace leaves no white space in front");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTrimSpace(input);

  pellisk::Pellisk first;
  first.SetData(input);
  const std::vector<Section> before = Snapshot(first);
  CheckInvariants(before);
  CheckFilters(first, before);

  // A copy, and a document moved from it, answer the same: they hold their
  // own text, and nothing in them points into the one they came from.
  {
    auto copy = std::make_unique<pellisk::Pellisk>(first);
    Check(SameDocument(Snapshot(*copy), before), "a copy answers the same");
    pellisk::Pellisk moved(std::move(*copy));
    copy.reset();
    Check(SameDocument(Snapshot(moved), before),
          "a moved copy answers the same");
    Check(moved.String() == first.String(), "a moved copy writes the same");
  }

  const std::string written = first.String();
  pellisk::Pellisk second;
  second.SetData(written);
  const std::vector<Section> after = Snapshot(second);
  CheckInvariants(after);

  // Lossy case 2 changes the document's structure from that line on; the
  // round trip cannot be compared at all.
  for (const Section& s : before) {
    for (const Entry& e : s.entries) {
      if (IsLossyCase2(e.key, e.value)) return 0;
    }
  }

  Check(after.size() == before.size(), "the round trip keeps every section");
  bool lossless = true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const Section& b = before[i];
    const Section& a = after[i];
    Check(a.name == b.name, "the round trip keeps section names and order");
    Check(a.entries.size() == b.entries.size(),
          "the round trip keeps every key");
    for (std::size_t k = 0; k < b.entries.size(); ++k) {
      Check(a.entries[k].key == b.entries[k].key,
            "the round trip keeps keys and their order");
      if (IsLossyCase1(b.entries[k].value)) {
        lossless = false;
        Check(a.entries[k].value == Case1Result(b.entries[k].value),
              "a value of lossy case 1 reads back trimmed and unquoted");
      } else {
        Check(a.entries[k].value == b.entries[k].value,
              "the round trip keeps values");
      }
    }
  }
  if (lossless) {
    Check(second.String() == written, "String() is stable over a round trip");
  }
  return 0;
}

/*
 * Recognizes record type names and numeric line ids by comparing characters; neither function
 * trims, so a stray space makes the text unrecognized.
 */
#include "dnspod/record.h"

#include "base/ascii.h"

namespace zarix {

std::optional<RecordType> ParseRecordType(std::string_view text) {
  for (RecordType type : {RecordType::kA, RecordType::kAaaa}) {
    if (EqualsIgnoringAsciiCase(text, RecordTypeName(type))) return type;
  }
  return std::nullopt;
}

bool IsLineId(std::string_view line) {
  const std::size_t eq = line.find('=');
  const auto digits = [](std::string_view part) {
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (eq == std::string_view::npos) return digits(line);
  // The second part of "10=1=2" is "1=2", which fails on its '='.
  return digits(line.substr(0, eq)) && digits(line.substr(eq + 1));
}

}  // namespace zarix

#include "dnspod/record.h"

#include "base/ascii.h"

namespace zarix {

std::optional<RecordType> ParseRecordType(std::string_view text) {
  for (RecordType type : {RecordType::kA, RecordType::kAaaa}) {
    if (EqualsIgnoringAsciiCase(text, RecordTypeName(type))) return type;
  }
  return std::nullopt;
}

}  // namespace zarix

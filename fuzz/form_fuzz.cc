// Fuzzes the form encoding of request bodies.
//
// The whole input is escaped with QueryEscape; then it is read as form
// values (names, value counts and values taken in turn) and encoded with
// EncodeForm.
//
// Checks, for every input:
//   - the output holds only A-Z a-z 0-9 "-_.~", '%', '+', and for a form
//     '=' and '&'; every '%' is followed by two upper-case hex digits;
//   - decoding the output (split at '&' and the first '=', '+' to a space,
//     %XX to its byte) gives back the input: the same text, or the same
//     names with the same values in the same order, names ascending by
//     unsigned byte value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/form.h"
#include "percent.h"

namespace {

using zarix::fuzz::IsUnreserved;
using zarix::fuzz::UpperHexValue;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "form_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

// Decodes one escaped component, checking its form.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      Check(i + 2 < text.size(), "a '%' is followed by two characters");
      const int hi = UpperHexValue(text[i + 1]);
      const int lo = UpperHexValue(text[i + 2]);
      Check(hi >= 0 && lo >= 0,
            "a '%' is followed by two upper-case hex digits");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      Check(IsUnreserved(c), "only unreserved characters stay as they are");
      out += c;
    }
  }
  return out;
}

// Decodes a whole form into its pairs, in order.
std::vector<std::pair<std::string, std::string>> DecodeForm(
    std::string_view form) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (form.empty()) return pairs;
  for (std::size_t pos = 0; pos <= form.size();) {
    std::size_t end = form.find('&', pos);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    Check(eq != std::string_view::npos, "every pair has an '='");
    pairs.emplace_back(Unescape(pair.substr(0, eq)),
                       Unescape(pair.substr(eq + 1)));
    pos = end + 1;
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string escaped = zarix::QueryEscape(input);
  Check(escaped.find('=') == std::string::npos &&
            escaped.find('&') == std::string::npos,
        "an escaped text holds no '=' or '&'");
  Check(Unescape(escaped) == input, "an escaped text decodes to itself");

  FuzzedDataProvider provider(data, size);
  zarix::FormValues values;
  while (provider.remaining_bytes() > 0) {
    std::vector<std::string>& list =
        values[provider.ConsumeRandomLengthString()];
    const int count = provider.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
      list.push_back(provider.ConsumeRandomLengthString());
    }
  }

  const std::string form = zarix::EncodeForm(values);
  const auto pairs = DecodeForm(form);
  std::size_t next = 0;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      Check(next < pairs.size(), "every value has its pair");
      Check(pairs[next].first == name, "pairs come in name order");
      Check(pairs[next].second == value, "values come back in order");
      ++next;
    }
  }
  Check(next == pairs.size(), "no pair is made up");
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    // std::string compares bytes as unsigned char.
    Check(pairs[i - 1].first <= pairs[i].first,
          "names ascend by unsigned byte value");
  }
  return 0;
}

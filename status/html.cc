#include "status/html.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/quote.h"

namespace zarix {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Calls `each(cp, bytes)` for every character of `text`, with cp 0xFFFD and
// the replacement's bytes for each byte that starts no valid character.
template <typename F>
void forEachChar(std::string_view text, F each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, pos, &cp);
    if (len == 0) {
      each(char32_t{0xFFFD}, std::string_view(kReplacement));
      ++pos;
    } else {
      each(cp, text.substr(pos, len));
      pos += len;
    }
  }
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachChar(text, [&out](char32_t, std::string_view bytes) { out += bytes; });
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachChar(text, [&out](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '"':
        out += "&quot;";
        return;
      case '\'':
        out += "&#39;";
        return;
      case '\t':
      case '\n':
      case '\r':
        out += bytes;
        return;
      default:
        break;
    }
    // Other controls are errors in an HTML document (a NUL may end it early
    // in some readers); C1 controls included.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += kReplacement;
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string LocalTimeText(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return "—";
  // time_t may be 32 bits wide: a time it cannot hold is shown as a number
  // rather than as a wrong date.
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (static_cast<std::int64_t>(when) != unix_seconds ||
      localtime_r(&when, &local) == nullptr) {
    return "@" + std::to_string(unix_seconds);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string DurationText(std::int64_t seconds) {
  if (seconds < 0) return "—";
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds % 86400 / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t secs = seconds % 60;
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  if (days > 0) return n(days) + " 天 " + n(hours) + " 小时";
  if (hours > 0) return n(hours) + " 小时 " + n(minutes) + " 分钟";
  if (minutes > 0) return n(minutes) + " 分钟 " + n(secs) + " 秒";
  return n(secs) + " 秒";
}

}  // namespace zarix

#include "status/html.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace zarix {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length (1 to 4) of the valid UTF-8 character that starts at
// `text[pos]`, storing its code point in `*cp`; 0 when none starts there.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t* cp) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *cp = value;
  return len;
}

// Calls `each(cp, bytes)` for every character of `text`, with cp 0xFFFD and
// the replacement's bytes for each byte that starts no valid character.
template <typename F>
void forEachChar(std::string_view text, F each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, pos, &cp);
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

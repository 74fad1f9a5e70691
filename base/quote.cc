#include "base/quote.h"

#include <cstddef>
#include <cstdio>

namespace zarix {

namespace {

void appendHex(std::string* out, const char* prefix, unsigned value,
               int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  *out += buf;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* cp) {
  if (pos >= text.size()) return 0;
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

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t len = DecodeUtf8(text, pos, &cp);
    if (len == 0) {
      appendHex(&out, "\\x", static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (quote_internal::IsPrintable(cp)) {
          out.append(text.substr(pos, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          appendHex(&out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp <= 0xFFFF) {
          appendHex(&out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          appendHex(&out, "\\U", static_cast<unsigned>(cp), 8);
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

bool CutText(std::string* text, std::size_t max) {
  if (text->size() <= max) return false;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  text->resize(cut);
  return true;
}

}  // namespace zarix

#include "net/ip_address.h"

#include <cstdio>

namespace zarix {

namespace {

// Reads a run of digits in `base` at `text[*pos]`, advancing `*pos` past it.
// Fails when there is no digit or the value exceeds `max`; any number of
// leading zeros is fine.
bool readNumber(std::string_view text, std::size_t* pos, int base,
                std::uint32_t max, std::uint32_t* value) {
  std::uint32_t v = 0;
  std::size_t start = *pos;
  while (*pos < text.size()) {
    const char c = text[*pos];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    v = v * static_cast<std::uint32_t>(base) +
        static_cast<std::uint32_t>(digit);
    if (v > max) return false;
    ++*pos;
  }
  if (*pos == start) return false;
  *value = v;
  return true;
}

// Parses dotted-decimal IPv4 making up all of `text` into out[0..3].
bool parseIpv4(std::string_view text, std::uint8_t* out) {
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::uint32_t v;
    if (!readNumber(text, &pos, 10, 255, &v)) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return pos == text.size();
}

bool parseIpv6(std::string_view text, IpBytes* ip) {
  IpBytes out{};
  int ellipsis = -1;  // byte offset where "::" stands, if any
  std::size_t pos = 0;
  int i = 0;  // bytes filled so far
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == text.size()) {
      *ip = out;
      return true;
    }
  }
  while (i < 16) {
    std::size_t group_start = pos;
    std::uint32_t v;
    if (!readNumber(text, &pos, 16, 0xFFFF, &v)) return false;
    if (pos < text.size() && text[pos] == '.') {
      // A dotted IPv4 tail takes the place of the last two groups.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIpv4(text.substr(group_start), &out[i])) return false;
      pos = text.size();
      i += 4;
      break;
    }
    out[i] = static_cast<std::uint8_t>(v >> 8);
    out[i + 1] = static_cast<std::uint8_t>(v);
    i += 2;
    if (pos == text.size()) break;
    if (text[pos] != ':' || pos + 1 == text.size()) return false;
    ++pos;
    if (text[pos] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      ++pos;
      if (pos == text.size()) break;
    }
  }
  if (pos != text.size()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Move what follows the "::" to the end and zero the gap.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  *ip = out;
  return true;
}

// Whether the IPv4 address in `v4[0..3]` is public; see IsPublicAddress.
bool isPublicIpv4(const std::uint8_t* v4) {
  const std::uint8_t a = v4[0], b = v4[1], c = v4[2];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && (b & 0xC0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xF0) == 16) return false;
  if (a == 192 && b == 0 && c == 0) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b & 0xFE) == 18) return false;
  return a < 224;  // 224/4 multicast, 240/4 reserved
}

}  // namespace

std::optional<IpBytes> ParseIpAddress(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      IpBytes ip{};
      ip[10] = ip[11] = 0xFF;
      if (!parseIpv4(text, &ip[12])) return std::nullopt;
      return ip;
    }
    if (c == ':') {
      IpBytes ip;
      if (!parseIpv6(text, &ip)) return std::nullopt;
      return ip;
    }
  }
  return std::nullopt;
}

std::string FormatIpAddress(const IpBytes& ip) {
  bool mapped = ip[10] == 0xFF && ip[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  char buf[64];
  if (mapped) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned{ip[12]},
                  unsigned{ip[13]}, unsigned{ip[14]}, unsigned{ip[15]});
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = (unsigned{ip[2 * g]} << 8) | ip[2 * g + 1];
  // The first longest run of at least two zero groups becomes "::".
  int best_start = -1, best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len) best_start = g, best_len = end - g;
    g = end;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

IpFamily FamilyOf(const IpBytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return IpFamily::kIpv6;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF ? IpFamily::kIpv4 : IpFamily::kIpv6;
}

const char* FamilyName(IpFamily family) {
  return family == IpFamily::kIpv4 ? "IPv4" : "IPv6";
}

bool IsPublicAddress(const IpBytes& ip) {
  if (FamilyOf(ip) == IpFamily::kIpv4) return isPublicIpv4(&ip[12]);
  if ((ip[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  // 2001::/23, the IETF protocol assignments: Teredo, benchmarking, ORCHID,
  // anycast service addresses and space not yet assigned.
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] <= 0x01) return false;
  // 6to4: the site's IPv4 address follows the prefix 2002::/16.
  if (ip[0] == 0x20 && ip[1] == 0x02) return isPublicIpv4(&ip[2]);
  return true;
}

namespace {

// The value of hexadecimal digit `c`, or -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The modified EUI-64 interface identifier of MAC address `text` in the
// last 8 bytes of an address, or none when `text` is not one. `*group`
// tells whether the address is a group (multicast or broadcast) address,
// which names no machine.
std::optional<IpBytes> eui64(std::string_view text, bool* group) {
  if (text.size() != 17) return std::nullopt;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return std::nullopt;
  std::uint8_t mac[6];
  for (int i = 0; i < 6; ++i) {
    const int high = hexDigit(text[3 * i]);
    const int low = hexDigit(text[3 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i < 5 && text[3 * i + 2] != separator) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // The individual/group bit, the lowest of the first byte; the broadcast
  // address ff:ff:ff:ff:ff:ff has it too.
  *group = (mac[0] & 0x01) != 0;
  IpBytes host{};
  // The universal/local bit is inverted: a globally unique MAC gives an
  // identifier with the bit set.
  host[8] = mac[0] ^ 0x02;
  host[9] = mac[1];
  host[10] = mac[2];
  host[11] = 0xFF;
  host[12] = 0xFE;
  host[13] = mac[3];
  host[14] = mac[4];
  host[15] = mac[5];
  return host;
}

// Whether any of the first `bits` bits of `ip` is set.
bool anyPrefixBit(const IpBytes& ip, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (ip[i / 8] & (0x80 >> (i % 8))) return true;
  }
  return false;
}

}  // namespace

std::optional<IpBytes> ParseHostPart(std::string_view text, int prefix_length,
                                     std::string* why) {
  bool group = false;
  if (std::optional<IpBytes> host = eui64(text, &group)) {
    if (group) {
      *why = "is a multicast or broadcast MAC address, which no machine has";
      return std::nullopt;
    }
    if (prefix_length > 64) {
      *why =
          "a MAC address gives a 64-bit host part, which needs a prefix of "
          "at most 64 bits";
      return std::nullopt;
    }
    return host;
  }
  const std::optional<IpBytes> ip = text.find(':') != std::string_view::npos
                                        ? ParseIpAddress(text)
                                        : std::nullopt;
  if (!ip || FamilyOf(*ip) != IpFamily::kIpv6) {
    *why = "is neither an IPv6 host part nor a MAC address";
    return std::nullopt;
  }
  if (anyPrefixBit(*ip, prefix_length)) {
    *why = "sets bits of the " + std::to_string(prefix_length) + "-bit prefix";
    return std::nullopt;
  }
  // A zero host part under a shorter prefix gives the prefix's own address,
  // the subnet-router anycast address, which is no machine's.
  if (prefix_length < 128 && *ip == IpBytes{}) {
    *why =
        "is all zeros, which gives the prefix itself and no machine's "
        "address";
    return std::nullopt;
  }
  return ip;
}

IpBytes JoinPrefixAndHost(const IpBytes& prefix, const IpBytes& host,
                          int prefix_length) {
  IpBytes out{};
  for (int byte = 0; byte < 16; ++byte) {
    const int first_bit = byte * 8;
    int prefix_bits = prefix_length - first_bit;  // of this byte's 8
    if (prefix_bits < 0) prefix_bits = 0;
    if (prefix_bits > 8) prefix_bits = 8;
    const std::uint8_t mask = static_cast<std::uint8_t>(
        prefix_bits == 0 ? 0 : 0xFF << (8 - prefix_bits));
    out[byte] =
        static_cast<std::uint8_t>((prefix[byte] & mask) | (host[byte] & ~mask));
  }
  return out;
}

}  // namespace zarix

// Fuzzes address parsing and formatting with arbitrary echo replies.
//
// Checks, for every input:
//   - an accepted text's canonical form parses again to the same 16 bytes,
//     and formats again to the same text;
//   - the canonical form uses only lower-case hexadecimal digits, ':' and
//     '.', and is either plain dotted decimal (exactly for IPv4-mapped
//     addresses) or has no '.';
//   - the C library's inet_pton accepts a text exactly when this parser does
//     once leading zeros (which only this parser takes) are dropped from
//     every number, and reads the same bytes; and it reads every canonical
//     form to the same bytes;
//   - ParseEchoReply gives the canonical form of the trimmed input, or fails
//     exactly when that does not parse;
//   - the first 16 input bytes, taken as an address, format to text that
//     parses back to them and, where inet_ntop writes no dotted tail, to the
//     same text inet_ntop writes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip_address.h"
#include "net/public_ip.h"
#include "pellisk/pellisk.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ip_address_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

bool IsMapped(const zarix::IpBytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// The bytes the C library reads from `text`, IPv4 in mapped form.
std::optional<zarix::IpBytes> LibcParse(const std::string& text) {
  zarix::IpBytes ip{};
  if (inet_pton(AF_INET, text.c_str(), &ip[12]) == 1) {
    ip[10] = ip[11] = 0xFF;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// `text` with the leading zeros of every run of (hexadecimal) digits
// dropped, keeping at least one digit of each.
std::string WithoutLeadingZeros(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!IsHexDigit(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsHexDigit(text[end])) ++end;
    while (i + 1 < end && text[i] == '0') ++i;
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

void CheckCanonical(const zarix::IpBytes& ip, const std::string& text) {
  Check(!text.empty(), "the canonical form is not empty");
  for (char c : text) {
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' ||
              c == '.',
          "the canonical form uses digits, a-f, ':' and '.'");
  }
  const bool dotted = text.find('.') != std::string::npos;
  Check(dotted == IsMapped(ip), "only an IPv4-mapped address is dotted");
  if (dotted) {
    Check(text.find(':') == std::string::npos, "a dotted form has no ':'");
  } else {
    // No group has a leading zero, and "::" appears at most once.
    Check(text.find("::") == text.rfind("::"), "at most one \"::\"");
    Check(text.find(":::") == std::string::npos, "no \":::\"");
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool group_start = i == 0 || text[i - 1] == ':';
      if (group_start && text[i] == '0') {
        Check(i + 1 == text.size() || text[i + 1] == ':',
              "no group has a leading zero");
      }
    }
  }
  const std::optional<zarix::IpBytes> again = zarix::ParseIpAddress(text);
  Check(again.has_value(), "the canonical form parses");
  Check(*again == ip, "the canonical form parses to the same bytes");
  Check(zarix::FormatIpAddress(*again) == text,
        "the canonical form formats to itself");
  const std::optional<zarix::IpBytes> libc = LibcParse(text);
  Check(libc.has_value() && *libc == ip,
        "the C library reads the canonical form to the same bytes");
}

void CheckText(std::string_view input) {
  const std::optional<zarix::IpBytes> ip = zarix::ParseIpAddress(input);
  if (ip) CheckCanonical(*ip, zarix::FormatIpAddress(*ip));

  if (input.find('\0') == std::string_view::npos) {
    const std::optional<zarix::IpBytes> libc =
        LibcParse(WithoutLeadingZeros(input));
    Check(libc.has_value() == ip.has_value(),
          "inet_pton accepts the text without leading zeros exactly when "
          "the parser accepts the text");
    if (libc) Check(*ip == *libc, "inet_pton reads the same bytes");
  } else {
    Check(!ip.has_value(), "a text with a NUL byte is not an address");
  }

  const zarix::Result<std::string> echo = zarix::ParseEchoReply(input);
  const std::optional<zarix::IpBytes> trimmed =
      zarix::ParseIpAddress(pellisk::TrimSpace(input));
  Check(echo.ok() == trimmed.has_value(),
        "an echo reply is accepted exactly when its trimmed text parses");
  if (echo.ok()) {
    Check(*echo == zarix::FormatIpAddress(*trimmed),
          "an echo reply gives the canonical form");
    const zarix::Result<std::string> again = zarix::ParseEchoReply(*echo);
    Check(again.ok() && *again == *echo,
          "an echo reply's answer is itself a valid reply");
  } else {
    Check(echo.status.message() == "ip not found",
          "a bad echo reply fails with \"ip not found\"");
  }
}

void CheckBytes(const zarix::IpBytes& ip) {
  const std::string text = zarix::FormatIpAddress(ip);
  CheckCanonical(ip, text);
  if (IsMapped(ip)) return;
  char libc[INET6_ADDRSTRLEN];
  Check(inet_ntop(AF_INET6, ip.data(), libc, sizeof libc) != nullptr,
        "inet_ntop formats any address");
  // inet_ntop writes a dotted tail after "::" or "::ffff:"; this program
  // never does, so only the other forms are comparable.
  if (std::strchr(libc, '.') == nullptr) {
    Check(text == libc, "the canonical form matches inet_ntop's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 16) {
    zarix::IpBytes ip;
    std::memcpy(ip.data(), data, ip.size());
    CheckBytes(ip);
  }
  return 0;
}

// IP address text: parsing of IPv4 and IPv6 addresses as an address-echo
// service writes them, and the canonical text the program publishes.
//
// Pure functions; safe from any thread.
#ifndef ZARIX_IP_ADDRESS_H_
#define ZARIX_IP_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarix {

// An address as 16 bytes; an IPv4 address is held in its IPv4-mapped form
// (ten zero bytes, two 0xff bytes, the four IPv4 bytes).
using IpBytes = std::array<std::uint8_t, 16>;

// Parses `text` (nothing around it: no white space, no port, no zone). The
// first '.' or ':' decides the form:
//   - '.': four decimal numbers 0-255 joined by single dots; leading zeros
//     are accepted and the numbers are always decimal;
//   - ':': IPv6, hexadecimal groups (case-insensitive, each at most ffff,
//     leading zeros accepted), at most one "::" standing for one or more zero
//     groups, optionally a dotted IPv4 address in place of the last two
//     groups.
// Returns no value when `text` is not such an address.
std::optional<IpBytes> ParseIpAddress(std::string_view text);

// The canonical text of `ip`: an IPv4-mapped address as plain dotted decimal;
// any other as eight lower-case hexadecimal groups without leading zeros,
// the first longest run of two or more zero groups written as "::", and never
// a dotted tail.
std::string FormatIpAddress(const IpBytes& ip);

}  // namespace zarix

#endif  // ZARIX_IP_ADDRESS_H_

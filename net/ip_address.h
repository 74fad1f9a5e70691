// IP addresses: parsing of IPv4 and IPv6 addresses as an address-echo
// service writes them, the canonical text the program publishes, and the
// test of whether an address is one a DNS record may point at.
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

// The two address families a record can hold: IPv4 (A records) and IPv6
// (AAAA records).
enum class IpFamily { kIpv4, kIpv6 };

// The family of `ip`: IPv4 for an IPv4-mapped address (ten zero bytes, two
// 0xff bytes), IPv6 for any other.
IpFamily FamilyOf(const IpBytes& ip);

// "IPv4" or "IPv6", for messages.
const char* FamilyName(IpFamily family);

// Both families, IPv4 first: the order in which a cycle learns them.
inline constexpr IpFamily kIpFamilies[] = {IpFamily::kIpv4, IpFamily::kIpv6};

// One value of T for each family, reached by the family itself.
template <typename T>
struct ByFamily {
  T ipv4{};
  T ipv6{};

  T& operator[](IpFamily family) {
    return family == IpFamily::kIpv4 ? ipv4 : ipv6;
  }
  const T& operator[](IpFamily family) const {
    return family == IpFamily::kIpv4 ? ipv4 : ipv6;
  }
};

// Whether `ip` is an address under which a machine can be reached from the
// internet: not one that IANA's special-purpose address registries mark as
// not globally reachable, nor one that belongs to a service or a tunnel
// rather than to the machine.
//   - IPv4: never 0.0.0.0/8 (unspecified and "this network"), 10.0.0.0/8,
//     100.64.0.0/10 (shared, carrier-grade NAT), 127.0.0.0/8 (loopback),
//     169.254.0.0/16 (link-local), 172.16.0.0/12, 192.0.0.0/24 (IETF
//     protocol assignments, such as DS-Lite's 192.0.0.2 on a router's
//     outside interface, and two anycast service addresses),
//     192.88.99.0/24 (the deprecated 6to4 relay anycast), 192.168.0.0/16,
//     198.18.0.0/15 (benchmarking), 224.0.0.0/4 (multicast) or 240.0.0.0/4
//     (reserved, with the broadcast address 255.255.255.255).
//   - IPv6: only global unicast, 2000::/3. This leaves out the unspecified
//     address, loopback, link-local fe80::/10, multicast ff00::/8,
//     unique-local fc00::/7, the deprecated site-local fec0::/10, the
//     discard-only 100::/64, and the IPv4-compatible and translated forms
//     under ::/3 (64:ff9b::/96 among them: publish the IPv4 address
//     instead). Inside 2000::/3 it also leaves out:
//       - 2001::/23, the IETF protocol assignments, as a whole: Teredo
//         2001::/32 (a tunnel through the NAT in front of the machine,
//         reachable only through relays that hardly exist any more),
//         benchmarking 2001:2::/48, ORCHID 2001:10::/28, ORCHIDv2
//         2001:20::/28 and drone IDs 2001:30::/28 (identifiers, not
//         locators), anycast service addresses (2001:1::1 to 2001:1::3, AMT
//         2001:3::/32, AS112 2001:4:112::/48) and space not yet assigned;
//       - 6to4 addresses, 2002::/16, whose embedded IPv4 address (bytes 2
//         to 5) is not public by the IPv4 rules above.
// The documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,
// 2001:db8::/32, 3fff::/20) count as public: no real echo service answers
// with them, and the tests use them.
bool IsPublicAddress(const IpBytes& ip);

// The host part of an IPv6 address for a prefix of `prefix_length` bits
// (1 to 128), as the configuration writes it: an IPv6 address whose first
// `prefix_length` bits are zero ("::211:32ff:fe12:3456", "::1234"), or a MAC
// address (six pairs of hexadecimal digits joined by ':' or '-',
// "00:11:32:12:34:56"), turned into the modified EUI-64 interface
// identifier as SLAAC makes it: ff:fe inserted in the middle and the
// universal/local bit inverted (which needs a prefix of at most 64 bits).
// Fails with a text saying why: not an IPv6 or MAC address, an IPv4 address,
// prefix bits set, a MAC address with a prefix longer than 64 bits, a
// multicast or broadcast MAC address, or an all-zero host part under a
// prefix shorter than 128 bits (which would give the prefix itself).
std::optional<IpBytes> ParseHostPart(std::string_view text, int prefix_length,
                                     std::string* why);

// The first `prefix_length` bits (0 to 128) of `prefix` followed by the
// other bits of `host`.
IpBytes JoinPrefixAndHost(const IpBytes& prefix, const IpBytes& host,
                          int prefix_length);

}  // namespace zarix

#endif  // ZARIX_IP_ADDRESS_H_

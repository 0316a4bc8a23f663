// IP addresses as text: dotted IPv4 and the IPv6 text forms read without the
// resolver, and IPv6 written in the compressed form of RFC 5952. Pure text
// work, no system call, so outside input (masks, peer texts) can be read
// anywhere.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct IpAddress {
  int family = 0;                   // 4 or 6; 0 while nothing was read
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 in bytes[0..3]
  bool operator==(const IpAddress&) const = default;
};

// Reads text as one address, without blanks:
// - IPv4: four "."-separated decimal fields of 1 to 3 digits, each at most 255
//   (leading zeros are decimal, never octal);
// - IPv6: groups of 1 to 4 hex digits separated by ":", at most one "::",
//   optionally ending in a dotted IPv4 tail, optionally followed by a
//   non-empty "%zone" that is ignored.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d in any of its spellings) reads
// as the IPv4 address a.b.c.d, so one client has one address whatever socket
// it came through. False (out untouched) for anything else.
bool ParseIpAddress(std::string_view text, IpAddress& out);
// IPv4 dotted; IPv6 in lower case without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written "::"; an
// IPv4-mapped IPv6 address as ::ffff:a.b.c.d. Empty for family 0.
std::string FormatIpAddress(const IpAddress& a);

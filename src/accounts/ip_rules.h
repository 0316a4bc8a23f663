// IP address masks and the connection and login checks built on them, and
// the banned file name patterns of the accounts.
//
// Mask forms (blanks anywhere are ignored):
// - dotted: four "."-separated fields, each n, n-m or * (0-255);
// - IPv4 prefix: a.b.c.d/n, n from 0 to 32 (bits below the prefix are
//   ignored);
// - IPv6: an address (it alone) or address/n, n from 0 to 128; a zone
//   ("%eth0") is ignored, as it is in client addresses, so the address of a
//   kicked link-local client is a mask;
//   ::ffff:a.b.c.d/n with n of 96 or more is the IPv4 prefix a.b.c.d/(n-96).
// IPv4 masks match IPv4 addresses and IPv6 masks IPv6 addresses; an
// IPv4-mapped address (::ffff:a.b.c.d) is the IPv4 client it stands for.
// One exception keeps "everybody" meaning everybody: an IPv4 mask that spans
// the whole IPv4 space (*.*.*.*, 0.0.0.0/0) matches IPv6 addresses as well.
// A mask list separates masks with ";". Every operation takes AccountLock
// and works on a user record after ResolveAccount.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

class CAccount;

// Four (low, high) pairs, one per field.
using IpMask = std::array<std::pair<int, int>, 4>;

// One mask of any form: an IPv4 mask as four pairs (a prefix becomes the
// pairs it spans), or an IPv6 prefix with the bits below it cleared.
struct AddressMask {
  int family = 0;  // 4 or 6
  IpMask v4{};
  std::array<uint8_t, 16> v6{};
  int prefix = 0;  // IPv6 prefix length, 0 to 128
  bool operator==(const AddressMask&) const = default;
};

// True when text is a valid dotted mask; out (when given) receives the pairs
// only then.
bool ParseIpMask(std::string_view text, IpMask* out);
// True when text is a valid mask of any form; out (when given) is written
// only then.
bool ParseAddressMask(std::string_view text, AddressMask* out);
// True when address matches at least one valid mask of list (an address
// that is neither IPv4 nor IPv6 text counts as 0.0.0.0). An empty list
// matches nothing.
bool MatchIpList(std::string_view address, std::string_view list);
// The connection-time check of the default record: true (refuse, say nothing)
// when the default record is absolute, its deny masks match the address and
// its allow masks do not. True with an error line when there is no default.
bool IsIpBanned(std::string_view address);
// The check at USER: false when a deny mask of user, group, class (and the
// default record unless it is absolute) matches and no allow mask of those
// levels does. False with an error line when there is no default record.
bool IsIpAllowed(const CAccount& user, std::string_view address);
// Appends text to the user's own deny masks (after ";" when not empty).
void AddDenyMask(CAccount& user, const std::string& text);
// Every malformed mask of a ";" list, for editors that accept only valid
// lists; empty elements are ignored. Returns the first bad mask, or "" when
// the list is valid.
std::string FirstInvalidMask(std::string_view list);

// True when one pattern line matches name without regard to case: "?" any
// one character, "*" at the end the rest, "*c" skips to the first c.
bool MatchBannedPattern(std::string_view pattern, std::string_view name);
// True when any level of the user's chain bans name (one pattern per line).
bool IsBannedFile(const CAccount& user, std::string_view name);
// True when any level of the chain has deny overwrite set to 1.
bool DenyOverwrite(const CAccount& user);

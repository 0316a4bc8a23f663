// IP address masks and the connection and login checks built on them, and
// the banned file name patterns of the accounts.
//
// A mask is four "."-separated fields, each n, n-m or * (0-255); blanks are
// ignored. A mask list separates masks with ";". Every operation takes
// AccountLock and works on a user record after ResolveAccount.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>

class CAccount;

// Four (low, high) pairs, one per field.
using IpMask = std::array<std::pair<int, int>, 4>;

// True when text is a valid mask; out (when given) receives the pairs only then.
bool ParseIpMask(std::string_view text, IpMask* out);
// True when address (dotted decimal; anything else counts as 0.0.0.0)
// matches at least one valid mask of list. An empty list matches nothing.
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

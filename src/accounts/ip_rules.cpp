// IP masks, the connection and login address checks, and banned file names.
#include "accounts/ip_rules.h"

#include <algorithm>

#include "accounts/account.h"
#include "log/log.h"
#include "platform/ip_address.h"
#include "platform/text.h"

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The next character that is not a blank, or 0 at the end.
char NextNonBlank(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i)
    if (t[i] != ' ') return t[i];
  return 0;
}

struct Field {
  int low = 0, high = 0;
  bool range = false;  // "-" or "*" seen
  bool star = false;   // the field is "*"
  bool lowDigits = false;
};

// The bits of byte i of an address that a prefix of that many bits covers.
int PrefixByteMask(int prefix, int i) {
  int bits = std::clamp(prefix - 8 * i, 0, 8);
  return (0xff << (8 - bits)) & 0xff;
}

// The pairs of an IPv4 prefix: fields inside it fixed, the field it ends in
// a range of its aligned block, the fields below it 0-255.
IpMask PrefixPairs(const uint8_t* b, int prefix) {
  IpMask m;
  for (int i = 0; i < 4; ++i) {
    int keep = PrefixByteMask(prefix, i);
    m[i] = {b[i] & keep, (b[i] & keep) | (~keep & 0xff)};
  }
  return m;
}

bool SpansAllOfIpv4(const IpMask& m) {
  for (auto [lo, hi] : m)
    if (lo != 0 || hi != 255) return false;
  return true;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const AddressMask& m) {
  for (int i = 0; i < 16; ++i)
    if ((a[i] & PrefixByteMask(m.prefix, i)) != m.v6[i]) return false;
  return true;
}

bool MaskMatches(const IpAddress& a, const AddressMask& m) {
  if (m.family == 4) {
    if (a.family != 4) return SpansAllOfIpv4(m.v4);
    for (int i = 0; i < 4; ++i)
      if (a.bytes[i] < m.v4[i].first || a.bytes[i] > m.v4[i].second) return false;
    return true;
  }
  return a.family == 6 && PrefixMatches(a.bytes, m);
}

// The masks written as an address with an optional "/prefix" (blanks removed).
bool ParsePrefixMask(std::string_view t, AddressMask& out) {
  size_t slash = t.find('/');
  std::string_view addr = t.substr(0, slash);
  int prefix = -1;
  if (slash != std::string_view::npos) {
    std::string_view p = t.substr(slash + 1);
    if (p.empty() || p.size() > 3) return false;
    prefix = 0;
    for (char c : p) {
      if (!IsDigit(c)) return false;
      prefix = prefix * 10 + (c - '0');
    }
  }
  IpAddress a;
  if (!ParseIpAddress(addr, a)) return false;
  AddressMask m;
  if (addr.find(':') == std::string_view::npos) {
    if (prefix < 0 || prefix > 32) return false;
    m.family = 4;
    m.v4 = PrefixPairs(a.bytes.data(), prefix);
  } else {
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return false;
    if (a.family == 4 && prefix >= 96) {
      m.family = 4;
      m.v4 = PrefixPairs(a.bytes.data(), prefix - 96);
    } else {
      if (a.family == 4) {  // a mapped address under a prefix shorter than /96
        std::array<uint8_t, 16> mapped{};
        mapped[10] = mapped[11] = 0xff;
        for (int i = 0; i < 4; ++i) mapped[12 + i] = a.bytes[i];
        a.bytes = mapped;
      }
      m.family = 6;
      m.prefix = prefix;
      for (int i = 0; i < 16; ++i)
        m.v6[i] = static_cast<uint8_t>(a.bytes[i] & PrefixByteMask(prefix, i));
    }
  }
  out = m;
  return true;
}

const char kNoDefault[] = "IsIpBanned(): Unable to resolve default values. Denying.";
}  // namespace

bool ParseIpMask(std::string_view t, IpMask* out) {
  if (t.empty()) return false;
  Field f[4];
  int cur = 0;
  char prev = 0;  // previous non-blank character
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    Field& fd = f[cur];
    if (c == ' ') continue;
    if (c == '*') {
      if (fd.low > 0 || IsDigit(prev) || fd.range) return false;
      fd.low = 0;
      fd.high = 255;
      fd.range = fd.star = true;
      char n = NextNonBlank(t, i);
      if (n != '.' && n != 0) return false;
    } else if (c == '-') {
      if (fd.range || !fd.lowDigits) return false;
      fd.range = true;
      if (!IsDigit(NextNonBlank(t, i))) return false;
    } else if (c == '.') {
      if (!fd.range) fd.high = fd.low;
      if (!fd.lowDigits && !fd.star) return false;
      char n = NextNonBlank(t, i);
      if (!IsDigit(n) && n != '*') return false;
      if (fd.low > 255 || fd.high > 255) return false;
      if (cur == 3) return false;
      ++cur;
    } else if (IsDigit(c)) {
      if (fd.star) return false;
      int& v = fd.range ? fd.high : fd.low;
      v = std::min(v * 10 + (c - '0'), 1000);  // saturates: anything above 255 is invalid
      if (!fd.range) fd.lowDigits = true;
    } else {
      return false;
    }
    prev = c;
  }
  if (cur != 3) return false;
  Field& last = f[3];
  if (!last.lowDigits && !last.star) return false;
  if (!last.range) last.high = last.low;
  if (last.low > 255 || last.high > 255) return false;
  if (out)
    for (int i = 0; i < 4; ++i) (*out)[i] = {f[i].low, f[i].high};
  return true;
}

bool ParseAddressMask(std::string_view text, AddressMask* out) {
  AddressMask m;
  if (ParseIpMask(text, &m.v4)) {
    m.family = 4;
  } else {
    std::string t;
    for (char c : text)
      if (c != ' ') t += c;
    if (t.empty() || !ParsePrefixMask(t, m)) return false;
  }
  if (out) *out = m;
  return true;
}

bool MatchIpList(std::string_view address, std::string_view list) {
  if (list.empty()) return false;
  IpAddress a;
  if (!ParseIpAddress(address, a)) a.family = 4;  // 0.0.0.0
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    AddressMask m;
    if (ParseAddressMask(list.substr(start, end - start), &m) && MaskMatches(a, m)) return true;
    start = end + 1;
  }
  return false;
}

std::string FirstInvalidMask(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view m = list.substr(start, end - start);
    if (m.find_first_not_of(' ') != std::string_view::npos && !ParseAddressMask(m, nullptr))
      return std::string(m);
    start = end + 1;
  }
  return "";
}

bool IsIpBanned(std::string_view address) {
  AccountGuard g(AccountLock());
  CAccount* def = DefaultAccount();
  if (!def) {
    LogMsg(LOG_ERROR, kNoDefault);
    return true;
  }
  const AccessListSection& al = def->m_AccessList;
  return al.m_Absolute && MatchIpList(address, al.m_DenyMasks) &&
         !MatchIpList(address, al.m_AllowMasks);
}

bool IsIpAllowed(const CAccount& user, std::string_view address) {
  AccountGuard g(AccountLock());
  CAccount* def = DefaultAccount();
  if (!def) {
    LogMsg(LOG_ERROR, kNoDefault);
    return false;
  }
  const CAccount* levels[4] = {user.m_pChain[0] ? user.m_pChain[0] : &user, user.m_pChain[1],
                               user.m_pChain[2], nullptr};
  if (user.m_pChain[3] && !user.m_pChain[3]->m_AccessList.m_Absolute) levels[3] = user.m_pChain[3];
  bool denied = false, allowed = false;
  for (const CAccount* l : levels) {
    if (!l) continue;
    denied |= MatchIpList(address, l->m_AccessList.m_DenyMasks);
    allowed |= MatchIpList(address, l->m_AccessList.m_AllowMasks);
  }
  return !denied || allowed;
}

void AddDenyMask(CAccount& user, const std::string& text) {
  AccountGuard g(AccountLock());
  std::string& d = user.m_AccessList.m_DenyMasks;
  if (!d.empty()) d += ";";
  d += text;
}

bool MatchBannedPattern(std::string_view pat, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < pat.size()) {
    char c = pat[i];
    if (c == '?') {
      if (j >= name.size()) return false;
      ++i;
      ++j;
    } else if (c == '*') {
      if (i + 1 == pat.size()) return true;
      char next = pat[i + 1];
      if (next != '?' && next != '*') {
        while (j < name.size() && FoldChar(name[j]) != FoldChar(next)) ++j;
        if (j >= name.size()) return false;
      }
      ++i;
    } else {
      if (j >= name.size() || FoldChar(c) != FoldChar(name[j])) return false;
      ++i;
      ++j;
    }
  }
  return j == name.size();
}

static bool ListBans(const std::string& list, std::string_view name) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of("\r\n", start);
    if (end == std::string::npos) end = list.size();
    if (end > start && MatchBannedPattern(std::string_view(list).substr(start, end - start), name))
      return true;
    start = end + 1;
  }
  return false;
}

bool IsBannedFile(const CAccount& user, std::string_view name) {
  AccountGuard g(AccountLock());
  for (const CAccount* l : user.m_pChain)
    if (l && ListBans(l->m_BannedFiles.m_BannedFiles, name)) return true;
  return false;
}

bool DenyOverwrite(const CAccount& user) {
  AccountGuard g(AccountLock());
  for (const CAccount* l : user.m_pChain)
    if (l && l->m_BannedFiles.m_DenyOverwrite == TS_YES) return true;
  return false;
}

// Reading and writing IP address texts (IPv4 dotted, IPv6 RFC 4291/5952).
#include "platform/ip_address.h"

#include <fmt/format.h>

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseDotted(std::string_view a, uint8_t* out) {
  int field = 0, digits = 0, value = 0;
  for (char c : a) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (c - '0');
    } else if (c == '.' && digits > 0 && field < 3) {
      if (value > 255) return false;
      out[field++] = static_cast<uint8_t>(value);
      digits = value = 0;
    } else {
      return false;
    }
  }
  if (field != 3 || digits == 0 || value > 255) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// The ":"-separated groups of one side of "::" (or of the whole address),
// appended to groups; a dotted tail (two groups) only where tailAllowed.
bool ParseGroups(std::string_view part, bool tailAllowed, uint16_t* groups, int& count) {
  if (part.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t colon = part.find(':', start);
    std::string_view piece =
        part.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (piece.empty()) return false;
    if (piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!tailAllowed || colon != std::string_view::npos || count > 6 || !ParseDotted(piece, v4))
        return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      return true;
    }
    if (piece.size() > 4 || count > 7) return false;
    int value = 0;
    for (char c : piece) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool ParseV6(std::string_view text, std::array<uint8_t, 16>& bytes) {
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return false;
    text = text.substr(0, pct);
  }
  size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
    return false;
  const bool compressed = gap != std::string_view::npos;
  std::string_view left = compressed ? text.substr(0, gap) : text;
  std::string_view right = compressed ? text.substr(gap + 2) : std::string_view();
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  if (!ParseGroups(left, !compressed, head, nh) || !ParseGroups(right, true, tail, nt))
    return false;
  if (compressed ? nh + nt > 7 : nh != 8) return false;
  uint16_t g[8] = {};
  for (int i = 0; i < nh; ++i) g[i] = head[i];
  for (int i = 0; i < nt; ++i) g[8 - nt + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(g[i] & 0xff);
  }
  return true;
}

bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

std::string Dotted(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}
}  // namespace

bool ParseIpAddress(std::string_view text, IpAddress& out) {
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseDotted(text, a.bytes.data())) return false;
    a.family = 4;
  } else {
    if (!ParseV6(text, a.bytes)) return false;
    a.family = 6;
    if (IsMapped(a.bytes)) {
      std::array<uint8_t, 16> v4{};
      for (int i = 0; i < 4; ++i) v4[i] = a.bytes[12 + i];
      a.bytes = v4;
      a.family = 4;
    }
  }
  out = a;
  return true;
}

std::string FormatIpAddress(const IpAddress& a) {
  if (a.family == 4) return Dotted(a.bytes.data());
  if (a.family != 6) return {};
  if (IsMapped(a.bytes)) return "::ffff:" + Dotted(a.bytes.data() + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  // The longest run of zero groups; a single zero group stays "0".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The passive settings' parsers and the port walk. Ports held by the
// server's own listeners are kept in a bit set, so a range that the server
// itself has filled is found exhausted without a system call.
#include "transfer/passive_settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <random>

#include "accounts/ip_rules.h"
#include "platform/clock.h"
#include "platform/ip_address.h"

namespace {
PassiveSettings g_Passive;
std::bitset<65536> g_Held;

std::string_view Trim(std::string_view t) {
  size_t a = t.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = t.find_last_not_of(" \t");
  return t.substr(a, b - a + 1);
}

// A port number 1..65535 (decimal digits, no sign).
bool ReadPort(std::string_view t, unsigned& port) {
  if (t.empty() || t.size() > 5) return false;
  unsigned long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<unsigned>(v);
  return true;
}

bool DottedIpv4(std::string_view t) {
  IpAddress ip;
  return t.find(':') == std::string_view::npos && ParseIpAddress(t, ip) && ip.family == 4;
}

// Calls each with every ";" or "," separated element of text.
template <typename Each>
bool ForEachElement(std::string_view text, char sep, Each each) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (!each(Trim(text.substr(start, end - start)))) return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

bool ParsePassivePorts(std::string_view text, std::vector<PortRange>& out, std::string& why) {
  std::vector<PortRange> ranges;
  std::vector<std::string_view> written;  // each range as written, for the overlap text
  if (Trim(text).empty()) {
    out.clear();
    return true;
  }
  bool ok = ForEachElement(text, ',', [&](std::string_view e) {
    PortRange r;
    size_t dash = e.find('-');
    std::string_view a = Trim(e.substr(0, dash));
    std::string_view b = dash == std::string_view::npos ? a : Trim(e.substr(dash + 1));
    if (!ReadPort(a, r.first) || !ReadPort(b, r.last)) {
      why = fmt::format("\"{}\" is not a port or a range of ports first-last (1 to 65535)", e);
      return false;
    }
    if (r.first > r.last) {
      why = fmt::format("the range \"{}\" is inverted: its first port is above its last", e);
      return false;
    }
    ranges.push_back(r);
    written.push_back(e);
    return true;
  });
  if (!ok) return false;
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return ranges[x].first < ranges[y].first; });
  for (size_t i = 1; i < order.size(); ++i)
    if (ranges[order[i]].first <= ranges[order[i - 1]].last) {
      why = fmt::format("the ranges \"{}\" and \"{}\" overlap", written[order[i - 1]],
                        written[order[i]]);
      return false;
    }
  std::vector<PortRange> sorted;
  for (size_t i : order) sorted.push_back(ranges[i]);
  out = std::move(sorted);
  return true;
}

bool ParsePassiveAddress(std::string_view text, std::vector<PassiveAddressRule>& out,
                         std::string& why) {
  std::vector<PassiveAddressRule> rules;
  std::string_view whole = Trim(text);
  if (whole.empty()) {
    out.clear();
    return true;
  }
  if (whole.find('=') == std::string_view::npos && whole.find(';') == std::string_view::npos) {
    if (!DottedIpv4(whole)) {
      why = fmt::format("\"{}\" is neither an IPv4 address nor a list of MASK=ADDRESS pairs",
                        whole);
      return false;
    }
    out = {PassiveAddressRule{"", std::string(whole)}};
    return true;
  }
  bool ok = ForEachElement(text, ';', [&](std::string_view e) {
    if (e.empty()) return true;
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) {
      why = fmt::format("\"{}\" is not a MASK=ADDRESS pair", e);
      return false;
    }
    std::string_view mask = Trim(e.substr(0, eq)), addr = Trim(e.substr(eq + 1));
    if (mask != "*" && !ParseAddressMask(mask, nullptr)) {
      why = fmt::format("\"{}\" is not an address mask (nor * for every other client)", mask);
      return false;
    }
    if (!DottedIpv4(addr)) {
      why = fmt::format("\"{}\" is not an IPv4 address", addr);
      return false;
    }
    rules.push_back({mask == "*" ? "" : std::string(mask), std::string(addr)});
    return true;
  });
  if (!ok) return false;
  out = std::move(rules);
  return true;
}

std::string PassiveAddressFor(const std::vector<PassiveAddressRule>& rules,
                              std::string_view client) {
  for (const auto& r : rules)
    if (r.mask.empty() || MatchIpList(client, r.mask)) return r.address;
  return "";
}

void SetPassiveSettings(PassiveSettings settings) {
  g_Passive = std::move(settings);
}

const PassiveSettings& CurrentPassiveSettings() {
  return g_Passive;
}

PortPick PickPassivePort(const std::vector<PortRange>& ranges,
                         const std::function<BindResult(unsigned)>& tryBind, unsigned& chosen) {
  unsigned count = 0;
  for (const auto& r : ranges) count += r.last - r.first + 1;
  if (count == 0) return PortPick::kExhausted;
  static std::minstd_rand rng(static_cast<unsigned>(Now()) ^ static_cast<unsigned>(getpid()));
  unsigned start = static_cast<unsigned>(rng() % count);
  // The walk goes from the start to the end of the ranges, then from their
  // beginning up to the start.
  size_t ri = 0;
  unsigned skip = start;
  while (skip > ranges[ri].last - ranges[ri].first) {
    skip -= ranges[ri].last - ranges[ri].first + 1;
    ++ri;
  }
  unsigned port = ranges[ri].first + skip;
  for (unsigned i = 0; i < count; ++i) {
    if (!g_Held[port]) {
      switch (tryBind(port)) {
        case BindResult::kBound:
          g_Held[port] = true;
          chosen = port;
          return PortPick::kBound;
        case BindResult::kInUse:
          break;
        case BindResult::kFailed:
          return PortPick::kFailed;
      }
    }
    if (port == ranges[ri].last) {
      ri = (ri + 1) % ranges.size();
      port = ranges[ri].first;
    } else {
      ++port;
    }
  }
  return PortPick::kExhausted;
}

void ReleasePassivePort(unsigned port) {
  if (port < g_Held.size()) g_Held[port] = false;
}

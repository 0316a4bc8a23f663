// Per-address connection limits: open connections and a one-minute window
// of accepted ones kept in 60 one-second buckets per address.
#include "control/address_limits.h"

#include "platform/ip_address.h"

std::string AddressKey(const std::string& peerAddr) {
  IpAddress a;
  if (!ParseIpAddress(peerAddr, a)) return peerAddr;
  if (a.family == 4) return FormatIpAddress(a);
  for (size_t i = 8; i < a.bytes.size(); ++i) a.bytes[i] = 0;
  return FormatIpAddress(a) + "/64";
}

bool IsLoopbackAddress(const std::string& peerAddr) {
  IpAddress a;
  if (!ParseIpAddress(peerAddr, a)) return false;
  if (a.family == 4) return a.bytes[0] == 127;
  IpAddress one;
  one.family = 6;
  one.bytes[15] = 1;
  return a == one;
}

void CAddressLimits::Advance(Entry& e, time_t now) {
  if (now <= e.last) return;
  if (now - e.last >= static_cast<time_t>(e.perSecond.size())) {
    e.perSecond.fill(0);
    e.inMinute = 0;
  } else {
    for (time_t t = e.last + 1; t <= now; ++t) {
      uint32_t& slot = e.perSecond[static_cast<size_t>(t % 60)];
      e.inMinute -= slot;
      slot = 0;
    }
  }
  e.last = now;
}

CAddressLimits::Verdict CAddressLimits::Admit(const std::string& key, int maxOpen, int maxPerMinute,
                                              time_t now) {
  Entry& e = m_Entries[key];
  Advance(e, now);
  if (maxOpen > 0 && e.open >= maxOpen) return kTooMany;
  if (maxPerMinute > 0 && e.inMinute >= static_cast<uint32_t>(maxPerMinute)) return kTooFast;
  ++e.open;
  ++e.perSecond[static_cast<size_t>(now % 60)];
  ++e.inMinute;
  return kAdmitted;
}

void CAddressLimits::Release(const std::string& key) {
  auto it = m_Entries.find(key);
  if (it != m_Entries.end() && it->second.open > 0) --it->second.open;
}

void CAddressLimits::Prune(time_t now) {
  for (auto it = m_Entries.begin(); it != m_Entries.end();) {
    Advance(it->second, now);
    if (it->second.open == 0 && it->second.inMinute == 0)
      it = m_Entries.erase(it);
    else
      ++it;
  }
}

int CAddressLimits::Open(const std::string& key) const {
  auto it = m_Entries.find(key);
  return it == m_Entries.end() ? 0 : it->second.open;
}

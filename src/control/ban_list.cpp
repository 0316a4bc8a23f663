// The ban list: event times per address within the window, bans in force
// ordered by their end, and the text form of the ban file.
#include "control/ban_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "control/address_limits.h"
#include "platform/ip_address.h"

time_t CBanList::BanLength(int banTime, int earlierBans) {
  time_t length = std::max(banTime, 1);
  for (int i = 0; i < std::min(earlierBans, kMaxDoublings) && length < kLongestBan; ++i)
    length *= 2;
  return std::min(length, kLongestBan);
}

void CBanList::StartBan(const std::string& key, Record& r, time_t until) {
  r.until = until;
  m_Active.emplace(until, key);
}

CBanList::Outcome CBanList::Score(const std::string& key, time_t now, const Policy& p) {
  auto found = m_Records.find(key);
  if (found != m_Records.end() && found->second.until > now) return kAlreadyBanned;
  if (p.threshold <= 0) return kOff;
  Record& r = found != m_Records.end() ? found->second : m_Records[key];
  // Events at or before now - window have left it.
  auto stale = std::upper_bound(r.events.begin(), r.events.end(), now - std::max(p.window, 1));
  r.events.erase(r.events.begin(), stale);
  r.events.push_back(now);
  size_t threshold = static_cast<size_t>(std::min(p.threshold, kMaxThreshold));
  if (r.events.size() < threshold) return kCounted;
  if (r.lastEnd && now - r.lastEnd > kRepeatMemory) r.bans = 0;
  r.score = static_cast<int>(r.events.size());
  r.events.clear();
  StartBan(key, r, now + BanLength(p.banTime, r.bans));
  ++r.bans;
  return kBannedNow;
}

bool CBanList::Banned(const std::string& key, time_t now) const {
  auto it = m_Records.find(key);
  return it != m_Records.end() && it->second.until > now;
}

bool CBanList::Find(const std::string& key, Ban& out) const {
  auto it = m_Records.find(key);
  if (it == m_Records.end() || it->second.until == 0) return false;
  out = {key, it->second.score, it->second.bans, it->second.until};
  return true;
}

bool CBanList::Lift(const std::string& key) {
  auto it = m_Records.find(key);
  if (it == m_Records.end() || it->second.until == 0) return false;
  m_Active.erase({it->second.until, key});
  m_Records.erase(it);
  return true;
}

std::vector<CBanList::Ban> CBanList::Bans(time_t now) const {
  std::vector<Ban> out;
  for (const auto& [until, key] : m_Active) {
    if (until <= now) continue;
    const Record& r = m_Records.at(key);
    out.push_back({key, r.score, r.bans, until});
  }
  return out;
}

std::vector<std::string> CBanList::Expire(time_t now) {
  std::vector<std::string> ended;
  while (!m_Active.empty() && m_Active.begin()->first <= now) {
    const std::string& key = m_Active.begin()->second;
    Record& r = m_Records[key];
    r.lastEnd = r.until;
    r.until = 0;
    ended.push_back(key);
    m_Active.erase(m_Active.begin());
  }
  return ended;
}

void CBanList::Prune(time_t now, int window) {
  for (auto it = m_Records.begin(); it != m_Records.end();) {
    Record& r = it->second;
    auto stale = std::upper_bound(r.events.begin(), r.events.end(), now - std::max(window, 1));
    r.events.erase(r.events.begin(), stale);
    bool remembered = r.bans > 0 && r.lastEnd && now - r.lastEnd <= kRepeatMemory;
    if (r.until == 0 && r.events.empty() && !remembered)
      it = m_Records.erase(it);
    else
      ++it;
  }
}

void CBanList::Clear() {
  m_Records.clear();
  m_Active.clear();
}

std::string CBanList::Text(time_t now, time_t wallNow) const {
  std::string out =
      "# Addresses banned by VIREO: address, end of the ban (seconds since 1970, UTC),\n"
      "# bans of the address so far, and the score that started this one.\n";
  for (const auto& [until, key] : m_Active) {
    if (until <= now) continue;
    const Record& r = m_Records.at(key);
    out += fmt::format("{} {} {} {}\n", key, wallNow + (until - now), r.bans, r.score);
  }
  return out;
}

namespace {
// The next blank-separated field of line; empty at its end.
std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  size_t end = line.find_first_of(" \t", start);
  std::string_view field = line.substr(start, end == std::string_view::npos ? end : end - start);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return field;
}

template <class T>
bool ReadNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// A key as AddressKey writes it: an address in its one written form, an
// IPv6 one as its /64 network.
bool IsAddressKey(std::string_view key) {
  std::string text(key);
  if (text.find(':') != std::string::npos) {
    if (text.size() < 4 || text.compare(text.size() - 3, 3, "/64") != 0) return false;
    text.resize(text.size() - 3);
  }
  IpAddress a;
  return ParseIpAddress(text, a) && AddressKey(text) == key;
}
}  // namespace

void CBanList::Load(std::string_view text, time_t now, time_t wallNow, int* damaged, int* expired) {
  Clear();
  int bad = 0, ended = 0;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    std::string_view rest = line;
    std::string_view key = NextField(rest), endText = NextField(rest), bansText = NextField(rest),
                     scoreText = NextField(rest);
    long long end = 0;
    int bans = 0, score = 0;
    if (!NextField(rest).empty() || !IsAddressKey(key) || !ReadNumber(endText, end) ||
        !ReadNumber(bansText, bans) || !ReadNumber(scoreText, score) || bans < 1 || score < 0) {
      ++bad;
      continue;
    }
    if (end <= wallNow) {
      ++ended;
      continue;
    }
    time_t until = now + std::min(static_cast<time_t>(end - wallNow), kLongestBan);
    Record& r = m_Records[std::string(key)];
    if (r.until) m_Active.erase({r.until, std::string(key)});  // a repeated line: the last counts
    r.bans = bans;
    r.score = score;
    StartBan(std::string(key), r, until);
  }
  if (damaged) *damaged = bad;
  if (expired) *expired = ended;
}

// Per-address limits on control connections: how many may be open at once
// and how many may be accepted within a minute. One hash map entry per
// client address that has connections open or was accepted within the last
// minute, so a check costs one look-up and never walks the users.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

// The key under which limits and bans count a client: an IPv4 address in
// its dotted form, an IPv6 address as its /64 network ("2001:db8:1:2::/64"),
// since one IPv6 client commonly holds a whole /64 and could otherwise step
// around every per-address rule; an IPv4-mapped address is the IPv4 client.
// Text that is no address is its own key.
std::string AddressKey(const std::string& peerAddr);
// Whether peerAddr is a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& peerAddr);

class CAddressLimits {
 public:
  enum Verdict { kAdmitted, kTooMany, kTooFast };

  // Counts a new connection of key as open and accepted now, unless
  // maxOpen connections of key are open already (kTooMany) or maxPerMinute
  // were accepted within the last 60 seconds (kTooFast); a limit of 0 or
  // less is none. A refused connection is not counted. now is MonoNow().
  Verdict Admit(const std::string& key, int maxOpen, int maxPerMinute, time_t now);
  // A connection that Admit counted under key has ended.
  void Release(const std::string& key);
  // Forgets the addresses with nothing open and no connection within the
  // minute (called now and then; the table holds only recent addresses).
  void Prune(time_t now);
  // Open connections counted under key.
  int Open(const std::string& key) const;
  size_t Entries() const { return m_Entries.size(); }
  void Clear() { m_Entries.clear(); }

 private:
  struct Entry {
    int open = 0;
    uint32_t inMinute = 0;                 // sum of perSecond
    time_t last = 0;                       // the second perSecond was last moved to
    std::array<uint32_t, 60> perSecond{};  // connections accepted, by second modulo 60
  };
  // Moves e's minute to end at now: seconds that left it are taken out.
  static void Advance(Entry& e, time_t now);
  std::unordered_map<std::string, Entry> m_Entries;
};

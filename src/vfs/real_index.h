// The lookup of primary entries by real path: an open-addressing hash table
// of entry pointers keyed by the record's interned directory (by identity)
// and its real name without regard to case. Eight bytes per slot, at most
// half full, so the index costs 16 to 32 bytes per entry.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct VfSysEntry;

class RealPathIndex {
 public:
  // Adds a primary entry; its record's directory and name are the key.
  void Add(VfSysEntry* e);
  // Removes the entry (call before its key changes).
  void Remove(VfSysEntry* e);
  // Calls fn(entry) for every entry with this key, in no particular order.
  template <class Fn>
  void ForEach(const std::string* dir, std::string_view name, Fn&& fn) const {
    if (m_Slots.empty()) return;
    size_t mask = m_Slots.size() - 1;
    for (size_t i = Hash(dir, name) & mask; m_Slots[i]; i = (i + 1) & mask)
      if (m_Slots[i] != Tomb() && Matches(m_Slots[i], dir, name)) fn(m_Slots[i]);
  }

 private:
  static VfSysEntry* Tomb() { return reinterpret_cast<VfSysEntry*>(alignof(void*)); }
  static size_t Hash(const std::string* dir, std::string_view name);
  static size_t HashOf(const VfSysEntry* e);
  static bool Matches(const VfSysEntry* e, const std::string* dir, std::string_view name);
  void Rebuild(size_t size);

  std::vector<VfSysEntry*> m_Slots;
  size_t m_Used = 0;  // live entries and tombstones
  size_t m_Live = 0;
};

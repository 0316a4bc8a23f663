// Open-addressing table of primary entries (linear probing, tombstones).
#include "vfs/real_index.h"

#include "platform/text.h"
#include "vfs/vfs.h"

// Keys entries by directory and case-folded name; the directory counts by its string's address, so
// equal paths held in two strings are different keys.
size_t RealPathIndex::Hash(const std::string* dir, std::string_view name) {
  size_t h = 1469598103934665603ULL ^ (reinterpret_cast<uintptr_t>(dir) >> 3);
  for (char c : name) h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 1099511628211ULL;
  return h ^ (h >> 29);
}

size_t RealPathIndex::HashOf(const VfSysEntry* e) {
  return Hash(e->m_pFile->m_Dir, e->m_pFile->m_Name);
}

bool RealPathIndex::Matches(const VfSysEntry* e, const std::string* dir, std::string_view name) {
  return e->m_pFile->m_Dir == dir && FoldEqual(e->m_pFile->m_Name, name);
}

void RealPathIndex::Rebuild(size_t size) {
  std::vector<VfSysEntry*> old;
  old.swap(m_Slots);
  m_Slots.assign(size, nullptr);
  m_Used = m_Live = 0;
  for (VfSysEntry* e : old)
    if (e && e != Tomb()) Add(e);
}

void RealPathIndex::Add(VfSysEntry* e) {
  // Tombstones count in m_Used, so at least half the slots stay null and every probe ends. With 8
  // of 16 used, 18 > 16 rebuilds: 8 live entries give 32 slots, 2 live ones keep 16 and only shed
  // tombstones.
  if ((m_Used + 1) * 2 > m_Slots.size()) {
    size_t size = 16;
    while (size < (m_Live + 1) * 3) size *= 2;
    Rebuild(size);
  }
  size_t mask = m_Slots.size() - 1;
  size_t i = HashOf(e) & mask;
  while (m_Slots[i] && m_Slots[i] != Tomb()) i = (i + 1) & mask;
  if (!m_Slots[i]) ++m_Used;
  m_Slots[i] = e;
  ++m_Live;
}

// Rehashes the entry, so its directory and name must still be those it was added under.
void RealPathIndex::Remove(VfSysEntry* e) {
  if (m_Slots.empty()) return;
  size_t mask = m_Slots.size() - 1;
  for (size_t i = HashOf(e) & mask; m_Slots[i]; i = (i + 1) & mask) {
    if (m_Slots[i] == e) {
      // A null here would cut off entries further along the probe.
      m_Slots[i] = Tomb();
      --m_Live;
      return;
    }
  }
}

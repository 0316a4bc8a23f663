// The listing arena: one request's nodes and texts, freed together.
#include <cstring>

#include "listing/list_node.h"

void* ListArena::Allocate(size_t n) {
  n = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (n > kBlockSize) {
    // An oversized text gets its own block, kept before the current one.
    auto big = std::make_unique<std::byte[]>(n);
    void* p = big.get();
    if (m_Blocks.empty()) {
      m_Blocks.push_back(std::move(big));
      m_Used = kBlockSize;
    } else {
      m_Blocks.insert(m_Blocks.end() - 1, std::move(big));
    }
    return p;
  }
  if (kBlockSize - m_Used < n) {
    m_Blocks.push_back(std::make_unique<std::byte[]>(kBlockSize));
    m_Used = 0;
  }
  void* p = m_Blocks.back().get() + m_Used;
  m_Used += n;
  return p;
}

std::string_view ListArena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(Allocate(s.size()));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void ListArena::Clear() {
  m_Blocks.clear();
  m_Used = kBlockSize;
}

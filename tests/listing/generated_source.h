// A directory source of n generated plain files ("file-0", "file-1", ...),
// without a tree, for worker tests and listing benchmarks.
#pragma once
#include <memory>
#include <string>

#include "listing/dir_source.h"

class GeneratedSource : public DirectorySource {
 public:
  // Files of 1000 * index bytes, all with the given file time.
  explicit GeneratedSource(int n, uint64_t time = 0) : m_Count(n), m_Time(time) {}
  bool HasTree() const override { return false; }
  std::unique_ptr<DirSearch> FindFirst(const std::string&) override {
    struct Search : DirSearch {
      int count, next = 0;
      uint64_t time;
      Search(int n, uint64_t t) : count(n), time(t) {}
      bool Next(FoundItem& item) override {
        if (next >= count) return false;
        item.name = "file-" + std::to_string(next);
        item.size = 1000ULL * static_cast<uint64_t>(next++);
        item.time = time;
        item.attributes = 0;
        return true;
      }
    };
    return std::make_unique<Search>(m_Count, m_Time);
  }

 private:
  int m_Count;
  uint64_t m_Time;
};

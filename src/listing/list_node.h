// The entries a listing is made of: one node per collected name, with the
// values every format shows and, while a virtual file system runs, the
// tree's own metadata. Nodes and their texts live in the request's arena and
// are freed all at once when the listing is done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Attribute bits of a found item, as the platform's directory search gives them.
enum : uint32_t {
  LS_ATTR_READONLY = 0x01,
  LS_ATTR_HIDDEN = 0x02,
  LS_ATTR_SYSTEM = 0x04,
  LS_ATTR_DIRECTORY = 0x10,
  LS_ATTR_TEMPORARY = 0x100,
};

// Mode flag of a tree entry that is a link, and the execute bits.
inline constexpr uint32_t kListModeLink = 0x1000;
inline constexpr uint32_t kListModeExec = 0111;

// Bump allocator of 8192-byte blocks; larger single requests get a block of
// their own. Not thread-safe; owned by one request.
class ListArena {
 public:
  static constexpr size_t kBlockSize = 8192;
  ListArena() = default;
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;

  // Uninitialised room for n bytes aligned for any node type; valid until
  // the arena is destroyed or Clear()ed.
  void* Allocate(size_t n);
  // A copy of s inside the arena (not zero-terminated).
  std::string_view Copy(std::string_view s);
  template <class T>
  T* New() {
    return new (Allocate(sizeof(T))) T();
  }
  // Frees every block.
  void Clear();
  size_t Blocks() const { return m_Blocks.size(); }

 private:
  std::vector<std::unique_ptr<std::byte[]>> m_Blocks;
  size_t m_Used = kBlockSize;  // bytes used in the last block
};

// The virtual file system's metadata of an entry, copied when it is collected.
struct ListTreeData {
  std::string_view owner;       // empty: shown as "root"
  std::string_view className;   // empty: shown as "sysadmin"
  std::string_view comment;     // empty: none
  std::string_view linkTarget;  // a link's target, virtual path in display form
  uint64_t fileId = 0;          // same for a file record and all its links
  uint32_t mode = 0;            // permission bits 0-11 and the state flags
  uint32_t type = 0;            // file record type bits
  int32_t refs = 1;             // entries sharing the file record
  int32_t downloads = 0;
  bool freeDownload = false;
  bool dupeException = false;
  // Set on the first tree node of a list whose parent the account may not
  // read: the list then shows no lines.
  bool parentUnreadable = false;
};

// One collected entry. Must stay trivially destructible (arena storage).
struct ListNode {
  std::string_view name;
  std::string_view linkTarget;  // shortcut or mapped alias target; empty: none
  uint64_t size = 0;
  uint64_t time = 0;  // file time, 100 ns units since 1601; 0: none
  uint32_t attributes = 0;
  bool directory = false;
  uint64_t volumeId = 0;  // device and inode of the real item; 0: unknown
  uint64_t fileId = 0;
  // A node that no search of the listed directory found (a drive, a mapped
  // alias): the path the source searches for it.
  std::string_view sourcePath;
  // A followed symbolic link (without a tree): its canonical target, real path.
  std::string_view linkReal;
  const ListTreeData* tree = nullptr;  // null without a tree entry
  const void* entry = nullptr;         // the tree entry this node holds locked
  ListNode* next = nullptr;
  ListNode* child = nullptr;  // the subdirectory's own list (recursive listings)

  bool IsLink() const { return tree ? (tree->mode & kListModeLink) != 0 : !linkTarget.empty(); }
};

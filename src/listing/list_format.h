// The listing formats: UNIX long format (with the virtual file system's owner,
// class and permission bits, or fixed values without a tree), one name per
// line, columns, the index format with download counts and comments, and
// recursive sub-listings. Everything is appended to one growing text.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "listing/list_node.h"
#include "listing/list_options.h"

// The result text of one listing. Starts with room for 4096 bytes; before
// each entry it makes sure 324 bytes are free, doubling its room, and a line
// that needs more grows it as far as needed.
class ListingText {
 public:
  static constexpr size_t kInitialRoom = 4096;
  static constexpr size_t kEntryRoom = 324;
  ListingText() { m_Text.reserve(kInitialRoom); }
  // Ensures at least n free bytes of room.
  void Room(size_t n);
  void Append(std::string_view s) { m_Text.append(s); }
  std::string& Text() { return m_Text; }
  size_t Length() const { return m_Text.size(); }
  // Hands the text over; the object is empty afterwards.
  std::string Take() { return std::move(m_Text); }

 private:
  std::string m_Text;
};

// What the formatter needs besides the nodes.
struct ListFormat {
  ListOptions options;
  std::string_view lineEnd = "\r\n";
  int vfsType = 0;                // "Visual File System Type": 0 UNIX, 1 DOS
  bool disableDlCounter = false;  // "Disable Visual File DL Counter"
  int currentYear = 0;            // local calendar year of now; 0: taken from Now()
  // When set, formatting stops at the next line (the text is then unusable).
  const std::atomic<bool>* cancel = nullptr;
};

// The date field of a listing line: "Mmm dd hh:mm" for a time in the current
// local calendar year, else "Mmm dd  yyyy"; years before 1971 (and a zero
// time) show as 1990. currentYear 0 means the year of Now().
std::string FormatFileTime(uint64_t fileTime, int currentYear = 0);
// Appends the same field to out.
void AppendFileTime(std::string& out, uint64_t fileTime, int currentYear);
// The local calendar year of Now().
int CurrentListYear();

// A path in the form clients see under "Visual File System Type" vfsType
// (1 DOS form, else UNIX form), without reading the setting itself.
std::string ListClientPath(std::string_view path, int vfsType);

// Appends the lines of one list, then, with R, each subdirectory's list
// under a header with its sub-path. subPath is empty for the top level.
void FormatListing(ListingText& out, std::string_view subPath, const ListNode* list,
                   const ListFormat& fmt);

// The header of an index listing: "VIREO <version>: Index of <dir> at
// <server name>" and two line ends.
void WriteIndexHeader(ListingText& out, std::string_view listedDir, std::string_view serverName,
                      std::string_view lineEnd);

// A generated index entry (".Index.txt", ".SysIdx.txt"): a plain file of size
// 0 without time and without tree entry. The name is copied into the arena.
ListNode* MakeGeneratedIndexNode(ListArena& arena, std::string_view name);

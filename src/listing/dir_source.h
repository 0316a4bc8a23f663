// Collecting the entries of a listing. The collector works against a
// directory source: a search over one directory with a name pattern, the
// drives, the parents of an entry and the locks on tree entries. The virtual
// file system and the real disk each provide one.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "listing/list_node.h"
#include "listing/list_options.h"

// One item a directory search yields.
struct FoundItem {
  std::string name;
  uint64_t size = 0;
  uint64_t time = 0;  // file time; 0: none
  uint32_t attributes = 0;
  uint64_t volumeId = 0;  // device and inode; 0: unknown
  uint64_t fileId = 0;
  // With a tree: the entry the search is positioned on (locked by the
  // search until the next call), and its metadata.
  const void* entry = nullptr;
  bool hasTree = false;
  std::string owner, className, comment;
  // A link's target as the client sees it (tree links and followed symbolic
  // links); empty: none.
  std::string linkTarget;
  std::string linkReal;  // a followed symbolic link's canonical target (real path)
  ListTreeData tree;     // its text fields are filled by the collector
};

// The tree's own permission test on an entry, as machine-readable listings
// show it (CheckAccess with each request). Without a tree every test passes.
enum : unsigned {
  LA_READ = 0x01,    // read
  LA_WRITE = 0x02,   // write (replace, remove or rename the entry)
  LA_EXEC = 0x04,    // execute (change into it)
  LA_LIST = 0x08,    // read and execute (list it)
  LA_INSIDE = 0x10,  // create, replace or remove entries inside it (a directory)
  LA_ALL = 0x1f,
};

// What a machine-readable listing needs of a tree entry beyond its node.
struct EntryFacts {
  std::string realPath;  // the real path behind the entry
  // The name as it is on disk where the tree shows it otherwise (blanks as
  // "_"); empty: the node's name is the name on disk.
  std::string diskName;
  unsigned access = LA_ALL;  // LA_* bits for the requesting account
};

// An open directory search; destroying it ends the search.
class DirSearch {
 public:
  virtual ~DirSearch() = default;
  // The next item; false at the end.
  virtual bool Next(FoundItem& item) = 0;
};

// A mapped path of the account, shown as a directory at its root.
struct MappedAlias {
  std::string alias;
  std::string path;         // as the source searches it
  std::string displayPath;  // as the client sees it
};

class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  // True when a virtual file system tree backs the source.
  virtual bool HasTree() const = 0;
  // Starts a search of searchPath (a directory joined with a pattern); the
  // first item is fetched with Next. Null when nothing can be found.
  virtual std::unique_ptr<DirSearch> FindFirst(const std::string& searchPath) = 0;
  // Starts a search of the subdirectory name that parent (a search of this
  // source) has just yielded; dir is that subdirectory's path. A source that
  // can search relative to parent does so, so a recursive walk never looks a
  // whole path up again; the default searches JoinListPath(dir, pattern).
  virtual std::unique_ptr<DirSearch> FindChild(DirSearch& parent, const std::string& name,
                                               const std::string& dir, const std::string& pattern);
  // True when the last search that found nothing failed because its
  // directory could not be read (rather than holding no matching name).
  virtual bool LastSearchFailed() const { return false; }
  // The platform's logical drives as "c:\" texts, in the platform's order.
  virtual std::vector<std::string> LogicalDrives() { return {}; }
  // With a tree: the parent of entry as an item (name is replaced by the
  // caller); false when it has none.
  virtual bool ParentOf(const void* /*entry*/, FoundItem& /*parent*/) { return false; }
  // The listing's own lock on a tree entry, taken when a node keeps it, and
  // its release (ReleaseEntry).
  virtual void HoldEntry(const void* /*entry*/) {}
  virtual void ReleaseEntry(const void* /*entry*/) {}
  // The tree lock around a recursive walk.
  virtual void LockTree() {}
  virtual void UnlockTree() {}
  // Whether the account may read the parent of entry (read access on it).
  virtual bool MayReadParent(const void* /*entry*/) { return true; }
  // Without a tree: the target of a shortcut file as the listing shows it; false when it
  // cannot be resolved.
  virtual bool ResolveShortcut(const std::string& /*path*/, std::string& /*target*/,
                               bool& /*isDirectory*/) {
    return false;
  }
  // The pattern match of names, without regard to case (WildcardMatch).
  virtual bool Match(std::string_view name, std::string_view pattern);
  // Starts a search that yields the object at path itself (a directory of
  // a listing, the object of MLST); null when it is not found.
  virtual std::unique_ptr<DirSearch> FindSelf(const std::string& /*path*/) { return nullptr; }
  // With a tree: the facts of entry (a node holds it locked); false without.
  virtual bool FactsOf(const void* /*entry*/, EntryFacts& /*facts*/) { return false; }
  // The account's root path ("\" without one) and its mapped aliases.
  virtual std::string AccountRoot() { return "\\"; }
  virtual std::vector<MappedAlias> MappedAliases() { return {}; }
};

// What the collector needs besides the source.
struct CollectContext {
  ListOptions options;
  int vfsType = 0;            // "Visual File System Type"
  bool disableIndex = false;  // "Disable Index"
  // When set, collection stops (with what it has) at the next item.
  const std::atomic<bool>* cancel = nullptr;
  // Receives true when the listed directory itself cannot be read.
  bool* unreadable = nullptr;
  // A machine-readable listing: drives and aliases keep the path they
  // stand for, and an alias the time of its directory.
  bool machine = false;
};

// Collects the entries of directory dir matching pattern, recursively with
// R, into nodes from arena, in listing order: ".", "..", the generated index
// entries, the found items, the mapped aliases. Every node with a tree entry
// holds a lock on it until ReleaseNodes. Returns the first node or null.
// Subdirectories are searched through FindChild, so the work is linear in
// the items visited.
ListNode* CollectEntries(DirectorySource& source, const std::string& dir,
                         const std::string& pattern, const CollectContext& ctx, ListArena& arena);

// The object at path itself as one node (holding its tree entry until
// ReleaseNodes), or null when the source does not find it.
ListNode* CollectSelf(DirectorySource& source, const std::string& path, ListArena& arena);

// Gives back the entry lock of every node of list, recursively.
void ReleaseNodes(DirectorySource& source, const ListNode* list);

// "dir\pattern", without doubling a trailing "\" of dir.
std::string JoinListPath(std::string_view dir, std::string_view name);

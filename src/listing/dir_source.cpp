// Entry collection for listings: drives, ".", "..", generated indexes, the
// found items with their locks, recursion and the account's mapped aliases.
#include "listing/dir_source.h"

#include "listing/list_format.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {

// Names the server never lists: control characters or a backslash.
bool UnlistableName(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  return false;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && FoldEqual(s.substr(s.size() - suffix.size()), suffix);
}

class NodeList {
 public:
  void Add(ListNode* n) {
    *m_Tail = n;
    m_Tail = &n->next;
  }
  ListNode* Head() const { return m_Head; }

 private:
  ListNode* m_Head = nullptr;
  ListNode** m_Tail = &m_Head;
};

// A node for a found item; a node with a tree entry takes its own lock on it.
ListNode* MakeNode(DirectorySource& source, ListArena& arena, const FoundItem& item,
                   std::string_view name, ListTreeData** treeOut) {
  ListNode* n = arena.New<ListNode>();
  n->name = arena.Copy(name);
  n->size = item.size;
  n->time = item.time;
  n->attributes = item.attributes;
  n->directory = (item.attributes & LS_ATTR_DIRECTORY) != 0;
  n->volumeId = item.volumeId;
  n->fileId = item.fileId;
  if (!item.linkReal.empty()) n->linkReal = arena.Copy(item.linkReal);
  if (item.hasTree) {
    ListTreeData* t = arena.New<ListTreeData>();
    *t = item.tree;
    t->owner = arena.Copy(item.owner);
    t->className = arena.Copy(item.className);
    t->comment = arena.Copy(item.comment);
    t->linkTarget = arena.Copy(item.linkTarget);
    n->tree = t;
    if (!*treeOut) *treeOut = t;
  } else if (!item.linkTarget.empty()) {
    n->linkTarget = arena.Copy(item.linkTarget);
  }
  if (item.entry) {
    source.HoldEntry(item.entry);
    n->entry = item.entry;
  }
  return n;
}

ListNode* MakeDirNode(ListArena& arena, std::string_view name, std::string_view linkTarget,
                      std::string_view sourcePath = {}) {
  ListNode* n = arena.New<ListNode>();
  n->name = arena.Copy(name);
  n->linkTarget = arena.Copy(linkTarget);
  if (!sourcePath.empty()) n->sourcePath = arena.Copy(sourcePath);
  n->attributes = LS_ATTR_DIRECTORY;
  n->directory = true;
  return n;
}

}  // namespace

bool DirectorySource::Match(std::string_view name, std::string_view pattern) {
  return WildcardMatch(name, pattern);
}

std::unique_ptr<DirSearch> DirectorySource::FindChild(DirSearch&, const std::string&,
                                                      const std::string& dir,
                                                      const std::string& pattern) {
  return FindFirst(JoinListPath(dir, pattern));
}

std::string JoinListPath(std::string_view dir, std::string_view name) {
  std::string s(dir.empty() ? std::string_view("\\") : dir);
  if (s.back() != '\\') s.push_back('\\');
  s.append(name);
  return s;
}

namespace {

bool Cancelled(const CollectContext& ctx) {
  return ctx.cancel && ctx.cancel->load(std::memory_order_relaxed);
}

// One directory: the top of the listing (parent null) or the subdirectory
// name that parent has just yielded.
ListNode* CollectDir(DirectorySource& source, const std::string& dir, const std::string& pattern,
                     const CollectContext& ctx, ListArena& arena, DirSearch* parent,
                     const std::string& childName) {
  const ListOptions& o = ctx.options;
  NodeList out;
  const bool tree = source.HasTree();
  std::unique_ptr<DirSearch> search;
  if (!tree && !parent && (dir.empty() || dir == "\\")) {
    for (const std::string& d : source.LogicalDrives())
      out.Add(MakeDirNode(arena, ctx.vfsType == 0 ? d.substr(0, 1) : d, {},
                          ctx.machine ? std::string_view(d) : std::string_view()));
  } else if ((search = parent ? source.FindChild(*parent, childName, dir, pattern)
                              : source.FindFirst(JoinListPath(dir, pattern)))) {
    FoundItem item;
    ListTreeData* firstTree = nullptr;  // the formatter's access check is read from here
    if (search->Next(item)) {
      if (o.dotDirs && !o.index && tree && item.entry) {
        FoundItem dotDir, grandParent;
        if (source.ParentOf(item.entry, dotDir)) {
          if (source.Match(".", pattern)) out.Add(MakeNode(source, arena, dotDir, ".", &firstTree));
          if (source.Match("..", pattern) && dotDir.entry &&
              source.ParentOf(dotDir.entry, grandParent))
            out.Add(MakeNode(source, arena, grandParent, "..", &firstTree));
        }
      }
      if (!o.index && !ctx.disableIndex && tree) {
        for (const char* name : {".Index.txt", ".SysIdx.txt"})
          if (source.Match(name, pattern)) out.Add(MakeGeneratedIndexNode(arena, name));
      }
      bool accessChecked = false;
      do {
        if (Cancelled(ctx)) break;
        const std::string& name = item.name;
        if (item.attributes & (LS_ATTR_HIDDEN | LS_ATTR_SYSTEM | LS_ATTR_TEMPORARY)) continue;
        if (!o.all && !name.empty() && name[0] == '.') continue;
        const bool dotDir = name == "." || name == "..";
        if (!o.dotDirs && dotDir) continue;
        if (name.empty() || UnlistableName(name)) continue;
        ListNode* n = MakeNode(source, arena, item, name, &firstTree);
        // The directory listed must be readable: judged on its first item.
        if (n->tree && !accessChecked) {
          accessChecked = true;
          if (!source.MayReadParent(item.entry)) firstTree->parentUnreadable = true;
        }
        if (o.recursive && n->directory && !n->IsLink() && !dotDir) {
          source.LockTree();
          n->child =
              CollectDir(source, JoinListPath(dir, name), pattern, ctx, arena, search.get(), name);
          source.UnlockTree();
        }
        if (!tree && name.size() > 4 && EndsWithFold(name, ".lnk")) {
          std::string target;
          bool isDir = false;
          if (source.ResolveShortcut(JoinListPath(dir, name), target, isDir)) {
            n->linkTarget = arena.Copy(target);
            n->directory = isDir;
          }
        }
        out.Add(n);
      } while (search->Next(item));
    }
  } else if (!parent && ctx.unreadable && source.LastSearchFailed()) {
    *ctx.unreadable = true;
  }

  const std::string root = source.AccountRoot();
  if (FoldEqual(dir.empty() ? std::string_view("\\") : std::string_view(dir), root)) {
    for (const MappedAlias& m : source.MappedAliases()) {
      // An alias is one more name of the directory: the pattern applies to it.
      if (m.alias.empty() || FoldEqual(m.path, root) || !source.Match(m.alias, pattern)) continue;
      FoundItem probe;
      auto found = source.FindFirst(m.path);
      if (!found || !found->Next(probe)) continue;
      if (!ctx.machine) {
        out.Add(MakeDirNode(arena, m.alias, m.displayPath));
        continue;
      }
      ListNode* n = MakeDirNode(arena, m.alias, m.displayPath, m.path);
      n->time = probe.time;
      n->volumeId = probe.volumeId;
      n->fileId = probe.fileId;
      out.Add(n);
    }
  }
  return out.Head();
}

}  // namespace

ListNode* CollectEntries(DirectorySource& source, const std::string& dir,
                         const std::string& pattern, const CollectContext& ctx, ListArena& arena) {
  return CollectDir(source, dir, pattern, ctx, arena, nullptr, {});
}

ListNode* CollectSelf(DirectorySource& source, const std::string& path, ListArena& arena) {
  std::unique_ptr<DirSearch> search = source.FindSelf(path);
  FoundItem item;
  if (!search || !search->Next(item)) return nullptr;
  ListTreeData* tree = nullptr;
  // The node takes its own lock before the search gives its hold up.
  return MakeNode(source, arena, item, item.name, &tree);
}

void ReleaseNodes(DirectorySource& source, const ListNode* list) {
  for (const ListNode* n = list; n; n = n->next) {
    if (n->child) ReleaseNodes(source, n->child);
    if (n->entry) source.ReleaseEntry(n->entry);
  }
}

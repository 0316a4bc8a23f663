// The virtual file system tree as a listing's directory source: searches run
// through VfsFindFirst/VfsFindNext with the account's access check, the
// metadata of every found entry is copied under the tree lock, and the nodes
// of a listing hold their own locks on the entries they show.
#pragma once
#include <string>
#include <vector>

#include "listing/dir_source.h"
#include "vfs/vfs.h"

class TreeDirectorySource : public DirectorySource {
 public:
  // tree must stay alive while the source is used (the listing request holds
  // a lock on it). account is the requesting account's view for the access
  // checks; accountRoot its root path ("\" without one) and mapped its
  // aliases, both as virtual paths of the tree. vfsType is "Visual File
  // System Type" (the display form of link targets).
  TreeDirectorySource(CvfSys* tree, VfsAccount account, std::string accountRoot = "\\",
                      std::vector<MappedAlias> mapped = {}, int vfsType = 0);

  bool HasTree() const override { return true; }
  // searchPath is a virtual path "dir\pattern". Items come in the tree's
  // order, only those the account may reach in any way; each is locked by
  // the search until the next call. Null when nothing matches.
  std::unique_ptr<DirSearch> FindFirst(const std::string& searchPath) override;
  bool ParentOf(const void* entry, FoundItem& parent) override;
  // LockEntry / ReleaseEntry on the tree.
  void HoldEntry(const void* entry) override;
  void ReleaseEntry(const void* entry) override;
  void LockTree() override { VfsTreeLock().lock(); }
  void UnlockTree() override { VfsTreeLock().unlock(); }
  // CheckAccess with read on the entry's parent.
  bool MayReadParent(const void* entry) override;
  // The entry at the virtual path itself ("\" the root), if the account
  // may reach it.
  std::unique_ptr<DirSearch> FindSelf(const std::string& path) override;
  bool FactsOf(const void* entry, EntryFacts& facts) override;
  std::string AccountRoot() override { return m_Root; }
  std::vector<MappedAlias> MappedAliases() override { return m_Mapped; }

  // Fills item from entry (the caller holds the tree lock): find data,
  // owner, class, comment, link target and the file record's values.
  void Fill(const VfSysEntry* entry, FoundItem& item) const;

 private:
  CvfSys* m_Tree;
  VfsAccount m_Account;
  std::string m_Root;
  std::vector<MappedAlias> m_Mapped;
  int m_VfsType;
};

// The tree's test of entry for account as LA_* bits (CheckAccess with each
// request; LA_INSIDE as creating inside a directory needs). The caller
// holds the tree lock.
unsigned TreeAccessOf(const VfSysEntry* entry, const VfsAccount& account);
// The facts of entry for account (the caller holds the tree lock).
void TreeFactsOf(const VfSysEntry* entry, const VfsAccount& account, EntryFacts& facts);

// The number a listing shows for a file record with "i": equal for a file and
// all its links, distinct between records, and not the record's address.
uint64_t ListFileId(const void* fileRecord);

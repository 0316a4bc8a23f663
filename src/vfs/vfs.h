// The virtual file system: an in-memory tree of the published directories
// in which every name carries an owner, a class, permission bits, a comment,
// a download counter and flags, persisted in hidden index files. Lookups,
// the access check, the directory search used by listings and path checks,
// and the operations through which clients change files. Every operation
// accepts an empty tree and then works on the real file system.
//
// Every operation takes the tree lock (VfsTreeLock) for its whole run; it is
// re-entrant and always taken before the accounts lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "vfs/real_index.h"

// State flags in VfSysEntry::m_Mode (bits 0-11 are the permission bits).
enum : uint32_t {
  VFS_LINK = 0x1000,
  VFS_LEVEL_DIRTY = 0x2000,
  VFS_DELETE_PENDING = 0x4000,
  VFS_SHORTCUT = 0x8000,
  // The entry's real file was already replaced on disk: removing the entry
  // leaves the disk alone.
  VFS_KEEP_REAL = 0x10000,
};
// Type bits in VfSysFile::m_Type.
enum : uint32_t {
  VFT_DIR = 1,
  VFT_DUPE_EXCEPTION = 2,
  VFT_VIRTUAL = 4,
  VFT_FREE_DOWNLOAD = 8,
};
// Access requests of CheckAccess.
enum : int {
  VFA_READ = 1,
  VFA_WRITE = 2,
  VFA_EXEC = 4,
  VFA_ANY = 8,
};

// What the tree needs of an account: plain values, taken by the caller.
struct VfsAccount {
  std::string name;              // user name
  std::string className;         // name of the user's class; empty for none
  bool anonymousUpload = false;  // password disabled or e-mail address as password
  // A member of the class "Sysadmin" is granted everything.
  bool IsAdmin() const;
};

struct VfSysFile;

// One name at one place in the tree.
struct VfSysEntry {
  std::unique_ptr<std::string> m_PrivateName;  // set when the display name differs from the file's
  uint32_t m_Mode = 0;
  VfSysFile* m_pFile = nullptr;
  const std::string* m_Owner = nullptr;  // interned; none means "root"
  const std::string* m_Class = nullptr;  // interned; none means "sysadmin"
  int32_t m_nLocks = 0;
  VfSysEntry* m_pNext = nullptr;
  VfSysEntry* m_pPrev = nullptr;
  VfSysEntry* m_pParent = nullptr;
  VfSysEntry* m_pChild = nullptr;

  // The name shown to clients.
  const std::string& Name() const;
  bool IsLink() const { return (m_Mode & VFS_LINK) != 0; }
  bool IsDir() const;
};

// The real file or directory behind one or more entries.
struct VfSysFile {
  std::string m_Name;                      // real name in its directory
  std::unique_ptr<std::string> m_Comment;  // none when empty
  const std::string* m_Dir = nullptr;      // interned real directory with trailing "\"
  int32_t m_nRefs = 0;
  uint32_t m_Type = 0;
  uint64_t m_Size = 0;
  int32_t m_nDownloads = 0;
  uint64_t m_Time = 0;      // 100 ns since 1601
  uint64_t m_VolumeId = 0;  // device and inode of the real item as found; 0: unknown
  uint64_t m_FileId = 0;
  VfSysEntry* m_pEntry = nullptr;  // the primary entry
  VfSysFile* m_pNextFile = nullptr;
  VfSysFile* m_pPrevFile = nullptr;
};

class CvfSys {
 public:
  CvfSys();
  // Flushes the changed levels, frees the tree, clears g_pVfSys if it names
  // this tree and logs the stop.
  ~CvfSys();
  CvfSys(const CvfSys&) = delete;
  CvfSys& operator=(const CvfSys&) = delete;

  VfSysEntry* Root() const { return m_pRoot; }
  VfSysFile* Files() const { return m_pFiles; }
  bool IsDirty() const { return (m_Dirty & 1) != 0; }
  int Locks() const { return m_nLocks; }
  // Seconds counted while dirty; 420 triggers a flush (VfsTimerTick).
  int m_DirtySeconds = 0;

  // Writes the changed index files of the level below dir and every level
  // under it; with none, starts at the top after testing and clearing the
  // dirty bit.
  void Flush(VfSysEntry* dir = nullptr);
  // Takes one lock: a holder that keeps the tree beyond one call (a listing
  // request) calls it and gives the lock back with Release.
  void AddLock() { ++m_nLocks; }
  // Gives back one lock; true when this destroyed the (obsolete) tree, which
  // the caller must not touch afterwards.
  bool Release();

  // Walks a virtual path ("\pub\*.txt") with wildcards per component
  // (EntryMatches); none when a component matches nothing or the path has no
  // component.
  VfSysEntry* FindEntry(std::string_view virtualPath) const;
  // The virtual path with each component that names an entry by its real
  // name (a name whose blanks are shown as "_") written as the entry's
  // display name, as FindEntry would walk it; other components stay as given.
  std::string ShownPath(const std::string& virtualPath) const;
  // The primary entry whose real path is realPath; "\" gives the root.
  VfSysEntry* FindByRealPath(std::string_view realPath) const;

  // Interns a real directory: the text before "*.*" or up to the last "\",
  // with a trailing "\"; equal texts without regard to case give one copy.
  const std::string* InternDir(std::string_view path);
  // Interns an owner or class name; empty gives none.
  const std::string* InternName(std::string_view name);
  // Creates a file record and its primary entry from found data and inserts
  // it under parent (with insert false the caller links it into the level).
  // pattern gives the real directory (see InternDir). The tree owns both.
  VfSysEntry* AddEntry(std::string_view pattern, VfSysEntry* parent, const FindData& data,
                       bool insert = true);
  // Inserts into parent's level: directories first, then by name without
  // regard to case, before the first equal or greater entry.
  void InsertEntry(VfSysEntry* parent, VfSysEntry* entry);
  // Sets the dirty bit and VFS_LEVEL_DIRTY on the entry's directory entry.
  void MarkChanged(VfSysEntry* entry);

  // Index files (one per level).
  // The file of the level below dir (top level for none); first receives the
  // level's first entry (none: no level, no file).
  std::string IndexFileName(VfSysEntry* dir, VfSysEntry*& first) const;
  // Applies the index file of the level below dir (top for none) and of every
  // level under it. A missing or damaged file leaves the scan's defaults.
  void LoadIndexes(VfSysEntry* dir);
  // Applies one file to the level starting at first, then loads the levels below.
  void LoadLevel(VfSysEntry* first, const std::string& file);
  // Writes the level's file when its directory entry is marked (clearing the
  // mark), through file + ".tmp" and a rename; failures are logged warnings.
  void FlushLevel(VfSysEntry* first, const std::string& file);

  // Operations that change the tree.
  // Removes an entry (marks the change first); false while a search holds it
  // (it is removed later) or when the real removal failed.
  bool DeleteFile(VfSysEntry* entry);
  // Adds a file or directory that was just created on disk; the owner and
  // class come from the account. False when its directory is not in the tree.
  bool AddFile(const VfsAccount* account, const std::string& realPath, int64_t sizeHint);
  void CountDownload(const std::string& realPath);
  bool IsDupe(const std::string& path) const;
  bool IsFreeDownload(const std::string& virtualPath) const;
  // The real path of a virtual path the account may reach; false otherwise.
  bool RealPathIfAllowed(const VfsAccount* account, const std::string& virtualPath,
                         std::string& realPath) const;
  // SITE CHMOD/CHOWN/CHGRP: arg is "word pattern"; output receives the lines
  // for the client. False for usage errors and no match.
  bool Chmod(const VfsAccount* account, const std::string& cwd, const std::string& arg,
             std::string& output);
  bool Chown(const VfsAccount* account, const std::string& cwd, const std::string& arg,
             std::string& output);
  bool Chgrp(const VfsAccount* account, const std::string& cwd, const std::string& arg,
             std::string& output);
  // A second name for target's file record in dir's level (root for none),
  // named name or, when empty, like the target. Marks the change.
  VfSysEntry* CreateLink(VfSysEntry* target, VfSysEntry* dir, const std::string& name = "");
  // Turns resolvable ".lnk" files of a level (and every level below) into links.
  void ResolveShortcuts(VfSysEntry* first);

  // Building a tree (used by StartVfSys and tests).
  // Scans a real directory (DOS form) into parent; depth-first.
  void ScanInto(const std::string& dosDir, VfSysEntry* parent);
  void CreateRoot();
  // Changes a file record's name and its entry's display name (after a rename).
  void RenameRecord(VfSysEntry* primary, const std::string& newName);
  // After the real item was renamed (a link has none): entry e takes the
  // name newName in dir's level; a primary entry's record follows (its
  // directory and, for a directory, the records below it), and the entry
  // keeps its owner, class, mode, comment and counters. Both levels are
  // marked changed.
  void MoveEntry(VfSysEntry* e, VfSysEntry* dir, const std::string& newName);
  // The number of entries in the tree (examiner, tests).
  size_t EntryCount() const { return m_nEntries; }

 private:
  bool ChangeEntries(const VfsAccount* account, const std::string& cwd, const std::string& arg,
                     std::string& output, int what);
  void ScanDir(const std::string& dosDir, const std::string& posixDir, VfSysEntry* parent,
               std::vector<std::pair<uint64_t, uint64_t>>& ancestors);
  void IndexAdd(VfSysEntry* primary);
  void IndexRemove(VfSysEntry* primary);
  void FreeLevel(VfSysEntry* first);
  void FreeFile(VfSysFile* f);
  void UnlinkFile(VfSysFile* f);
  void RedirectDirs(VfSysEntry* dirEntry, const std::string& oldPrefix,
                    const std::string& newPrefix);

  VfSysEntry* m_pRoot = nullptr;
  VfSysFile* m_pFiles = nullptr;
  // Interned directories (the table) and their case-folded lookup.
  std::vector<std::unique_ptr<std::string>> m_DirTable;
  std::unordered_map<std::string, const std::string*> m_DirLookup;
  std::unordered_set<std::string> m_Names;
  uint32_t m_Dirty = 0;
  // Taken on the main thread (listing requests) and given back on the
  // listing worker, so the count is atomic.
  std::atomic<int32_t> m_nLocks{0};
  size_t m_nEntries = 0;
  // Primary entries by (interned directory, real name without regard to case).
  RealPathIndex m_RealIndex;
  // Real directories scanned straight into the top level.
  std::vector<const std::string*> m_TopDirs;

  friend VfSysEntry* ReleaseEntryEx(CvfSys* tree, VfSysEntry* entry, bool& destroyed);
};

// The current tree; none while the virtual file system is stopped.
extern CvfSys* g_pVfSys;
// The tree lock (re-entrant).
std::recursive_mutex& VfsTreeLock();

// Builds a tree from a "VfSys Path" list ("c:\ftp\pub;c:\ftp\in,upload")
// and makes it current; false (with a message) when users are online and no
// tree runs, or when the list is empty.
bool StartVfSys(const std::string& paths);
// Stops the current tree; force 0 (the console) refuses while users are
// online. A tree still locked stays alive, obsolete, until its last Release.
void StopVfSys(int force);

// For the one-second timer: counts a second while the tree is dirty and
// flushes at 420. Call only while online.
void VfsTimerTick();
// For GoOnline: starts the tree when "Autostart VfSys" is on and none runs.
void VfsAutostart();
bool VfsRunning();
bool VfsIsDirty();

// "\pub\readme.txt" (display names); the empty text for the root.
std::string VirtualPathOf(const VfSysEntry* entry);
// The record's directory and real name ("c:\ftp\pub\readme.txt").
std::string RealPathOf(const VfSysEntry* entry);
// Matches without regard to case: "?" one character; "*" at the end the
// rest; "*c" skips to the first c, never backtracking.
bool WildcardMatch(std::string_view name, std::string_view pattern);
// True when pattern (WildcardMatch) matches the entry's display name or, for
// an entry whose blanks are shown as "_", its real name: clients may name
// such a file in either form.
bool EntryMatches(const VfSysEntry* entry, std::string_view pattern);
// True for a primary entry whose display name is its real name with every
// blank shown as "_" ("VfSys Map Space"); its real name is the record's.
bool ShowsBlanksMapped(const VfSysEntry* entry);
// The permission test of the entry alone.
bool EntryGrants(const VfSysEntry* entry, const VfsAccount* account, int request);
// The entry's own test, read/write on the parent and execute on every
// ancestor; an empty entry is allowed. For changing the entry itself.
bool CheckAccess(const VfSysEntry* entry, const VfsAccount* account, int request);
// Creating, replacing or renaming an entry inside the directory dir: write on
// dir itself and execute on every ancestor of dir (write on dir's parent is
// needed only to change dir's own entry, CheckAccess). An empty dir is allowed.
bool CheckWriteInside(const VfSysEntry* dir, const VfsAccount* account);
// Fills a find-data record from an entry.
void FillFindData(const VfSysEntry* entry, const VfsAccount* account, FindData& data);

// A directory search over the tree (or the real file system without one).
struct VfsFind;
using VfsFindHandle = VfsFind*;
inline constexpr VfsFindHandle INVALID_VFS_FIND = nullptr;
// Finds the first match of path (a virtual path with a tree, a real path
// pattern without); out receives the entry (none without a tree). The search
// holds a lock on the entry it returned last. End it with VfsFindClose.
VfsFindHandle VfsFindFirst(CvfSys* tree, const VfsAccount* account, const std::string& path,
                           FindData& data, VfSysEntry** out);
bool VfsFindNext(CvfSys* tree, const VfsAccount* account, VfsFindHandle h, FindData& data,
                 VfSysEntry** out);
void VfsFindClose(CvfSys* tree, VfsFindHandle h);
// Takes one lock on entry and one on its tree, as a search does when it
// returns the entry (a listing that keeps an entry); ReleaseEntry gives both back.
void LockEntry(CvfSys* tree, VfSysEntry* entry);
// Gives back one lock on entry (and its tree); removes a pending entry once
// free. Returns the entry's next sibling, or none when the tree was destroyed.
VfSysEntry* ReleaseEntry(CvfSys* tree, VfSysEntry* entry);
VfSysEntry* ReleaseEntryEx(CvfSys* tree, VfSysEntry* entry, bool& destroyed);

// Operations with or without a tree.
bool VfsDelete(CvfSys* tree, const VfsAccount* account, const std::string& path, VfSysEntry* entry);
bool RealDelete(const std::string& path);
// Renames the object at path within its directory (newName: a name, not a
// path); true when it worked.
bool VfsRename(CvfSys* tree, const VfsAccount* account, const std::string& path,
               const std::string& newName);
// Results of VfsMove.
enum class VfsMoveResult {
  Ok,
  Failed,      // not found, not allowed, the target exists, or the system refused
  OtherDrive,  // the target directory is on another drive or file system
};
// Moves the object at path to newPath (both virtual with a tree, real
// without), renaming it on disk; a file or a directory, never onto an
// existing name and never by copying. The caller has checked the target
// with GetPath. With a tree the object needs write access, the target's
// directory must be in the tree, and a link moves only in the tree.
VfsMoveResult VfsMove(CvfSys* tree, const VfsAccount* account, const std::string& path,
                      const std::string& newPath);
// 0 and the status of the path's real object, or -1.
int VfsStat(CvfSys* tree, const std::string& path, FindData& status);
// Sets the modification time of the regular file at path (virtual with a
// tree, real without) on disk, and the time the tree keeps for it (the
// level is marked changed). False when the file is not found or the system
// refuses (FsLastErrno tells).
bool VfsSetFileTime(CvfSys* tree, const std::string& path, uint64_t fileTime);
// The real path for a client's (virtual) path, also for a new name in an
// existing directory; the empty text when it cannot be resolved.
const std::string& RealPathForNew(CvfSys* tree, const VfsAccount* account, const std::string& path,
                                  std::string& result);

// The tree's own operations with the tree passed in, for callers that hold
// g_pVfSys (possibly empty). Without a tree: AddFile succeeds, CountDownload
// does nothing, IsDupe and IsFreeDownload are false, and CHMOD/CHOWN/CHGRP
// fail without output.
bool VfsAddFile(CvfSys* tree, const VfsAccount* account, const std::string& realPath,
                int64_t sizeHint);
// An upload has replaced the real file realPath by a rename: the old file's
// entry gives way (as a delete before the upload would have removed it, the
// disk untouched) to a new one as VfsAddFile makes it. Without a tree: true.
bool VfsReplaceFile(CvfSys* tree, const VfsAccount* account, const std::string& realPath,
                    int64_t sizeHint);
void VfsCountDownload(CvfSys* tree, const std::string& realPath);
bool VfsIsDupe(CvfSys* tree, const std::string& path);
bool VfsIsFreeDownload(CvfSys* tree, const std::string& virtualPath);
bool VfsChmod(CvfSys* tree, const VfsAccount* account, const std::string& cwd,
              const std::string& arg, std::string& output);
bool VfsChown(CvfSys* tree, const VfsAccount* account, const std::string& cwd,
              const std::string& arg, std::string& output);
bool VfsChgrp(CvfSys* tree, const VfsAccount* account, const std::string& cwd,
              const std::string& arg, std::string& output);

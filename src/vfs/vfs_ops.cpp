// Operations through which clients change or ask the tree: delete, rename,
// add, download counting, duplicate and free-download tests, real paths for
// client paths, SITE CHMOD/CHOWN/CHGRP, links and shortcut files. Without a
// tree each works on the real file system directly.
#include <fmt/printf.h>

#include <cerrno>
#include <vector>

#include "log/log.h"
#include "platform/shortcut.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

std::string LastComponent(const std::string& path) {
  size_t b = path.find_last_of('\\');
  return b == std::string::npos ? path : path.substr(b + 1);
}

// Removes a directory. One that holds nothing but the server's own files
// (its index file and their temporaries), which no listing shows, loses them
// first; one with anything else stays untouched and the error is the
// system's "not empty".
bool RemoveDirectoryWithOwnFiles(const std::string& dosPath) {
  if (FsRemoveDirectory(dosPath)) return true;
  const int err = FsLastErrno();
  if (err != ENOTEMPTY && err != EEXIST) return false;
  std::vector<std::string> own;
  bool onlyOwn = true;
  FindData fd;
  FindHandle h = FsFindFirst(dosPath + "\\*", fd);
  if (h != INVALID_FIND_HANDLE) {
    do {
      const std::string& n = fd.cFileName;
      if (n == "." || n == "..") continue;
      if (!IsServerOwnName(n) || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        onlyOwn = false;
        break;
      }
      own.push_back(n);
    } while (FsFindNext(h, fd));
    FsFindClose(h);
  }
  if (!onlyOwn || own.empty()) {
    FsSetLastErrno(err);
    return false;
  }
  for (const std::string& n : own)
    if (!FsDeleteFile(dosPath + "\\" + n)) return false;
  return FsRemoveDirectory(dosPath);
}
}  // namespace

void CvfSys::UnlinkFile(VfSysFile* f) {
  if (f->m_pPrevFile)
    f->m_pPrevFile->m_pNextFile = f->m_pNextFile;
  else if (m_pFiles == f)
    m_pFiles = f->m_pNextFile;
  if (f->m_pNextFile) f->m_pNextFile->m_pPrevFile = f->m_pPrevFile;
  f->m_pNextFile = f->m_pPrevFile = nullptr;
}

void CvfSys::FreeFile(VfSysFile* f) {
  UnlinkFile(f);
  delete f;
}

bool CvfSys::DeleteFile(VfSysEntry* e) {
  Guard g(VfsTreeLock());
  MarkChanged(e);
  if (e->m_nLocks != 0) return false;
  if (e->m_pChild) return false;  // a directory that gained entries stays
  VfSysFile* f = e->m_pFile;
  bool result = true;
  if (f->m_pEntry == e) {
    IndexRemove(e);
    f->m_pEntry = nullptr;
  }
  if (--f->m_nRefs <= 0) {
    if (!(e->m_Mode & VFS_KEEP_REAL)) {
      std::string path = *f->m_Dir + f->m_Name;
      LogMsg(LOG_FILEACCESS, fmt::sprintf("CvfSys::DeleteFile(): File %s deleted", path));
      result = (f->m_Type & VFT_DIR) ? RemoveDirectoryWithOwnFiles(path) : FsDeleteFile(path);
    }
    FreeFile(f);
  }
  if (e->m_pPrev)
    e->m_pPrev->m_pNext = e->m_pNext;
  else if (e->m_pParent && e->m_pParent->m_pChild == e)
    e->m_pParent->m_pChild = e->m_pNext;
  if (e->m_pNext) e->m_pNext->m_pPrev = e->m_pPrev;
  delete e;
  --m_nEntries;
  return result;
}

bool RealDelete(const std::string& path) {
  FindData fd;
  if (!FsStat(path, fd)) return false;
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryWithOwnFiles(path)
                                                          : FsDeleteFile(path);
}

namespace {
// Removes an entry unless it has children or is the primary entry of a file
// that links still name; flags join VFS_DELETE_PENDING.
bool RemoveEntry(CvfSys* tree, VfSysEntry* e, uint32_t flags) {
  if (e->m_pChild) return false;
  if (e->m_pFile->m_pEntry == e && e->m_pFile->m_nRefs > 1) return false;
  e->m_Mode |= VFS_DELETE_PENDING | flags;
  bool deferred = e->m_nLocks != 0;
  bool removed = tree->DeleteFile(e);
  // A removal that failed on the disk is reported; the entry is gone anyway.
  return deferred || removed;
}
}  // namespace

bool VfsDelete(CvfSys* tree, const VfsAccount* a, const std::string& path, VfSysEntry* e) {
  Guard g(VfsTreeLock());
  if (!tree) return RealDelete(path);
  if (!e) {
    e = tree->FindEntry(path);
    if (!e || !CheckAccess(e, a, VFA_WRITE)) return false;
  }
  return RemoveEntry(tree, e, 0);
}

bool VfsReplaceFile(CvfSys* tree, const VfsAccount* a, const std::string& realPath,
                    int64_t sizeHint) {
  Guard g(VfsTreeLock());
  if (!tree) return true;
  VfSysEntry* e = tree->FindByRealPath(realPath);
  if (e && !(e->m_pFile->m_Type & VFT_DIR) && CheckAccess(e, a, VFA_WRITE))
    RemoveEntry(tree, e, VFS_KEEP_REAL);
  return tree->AddFile(a, realPath, sizeHint);
}

void CvfSys::RenameRecord(VfSysEntry* primary, const std::string& newName) {
  MoveEntry(primary, primary->m_pParent, newName);
}

void CvfSys::MoveEntry(VfSysEntry* e, VfSysEntry* dir, const std::string& newName) {
  MarkChanged(e);
  const bool moving = dir != e->m_pParent;
  VfSysFile* f = e->m_pFile;
  if (f->m_pEntry == e) {
    IndexRemove(e);
    std::string oldPath = *f->m_Dir + f->m_Name;
    if (moving) f->m_Dir = InternDir(RealPathOf(dir) + "\\");
    f->m_Name = newName;
    e->m_PrivateName.reset();
    IndexAdd(e);
    if (f->m_Type & VFT_DIR) RedirectDirs(e, oldPath + "\\", *f->m_Dir + newName + "\\");
  } else {
    e->m_PrivateName = std::make_unique<std::string>(newName);  // a link: only its name
  }
  if (moving) {
    if (e->m_pPrev)
      e->m_pPrev->m_pNext = e->m_pNext;
    else if (e->m_pParent && e->m_pParent->m_pChild == e)
      e->m_pParent->m_pChild = e->m_pNext;
    if (e->m_pNext) e->m_pNext->m_pPrev = e->m_pPrev;
    e->m_pPrev = e->m_pNext = nullptr;
    InsertEntry(dir, e);
  }
  MarkChanged(e);
}

// After a directory was renamed on disk, the records below it move along.
void CvfSys::RedirectDirs(VfSysEntry* dirEntry, const std::string& oldPrefix,
                          const std::string& newPrefix) {
  for (VfSysEntry* e = dirEntry->m_pChild; e; e = e->m_pNext) {
    if (e->IsLink()) continue;
    VfSysFile* f = e->m_pFile;
    if (!FoldStartsWith(*f->m_Dir, oldPrefix)) continue;
    IndexRemove(e);
    f->m_Dir = InternDir(newPrefix + f->m_Dir->substr(oldPrefix.size()));
    IndexAdd(e);
    if (e->m_pChild) RedirectDirs(e, oldPrefix, newPrefix);
  }
}

namespace {
// Renames a real item; a target on another file system is told apart.
VfsMoveResult RealMove(const std::string& from, const std::string& toDir, const std::string& name) {
  FindData fd;
  if (!FsStat(from, fd) || !FsStat(toDir, fd)) return VfsMoveResult::Failed;
  if (!FsSameFileSystem(from, toDir)) return VfsMoveResult::OtherDrive;
  std::string to = toDir + (toDir.back() == '\\' ? "" : "\\") + name;
  if (FsMoveFile(from, to)) return VfsMoveResult::Ok;
  return FsLastErrno() == EXDEV ? VfsMoveResult::OtherDrive : VfsMoveResult::Failed;
}
}  // namespace

VfsMoveResult VfsMove(CvfSys* tree, const VfsAccount* a, const std::string& path,
                      const std::string& newPath) {
  Guard g(VfsTreeLock());
  size_t b = newPath.find_last_of('\\');
  std::string name = b == std::string::npos ? newPath : newPath.substr(b + 1);
  std::string dirPath = b == std::string::npos ? std::string() : newPath.substr(0, b);
  if (name.find(':') != std::string::npos || !IsCreatableName(name)) return VfsMoveResult::Failed;
  if (!tree) {
    if (b == std::string::npos) return VfsMoveResult::Failed;
    if (dirPath.size() == 2 && dirPath[1] == ':') dirPath += '\\';
    return RealMove(path, dirPath, name);
  }
  VfSysEntry* e = tree->FindEntry(path);
  if (!e || !CheckAccess(e, a, VFA_WRITE)) return VfsMoveResult::Failed;
  VfSysEntry* dir = dirPath.empty() ? tree->Root() : tree->FindEntry(dirPath);
  if (dir && dir->IsLink()) dir = dir->m_pFile->m_pEntry;  // moved into the link's target
  if (!dir || !dir->IsDir() || tree->FindEntry(newPath)) return VfsMoveResult::Failed;
  for (const VfSysEntry* p = dir; p; p = p->m_pParent)
    if (p == e) return VfsMoveResult::Failed;  // a directory into itself
  const bool moving = dir != e->m_pParent;
  // A search that holds the entry walks its level; the top level has no
  // real directory to move into.
  if (moving && (e->m_nLocks != 0 || dir == tree->Root())) return VfsMoveResult::Failed;
  if (e->m_pFile->m_pEntry == e) {
    std::string toDir = moving ? RealPathOf(dir) : *e->m_pFile->m_Dir;
    if (toDir.size() > 3 && toDir.back() == '\\') toDir.pop_back();
    VfsMoveResult r = RealMove(RealPathOf(e), toDir, name);
    if (r != VfsMoveResult::Ok) return r;
  }
  tree->MoveEntry(e, dir, name);
  return VfsMoveResult::Ok;
}

bool VfsRename(CvfSys* tree, const VfsAccount* a, const std::string& path,
               const std::string& newName) {
  Guard g(VfsTreeLock());
  if (newName.find_first_of("\\:") != std::string::npos) return false;
  size_t b = path.find_last_of('\\');
  if (b == std::string::npos && !tree) return false;
  std::string newPath =
      (b == std::string::npos ? std::string("\\") : path.substr(0, b + 1)) + newName;
  return VfsMove(tree, a, path, newPath) == VfsMoveResult::Ok;
}

bool CvfSys::AddFile(const VfsAccount* a, const std::string& realPath, int64_t sizeHint) {
  Guard g(VfsTreeLock());
  size_t b = realPath.find_last_of('\\');
  if (b == std::string::npos || b + 1 == realPath.size()) return false;
  std::string dirPath = realPath.substr(0, b);
  VfSysEntry* parent = FindByRealPath(dirPath.size() == 2 ? dirPath + "\\" : dirPath);
  if (!parent) {
    // A directory published straight into the top level.
    auto it = m_DirLookup.find(FoldLower(realPath.substr(0, b + 1)));
    if (it != m_DirLookup.end())
      for (const std::string* d : m_TopDirs)
        if (d == it->second) parent = m_pRoot;
  }
  if (!parent) return false;
  FindData fd;
  if (!FsStat(realPath, fd)) return false;
  if (fd.nFileSize == 0 && sizeHint > 0) fd.nFileSize = static_cast<uint64_t>(sizeHint);
  // A file the tree knows already (a resumed or appended upload, a file with
  // links, a name shown with "_" for its blanks) keeps its one entry.
  VfSysEntry* known = FindByRealPath(realPath);
  if (known && known != m_pRoot && !(known->m_Mode & VFS_DELETE_PENDING)) {
    known->m_pFile->m_Size = fd.nFileSize;
    known->m_pFile->m_Time = fd.ftCreationTime;
    MarkChanged(known);
    return true;
  }
  VfSysEntry* e = AddEntry(realPath, parent, fd);
  if (a) {
    e->m_Owner = InternName(a->name);
    e->m_Class = InternName(a->className);
    if (a->anonymousUpload) e->m_Mode &= ~020u;
  }
  MarkChanged(e);
  return true;
}

void CvfSys::CountDownload(const std::string& realPath) {
  Guard g(VfsTreeLock());
  VfSysEntry* e = FindByRealPath(realPath);
  if (!e) return;
  ++e->m_pFile->m_nDownloads;
  MarkChanged(e);
}

bool CvfSys::IsDupe(const std::string& path) const {
  Guard g(VfsTreeLock());
  std::string name = LastComponent(path);
  bool found = false;
  for (const VfSysFile* f = m_pFiles; f; f = f->m_pNextFile) {
    if (!FoldEqual(f->m_Name, name)) continue;
    if (f->m_Type & VFT_DUPE_EXCEPTION) return false;
    found = true;
  }
  return found;
}

bool CvfSys::IsFreeDownload(const std::string& virtualPath) const {
  Guard g(VfsTreeLock());
  VfSysEntry* e = FindEntry(virtualPath);
  return e && (e->m_pFile->m_Type & VFT_FREE_DOWNLOAD);
}

bool VfsSetFileTime(CvfSys* tree, const std::string& path, uint64_t fileTime) {
  Guard g(VfsTreeLock());
  if (!tree) return FsSetFileTime(path, fileTime);
  VfSysEntry* e = tree->FindEntry(path);
  if (!e) {
    FsSetLastErrno(ENOENT);
    return false;
  }
  if (!FsSetFileTime(RealPathOf(e), fileTime)) return false;
  // Listings and MDTM read the tree's time.
  e->m_pFile->m_Time = fileTime;
  tree->MarkChanged(e);
  return true;
}

int VfsStat(CvfSys* tree, const std::string& path, FindData& status) {
  Guard g(VfsTreeLock());
  if (!tree) return FsStat(path, status) ? 0 : -1;
  VfSysEntry* e = tree->FindEntry(path);
  if (!e) return -1;
  return FsStat(RealPathOf(e), status) ? 0 : -1;
}

bool CvfSys::RealPathIfAllowed(const VfsAccount* a, const std::string& virtualPath,
                               std::string& realPath) const {
  Guard g(VfsTreeLock());
  VfSysEntry* e = FindEntry(virtualPath);
  if (!e || !CheckAccess(e, a, VFA_ANY)) return false;
  realPath = RealPathOf(e);
  return true;
}

const std::string& RealPathForNew(CvfSys* tree, const VfsAccount* a, const std::string& path,
                                  std::string& result) {
  Guard g(VfsTreeLock());
  result.clear();
  if (!tree) {
    result = path;
    return result;
  }
  if (tree->RealPathIfAllowed(a, path, result)) return result;
  result.clear();
  size_t b = path.find_last_of('\\');
  if (b == std::string::npos) return result;
  std::string dir;
  if (!tree->RealPathIfAllowed(a, path.substr(0, b), dir)) return result;
  result = dir + "\\" + path.substr(b + 1);
  return result;
}

bool CvfSys::ChangeEntries(const VfsAccount* a, const std::string& cwd, const std::string& arg,
                           std::string& output, int what) {
  Guard g(VfsTreeLock());
  static const char* const kUsage[] = {
      "Usage: chmod mode pattern\nMode is an octal number. Other UNIX parameters are unsupported.",
      "Usage: chown NewOwner pattern",
      "Usage: chgrp NewGroup pattern\nPlease note that the FTP class is used as UNIX group",
  };
  std::string words[2];
  size_t pos = 0;
  for (auto& w : words) {
    while (pos < arg.size() && arg[pos] == ' ') ++pos;
    size_t end = arg.find(' ', pos);
    if (end == std::string::npos) end = arg.size();
    w = arg.substr(pos, end - pos);
    pos = end;
  }
  if (words[0].empty() || words[1].empty()) {
    output += kUsage[what];
    return false;
  }
  uint32_t mode = 0;
  if (what == 0) {
    for (char c : words[0]) mode = mode * 8 + static_cast<uint32_t>(c - '0');
    mode &= 0777;
  }
  FindData fd;
  VfSysEntry* e = nullptr;
  VfsFindHandle h = VfsFindFirst(this, a, cwd + "\\" + words[1], fd, &e);
  if (h == INVALID_VFS_FIND) {
    output += "File not found";
    return false;
  }
  MarkChanged(e);
  while (e) {
    if (CheckAccess(e, a, VFA_WRITE)) {
      if (what == 0) e->m_Mode = (e->m_Mode & ~0777u) | mode;
      if (what == 1) e->m_Owner = InternName(words[0]);
      if (what == 2) e->m_Class = InternName(words[0]);
      output += e->Name() + "\n";
    } else {
      output += fmt::sprintf("%s: Permission denied\n", e->Name());
    }
    if (!VfsFindNext(this, a, h, fd, &e)) break;
  }
  VfsFindClose(this, h);
  return true;
}

bool CvfSys::Chmod(const VfsAccount* a, const std::string& cwd, const std::string& arg,
                   std::string& output) {
  return ChangeEntries(a, cwd, arg, output, 0);
}
bool CvfSys::Chown(const VfsAccount* a, const std::string& cwd, const std::string& arg,
                   std::string& output) {
  return ChangeEntries(a, cwd, arg, output, 1);
}
bool CvfSys::Chgrp(const VfsAccount* a, const std::string& cwd, const std::string& arg,
                   std::string& output) {
  return ChangeEntries(a, cwd, arg, output, 2);
}

VfSysEntry* CvfSys::CreateLink(VfSysEntry* target, VfSysEntry* dir, const std::string& name) {
  Guard g(VfsTreeLock());
  auto* e = new VfSysEntry;
  e->m_PrivateName = std::make_unique<std::string>(name.empty() ? target->Name() : name);
  // Only the permission bits are taken over; state flags are the target's own.
  e->m_Mode = (target->m_Mode & 0xFFF) | VFS_LINK;
  e->m_pFile = target->m_pFile;
  ++e->m_pFile->m_nRefs;
  e->m_Owner = target->m_Owner;
  e->m_Class = target->m_Class;
  ++m_nEntries;
  InsertEntry(dir ? dir : m_pRoot, e);
  MarkChanged(e);
  return e;
}

void CvfSys::ResolveShortcuts(VfSysEntry* first) {
  Guard g(VfsTreeLock());
  for (VfSysEntry* e = first; e; e = e->m_pNext) {
    if (e->m_pChild && !e->IsLink()) ResolveShortcuts(e->m_pChild);
    const std::string& name = e->Name();
    if (name.size() <= 4 || !FoldEqual(name.substr(name.size() - 4), ".lnk")) continue;
    if (e->IsLink() || e->m_pFile->m_pEntry != e || e->IsDir()) continue;
    std::string target;
    uint32_t attrs;
    if (ResolveShortcut(RealPathOf(e), target, attrs) < 0 || target.empty()) continue;
    VfSysEntry* t = FindByRealPath(target);
    if (!t || t == e || !t->m_pParent) continue;
    std::string display = e->Name();
    IndexRemove(e);
    FreeFile(e->m_pFile);
    display.resize(display.size() - 4);
    e->m_PrivateName = std::make_unique<std::string>(std::move(display));
    e->m_pFile = t->m_pFile;
    ++e->m_pFile->m_nRefs;
    e->m_Mode = (t->m_Mode & 0xFFF) | VFS_LINK | VFS_SHORTCUT;
  }
}

bool VfsAddFile(CvfSys* tree, const VfsAccount* a, const std::string& realPath, int64_t sizeHint) {
  Guard g(VfsTreeLock());
  return !tree || tree->AddFile(a, realPath, sizeHint);
}
void VfsCountDownload(CvfSys* tree, const std::string& realPath) {
  Guard g(VfsTreeLock());
  if (tree) tree->CountDownload(realPath);
}
bool VfsIsDupe(CvfSys* tree, const std::string& path) {
  Guard g(VfsTreeLock());
  return tree && tree->IsDupe(path);
}
bool VfsIsFreeDownload(CvfSys* tree, const std::string& virtualPath) {
  Guard g(VfsTreeLock());
  return tree && tree->IsFreeDownload(virtualPath);
}
bool VfsChmod(CvfSys* tree, const VfsAccount* a, const std::string& cwd, const std::string& arg,
              std::string& output) {
  Guard g(VfsTreeLock());
  return tree && tree->Chmod(a, cwd, arg, output);
}
bool VfsChown(CvfSys* tree, const VfsAccount* a, const std::string& cwd, const std::string& arg,
              std::string& output) {
  Guard g(VfsTreeLock());
  return tree && tree->Chown(a, cwd, arg, output);
}
bool VfsChgrp(CvfSys* tree, const VfsAccount* a, const std::string& cwd, const std::string& arg,
              std::string& output) {
  Guard g(VfsTreeLock());
  return tree && tree->Chgrp(a, cwd, arg, output);
}

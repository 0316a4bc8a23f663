// The tree: building it by scanning the published directories, start, stop
// and replacement, lookups, the access check and the directory search.
// Lookups by real path go through a hash index of the primary entries;
// a scanned level is sorted once and merged, so large directories stay linear.
#include <fmt/format.h>

#include <algorithm>

#include "core/console_model.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "core/ports.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "vfs/vfs.h"

CvfSys* g_pVfSys = nullptr;

std::recursive_mutex& VfsTreeLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
constexpr size_t kMaxPath = 259;

// Order of a level: directories first, then by name without regard to case.
int OrderCompare(const VfSysEntry* a, const VfSysEntry* b) {
  bool da = a->IsDir(), db = b->IsDir();
  if (da != db) return da ? -1 : 1;
  return FoldCompare(a->Name(), b->Name());
}

int UsersOnline() {
  return g_Server.usersOnline;
}
}  // namespace

bool VfsAccount::IsAdmin() const {
  return FoldEqual(className, "Sysadmin");
}

const std::string& VfSysEntry::Name() const {
  return m_PrivateName ? *m_PrivateName : m_pFile->m_Name;
}
bool VfSysEntry::IsDir() const {
  return (m_pFile->m_Type & VFT_DIR) != 0;
}

CvfSys::CvfSys() {
  m_DirTable.reserve(500);
}

CvfSys::~CvfSys() {
  Guard g(VfsTreeLock());
  Flush();
  if (m_pRoot) {
    FreeLevel(m_pRoot->m_pChild);
    delete m_pRoot;
    m_pRoot = nullptr;
  }
  while (m_pFiles) {
    VfSysFile* f = m_pFiles;
    m_pFiles = f->m_pNextFile;
    delete f;
  }
  if (g_pVfSys == this) g_pVfSys = nullptr;
  LogMsg(LOG_SYSTEM, "Virtual File System (session) is stopped.");
}

void CvfSys::FreeLevel(VfSysEntry* first) {
  while (first) {
    VfSysEntry* next = first->m_pNext;
    if (first->m_pChild) FreeLevel(first->m_pChild);
    delete first;
    first = next;
  }
}

const std::string* CvfSys::InternDir(std::string_view path) {
  std::string dir(path);
  if (dir.size() >= 3 && dir.compare(dir.size() - 3, 3, "*.*") == 0) {
    dir.resize(dir.size() - 3);
  } else {
    size_t b = dir.find_last_of('\\');
    dir.resize(b == std::string::npos ? 0 : b + 1);
  }
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  std::string key = FoldLower(dir);
  auto it = m_DirLookup.find(key);
  if (it != m_DirLookup.end()) return it->second;
  m_DirTable.push_back(std::make_unique<std::string>(std::move(dir)));
  const std::string* p = m_DirTable.back().get();
  m_DirLookup.emplace(std::move(key), p);
  return p;
}

const std::string* CvfSys::InternName(std::string_view name) {
  if (name.empty()) return nullptr;
  return &*m_Names.emplace(name).first;
}

void CvfSys::IndexAdd(VfSysEntry* e) {
  m_RealIndex.Add(e);
}
void CvfSys::IndexRemove(VfSysEntry* e) {
  m_RealIndex.Remove(e);
}

void CvfSys::CreateRoot() {
  auto* f = new VfSysFile;
  f->m_Name = "VfSys-->Root";
  f->m_Dir = InternDir("");
  f->m_nRefs = 1;
  f->m_Time = UnixToFileTime(Now());
  f->m_Type = VFT_DIR | VFT_VIRTUAL;
  auto* e = new VfSysEntry;
  e->m_pFile = f;
  e->m_Mode = 0555;
  f->m_pEntry = e;
  f->m_pNextFile = m_pFiles;
  if (m_pFiles) m_pFiles->m_pPrevFile = f;
  m_pFiles = f;
  m_pRoot = e;
  ++m_nEntries;
}

VfSysEntry* CvfSys::AddEntry(std::string_view pattern, VfSysEntry* parent, const FindData& data,
                             bool insert) {
  auto* f = new VfSysFile;
  f->m_Name = data.cFileName;
  f->m_Dir = InternDir(pattern);
  f->m_nRefs = 1;
  f->m_Type =
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? static_cast<uint32_t>(VFT_DIR) : 0u;
  f->m_Size = data.nFileSize;
  f->m_Time = data.ftCreationTime;
  f->m_VolumeId = data.volumeId;
  f->m_FileId = data.fileId;
  auto* e = new VfSysEntry;
  e->m_pFile = f;
  f->m_pEntry = e;
  f->m_pNextFile = m_pFiles;
  if (m_pFiles) m_pFiles->m_pPrevFile = f;
  m_pFiles = f;
  if (g_Options.vfsMapSpace && f->m_Name.find(' ') != std::string::npos) {
    std::string mapped = f->m_Name;
    std::replace(mapped.begin(), mapped.end(), ' ', '_');
    e->m_PrivateName = std::make_unique<std::string>(std::move(mapped));
  }
  e->m_Mode = (f->m_Type & VFT_DIR) ? 0777u : 0666u;
  e->m_pParent = parent;
  IndexAdd(e);
  ++m_nEntries;
  if (insert) InsertEntry(parent, e);
  return e;
}

// Links e into parent's level at the sorted place at or after cur (prev is
// the entry before cur); afterwards e is prev and cur follows it, so sorted
// entries can be merged in one pass.
static void LinkSorted(VfSysEntry* parent, VfSysEntry*& prev, VfSysEntry*& cur, VfSysEntry* e) {
  while (cur && OrderCompare(cur, e) < 0) {
    prev = cur;
    cur = cur->m_pNext;
  }
  e->m_pParent = parent;
  e->m_pPrev = prev;
  e->m_pNext = cur;
  if (cur) cur->m_pPrev = e;
  if (prev)
    prev->m_pNext = e;
  else
    parent->m_pChild = e;
  prev = e;
}

void CvfSys::InsertEntry(VfSysEntry* parent, VfSysEntry* e) {
  VfSysEntry* prev = nullptr;
  VfSysEntry* cur = parent->m_pChild;
  LinkSorted(parent, prev, cur, e);
}

void CvfSys::MarkChanged(VfSysEntry* e) {
  m_Dirty |= 1;
  if (e && e->m_pParent) e->m_pParent->m_Mode |= VFS_LEVEL_DIRTY;
}

void CvfSys::ScanInto(const std::string& dosDir, VfSysEntry* parent) {
  std::string posix;
  if (!Drives().DosToPosix(dosDir, posix)) return;
  if (parent == m_pRoot) m_TopDirs.push_back(InternDir(dosDir + "\\"));
  std::vector<std::pair<uint64_t, uint64_t>> ancestors;
  ScanDir(dosDir, posix, parent, ancestors);
}

void CvfSys::ScanDir(const std::string& dosDir, const std::string& posixDir, VfSysEntry* parent,
                     std::vector<std::pair<uint64_t, uint64_t>>& ancestors) {
  FindData fd;
  FindHandle h = FsFindFirstPosix(posixDir, fd);
  if (h == INVALID_FIND_HANDLE) return;
  std::string pattern = dosDir;
  if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
  std::string dirText = pattern;
  pattern += "*.*";
  struct Found {
    VfSysEntry* entry;
    uint64_t dev, ino;
  };
  std::vector<Found> found;
  do {
    const std::string& n = fd.cFileName;
    if (n == "." || n.compare(0, 2, "..") == 0) continue;
    if (fd.dwFileAttributes &
        (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY))
      continue;
    if (dirText.size() + n.size() > kMaxPath) continue;  // not addressable
    found.push_back({AddEntry(pattern, parent, fd, false), fd.volumeId, fd.fileId});
  } while (FsFindNext(h, fd));
  FsFindClose(h);

  // Sequential sorted insertion places a new entry before equal ones; a
  // stable sort with later items first among equals, merged, gives the same.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = OrderCompare(found[a].entry, found[b].entry);
    return c != 0 ? c < 0 : a > b;
  });
  VfSysEntry* cur = parent->m_pChild;
  VfSysEntry* prev = nullptr;
  for (size_t i : order) LinkSorted(parent, prev, cur, found[i].entry);

  for (auto& f : found) {
    if (!f.entry->IsDir()) continue;
    std::pair<uint64_t, uint64_t> id{f.dev, f.ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;  // a cycle
    ancestors.push_back(id);
    ScanDir(dirText + f.entry->m_pFile->m_Name,
            (posixDir == "/" ? "" : posixDir) + "/" + f.entry->m_pFile->m_Name, f.entry, ancestors);
    ancestors.pop_back();
  }
}

namespace {
// The components of a virtual path; runs of backslashes count as one.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> comps;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '\\') {
      ++pos;
      continue;
    }
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    comps.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return comps;
}

// The level below a directory entry; for a link, the level below its target.
VfSysEntry* LevelBelow(const VfSysEntry* e) {
  const VfSysEntry* dir = e->IsLink() ? e->m_pFile->m_pEntry : e;
  return dir ? dir->m_pChild : nullptr;
}

}  // namespace

bool ShowsBlanksMapped(const VfSysEntry* e) {
  if (!e->m_PrivateName || e->IsLink() || e->m_pFile->m_pEntry != e) return false;
  const std::string& shown = *e->m_PrivateName;
  const std::string& real = e->m_pFile->m_Name;
  if (shown.size() != real.size() || real.find(' ') == std::string::npos) return false;
  for (size_t i = 0; i < real.size(); ++i)
    if (shown[i] != (real[i] == ' ' ? '_' : real[i])) return false;
  return true;
}

bool EntryMatches(const VfSysEntry* e, std::string_view pattern) {
  return WildcardMatch(e->Name(), pattern) ||
         (ShowsBlanksMapped(e) && WildcardMatch(e->m_pFile->m_Name, pattern));
}

VfSysEntry* CvfSys::FindEntry(std::string_view path) const {
  Guard g(VfsTreeLock());
  if (!m_pRoot) return nullptr;
  std::vector<std::string_view> comps = Components(path);
  if (comps.empty()) return nullptr;
  VfSysEntry* level = m_pRoot->m_pChild;
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string_view pat = comps[i] == "*.*" ? std::string_view("*") : comps[i];
    VfSysEntry* e = level;
    while (e && !EntryMatches(e, pat)) e = e->m_pNext;
    if (!e) return nullptr;
    if (i + 1 == comps.size()) return e;
    level = LevelBelow(e);
  }
  return nullptr;
}

std::string CvfSys::ShownPath(const std::string& path) const {
  Guard g(VfsTreeLock());
  if (!m_pRoot || path.find(' ') == std::string::npos) return path;
  std::vector<std::string_view> comps = Components(path);
  std::string out;
  bool changed = false;
  VfSysEntry* level = m_pRoot->m_pChild;
  for (std::string_view comp : comps) {
    std::string_view pat = comp == "*.*" ? std::string_view("*") : comp;
    VfSysEntry* e = level;
    while (e && !EntryMatches(e, pat)) e = e->m_pNext;
    out += '\\';
    if (e && ShowsBlanksMapped(e) && !WildcardMatch(e->Name(), pat) &&
        FoldEqual(e->m_pFile->m_Name, comp)) {
      out += e->Name();
      changed = true;
    } else {
      out += comp;
    }
    level = e ? LevelBelow(e) : nullptr;
  }
  return changed ? out : path;
}

VfSysEntry* CvfSys::FindByRealPath(std::string_view path) const {
  Guard g(VfsTreeLock());
  if (path == "\\") return m_pRoot;
  size_t b = path.find_last_of('\\');
  if (b == std::string_view::npos) return nullptr;
  auto it = m_DirLookup.find(FoldLower(path.substr(0, b + 1)));
  if (it == m_DirLookup.end()) return nullptr;
  std::vector<VfSysEntry*> hits;
  m_RealIndex.ForEach(it->second, path.substr(b + 1), [&](VfSysEntry* e) { hits.push_back(e); });
  if (hits.size() <= 1) return hits.empty() ? nullptr : hits[0];
  // Several primaries with one real path: the first in depth-first order.
  std::vector<VfSysEntry*> stack{m_pRoot};
  while (!stack.empty()) {
    VfSysEntry* e = stack.back();
    stack.pop_back();
    if (std::find(hits.begin(), hits.end(), e) != hits.end()) return e;
    std::vector<VfSysEntry*> kids;
    for (VfSysEntry* c = e->m_pChild; c; c = c->m_pNext) kids.push_back(c);
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
  }
  return hits[0];
}

std::string VirtualPathOf(const VfSysEntry* e) {
  std::vector<const std::string*> names;
  for (; e && e->m_pParent; e = e->m_pParent) names.push_back(&e->Name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '\\';
    out += **it;
  }
  return out;
}

std::string RealPathOf(const VfSysEntry* e) {
  return *e->m_pFile->m_Dir + e->m_pFile->m_Name;
}

bool WildcardMatch(std::string_view name, std::string_view pat) {
  size_t n = 0;
  for (size_t p = 0; p < pat.size(); ++p) {
    char c = pat[p];
    if (c == '?') {
      if (n >= name.size()) return false;
      ++n;
    } else if (c == '*') {
      if (p + 1 == pat.size()) return true;
      char next = FoldChar(pat[p + 1]);
      while (n < name.size() && FoldChar(name[n]) != next) ++n;
      if (n >= name.size()) return false;
    } else {
      if (n >= name.size() || FoldChar(name[n]) != FoldChar(c)) return false;
      ++n;
    }
  }
  return n == name.size();
}

bool EntryGrants(const VfSysEntry* e, const VfsAccount* a, int request) {
  if (e->m_Mode & VFS_DELETE_PENDING) return false;
  if (a && a->IsAdmin()) return true;
  static const std::string kEmpty, kRoot = "root", kSysadmin = "sysadmin";
  const std::string& user = a ? a->name : kEmpty;
  const std::string& cls = a ? a->className : kEmpty;
  const std::string& owner = e->m_Owner ? *e->m_Owner : kRoot;
  const std::string& eclass = e->m_Class ? *e->m_Class : kSysadmin;
  bool isOwner = FoldEqual(user, owner), inClass = FoldEqual(cls, eclass);
  auto grant = [&](uint32_t all) {
    return (e->m_Mode & all) || (inClass && (e->m_Mode & (all << 3))) ||
           (isOwner && (e->m_Mode & (all << 6)));
  };
  bool r = grant(04), w = grant(02), x = grant(01);
  if (request & VFA_ANY) return r || w || x;
  return (!(request & VFA_READ) || r) && (!(request & VFA_WRITE) || w) &&
         (!(request & VFA_EXEC) || x);
}

bool CheckAccess(const VfSysEntry* e, const VfsAccount* a, int request) {
  if (!e) return true;
  Guard g(VfsTreeLock());
  if (!EntryGrants(e, a, request)) return false;
  const VfSysEntry* parent = e->m_pParent;
  if (!parent) return true;
  if ((request & (VFA_READ | VFA_EXEC)) && !EntryGrants(parent, a, VFA_READ)) return false;
  if ((request & VFA_WRITE) && !EntryGrants(parent, a, VFA_WRITE)) return false;
  for (const VfSysEntry* p = parent; p; p = p->m_pParent)
    if (!EntryGrants(p, a, VFA_EXEC)) return false;
  return true;
}

bool CheckWriteInside(const VfSysEntry* dir, const VfsAccount* a) {
  if (!dir) return true;
  Guard g(VfsTreeLock());
  if (!EntryGrants(dir, a, VFA_WRITE)) return false;
  for (const VfSysEntry* p = dir->m_pParent; p; p = p->m_pParent)
    if (!EntryGrants(p, a, VFA_EXEC)) return false;
  return true;
}

void FillFindData(const VfSysEntry* e, const VfsAccount* a, FindData& d) {
  d = FindData{};
  if (e->m_pFile->m_Type & VFT_DIR) d.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!CheckAccess(e, a, VFA_WRITE)) d.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  d.cFileName = e->m_pParent ? e->Name() : ".";
  d.nFileSize = e->m_pFile->m_Size;
  d.ftCreationTime = d.ftLastAccessTime = e->m_pFile->m_Time;
}

bool CvfSys::Release() {
  Guard g(VfsTreeLock());
  if (--m_nLocks <= 0 && g_pVfSys != this) {
    LogMsg(LOG_DEBUG, "CvfSys::Release(): Obsolete VfSys is now terminated.");
    delete this;
    return true;
  }
  return false;
}

VfSysEntry* ReleaseEntryEx(CvfSys* tree, VfSysEntry* e, bool& destroyed) {
  Guard g(VfsTreeLock());
  destroyed = false;
  VfSysEntry* next = e->m_pNext;
  --e->m_nLocks;
  if (e->m_nLocks <= 0 && (e->m_Mode & VFS_DELETE_PENDING)) tree->DeleteFile(e);
  if (tree->Release()) {
    destroyed = true;
    return nullptr;
  }
  return next;
}

void LockEntry(CvfSys* tree, VfSysEntry* e) {
  Guard g(VfsTreeLock());
  ++e->m_nLocks;
  tree->AddLock();
}

VfSysEntry* ReleaseEntry(CvfSys* tree, VfSysEntry* e) {
  bool destroyed;
  return ReleaseEntryEx(tree, e, destroyed);
}

struct VfsFind {
  std::string pattern;
  VfSysEntry* entry = nullptr;
  CvfSys* tree = nullptr;
  FindHandle real = INVALID_FIND_HANDLE;
};

VfsFindHandle VfsFindFirst(CvfSys* tree, const VfsAccount* a, const std::string& path,
                           FindData& data, VfSysEntry** out) {
  Guard g(VfsTreeLock());
  if (out) *out = nullptr;
  if (!tree) {
    FindHandle h = FsFindFirst(path, data);
    if (h == INVALID_FIND_HANDLE) return INVALID_VFS_FIND;
    auto* f = new VfsFind;
    f->real = h;
    return f;
  }
  VfSysEntry* e = tree->FindEntry(path);
  if (!e && path == "\\") e = tree->Root();
  if (!e) return INVALID_VFS_FIND;
  size_t b = path.find_last_of('\\');
  std::string pattern = b == std::string::npos ? "*" : path.substr(b + 1);
  if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "*.*") == 0)
    pattern.resize(pattern.size() - 2);
  if (pattern.size() > 263) pattern.resize(263);
  // A first match the account may not reach does not hide the later ones.
  if (e != tree->Root() && pattern.find_first_of("*?") != std::string::npos) {
    while (e && !(EntryMatches(e, pattern) && CheckAccess(e, a, VFA_ANY))) e = e->m_pNext;
  }
  if (!e || !CheckAccess(e, a, VFA_ANY)) return INVALID_VFS_FIND;
  auto* f = new VfsFind;
  f->pattern = std::move(pattern);
  f->entry = e;
  f->tree = tree;
  ++e->m_nLocks;
  tree->AddLock();
  FillFindData(e, a, data);
  if (out) *out = e;
  return f;
}

bool VfsFindNext(CvfSys* /*tree*/, const VfsAccount* a, VfsFindHandle h, FindData& data,
                 VfSysEntry** out) {
  Guard g(VfsTreeLock());
  if (out) *out = nullptr;
  if (!h) return false;
  if (!h->tree) return h->real != INVALID_FIND_HANDLE && FsFindNext(h->real, data);
  if (!h->entry) return false;
  // The tree is held across the step, so an obsolete tree lives until the
  // search has moved on or ended.
  CvfSys* owner = h->tree;
  owner->AddLock();
  bool destroyed;
  VfSysEntry* e = ReleaseEntryEx(owner, h->entry, destroyed);
  h->entry = nullptr;
  for (; e; e = e->m_pNext) {
    if (EntryMatches(e, h->pattern) && CheckAccess(e, a, VFA_ANY)) break;
  }
  if (e) {
    h->entry = e;
    ++e->m_nLocks;
    owner->AddLock();
    FillFindData(e, a, data);
    if (out) *out = e;
  }
  if (owner->Release()) h->tree = nullptr;
  return e != nullptr;
}

void VfsFindClose(CvfSys* /*tree*/, VfsFindHandle h) {
  Guard g(VfsTreeLock());
  if (!h) return;
  if (h->real != INVALID_FIND_HANDLE) FsFindClose(h->real);
  if (h->tree && h->entry) ReleaseEntry(h->tree, h->entry);
  delete h;
}

void CvfSys::Flush(VfSysEntry* dir) {
  Guard g(VfsTreeLock());
  if (!m_pRoot) return;
  if (!dir) {
    if (!(m_Dirty & 1)) {
      LogMsg(LOG_DEBUG, "CvfSys::Flush(): VfSys not marked as dirty. Skipping flush...");
      return;
    }
    LogMsg(LOG_DEBUG, "CvfSys::Flush(): Flushing VfSys.");
    m_Dirty &= ~1u;
  } else if (!dir->m_pChild) {
    return;
  }
  VfSysEntry* first = nullptr;
  std::string file = IndexFileName(dir, first);
  if (!first) return;
  FlushLevel(first, file);
  VfSysEntry* level = dir ? dir->m_pChild : m_pRoot->m_pChild;
  for (VfSysEntry* e = level; e; e = e->m_pNext)
    if (e->IsDir() && !e->IsLink() && e->m_pChild) Flush(e);
}

bool StartVfSys(const std::string& paths) {
  Guard g(VfsTreeLock());
  if (UsersOnline() > 0 && !g_pVfSys) {
    Console().MessageBox(
        "The Virtual File System can not be started while there are users online.");
    return false;
  }
  StopVfSys(1);
  std::string copy = paths;
  if (copy.empty()) {
    Console().MessageBox(
        "The Virtual File System failed to start up. You must specify a path in the Options "
        "window.");
    LogMsg(LOG_WARNING, "StartVfSys(): No path(s) or no memory.");
    return false;
  }
  auto* tree = new CvfSys;
  g_pVfSys = tree;
  tree->CreateRoot();
  size_t pos = 0;
  while (pos <= copy.size()) {
    size_t end = copy.find(';', pos);
    if (end == std::string::npos) end = copy.size();
    std::string elem = copy.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty()) continue;
    // A POSIX path is taken in its DOS form.
    auto toDos = [](std::string p) {
      std::string dos;
      if (!p.empty() && p[0] == '/' && Drives().PosixToDos(p, dos)) return dos;
      return p;
    };
    size_t comma = elem.find(',');
    if (comma != std::string::npos) {
      std::string path = toDos(elem.substr(0, comma));
      std::string alias = elem.substr(comma + 1);
      size_t b = path.find_last_of('\\');
      if (b == std::string::npos || b + 1 == path.size() || alias.empty()) continue;
      FindData fd;
      if (!FsStat(path, fd) || !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      fd.cFileName = path.substr(b + 1);
      VfSysEntry* e = tree->AddEntry(path, tree->Root(), fd, false);
      e->m_PrivateName = std::make_unique<std::string>(alias);
      e->m_Mode = 0777;
      tree->InsertEntry(tree->Root(), e);
      tree->ScanInto(path, e);
    } else {
      std::string path = toDos(elem);
      tree->ScanInto(path, tree->Root());
    }
  }
  tree->ResolveShortcuts(tree->Root()->m_pChild);
  tree->LoadIndexes(nullptr);
  if (auto& convert = Ports().convertPathsToVfSys) convert();
  LogMsg(LOG_SYSTEM, "Successfully started the Virtual File System.");
  Console().SetVfSysButtons(true);
  return true;
}

void StopVfSys(int force) {
  Guard g(VfsTreeLock());
  CvfSys* tree = g_pVfSys;
  if (!tree) return;
  if (force == 0 && UsersOnline() > 0) {
    Console().MessageBox(
        "The Virtual File System can not be stopped while there are users online.");
    return;
  }
  if (auto& convert = Ports().convertPathsFromVfSys) convert();
  LogMsg(LOG_SYSTEM, "Virtual File System Shutdown...");
  tree->Flush();
  g_pVfSys = nullptr;
  if (tree->Locks() > 0) {
    LogMsg(LOG_DEBUG,
           fmt::format("CvfSys::StopVfSys({}): There are {} lock(s). Final shutdown is pending",
                       force, tree->Locks()));
  } else {
    delete tree;
  }
  Console().SetVfSysButtons(false);
}

void VfsTimerTick() {
  Guard g(VfsTreeLock());
  if (!g_pVfSys || !g_pVfSys->IsDirty()) return;
  if (++g_pVfSys->m_DirtySeconds >= 420) {
    g_pVfSys->Flush();
    g_pVfSys->m_DirtySeconds = 0;
  }
}

void VfsAutostart() {
  Guard g(VfsTreeLock());
  if (g_Options.autostartVfSys && !g_pVfSys) StartVfSys(g_Options.vfsPath);
}

bool VfsRunning() {
  Guard g(VfsTreeLock());
  return g_pVfSys != nullptr;
}

bool VfsIsDirty() {
  Guard g(VfsTreeLock());
  return g_pVfSys && g_pVfSys->IsDirty();
}

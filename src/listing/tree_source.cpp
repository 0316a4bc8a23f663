// Directory searches of listings over the virtual file system tree.
#include "listing/tree_source.h"

#include <random>

#include "listing/list_format.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

class TreeSearch : public DirSearch {
 public:
  TreeSearch(const TreeDirectorySource& source, CvfSys* tree, const VfsAccount& account,
             VfsFindHandle handle, VfSysEntry* first)
      : m_Source(source), m_Tree(tree), m_Account(account), m_Handle(handle), m_Pending(first) {}
  ~TreeSearch() override { VfsFindClose(m_Tree, m_Handle); }

  bool Next(FoundItem& item) override {
    Guard g(VfsTreeLock());
    VfSysEntry* e = m_Pending;
    m_Pending = nullptr;
    if (!e) {
      FindData data;
      if (!VfsFindNext(m_Tree, &m_Account, m_Handle, data, &e) || !e) return false;
    }
    m_Source.Fill(e, item);
    return true;
  }

 private:
  const TreeDirectorySource& m_Source;
  CvfSys* m_Tree;
  const VfsAccount& m_Account;
  VfsFindHandle m_Handle;
  VfSysEntry* m_Pending;
};

}  // namespace

uint64_t ListFileId(const void* fileRecord) {
  // A bijective mix of the address with a per-process key: unique per record
  // without telling clients where the server keeps its memory.
  static const uint64_t key = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t z = reinterpret_cast<uintptr_t>(fileRecord) ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

TreeDirectorySource::TreeDirectorySource(CvfSys* tree, VfsAccount account, std::string accountRoot,
                                         std::vector<MappedAlias> mapped, int vfsType)
    : m_Tree(tree),
      m_Account(std::move(account)),
      m_Root(std::move(accountRoot)),
      m_Mapped(std::move(mapped)),
      m_VfsType(vfsType) {}

void TreeDirectorySource::Fill(const VfSysEntry* e, FoundItem& item) const {
  FindData data;
  FillFindData(e, &m_Account, data);
  const VfSysFile* f = e->m_pFile;
  item = FoundItem{};
  item.name = std::move(data.cFileName);
  item.size = data.nFileSize;
  item.time = data.ftCreationTime;
  item.attributes = data.dwFileAttributes;
  item.volumeId = f->m_VolumeId;
  item.fileId = f->m_FileId;
  item.entry = e;
  item.hasTree = true;
  if (e->m_Owner) item.owner = *e->m_Owner;
  if (e->m_Class) item.className = *e->m_Class;
  if (f->m_Comment) item.comment = *f->m_Comment;
  if (e->IsLink() && f->m_pEntry)
    item.linkTarget = ListClientPath(VirtualPathOf(f->m_pEntry), m_VfsType);
  item.tree.fileId = ListFileId(f);
  item.tree.mode = e->m_Mode;
  item.tree.type = f->m_Type;
  item.tree.refs = f->m_nRefs;
  item.tree.downloads = f->m_nDownloads;
  item.tree.freeDownload = (f->m_Type & VFT_FREE_DOWNLOAD) != 0;
  item.tree.dupeException = (f->m_Type & VFT_DUPE_EXCEPTION) != 0;
}

std::unique_ptr<DirSearch> TreeDirectorySource::FindFirst(const std::string& searchPath) {
  Guard g(VfsTreeLock());
  FindData data;
  VfSysEntry* first = nullptr;
  VfsFindHandle h = VfsFindFirst(m_Tree, &m_Account, searchPath, data, &first);
  if (h == INVALID_VFS_FIND) return nullptr;
  if (!first) {
    VfsFindClose(m_Tree, h);
    return nullptr;
  }
  return std::make_unique<TreeSearch>(*this, m_Tree, m_Account, h, first);
}

bool TreeDirectorySource::ParentOf(const void* entry, FoundItem& parent) {
  Guard g(VfsTreeLock());
  const VfSysEntry* p = static_cast<const VfSysEntry*>(entry)->m_pParent;
  if (!p) return false;
  Fill(p, parent);
  return true;
}

void TreeDirectorySource::HoldEntry(const void* entry) {
  LockEntry(m_Tree, const_cast<VfSysEntry*>(static_cast<const VfSysEntry*>(entry)));
}

void TreeDirectorySource::ReleaseEntry(const void* entry) {
  ::ReleaseEntry(m_Tree, const_cast<VfSysEntry*>(static_cast<const VfSysEntry*>(entry)));
}

bool TreeDirectorySource::MayReadParent(const void* entry) {
  Guard g(VfsTreeLock());
  return CheckAccess(static_cast<const VfSysEntry*>(entry)->m_pParent, &m_Account, VFA_READ);
}

std::unique_ptr<DirSearch> TreeDirectorySource::FindSelf(const std::string& path) {
  // A path that ends in "\\" yields only the entry it names.
  return FindFirst(path.empty() || path.back() != '\\' ? path + "\\" : path);
}

unsigned TreeAccessOf(const VfSysEntry* e, const VfsAccount& a) {
  unsigned bits = 0;
  if (CheckAccess(e, &a, VFA_READ)) bits |= LA_READ;
  if (CheckAccess(e, &a, VFA_WRITE)) bits |= LA_WRITE;
  if (CheckAccess(e, &a, VFA_EXEC)) bits |= LA_EXEC;
  if (CheckAccess(e, &a, VFA_READ | VFA_EXEC)) bits |= LA_LIST;
  if (e->IsDir() && CheckWriteInside(e, &a)) bits |= LA_INSIDE;
  return bits;
}

void TreeFactsOf(const VfSysEntry* e, const VfsAccount& a, EntryFacts& facts) {
  facts.realPath = RealPathOf(e);
  facts.diskName = ShowsBlanksMapped(e) ? e->m_pFile->m_Name : std::string();
  facts.access = TreeAccessOf(e, a);
}

bool TreeDirectorySource::FactsOf(const void* entry, EntryFacts& facts) {
  if (!entry) return false;
  Guard g(VfsTreeLock());
  TreeFactsOf(static_cast<const VfSysEntry*>(entry), m_Account, facts);
  return true;
}

// Directory search on the real disk for listings without a tree.
#include "listing/disk_source.h"

#include <cerrno>

#include "platform/fs.h"
#include "platform/shortcut.h"

namespace {

// An item from what the platform's search found (the name is moved out).
void FillItem(FoundItem& item, FindData& data) {
  item = FoundItem{};
  item.name = std::move(data.cFileName);
  item.size = data.nFileSize;
  item.time = data.ftCreationTime;
  item.attributes = data.dwFileAttributes;
  item.volumeId = data.volumeId;
  item.fileId = data.fileId;
}

class DiskSearch : public DirSearch {
 public:
  DiskSearch(FindHandle h, FindData first, std::string dir, const ListLinkCheck& linkCheck)
      : m_Handle(h), m_First(std::move(first)), m_Dir(std::move(dir)), m_LinkCheck(linkCheck) {}
  ~DiskSearch() override { FsFindClose(m_Handle); }
  FindHandle Handle() const { return m_Handle; }

  bool Next(FoundItem& item) override {
    FindData data;
    if (m_Pending) {
      data = std::move(m_First);
      m_Pending = false;
    } else if (!FsFindNext(m_Handle, data)) {
      return false;
    }
    FillItem(item, data);
    if (data.isSymlink) FollowLink(item);
    return true;
  }

 private:
  // A link the account may follow takes its target's values; any other stays
  // a system item, which listings leave out.
  void FollowLink(FoundItem& item) const {
    if (!m_LinkCheck) return;
    std::string target, display;
    FindData t;
    if (!FsCanonicalPath(JoinListPath(m_Dir, item.name), target) || !FsStat(target, t)) return;
    if (t.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return;
    const bool dir = (t.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!m_LinkCheck(target, dir, display) || display.empty()) return;
    item.attributes = t.dwFileAttributes;
    item.size = t.nFileSize;
    item.time = t.ftCreationTime;
    item.volumeId = t.volumeId;
    item.fileId = t.fileId;
    item.linkTarget = std::move(display);
    item.linkReal = std::move(target);
  }

  FindHandle m_Handle;
  FindData m_First;
  bool m_Pending = true;
  std::string m_Dir;
  // A reference to the source's member, so the source must outlive its searches.
  const ListLinkCheck& m_LinkCheck;
};

// The status of one path as a search of one item.
class SelfSearch : public DirSearch {
 public:
  explicit SelfSearch(FindData data) : m_Data(std::move(data)) {}
  bool Next(FoundItem& item) override {
    if (m_Done) return false;
    m_Done = true;
    FillItem(item, m_Data);
    return true;
  }

 private:
  FindData m_Data;
  bool m_Done = false;
};

}  // namespace

DiskDirectorySource::DiskDirectorySource(std::string accountRoot, std::vector<MappedAlias> mapped,
                                         ListLinkCheck linkCheck)
    : m_Root(std::move(accountRoot)),
      m_Mapped(std::move(mapped)),
      m_LinkCheck(std::move(linkCheck)) {}

namespace {

// Nothing matched (or the directory is gone), as opposed to a directory
// that exists but cannot be read.
bool NothingFound(int err) {
  return err == 0 || err == ENOENT;
}

}  // namespace

std::unique_ptr<DirSearch> DiskDirectorySource::FindFirst(const std::string& searchPath) {
  m_LastFailed = false;
  size_t slash = searchPath.rfind('\\');
  // Without a backslash there is no directory part, and the result is null without counting as a
  // failure.
  if (slash == std::string::npos) return nullptr;
  FindData first;
  FindHandle h = FsFindFirst(searchPath, first);
  if (h == INVALID_FIND_HANDLE) {
    m_LastFailed = !NothingFound(FsLastErrno());
    return nullptr;
  }
  // The directory part is kept for building link paths: "c:\pub\*" leaves "c:\pub". For "c:\*" it
  // is "c:", and JoinListPath puts the backslash back.
  return std::make_unique<DiskSearch>(h, std::move(first), searchPath.substr(0, slash),
                                      m_LinkCheck);
}

std::unique_ptr<DirSearch> DiskDirectorySource::FindChild(DirSearch& parent,
                                                          const std::string& name,
                                                          const std::string& dir,
                                                          const std::string& pattern) {
  auto* disk = dynamic_cast<DiskSearch*>(&parent);
  if (!disk) return DirectorySource::FindChild(parent, name, dir, pattern);
  m_LastFailed = false;
  FindData first;
  FindHandle h = FsFindFirstIn(disk->Handle(), name, pattern, first);
  if (h == INVALID_FIND_HANDLE) {
    // EBADF means the parent handle cannot serve as a base, so the search falls back to the full
    // path.
    if (FsLastErrno() == EBADF) return DirectorySource::FindChild(parent, name, dir, pattern);
    m_LastFailed = !NothingFound(FsLastErrno());
    return nullptr;
  }
  return std::make_unique<DiskSearch>(h, std::move(first), dir, m_LinkCheck);
}

std::unique_ptr<DirSearch> DiskDirectorySource::FindSelf(const std::string& path) {
  FindData data;
  if (!FsStat(path, data)) return nullptr;
  return std::make_unique<SelfSearch>(std::move(data));
}

bool DiskDirectorySource::ResolveShortcut(const std::string& path, std::string& target,
                                          bool& isDirectory) {
  uint32_t attributes = 0;
  std::string real;
  // The leading :: selects the platform function; without it the member would call itself.
  if (::ResolveShortcut(path, real, attributes) != SC_OK) return false;
  isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The target is shown only as far as the account may see it.
  if (!m_LinkCheck) {
    target = std::move(real);
    return true;
  }
  // An empty display text counts as a refusal, and CollectDir then lists the shortcut as an
  // ordinary file.
  return m_LinkCheck(real, isDirectory, target) && !target.empty();
}

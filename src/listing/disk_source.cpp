// Directory search on the real disk for listings without a tree.
#include "listing/disk_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

bool GlobMatch(std::string_view name, std::string_view pat) {
  size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || FoldChar(pat[p]) == FoldChar(name[n]))) {
      ++n;
      ++p;
    } else if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool FillItem(int dirFd, const std::string& name, FoundItem& item) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  item = FoundItem{};
  item.name = name;
  item.size = static_cast<uint64_t>(st.st_size);
  item.time = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (S_ISDIR(st.st_mode))
    item.attributes = LS_ATTR_DIRECTORY;
  else if (!S_ISREG(st.st_mode))
    item.attributes = LS_ATTR_SYSTEM;
  if (IsServerOwnFileName(name)) item.attributes |= LS_ATTR_HIDDEN;
  return true;
}

class DiskSearch : public DirSearch {
 public:
  DiskSearch(int dirFd, std::vector<std::string> names) : m_Fd(dirFd), m_Names(std::move(names)) {}
  ~DiskSearch() override { close(m_Fd); }
  bool Next(FoundItem& item) override {
    // Items that vanished since the directory was read are passed over.
    while (m_Pos < m_Names.size())
      if (FillItem(m_Fd, m_Names[m_Pos++], item)) return true;
    return false;
  }

 private:
  int m_Fd;
  std::vector<std::string> m_Names;
  size_t m_Pos = 0;
};

// Sorted without regard to case; of names that fold equal only the
// byte-wise first remains.
bool DropCaseClashes(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = FoldCompare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  auto end =
      std::unique(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return FoldEqual(a, b); });
  bool dropped = end != names.end();
  names.erase(end, names.end());
  return dropped;
}

}  // namespace

bool IsServerOwnFileName(std::string_view name) {
  return FoldStartsWith(name, ".Index.") && name.size() >= 10 &&
         FoldEqual(name.substr(name.size() - 4), ".txt");
}

DiskDirectorySource::DiskDirectorySource(const DriveTable& drives, std::string accountRoot,
                                         std::vector<MappedAlias> mapped)
    : m_Drives(drives), m_Root(std::move(accountRoot)), m_Mapped(std::move(mapped)) {}

bool DiskDirectorySource::Match(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") pattern = "*";
  return GlobMatch(name, pattern);
}

std::unique_ptr<DirSearch> DiskDirectorySource::FindFirst(const std::string& searchPath) {
  size_t slash = searchPath.rfind('\\');
  if (slash == std::string::npos) return nullptr;
  std::string dir = searchPath.substr(0, slash);
  std::string pattern = searchPath.substr(slash + 1);
  if (pattern.empty() || pattern == "." || pattern == "..") return nullptr;
  const bool driveRoot = dir.size() <= 2;
  std::string posix;
  if (!m_Drives.DosToPosix(dir.size() == 2 ? dir + "\\" : dir, posix)) return nullptr;
  int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;

  std::vector<std::string> names;
  if (!HasWildcard(pattern)) {
    std::string found = ResolveNameInDir(posix, pattern);
    if (!found.empty()) names.push_back(found);
  } else {
    int listFd = dup(fd);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!d) {
      if (listFd >= 0) close(listFd);
      close(fd);
      return nullptr;
    }
    while (struct dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (driveRoot && (name == "." || name == "..")) continue;
      if (Match(name, pattern)) names.emplace_back(name);
    }
    closedir(d);
    if (DropCaseClashes(names))
      LogMsg(LOG_DEBUG, "FindFirst(): Names that differ only in case are left out in " + dir + ".");
  }
  if (names.empty()) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<DiskSearch>(fd, std::move(names));
}

// File-system calls of the server: directory search, status, create, delete,
// rename and share-mode opens, on DOS-form paths mapped through the drive table.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/text.h"

struct FindState {
  std::vector<FindData> items;
  size_t next = 0;
  // The names of a directory search are kept as names only, after the
  // ready items; each one's status is read (relative to the open directory)
  // when it is reached, so a huge directory costs little.
  std::string lazyDir;
  std::vector<std::string> lazyNames;
  size_t lazyNext = 0;
  int dirFd = -1;
  ~FindState() {
    if (dirFd >= 0) close(dirFd);
  }
};

namespace {

thread_local int t_LastErrno = 0;

// Open files: POSIX path -> readers and writer count.
struct ShareEntry {
  int readers = 0;
  int writers = 0;
};
std::mutex g_ShareLock;
std::map<std::string, ShareEntry> g_Share;

bool IsOpenForShare(const std::string& posix) {
  std::lock_guard<std::mutex> g(g_ShareLock);
  auto it = g_Share.find(posix);
  return it != g_Share.end() && (it->second.readers > 0 || it->second.writers > 0);
}

// "*" and "?" as the platform's search matches them, with backtracking.
bool GlobMatch(std::string_view name, std::string_view pat) {
  if (pat == "*.*" || pat == "*") return true;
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
  // "name." matches "name" as on Windows.
  if (p + 1 == pat.size() && pat[p] == '.') ++p;
  return p == pat.size();
}

bool HasControlOrBackslash(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  return false;
}

void FillFromStat(const struct stat& st, const std::string& name, FindData& d) {
  d = FindData{};
  d.cFileName = name;
  d.isSymlink = S_ISLNK(st.st_mode);
  d.volumeId = static_cast<uint64_t>(st.st_dev);
  d.fileId = static_cast<uint64_t>(st.st_ino);
  if (S_ISDIR(st.st_mode)) {
    d.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(st.st_mode)) {
    d.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    d.nFileSize = static_cast<uint64_t>(st.st_size);
  } else {
    d.dwFileAttributes = FILE_ATTRIBUTE_SYSTEM;
  }
  if (IsServerOwnName(name)) d.dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
  uint64_t t = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  d.ftCreationTime = d.ftLastAccessTime = d.ftLastWriteTime = t;
}

std::string JoinPosix(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// The names of a POSIX directory after the case rule: of names that fold
// equal, the byte-wise first. Clashes are logged once per directory and name.
std::vector<std::string> ReadNames(const std::string& posixDir, bool& ok, int dirFd = -1) {
  std::vector<std::string> names;
  ok = false;
  int fd = dirFd >= 0 ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1;
  DIR* d = dirFd >= 0 ? (fd >= 0 ? fdopendir(fd) : nullptr) : opendir(posixDir.c_str());
  if (!d) {
    t_LastErrno = errno;
    if (fd >= 0) close(fd);
    return names;
  }
  ok = true;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (HasControlOrBackslash(n)) continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = FoldCompare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<std::string> kept;
  kept.reserve(names.size());
  static std::mutex s_LogLock;
  static std::set<std::string> s_Logged;
  for (auto& n : names) {
    if (!kept.empty() && FoldEqual(kept.back(), n)) {
      std::string key = JoinPosix(posixDir, n);
      std::lock_guard<std::mutex> g(s_LogLock);
      if (s_Logged.size() < 10000 && s_Logged.insert(key).second)
        LogMsg(LOG_WARNING, "FsFindFirst(): '" + key + "' differs from '" + kept.back() +
                                "' only in case and is left out.");
      continue;
    }
    kept.push_back(std::move(n));
  }
  return kept;
}

FindHandle FinishFind(FindState* s, FindData& data) {
  if (!FsFindNext(s, data)) {
    delete s;
    if (t_LastErrno == 0) t_LastErrno = ENOENT;
    return INVALID_FIND_HANDLE;
  }
  return s;
}

// Keeps the names for reading when reached, with the directory open.
void SetLazy(FindState* s, const std::string& posixDir, std::vector<std::string> names,
             int dirFd = -1) {
  s->lazyDir = posixDir;
  s->lazyNames = std::move(names);
  s->dirFd = dirFd >= 0 ? dirFd : open(posixDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Splits a DOS path at its last "\" into directory and name.
bool SplitDos(const std::string& dos, std::string& dir, std::string& name) {
  size_t b = dos.find_last_of('\\');
  if (b == std::string::npos) return false;
  dir = dos.substr(0, b);
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  name = dos.substr(b + 1);
  return true;
}

// The temporary files of replacing uploads: ".~upload.<process>.<n>.tmp".
constexpr char kUploadTempPrefix[] = ".~upload.";

// Creates a new hidden temporary file beside posixPath with the permission
// bits of the file it will replace; its descriptor (path in temp), or -1.
int CreateTempBeside(const std::string& posixPath, mode_t mode, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  size_t slash = posixPath.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : posixPath.substr(0, slash);
  for (int tries = 0; tries < 16; ++tries) {
    temp = JoinPosix(dir, std::string(kUploadTempPrefix) + std::to_string(getpid()) + "." +
                              std::to_string(++counter) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, mode & 0777);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  temp.clear();
  return -1;
}

bool MapOrFail(const std::string& dos, std::string& posix) {
  if (!Drives().DosToPosix(dos, posix)) {
    t_LastErrno = ENOENT;
    return false;
  }
  return true;
}

}  // namespace

bool IsServerOwnName(std::string_view name) {
  std::string n = FoldLower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
    n.resize(n.size() - 4);
    if (n.compare(0, sizeof kUploadTempPrefix - 1, kUploadTempPrefix) == 0) return true;
  }
  if (n == ".index.txt" || n == ".index.root.txt") return true;
  return n.size() > 12 && n.compare(0, 9, ".index.v.") == 0 &&
         n.compare(n.size() - 4, 4, ".txt") == 0;
}

bool IsCreatableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') return false;
  return !IsServerOwnName(name);
}

FindHandle FsFindFirstPosix(const std::string& posixDir, FindData& data) {
  t_LastErrno = 0;
  bool ok;
  auto* s = new FindState;
  SetLazy(s, posixDir, ReadNames(posixDir, ok));
  return FinishFind(s, data);
}

FindHandle FsFindFirst(const std::string& pattern, FindData& data) {
  t_LastErrno = 0;
  std::string dir, pat;
  if (!SplitDos(pattern, dir, pat)) {
    t_LastErrno = ENOENT;
    return INVALID_FIND_HANDLE;
  }
  std::string posixDir;
  if (!MapOrFail(dir, posixDir)) return INVALID_FIND_HANDLE;
  auto* s = new FindState;
  bool wild = pat.find_first_of("*?") != std::string::npos;
  if (!wild) {
    // One named item: found without regard to case.
    struct stat st;
    std::string real = pat.empty() ? "" : ResolveNameInDir(posixDir, pat);
    if (!real.empty() && !HasControlOrBackslash(real) &&
        lstat(JoinPosix(posixDir, real).c_str(), &st) == 0) {
      s->items.emplace_back();
      FillFromStat(st, real, s->items.back());
    }
    return FinishFind(s, data);
  }
  bool ok;
  auto names = ReadNames(posixDir, ok);
  if (!ok) {
    delete s;
    return INVALID_FIND_HANDLE;
  }
  bool isRoot = false;
  for (const auto& d : Drives().Drives())
    if (d.root == posixDir) isRoot = true;
  if (!isRoot) {
    for (const char* dot : {".", ".."}) {
      struct stat st;
      if (GlobMatch(dot, pat) && stat(JoinPosix(posixDir, dot).c_str(), &st) == 0) {
        s->items.emplace_back();
        FillFromStat(st, dot, s->items.back());
      }
    }
  }
  std::erase_if(names, [&](const std::string& n) { return !GlobMatch(n, pat); });
  SetLazy(s, posixDir, std::move(names));
  return FinishFind(s, data);
}

FindHandle FsFindFirstIn(FindHandle parent, const std::string& name, const std::string& pattern,
                         FindData& data) {
  t_LastErrno = 0;
  if (!parent || parent->dirFd < 0) {
    t_LastErrno = EBADF;  // not a search over an open directory
    return INVALID_FIND_HANDLE;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    t_LastErrno = ENOENT;
    return INVALID_FIND_HANDLE;
  }
  int fd = openat(parent->dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    t_LastErrno = errno;
    return INVALID_FIND_HANDLE;
  }
  const std::string posixDir = JoinPosix(parent->lazyDir, name);
  auto* s = new FindState;
  const bool wild = pattern.find_first_of("*?") != std::string::npos;
  if (!wild) {
    std::string real;
    struct stat st;
    if (!pattern.empty() && fstatat(fd, pattern.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      real = pattern;
    } else if (!pattern.empty()) {
      bool ok;
      for (const std::string& n : ReadNames(posixDir, ok, fd))
        if (FoldEqual(n, pattern)) {
          real = n;
          break;
        }
    }
    if (!real.empty() && !HasControlOrBackslash(real) &&
        fstatat(fd, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      s->items.emplace_back();
      FillFromStat(st, real, s->items.back());
    }
    close(fd);
    return FinishFind(s, data);
  }
  bool ok;
  auto names = ReadNames(posixDir, ok, fd);
  if (!ok) {
    close(fd);
    delete s;
    return INVALID_FIND_HANDLE;
  }
  // A subdirectory is never a drive root: "." and ".." belong to it.
  for (const char* dot : {".", ".."}) {
    struct stat st;
    if (GlobMatch(dot, pattern) && fstatat(fd, dot, &st, 0) == 0) {
      s->items.emplace_back();
      FillFromStat(st, dot, s->items.back());
    }
  }
  std::erase_if(names, [&](const std::string& n) { return !GlobMatch(n, pattern); });
  SetLazy(s, posixDir, std::move(names), fd);
  return FinishFind(s, data);
}

bool FsFindNext(FindHandle h, FindData& data) {
  if (!h) {
    t_LastErrno = ENOENT;
    return false;
  }
  if (h->next < h->items.size()) {
    data = h->items[h->next++];
    return true;
  }
  while (h->lazyNext < h->lazyNames.size()) {
    std::string& n = h->lazyNames[h->lazyNext++];
    struct stat st;
    int r = h->dirFd >= 0 ? fstatat(h->dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                          : lstat(JoinPosix(h->lazyDir, n).c_str(), &st);
    if (r != 0) continue;
    FillFromStat(st, n, data);
    std::string().swap(n);
    return true;
  }
  t_LastErrno = ENOENT;
  return false;
}

void FsFindClose(FindHandle h) {
  delete h;
}

bool FsPosixPath(const std::string& dosPath, std::string& posix) {
  return MapOrFail(dosPath, posix);
}

bool FsStatWalk(const std::string& dosPath, FindData& data, bool& linked) {
  linked = false;
  t_LastErrno = ENOENT;
  if (dosPath.size() < 2 || dosPath[1] != ':' || dosPath.find('\0') != std::string::npos)
    return false;
  const Drive* drive = nullptr;
  for (const auto& d : Drives().Drives())
    if (d.letter == FoldChar(dosPath[0])) drive = &d;
  if (!drive) return false;
  std::string cur = drive->root, name;
  struct stat st;
  if (lstat(cur.c_str(), &st) != 0) {
    t_LastErrno = errno;
    return false;
  }
  size_t pos = 2;
  while (pos < dosPath.size()) {
    if (dosPath[pos] == '\\') {
      ++pos;
      continue;
    }
    size_t end = dosPath.find('\\', pos);
    if (end == std::string::npos) end = dosPath.size();
    std::string comp = dosPath.substr(pos, end - pos);
    pos = end;
    if (comp == "." || comp == ".." || HasControlOrBackslash(comp)) return false;
    std::string next = JoinPosix(cur, comp);
    if (lstat(next.c_str(), &st) != 0) {
      std::string actual = ResolveNameInDir(cur, comp);
      if (actual.empty() || HasControlOrBackslash(actual)) return false;
      next = JoinPosix(cur, actual);
      if (lstat(next.c_str(), &st) != 0) {
        t_LastErrno = errno;
        return false;
      }
      comp = actual;
    }
    linked |= S_ISLNK(st.st_mode);
    cur = std::move(next);
    name = std::move(comp);
  }
  FillFromStat(st, name.empty() ? cur : name, data);
  t_LastErrno = 0;
  return true;
}

bool FsStat(const std::string& dosPath, FindData& data) {
  std::string posix;
  if (!MapOrFail(dosPath, posix)) return false;
  struct stat st;
  if (lstat(posix.c_str(), &st) != 0) {
    t_LastErrno = errno;
    return false;
  }
  size_t slash = posix.find_last_of('/');
  FillFromStat(st, posix.substr(slash + 1), data);
  return true;
}

bool FsCanonicalPath(const std::string& dosPath, std::string& dosTarget) {
  std::string posix;
  if (!MapOrFail(dosPath, posix)) return false;
  char buf[PATH_MAX];
  if (!realpath(posix.c_str(), buf)) {
    t_LastErrno = errno;
    return false;
  }
  if (!Drives().PosixToDos(buf, dosTarget)) {
    t_LastErrno = EACCES;
    return false;
  }
  return true;
}

bool FsCaseClash(const std::string& dosPath) {
  std::string dir, name, posixDir;
  if (!SplitDos(dosPath, dir, name) || !Drives().DosToPosix(dir, posixDir)) return false;
  std::string found = ResolveNameInDir(posixDir, name);
  return !found.empty() && found != name;
}

bool FsDeleteFile(const std::string& dosPath) {
  std::string posix;
  if (!MapOrFail(dosPath, posix)) return false;
  if (IsOpenForShare(posix)) {
    t_LastErrno = EBUSY;
    return false;
  }
  struct stat st;
  if (lstat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    t_LastErrno = EACCES;
    return false;
  }
  if (unlink(posix.c_str()) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsRemoveDirectory(const std::string& dosPath) {
  std::string posix;
  if (!MapOrFail(dosPath, posix)) return false;
  if (rmdir(posix.c_str()) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsCreateDirectory(const std::string& dosPath) {
  std::string dir, name, posix;
  if (!SplitDos(dosPath, dir, name) || !IsCreatableName(name)) {
    t_LastErrno = EACCES;
    return false;
  }
  if (FsCaseClash(dosPath)) {
    t_LastErrno = EEXIST;
    return false;
  }
  if (!MapOrFail(dosPath, posix)) return false;
  if (mkdir(posix.c_str(), 0777) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsMoveFile(const std::string& from, const std::string& to) {
  std::string pf, pt, dir, name;
  if (!MapOrFail(from, pf) || !SplitDos(to, dir, name)) {
    if (t_LastErrno == 0) t_LastErrno = ENOENT;
    return false;
  }
  if (!IsCreatableName(name)) {
    t_LastErrno = EACCES;
    return false;
  }
  std::string posixDir;
  if (!MapOrFail(dir, posixDir)) return false;
  pt = JoinPosix(posixDir, name);
  if (IsOpenForShare(pf)) {
    t_LastErrno = EBUSY;
    return false;
  }
  struct stat a, b;
  if (lstat(pf.c_str(), &a) != 0) {
    t_LastErrno = errno;
    return false;
  }
  std::string existing = ResolveNameInDir(posixDir, name);
  if (!existing.empty()) {
    // Only a change of case of the item itself may go on.
    std::string pe = JoinPosix(posixDir, existing);
    if (lstat(pe.c_str(), &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev ||
        existing == name) {
      t_LastErrno = EEXIST;
      return false;
    }
  }
  if (renameat2(AT_FDCWD, pf.c_str(), AT_FDCWD, pt.c_str(), RENAME_NOREPLACE) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsSameFileSystem(const std::string& from, const std::string& toDir) {
  if (from.size() < 2 || toDir.size() < 2 || from[1] != ':' || toDir[1] != ':' ||
      FoldChar(from[0]) != FoldChar(toDir[0]))
    return false;
  std::string pf, pt;
  if (!MapOrFail(from, pf) || !MapOrFail(toDir, pt)) return false;
  struct stat a, b;
  if (lstat(pf.c_str(), &a) != 0 || stat(pt.c_str(), &b) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return a.st_dev == b.st_dev;
}

CPlatformFile::~CPlatformFile() {
  Close();
}

bool CPlatformFile::Open(const std::string& dosPath, FsOpenMode mode) {
  std::string posix;
  if (mode != FsOpenMode::ReadDenyWrite) {
    std::string dir, name;
    if (!SplitDos(dosPath, dir, name) || !IsCreatableName(name)) {
      t_LastErrno = EACCES;
      return false;
    }
  }
  if (!MapOrFail(dosPath, posix)) return false;
  return OpenShared(posix, mode, false);
}

bool CPlatformFile::OpenPosix(const std::string& posixPath, FsOpenMode mode) {
  return OpenShared(posixPath, mode, true);
}

bool CPlatformFile::OpenShared(const std::string& posixPath, FsOpenMode mode, bool noFollow) {
  Close();
  {
    std::lock_guard<std::mutex> g(g_ShareLock);
    auto& e = g_Share[posixPath];
    bool conflict = mode == FsOpenMode::ReadDenyWrite ? e.writers > 0 : (e.writers + e.readers) > 0;
    if (conflict) {
      if (e.readers == 0 && e.writers == 0) g_Share.erase(posixPath);
      t_LastErrno = EBUSY;
      return false;
    }
    (mode == FsOpenMode::ReadDenyWrite ? e.readers : e.writers)++;
  }
  int flags = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  if (mode == FsOpenMode::ReadDenyWrite) flags |= O_RDONLY;
  if (mode == FsOpenMode::WriteCreate || mode == FsOpenMode::WriteReplace)
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  if (mode == FsOpenMode::WriteAppend) flags |= O_WRONLY | O_CREAT;
  int fd = -1;
  std::string temp;
  struct stat old;
  if (mode == FsOpenMode::WriteReplace && lstat(posixPath.c_str(), &old) == 0 &&
      S_ISREG(old.st_mode))
    fd = CreateTempBeside(posixPath, old.st_mode, temp);
  else
    fd = ::open(posixPath.c_str(), flags, 0666);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    fd = -1;
    errno = EACCES;
  }
  if (fd < 0) {
    t_LastErrno = errno;
    std::lock_guard<std::mutex> g(g_ShareLock);
    auto& e = g_Share[posixPath];
    (mode == FsOpenMode::ReadDenyWrite ? e.readers : e.writers)--;
    if (e.readers == 0 && e.writers == 0) g_Share.erase(posixPath);
    return false;
  }
  m_Fd = fd;
  m_Key = posixPath;
  m_Temp = std::move(temp);
  m_Mode = mode;
  return true;
}

bool CPlatformFile::Commit() {
  if (m_Fd < 0) return false;
  if (!m_Temp.empty()) {
    if (::rename(m_Temp.c_str(), m_Key.c_str()) != 0) {
      t_LastErrno = errno;
      return false;
    }
    m_Temp.clear();
  }
  Close();
  return true;
}

void CPlatformFile::Close() {
  if (m_Fd < 0) return;
  ::close(m_Fd);
  m_Fd = -1;
  if (!m_Temp.empty()) {
    ::unlink(m_Temp.c_str());
    m_Temp.clear();
  }
  std::lock_guard<std::mutex> g(g_ShareLock);
  auto it = g_Share.find(m_Key);
  if (it != g_Share.end()) {
    (m_Mode == FsOpenMode::ReadDenyWrite ? it->second.readers : it->second.writers)--;
    if (it->second.readers <= 0 && it->second.writers <= 0) g_Share.erase(it);
  }
}

long CPlatformFile::Read(void* buf, size_t n) {
  ssize_t r = ::read(m_Fd, buf, n);
  if (r < 0) t_LastErrno = errno;
  return static_cast<long>(r);
}

bool CPlatformFile::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(m_Fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      t_LastErrno = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool CPlatformFile::Seek(uint64_t offset) {
  if (lseek(m_Fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

uint64_t CPlatformFile::Size() const {
  struct stat st;
  return fstat(m_Fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool CPlatformFile::Sync() {
  if (fsync(m_Fd) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

int FsLastErrno() {
  return t_LastErrno;
}
void FsSetLastErrno(int err) {
  t_LastErrno = err;
}
uint32_t FsLastError() {
  return WinFileError(t_LastErrno);
}

uint32_t WinFileError(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case EROFS:
      return 19;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EDEADLK:
    case ENOLCK:
      return 33;
    case EEXIST:
      return 80;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case ENOTEMPTY:
      return 145;
    case ENAMETOOLONG:
      return 206;
    case EXDEV:
      return 17;
    case EIO:
      return 1117;
    case ELOOP:
      return 1921;
    default:
      return 31;  // a device does not function
  }
}

int FileCauseCode(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
      return 5;
    case EBADF:
      return 6;
    case ESPIPE:
      return 9;
    case EIO:
      return 10;
    case EBUSY:
    case ETXTBSY:
      return 11;
    case EDEADLK:
    case ENOLCK:
      return 12;
    case ENOSPC:
    case EDQUOT:
      return 13;
    default:
      return 1;
  }
}

const char* FileCauseText(int cause) {
  static const char* const kTexts[] = {
      "No error occurred.",
      "An unspecified error occurred.",
      "The file could not be located.",
      "All or part of the path is invalid.",
      "The permitted number of open files was exceeded.",
      "The file could not be accessed.",
      "There was an attempt to use an invalid file handle.",
      "The current working directory cannot be removed.",
      "There are no more directory entries.",
      "There was an error trying to set the file pointer.",
      "There was a hardware error.",
      "SHARE.EXE was not loaded, or a shared region was locked.",
      "There was an attempt to lock a region that was already locked.",
      "The disk is full.",
      "The end of file was reached.",
  };
  return cause >= 0 && cause <= 14 ? kTexts[cause] : "Unknown error";
}

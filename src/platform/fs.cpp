// File-system calls of the server: directory search, status, create, delete,
// rename and share-mode opens, on DOS-form paths mapped through the drive table.
// A DOS path is resolved from a descriptor of its drive root (ResolveBeneath):
// the directories on the way are opened without following links, and each
// operation then works on the last name relative to its directory's
// descriptor (openat, fstatat, unlinkat, mkdirat, renameat2).
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/log_sink.h"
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

// The names of an open directory after the case rule: of names that fold
// equal, the byte-wise first. Clashes are logged once per directory and
// name (posixDir names the directory in the log line).
std::vector<std::string> ReadNames(int dirFd, const std::string& posixDir, bool& ok) {
  std::vector<std::string> names;
  ok = false;
  int own = dirFd >= 0 ? openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* d = own >= 0 ? fdopendir(own) : nullptr;
  if (!d) {
    t_LastErrno = errno;
    if (own >= 0) close(own);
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
        PlatformLog(LOG_WARNING, "FsFindFirst(): '" + key + "' differs from '" + kept.back() +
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

// Keeps the names for reading when reached, with the directory open (the
// search owns dirFd from here on).
void SetLazy(FindState* s, const std::string& posixDir, std::vector<std::string> names, int dirFd) {
  s->lazyDir = posixDir;
  s->lazyNames = std::move(names);
  s->dirFd = dirFd;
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

// Creates a new hidden temporary file in the directory dirFd with the
// permission bits of the file it will replace; its descriptor (its name in
// temp), or -1.
int CreateTempIn(int dirFd, mode_t mode, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 16; ++tries) {
    temp = std::string(kUploadTempPrefix) + std::to_string(getpid()) + "." +
           std::to_string(++counter) + ".tmp";
    int fd =
        ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, mode & 0777);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  t_LastErrno = errno;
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

// --- Resolution below the drive root ---

std::atomic<bool> g_UseOpenat2{true};

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_Fd(fd) {}
  ~UniqueFd() { Reset(-1); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  void Reset(int fd) {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = fd;
  }
  int Get() const { return m_Fd; }
  int Release() {
    int fd = m_Fd;
    m_Fd = -1;
    return fd;
  }

 private:
  int m_Fd = -1;
};

// Turns the ENOTDIR that O_NOFOLLOW | O_DIRECTORY gives for a link into the
// ELOOP that openat2 gives.
int LinkErrno(int dirFd, const char* name, int err) {
  struct stat st;
  if (err == ENOTDIR && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return ELOOP;
  return err;
}

// The walk of OpenNoLinks: one component at a time with O_NOFOLLOW.
int OpenNoLinksWalk(int dirFd, const std::string& rel, int flags, mode_t mode) {
  UniqueFd cur;
  int at = dirFd;
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    std::string name =
        rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (name.empty() || name == "." || name == "..") {
      errno = EXDEV;
      return -1;
    }
    const bool last = slash == std::string::npos;
    int fd = last ? openat(at, name.c_str(), flags | O_NOFOLLOW, mode)
                  : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      errno = LinkErrno(at, name.c_str(), errno);
      return -1;
    }
    if (last) return fd;
    cur.Reset(fd);
    at = fd;
    pos = slash + 1;
  }
}

// openat of rel ("/"-separated names, none "." or "..") below dirFd that
// follows no link, the last component included (O_PATH | O_NOFOLLOW alone
// gives a descriptor of a last component that is a link). -1 with errno.
int OpenNoLinks(int dirFd, const std::string& rel, int flags, mode_t mode = 0) {
  flags |= O_CLOEXEC;
  if (g_UseOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // A kernel before 5.6 (ENOSYS), or a system call filter that refuses
    // openat2 (EPERM, which no plain open gives here): walk instead, for
    // good once the walk succeeds where openat2 was refused.
    const int refused = errno;
    int walked = OpenNoLinksWalk(dirFd, rel, flags, mode);
    if (refused == ENOSYS || walked >= 0) g_UseOpenat2.store(false);
    return walked;
  }
  return OpenNoLinksWalk(dirFd, rel, flags, mode);
}

// A DOS path resolved below its drive root: the open directory that holds
// its last component and that component's name as it is on disk.
struct Beneath {
  UniqueFd root;     // the drive's root
  UniqueFd dir;      // the last component's directory, unless that is the root
  int dirFd = -1;    // root or dir
  std::string name;  // as on disk (as given when nothing of that name exists);
                     // empty for the drive root itself
  bool exists = false;
  std::string posix;  // the whole path in POSIX form (the share table's key)
  // The item's status when the resolution found it by its exact name.
  bool statted = false;
  struct stat st {};
};

// Resolves dos into b; false (t_LastErrno set) when the drive is unknown,
// the path holds "." or "..", or a directory on the way is missing, is no
// directory or is a link (ELOOP).
bool ResolveBeneath(const std::string& dos, Beneath& b) {
  t_LastErrno = ENOENT;
  if (dos.size() < 2 || dos[1] != ':' || dos.find('\0') != std::string::npos) return false;
  const Drive* drive = nullptr;
  for (const auto& d : Drives().Drives())
    if (d.letter == FoldChar(dos[0])) drive = &d;
  if (!drive) return false;
  std::vector<std::string> names;
  for (size_t pos = 2; pos < dos.size();) {
    size_t end = dos.find_first_of("\\/", pos);
    if (end == std::string::npos) end = dos.size();
    if (end > pos) names.push_back(dos.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const auto& n : names)
    if (n == "." || n == "..") return false;
  b.root.Reset(open(drive->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (b.root.Get() < 0) {
    t_LastErrno = errno;
    return false;
  }
  b.dirFd = b.root.Get();
  b.posix = drive->root;
  if (names.empty()) {
    b.exists = true;
    t_LastErrno = 0;
    return true;
  }
  std::string last = std::move(names.back());
  names.pop_back();
  if (!names.empty()) {
    std::string rel;
    for (const auto& n : names) rel += (rel.empty() ? "" : "/") + n;
    int fd = OpenNoLinks(b.root.Get(), rel, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // A name differs in case: one directory at a time.
      rel.clear();
      UniqueFd cur;
      int at = b.root.Get();
      for (const auto& n : names) {
        std::string actual = ResolveNameAt(at, n);
        if (actual.empty()) return false;
        int next = OpenNoLinks(at, actual, O_PATH | O_DIRECTORY);
        if (next < 0) {
          t_LastErrno = errno;
          return false;
        }
        cur.Reset(next);
        at = next;
        rel += (rel.empty() ? "" : "/") + actual;
      }
      fd = cur.Release();
    } else if (fd < 0) {
      t_LastErrno = errno;
      return false;
    }
    b.dir.Reset(fd);
    b.dirFd = fd;
    b.posix = JoinPosix(b.posix, rel);
  }
  b.st.st_nlink = 0;  // an item found by name has at least one link
  b.name = ResolveNameAt(b.dirFd, last, &b.st);
  b.statted = b.st.st_nlink != 0;
  b.exists = !b.name.empty();
  if (!b.exists) b.name = std::move(last);
  b.posix = JoinPosix(b.posix, b.name);
  t_LastErrno = 0;
  return true;
}

// The status of the resolved item itself (a link is not followed).
bool StatBeneath(const Beneath& b, struct stat& st) {
  if (b.statted) {
    st = b.st;
    return true;
  }
  int r = b.name.empty() ? fstat(b.root.Get(), &st)
                         : fstatat(b.dirFd, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) t_LastErrno = errno;
  return r == 0;
}

// Flags of every open of a file: no link, no wait on a FIFO.
constexpr int kFileOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Keeps fd only when it is a regular file, then lets it block as usual.
int RegularOnly(int fd) {
  if (fd < 0) {
    t_LastErrno = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    t_LastErrno = EACCES;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Opens the resolved item as a regular file.
int OpenFileBeneath(const Beneath& b, int flags, mode_t mode) {
  if (b.name.empty()) {
    t_LastErrno = EACCES;
    return -1;
  }
  return RegularOnly(openat(b.dirFd, b.name.c_str(), flags | kFileOpenFlags, mode));
}

// Opens the directory of a DOS path for reading; isRoot tells whether it is
// the drive root, posix receives its POSIX path.
int OpenDirBeneath(const std::string& dos, bool& isRoot, std::string& posix) {
  Beneath b;
  if (!ResolveBeneath(dos, b)) return -1;
  isRoot = b.name.empty();
  posix = b.posix;
  int fd = isRoot
               ? openat(b.root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
               : openat(b.dirFd, b.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) t_LastErrno = isRoot ? errno : LinkErrno(b.dirFd, b.name.c_str(), errno);
  return fd;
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
  int fd = open(posixDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) t_LastErrno = errno;
  SetLazy(s, posixDir, ReadNames(fd, posixDir, ok), fd);
  return FinishFind(s, data);
}

FindHandle FsFindFirst(const std::string& pattern, FindData& data) {
  t_LastErrno = 0;
  std::string dir, pat;
  if (!SplitDos(pattern, dir, pat)) {
    t_LastErrno = ENOENT;
    return INVALID_FIND_HANDLE;
  }
  auto* s = new FindState;
  bool wild = pat.find_first_of("*?") != std::string::npos;
  if (!wild) {
    // One named item: found without regard to case.
    Beneath b;
    struct stat st;
    if (!pat.empty() && ResolveBeneath(pattern, b) && b.exists && !b.name.empty() &&
        !HasControlOrBackslash(b.name) && StatBeneath(b, st)) {
      s->items.emplace_back();
      FillFromStat(st, b.name, s->items.back());
    }
    return FinishFind(s, data);
  }
  bool isRoot = false, ok = false;
  std::string posixDir;
  int fd = OpenDirBeneath(dir, isRoot, posixDir);
  auto names = ReadNames(fd, posixDir, ok);
  if (!ok) {
    if (fd >= 0) close(fd);
    delete s;
    return INVALID_FIND_HANDLE;
  }
  if (!isRoot) {
    for (const char* dot : {".", ".."}) {
      struct stat st;
      if (GlobMatch(dot, pat) && fstatat(fd, dot, &st, 0) == 0) {
        s->items.emplace_back();
        FillFromStat(st, dot, s->items.back());
      }
    }
  }
  std::erase_if(names, [&](const std::string& n) { return !GlobMatch(n, pat); });
  SetLazy(s, posixDir, std::move(names), fd);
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
      for (const std::string& n : ReadNames(fd, posixDir, ok))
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
  auto names = ReadNames(fd, posixDir, ok);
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

namespace {

// The walk of FsStatWalk by path names, used once a link lies on the way:
// what lies behind the link only tells whether the path exists there.
bool StatWalkByPath(const std::string& dosPath, FindData& data, bool& linked) {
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

}  // namespace

bool FsStatWalk(const std::string& dosPath, FindData& data, bool& linked) {
  linked = false;
  t_LastErrno = ENOENT;
  if (dosPath.size() < 2 || dosPath[1] != ':' || dosPath.find('\0') != std::string::npos)
    return false;
  for (size_t pos = 2; pos < dosPath.size();) {
    size_t end = dosPath.find('\\', pos);
    if (end == std::string::npos) end = dosPath.size();
    std::string_view comp(dosPath.data() + pos, end - pos);
    if (comp == "." || comp == ".." || HasControlOrBackslash(comp)) return false;
    pos = end + 1;
  }
  Beneath b;
  if (!ResolveBeneath(dosPath, b)) {
    if (t_LastErrno != ELOOP) return false;
    linked = true;
    return StatWalkByPath(dosPath, data, linked);
  }
  struct stat st;
  if (!b.exists || HasControlOrBackslash(b.name) || !StatBeneath(b, st)) return false;
  linked = S_ISLNK(st.st_mode);
  FillFromStat(st, b.name.empty() ? b.posix : b.name, data);
  t_LastErrno = 0;
  return true;
}

bool FsStat(const std::string& dosPath, FindData& data) {
  Beneath b;
  struct stat st;
  if (!ResolveBeneath(dosPath, b) || !StatBeneath(b, st)) return false;
  FillFromStat(st, b.name.empty() ? b.posix.substr(b.posix.find_last_of('/') + 1) : b.name, data);
  return true;
}

int FsOpenFile(const std::string& path, int flags, mode_t mode) {
  if (path.size() >= 2 && path[1] == ':') {
    Beneath b;
    if (!ResolveBeneath(path, b)) return -1;
    return OpenFileBeneath(b, flags, mode);
  }
  return RegularOnly(::open(path.c_str(), flags | kFileOpenFlags, mode));
}

size_t FsReadUpTo(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) t_LastErrno = errno;
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

void FsCloseFile(int fd) {
  close(fd);
}

namespace {
void StampFromStat(const struct stat& st, FsFileStamp& stamp) {
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeSec = st.st_mtim.tv_sec;
  stamp.mtimeNsec = st.st_mtim.tv_nsec;
  stamp.regular = S_ISREG(st.st_mode);
}
}  // namespace

bool FsStampNoFollow(const std::string& path, FsFileStamp& stamp) {
  struct stat st;
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    t_LastErrno = errno;
    return false;
  }
  StampFromStat(st, stamp);
  return true;
}

bool FsStamp(const std::string& path, FsFileStamp& stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    t_LastErrno = errno;
    return false;
  }
  StampFromStat(st, stamp);
  return true;
}

bool FsStampOf(int fd, FsFileStamp& stamp) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    t_LastErrno = errno;
    return false;
  }
  StampFromStat(st, stamp);
  return true;
}

int FsOpenDirectory(const std::string& dosPath) {
  bool isRoot;
  std::string posix;
  return OpenDirBeneath(dosPath, isRoot, posix);
}

void FsUseOpenat2ForTest(bool use) {
  g_UseOpenat2.store(use);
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
  std::string dir, name;
  Beneath b;
  return SplitDos(dosPath, dir, name) && ResolveBeneath(dosPath, b) && b.exists && b.name != name;
}

bool FsSetFileTime(const std::string& dosPath, uint64_t fileTime) {
  Beneath b;
  struct stat st;
  if (!ResolveBeneath(dosPath, b) || !b.exists || !StatBeneath(b, st)) {
    if (t_LastErrno == 0) t_LastErrno = ENOENT;
    return false;
  }
  if (b.name.empty() || !S_ISREG(st.st_mode)) {
    t_LastErrno = EACCES;
    return false;
  }
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = FileTimeToUnix(fileTime);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(fileTime % 10000000ULL) * 100;
  if (utimensat(b.dirFd, b.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsDeleteFile(const std::string& dosPath) {
  Beneath b;
  struct stat st;
  if (!ResolveBeneath(dosPath, b)) return false;
  if (IsOpenForShare(b.posix)) {
    t_LastErrno = EBUSY;
    return false;
  }
  if (!StatBeneath(b, st)) return false;
  if (b.name.empty() || S_ISDIR(st.st_mode)) {
    t_LastErrno = EACCES;
    return false;
  }
  if (unlinkat(b.dirFd, b.name.c_str(), 0) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsRemoveDirectory(const std::string& dosPath) {
  Beneath b;
  if (!ResolveBeneath(dosPath, b)) return false;
  if (b.name.empty()) {
    t_LastErrno = EBUSY;
    return false;
  }
  if (unlinkat(b.dirFd, b.name.c_str(), AT_REMOVEDIR) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsCreateDirectory(const std::string& dosPath) {
  std::string dir, name;
  if (!SplitDos(dosPath, dir, name) || !IsCreatableName(name)) {
    t_LastErrno = EACCES;
    return false;
  }
  Beneath b;
  if (!ResolveBeneath(dosPath, b)) return false;
  if (b.exists) {  // the name itself or one that differs only in case
    t_LastErrno = EEXIST;
    return false;
  }
  if (mkdirat(b.dirFd, name.c_str(), 0777) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return true;
}

bool FsMoveFile(const std::string& from, const std::string& to) {
  std::string dir, name;
  Beneath src, dst;
  if (!ResolveBeneath(from, src)) return false;
  if (!SplitDos(to, dir, name)) {
    t_LastErrno = ENOENT;
    return false;
  }
  if (!IsCreatableName(name)) {
    t_LastErrno = EACCES;
    return false;
  }
  if (!ResolveBeneath(to, dst)) return false;
  if (IsOpenForShare(src.posix)) {
    t_LastErrno = EBUSY;
    return false;
  }
  struct stat a, b;
  if (!StatBeneath(src, a)) return false;
  if (src.name.empty()) {
    t_LastErrno = EACCES;
    return false;
  }
  if (dst.exists) {
    // Only a change of case of the item itself may go on.
    if (!StatBeneath(dst, b) || a.st_ino != b.st_ino || a.st_dev != b.st_dev || dst.name == name) {
      t_LastErrno = EEXIST;
      return false;
    }
  }
  if (renameat2(src.dirFd, src.name.c_str(), dst.dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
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

CPlatformFile::CPlatformFile(CPlatformFile&& other) noexcept {
  *this = std::move(other);
}

CPlatformFile& CPlatformFile::operator=(CPlatformFile&& other) noexcept {
  if (this == &other) return *this;
  Close();
  m_Fd = std::exchange(other.m_Fd, -1);
  m_Key = std::move(other.m_Key);
  m_Temp = std::move(other.m_Temp);
  m_Final = std::move(other.m_Final);
  m_DirFd = std::exchange(other.m_DirFd, -1);
  m_Mode = other.m_Mode;
  other.m_Key.clear();
  other.m_Temp.clear();
  other.m_Final.clear();
  return *this;
}

bool CPlatformFile::Open(const std::string& dosPath, FsOpenMode mode) {
  if (mode != FsOpenMode::ReadDenyWrite) {
    std::string dir, name;
    if (!SplitDos(dosPath, dir, name) || !IsCreatableName(name)) {
      t_LastErrno = EACCES;
      return false;
    }
  }
  Beneath b;
  if (!ResolveBeneath(dosPath, b)) return false;
  return OpenShared(b.posix, mode, [&](int flags) {
    struct stat old;
    if (mode != FsOpenMode::WriteReplace || !b.exists || !StatBeneath(b, old) ||
        !S_ISREG(old.st_mode))
      return OpenFileBeneath(b, flags, 0666);
    // Replacing an existing file: write beside it in the same open
    // directory, renamed over it by Commit.
    int dirFd = fcntl(b.dirFd, F_DUPFD_CLOEXEC, 0);
    if (dirFd < 0) {
      t_LastErrno = errno;
      return -1;
    }
    int fd = CreateTempIn(dirFd, old.st_mode, m_Temp);
    if (fd < 0) {
      ::close(dirFd);
      return -1;
    }
    m_DirFd = dirFd;
    m_Final = b.name;
    return fd;
  });
}

bool CPlatformFile::OpenPosix(const std::string& posixPath, FsOpenMode mode, mode_t perm,
                              bool followLink) {
  const int extra = followLink ? (kFileOpenFlags & ~O_NOFOLLOW) : kFileOpenFlags;
  return OpenShared(posixPath, mode, [&](int flags) {
    return RegularOnly(::open(posixPath.c_str(), flags | extra, perm));
  });
}

template <typename OpenFn>
bool CPlatformFile::OpenShared(const std::string& key, FsOpenMode mode, OpenFn openFn) {
  Close();
  {
    std::lock_guard<std::mutex> g(g_ShareLock);
    auto& e = g_Share[key];
    bool conflict = mode == FsOpenMode::ReadDenyWrite ? e.writers > 0 : (e.writers + e.readers) > 0;
    if (conflict) {
      if (e.readers == 0 && e.writers == 0) g_Share.erase(key);
      t_LastErrno = EBUSY;
      return false;
    }
    (mode == FsOpenMode::ReadDenyWrite ? e.readers : e.writers)++;
  }
  int flags = 0;
  if (mode == FsOpenMode::ReadDenyWrite) flags |= O_RDONLY;
  if (mode == FsOpenMode::WriteCreate || mode == FsOpenMode::WriteReplace)
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  if (mode == FsOpenMode::WriteAppend) flags |= O_WRONLY | O_CREAT;
  int fd = openFn(flags);
  if (fd < 0) {
    std::lock_guard<std::mutex> g(g_ShareLock);
    auto& e = g_Share[key];
    (mode == FsOpenMode::ReadDenyWrite ? e.readers : e.writers)--;
    if (e.readers == 0 && e.writers == 0) g_Share.erase(key);
    return false;
  }
  m_Fd = fd;
  m_Key = key;
  m_Mode = mode;
  return true;
}

bool CPlatformFile::Commit() {
  if (m_Fd < 0) return false;
  if (!m_Temp.empty()) {
    if (::renameat(m_DirFd, m_Temp.c_str(), m_DirFd, m_Final.c_str()) != 0) {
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
  if (m_DirFd >= 0) {
    if (!m_Temp.empty()) ::unlinkat(m_DirFd, m_Temp.c_str(), 0);
    ::close(m_DirFd);
    m_DirFd = -1;
  }
  m_Temp.clear();
  m_Final.clear();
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

// --- The server's own files ---

bool FsReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  CPlatformFile in;
  if (!in.OpenPosix(path, FsOpenMode::ReadDenyWrite, 0666, true)) return false;
  char buf[64 * 1024];
  for (;;) {
    long n = in.Read(buf, sizeof buf);
    if (n < 0 && FsLastErrno() == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buf, static_cast<size_t>(n));
  }
}

bool FsWriteWholeFile(const std::string& path, std::string_view content, mode_t perm) {
  CPlatformFile out;
  return out.OpenPosix(path, FsOpenMode::WriteCreate, perm, true) &&
         out.Write(content.data(), content.size());
}

bool FsExists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  t_LastErrno = errno;
  return false;
}

bool FsReadable(const std::string& path) {
  if (::access(path.c_str(), R_OK) == 0) return true;
  t_LastErrno = errno;
  return false;
}

bool FsRemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  t_LastErrno = errno;
  return false;
}

bool FsRealPath(const std::string& path, std::string& canonical) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    t_LastErrno = errno;
    return false;
  }
  canonical = buf;
  return true;
}

bool FsCurrentDirectory(std::string& dir) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) {
    t_LastErrno = errno;
    return false;
  }
  dir = buf;
  return true;
}

bool FsChangeDirectory(const std::string& dir) {
  if (::chdir(dir.c_str()) == 0) return true;
  t_LastErrno = errno;
  return false;
}

bool FsIsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    t_LastErrno = errno;
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool FsListDirectory(const std::string& dir, const std::function<bool(const FsDirItem&)>& visit) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    t_LastErrno = errno;
    return false;
  }
  FsDirItem item;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) {
        t_LastErrno = errno;
        ok = false;
      }
      break;
    }
    item.name = e->d_name;
    if (item.name == "." || item.name == "..") continue;
    // The entry's type where the file system gives it; a status otherwise.
    struct stat st;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    item.link = type == DT_LNK;
    item.directory = type == DT_DIR || (item.link && fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
                                        S_ISDIR(st.st_mode));
    if (!visit(item)) break;
  }
  closedir(d);
  return ok;
}

bool FsAvailableKb(const std::string& path, uint64_t& kb) {
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) {
    t_LastErrno = errno;
    return false;
  }
  kb = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize / 1024;
  return true;
}

bool CStreamFile::Open(const std::string& path, Mode mode) {
  Close();
  m_File = fopen(path.c_str(), mode == Mode::kAppend ? "a" : "w");
  if (!m_File) t_LastErrno = errno ? errno : EIO;
  return m_File != nullptr;
}

void CStreamFile::NoteError() {
  if (m_Error == 0) m_Error = errno ? errno : EIO;
}

void CStreamFile::Write(const void* buf, size_t n) {
  if (m_File && fwrite(buf, 1, n, m_File) != n) NoteError();
}

void CStreamFile::Flush() {
  if (m_File && fflush(m_File) != 0) NoteError();
}

bool CStreamFile::Close() {
  if (!m_File) return true;
  if (ferror(m_File) && m_Error == 0) m_Error = EIO;
  if (fclose(m_File) != 0) NoteError();
  m_File = nullptr;
  int err = m_Error;
  m_Error = 0;
  if (err == 0) return true;
  t_LastErrno = err;
  return false;
}

std::string FsReplaceError::Text() const {
  return std::strerror(err);
}

// Lets FsReplaceFile hand its temporary file to the writer as a CPlatformFile.
struct FsReplaceAccess {
  static void Adopt(CPlatformFile& f, int fd) {
    f.m_Fd = fd;
    f.m_Mode = FsOpenMode::WriteCreate;
  }
  static int Release(CPlatformFile& f) {
    int fd = f.m_Fd;
    f.m_Fd = -1;
    return fd;
  }
};

namespace {

std::function<int(const char*, const char*)> g_ReplaceRenameForTest;

// The paths being replaced in this process; a second save of one waits.
std::mutex g_ReplaceLock;
std::condition_variable g_ReplaceDone;
std::set<std::string> g_Replacing;

class ReplaceTurn {
 public:
  explicit ReplaceTurn(std::string path) : m_Path(std::move(path)) {
    std::unique_lock<std::mutex> g(g_ReplaceLock);
    g_ReplaceDone.wait(g, [&] { return !g_Replacing.contains(m_Path); });
    g_Replacing.insert(m_Path);
  }
  ~ReplaceTurn() {
    {
      std::lock_guard<std::mutex> g(g_ReplaceLock);
      g_Replacing.erase(m_Path);
    }
    g_ReplaceDone.notify_all();
  }
  ReplaceTurn(const ReplaceTurn&) = delete;
  ReplaceTurn& operator=(const ReplaceTurn&) = delete;

 private:
  std::string m_Path;
};

int RenameIn(int dirFd, const std::string& from, const std::string& to) {
  if (!g_ReplaceRenameForTest) return ::renameat(dirFd, from.c_str(), dirFd, to.c_str());
  errno = 0;
  int r = g_ReplaceRenameForTest(from.c_str(), to.c_str());
  if (r != 0 && errno == 0) errno = EIO;
  return r;
}

}  // namespace

bool FsReplaceFile(const std::string& path, const FsReplaceOptions& opt,
                   const std::function<bool(CPlatformFile&)>& write, FsReplaceError* error) {
  FsReplaceError e;
  auto fail = [&](FsReplaceStep step, int err) {
    e.step = step;
    e.err = err ? err : EIO;
    t_LastErrno = e.err;
    if (error) *error = e;
    return false;
  };
  size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return fail(FsReplaceStep::kCreate, EISDIR);
  const std::string temp = name + opt.tempSuffix;
  ReplaceTurn turn(path);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) return fail(FsReplaceStep::kCreate, errno);
  // A temporary file left by an earlier crash is not reused: the new one is
  // created afresh, so nothing else can be holding it open or linked to it.
  ::unlinkat(dirFd.Get(), temp.c_str(), 0);
  int fd = ::openat(dirFd.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    opt.perm);
  if (fd < 0) return fail(FsReplaceStep::kCreate, errno);
  auto discard = [&](FsReplaceStep step, int err) {
    ::unlinkat(dirFd.Get(), temp.c_str(), 0);
    return fail(step, err);
  };
  {
    CPlatformFile file;
    FsReplaceAccess::Adopt(file, fd);
    t_LastErrno = 0;
    if (!write(file)) return discard(FsReplaceStep::kWrite, t_LastErrno);
    if (!file.Sync()) return discard(FsReplaceStep::kWrite, t_LastErrno);
    if (::close(FsReplaceAccess::Release(file)) != 0) return discard(FsReplaceStep::kWrite, errno);
  }
  bool moved = false;  // the previous file was renamed to the backup name
  std::string backup;
  struct stat st;
  if (!opt.backupSuffix.empty() &&
      fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    backup = name + opt.backupSuffix;
    ::unlinkat(dirFd.Get(), backup.c_str(), 0);
    if (::linkat(dirFd.Get(), name.c_str(), dirFd.Get(), backup.c_str(), 0) != 0)
      moved = ::renameat(dirFd.Get(), name.c_str(), dirFd.Get(), backup.c_str()) == 0;
  }
  if (RenameIn(dirFd.Get(), temp, name) != 0) {
    int err = errno;
    if (moved) ::renameat(dirFd.Get(), backup.c_str(), dirFd.Get(), name.c_str());
    return discard(FsReplaceStep::kRename, err);
  }
  // The new file is in place; a failing directory flush leaves nothing to undo.
  ::fsync(dirFd.Get());
  return true;
}

bool FsReplaceFile(const std::string& path, std::string_view content, const FsReplaceOptions& opt,
                   FsReplaceError* error) {
  return FsReplaceFile(
      path, opt, [&](CPlatformFile& f) { return f.Write(content.data(), content.size()); }, error);
}

void FsSetReplaceRenameForTest(std::function<int(const char*, const char*)> fn) {
  g_ReplaceRenameForTest = std::move(fn);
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

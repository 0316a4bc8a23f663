// Lock file, OS name, priority, limits, memory and disk figures.
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

int AcquireLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A lock file another user made (root, before a service user ran here)
  // locks as well when it can only be read.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ReleaseLockFile(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

namespace {
int g_WorkDirFd = -1;
std::string g_WorkDirPath;
}  // namespace

bool WorkDirGuardOpen() {
  WorkDirGuardClose();
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return false;
  g_WorkDirFd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_WorkDirFd < 0) return false;
  g_WorkDirPath = buf;
  return true;
}

void WorkDirGuardClose() {
  if (g_WorkDirFd >= 0) ::close(g_WorkDirFd);
  g_WorkDirFd = -1;
  g_WorkDirPath.clear();
}

bool WorkDirIntact() {
  if (g_WorkDirFd < 0) return true;
  struct stat held, named;
  if (::fstat(g_WorkDirFd, &held) != 0) return false;
  if (::stat(g_WorkDirPath.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

const std::string& WorkDirGuardPath() {
  return g_WorkDirPath;
}

bool WorkDirWritable(const std::string& fileName) {
  return (!fileName.empty() && fileName[0] == '/') || WorkDirIntact();
}

std::string OsName() {
  struct utsname u;
  if (::uname(&u) < 0) return "UNKNOWN";
  return std::string("Linux ") + u.release + " (" + u.machine + ")";
}

bool SetServerPriority(int priority) {
  static constexpr int kNice[] = {-20, -10, 0, 19};
  if (priority < 0 || priority > 3) return true;
  return ::setpriority(PRIO_PROCESS, 0, kNice[priority]) == 0;
}

uint16_t SocketCapacity() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) < 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65535) return 65535;
  return static_cast<uint16_t>(rl.rlim_cur);
}

uint64_t TotalMemoryBytes() {
  struct sysinfo si;
  if (::sysinfo(&si) < 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

bool FreeDiskBytes(const std::string& path, uint64_t& bytes) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) < 0) return false;
  bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return true;
}

void IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

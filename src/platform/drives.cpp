// Drive table and DOS <-> POSIX path mapping with case-insensitive lookup.
#include "platform/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/text.h"

namespace {

std::string NormalizeRoot(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

bool Inside(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

}  // namespace

DriveTable& Drives() {
  static DriveTable table = [] {
    DriveTable t;
    std::string err;
    t.Load("c=/", err);
    return t;
  }();
  return table;
}

bool DriveTable::Load(const std::string& table, std::string& error) {
  std::vector<Drive> drives;
  size_t pos = 0;
  while (pos <= table.size()) {
    size_t end = table.find(';', pos);
    if (end == std::string::npos) end = table.size();
    std::string item = table.substr(pos, end - pos);
    pos = end + 1;
    item.erase(0, item.find_first_not_of(" \t"));
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (item.empty()) continue;
    if (item.size() < 3 || item[1] != '=' || !isalpha(static_cast<unsigned char>(item[0])) ||
        item[2] != '/') {
      error = "Bad drive table entry \"" + item + "\": expected letter=/path.";
      return false;
    }
    Drive d{FoldChar(item[0]), NormalizeRoot(item.substr(2))};
    if (d.root.find("/../") != std::string::npos || d.root.find("/./") != std::string::npos) {
      error = "Bad drive table entry \"" + item + "\": the root must be a plain absolute path.";
      return false;
    }
    for (const auto& o : drives) {
      if (o.letter == d.letter) {
        error = std::string("Drive ") + d.letter + ": is defined twice in the drive table.";
        return false;
      }
      if (Inside(d.root, o.root) || Inside(o.root, d.root)) {
        error = "Drive roots " + o.root + " and " + d.root + " overlap in the drive table.";
        return false;
      }
    }
    drives.push_back(d);
  }
  if (drives.empty()) {
    error = "The drive table is empty.";
    return false;
  }
  std::sort(drives.begin(), drives.end(), [](auto& a, auto& b) { return a.letter < b.letter; });
  m_Drives = std::move(drives);
  return true;
}

std::vector<std::string> DriveTable::LogicalDrives() const {
  std::vector<std::string> r;
  for (const auto& d : m_Drives) r.push_back(std::string(1, d.letter) + ":\\");
  return r;
}

std::string ResolveNameInDir(const std::string& dir, const std::string& name) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string found = ResolveNameAt(fd, name);
  close(fd);
  return found;
}

std::string ResolveNameAt(int dirFd, const std::string& name, struct stat* exact) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (exact) *exact = st;
    return name;
  }
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return "";
  }
  std::string best;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (FoldEqual(n, name) && (best.empty() || n < best)) best = n;
  }
  closedir(d);
  return best;
}

bool DriveTable::DosToPosix(const std::string& dos, std::string& posix) const {
  if (dos.size() < 2 || dos[1] != ':') return false;
  char letter = FoldChar(dos[0]);
  const Drive* drive = nullptr;
  for (const auto& d : m_Drives)
    if (d.letter == letter) drive = &d;
  if (!drive) return false;
  if (dos.find('\0') != std::string::npos) return false;
  std::string cur = drive->root;
  size_t pos = 2;
  bool exists = true;
  while (pos < dos.size()) {
    if (dos[pos] == '\\' || dos[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = dos.find_first_of("\\/", pos);
    if (end == std::string::npos) end = dos.size();
    std::string comp = dos.substr(pos, end - pos);
    pos = end;
    if (comp == "." || comp == "..") return false;
    std::string actual;
    if (exists) {
      actual = ResolveNameInDir(cur, comp);
      if (actual.empty()) {
        exists = false;
        actual = comp;
      }
    } else {
      actual = comp;
    }
    cur = (cur == "/" ? "" : cur) + "/" + actual;
  }
  posix = cur;
  return true;
}

bool DriveTable::PosixToDos(const std::string& posix, std::string& dos) const {
  std::string p = NormalizeRoot(posix);
  for (const auto& d : m_Drives) {
    if (!Inside(p, d.root)) continue;
    std::string rest = d.root == "/" ? p : p.substr(d.root.size());
    std::string out = std::string(1, d.letter) + ":";
    if (rest.empty() || rest == "/") {
      dos = out + "\\";
      return true;
    }
    for (char c : rest) out += (c == '/') ? '\\' : c;
    dos = out;
    return true;
  }
  return false;
}

// Path resolution for client commands: builds the real (or virtual) path from
// the account's root, the connection's directory and the argument; normalises
// it (one separator per run, ".", "..", shortcut files); resolves aliases;
// computes the permissions from the path entries of the chain; checks the
// target on disk or in the tree. Symbolic links count only when their target
// passes the same check, shortcut files are read only where the account may
// go, and the server's working directory is never reached.
#include "accounts/paths.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "accounts/ip_rules.h"
#include "log/log.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/shortcut.h"
#include "platform/text.h"
#include "core/ports.h"
#include "core/settings.h"

namespace {

constexpr size_t kMaxPath = 259;
constexpr uint32_t kHiddenAttrs =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

bool EndsWithSlash(std::string_view s) {
  return !s.empty() && s.back() == '\\';
}

std::string_view StripOneSlash(std::string_view s) {
  if (EndsWithSlash(s)) s.remove_suffix(1);
  return s;
}

// Each defined tri-state replaces the set's value; the single bits always do.
void Merge(UserPerms& perms, const PathFlags& e) {
  if (e.m_Create != TS_UNDEFINED) perms.m_Create = e.m_Create;
  if (e.m_Delete != TS_UNDEFINED) perms.m_Delete = e.m_Delete;
  if (e.m_Execute != TS_UNDEFINED) perms.m_Execute = e.m_Execute;
  if (e.m_List != TS_UNDEFINED) perms.m_List = e.m_List;
  if (e.m_Read != TS_UNDEFINED) perms.m_Read = e.m_Read;
  if (e.m_Remove != TS_UNDEFINED) perms.m_Remove = e.m_Remove;
  if (e.m_Write != TS_UNDEFINED) perms.m_Write = e.m_Write;
  perms.m_Map = e.m_Map;
  perms.m_Home = e.m_Home;
  perms.m_Deny = e.m_Deny;
  perms.m_Recursive = e.m_Recursive;
  perms.m_Root = e.m_Root;
}

// The levels of a user's chain; an unresolved user stands alone.
CAccount* Level(const CAccount& user, int i) {
  if (i == 0) return user.m_pChain[0] ? user.m_pChain[0] : const_cast<CAccount*>(&user);
  return user.m_pChain[i];
}

const std::string& RootPath(const CAccount& user) {
  static const std::string top = "\\";
  return user.m_pRoot ? user.m_pRoot->m_Path : top;
}
bool RootMapped(const CAccount& user) {
  return user.m_pRoot && user.m_pRoot->m_Flags.m_Map;
}

// path equals dir or lies below it, without regard to case.
bool FoldInside(std::string_view path, std::string_view dir) {
  dir = StripOneSlash(dir);
  if (!FoldStartsWith(path, dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '\\' || EndsWithSlash(dir) || dir.empty();
}

// --- Canonical paths through the drive table ---

// The canonical form of each drive root, computed again when the table changes.
std::vector<std::pair<char, std::string>> CanonicalRoots() {
  static std::mutex lock;
  static std::vector<Drive> table;
  static std::vector<std::pair<char, std::string>> roots;
  std::lock_guard<std::mutex> g(lock);
  const std::vector<Drive>& now = Drives().Drives();
  bool same = now.size() == table.size();
  for (size_t i = 0; same && i < now.size(); ++i)
    same = now[i].letter == table[i].letter && now[i].root == table[i].root;
  if (!same) {
    table = now;
    roots.clear();
    for (const Drive& d : now) {
      std::string canonical;
      if (FsRealPath(d.root, canonical) && d.root != canonical)
        roots.emplace_back(d.letter, canonical);
    }
  }
  return roots;
}

// A POSIX path as the drive table names it, also when a drive's root is
// itself reached through a link (its canonical form is tried too).
bool CanonicalToDos(const std::string& canon, std::string& dos) {
  if (Drives().PosixToDos(canon, dos)) return true;
  for (const auto& [letter, root] : CanonicalRoots()) {
    bool inside = root == "/" || canon == root ||
                  (canon.size() > root.size() && canon.compare(0, root.size(), root) == 0 &&
                   canon[root.size()] == '/');
    if (!inside) continue;
    std::string rest = root == "/" ? canon : canon.substr(root.size());
    dos = std::string(1, letter) + ":";
    if (rest.empty() || rest == "/") {
      dos += '\\';
      return true;
    }
    for (char c : rest) dos += c == '/' ? '\\' : c;
    return true;
  }
  return false;
}

// The canonical target of an existing real path, in DOS form.
bool CanonicalDos(const std::string& dos, std::string& target) {
  std::string posix;
  if (!FsPosixPath(dos, posix)) return false;
  std::string canonical;
  return FsRealPath(posix, canonical) && CanonicalToDos(canonical, target);
}

// The server's working directory in DOS form; false when no drive holds it.
bool WorkDirDos(std::string& dos) {
  std::string wd;
  return FsCurrentDirectory(wd) && CanonicalToDos(wd, dos);
}

// A real path inside the server's working directory (database, settings,
// logs, console token, top-level index files).
bool InWorkDir(std::string_view realPath) {
  std::string wd;
  return WorkDirDos(wd) && FoldInside(realPath, wd);
}

bool IsDriveLetterInTable(char c) {
  for (const Drive& d : Drives().Drives())
    if (d.letter == FoldChar(c)) return true;
  return false;
}

// "x:\..." on a drive of the table.
bool OnDrive(std::string_view p) {
  return p.size() >= 3 && p[1] == ':' && p[2] == '\\' && IsDriveLetterInTable(p[0]);
}

std::string ParentOf(const std::string& p) {
  size_t b = p.find_last_of('\\');
  return b == std::string::npos ? std::string() : p.substr(0, b);
}
std::string NameOf(const std::string& p) {
  size_t b = p.find_last_of('\\');
  return b == std::string::npos ? p : p.substr(b + 1);
}

// What step G found for one path.
struct Found {
  bool exists = false;
  bool linked = false;  // without a tree: a symbolic link lies on the way
  FindData data;
  VfSysEntry* entry = nullptr;
};

// Looks a path up exactly (wildcards in it match only themselves): in the
// tree, or on disk in one walk.
Found FindExact(const VfsAccount* acct, const std::string& path) {
  Found f;
  if (!g_pVfSys) {
    f.exists = FsStatWalk(path, f.data, f.linked);
    return f;
  }
  VfSysEntry* e = nullptr;
  VfsFindHandle h = VfsFindFirst(g_pVfSys, acct, path, f.data, &e);
  if (h == INVALID_VFS_FIND) return f;
  VfsFindClose(g_pVfSys, h);
  // The tree lock is held by the caller, so the entry stays.
  bool same =
      e == g_pVfSys->Root() ? path == "\\" : FoldEqual(VirtualPathOf(e), g_pVfSys->ShownPath(path));
  if (!same) return f;
  f.exists = true;
  f.entry = e;
  return f;
}

// path lies at or below an active mapped entry of user's chain (not its root).
bool InsideMappedEntry(const CAccount& user, std::string_view path) {
  for (int i = 0; i < 4; ++i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths())
      if (e.m_Flags.m_Map && !e.m_Flags.m_Inactive && !e.m_Path.empty() && !e.IsSpecial() &&
          &e != user.m_pRoot && FoldInside(path, e.m_Path))
        return true;
  }
  return false;
}

// A path that must stay where it is: the server's working directory or one
// of its ancestors, or a path entry of user's chain (any kind) or one of its
// ancestors. Entries are bound to paths, so moving or removing such a
// directory would change what they govern. path is real, or virtual while a
// tree runs.
bool Pinned(const CAccount& user, const std::string& path) {
  std::string real = path;
  if (g_pVfSys) {
    // The real path behind it, also for a name that does not exist yet.
    VfSysEntry* e = g_pVfSys->FindEntry(path);
    VfSysEntry* dir = e ? nullptr : g_pVfSys->FindEntry(ParentOf(path));
    if (e)
      real = RealPathOf(e);
    else if (dir && !dir->IsLink())
      real = RealPathOf(dir) + "\\" + NameOf(path);
    else
      real.clear();
  }
  std::string wd;
  if (!real.empty() && WorkDirDos(wd) && FoldInside(wd, real)) return true;
  for (int i = 0; i < 4; ++i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      if (e.m_Path.empty() || e.IsSpecial()) continue;
      // Inactive entries keep their real paths while a tree runs.
      const std::string& against = g_pVfSys && !e.m_Flags.m_Inactive ? path : real;
      if (!against.empty() && FoldInside(e.m_Path, against)) return true;
    }
  }
  return false;
}

// The entry of user's chain that governs path (none when no entry covers
// it), with the entries met on the way merged into perms (default record
// first); level receives the record that holds it.
const PathEntry* Govern(const CAccount& user, std::string_view path, UserPerms& perms,
                        const CAccount** level) {
  const PathEntry* gov = nullptr;
  for (int i = 3; i >= 0; --i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      if (e.m_Flags.m_Inactive || e.m_Path.empty()) continue;
      if (e.IsSpecial()) {
        Merge(perms, e.m_Flags);
      } else if (IsPartOfPath(user, e, path, e.m_Flags.m_Recursive)) {
        Merge(perms, e.m_Flags);
        gov = &e;
        if (level) *level = rec;
      }
    }
  }
  return gov;
}

struct Resolver {
  Resolver(CAccount& u, int m) : user(u), mode(m) {}
  CAccount& user;
  int mode;
  int clientStyle = PS_CLIENT;  // the style of result.clientPath
  bool vfs = g_pVfSys != nullptr;
  VfsAccount acct;
  bool acctMade = false;

  const VfsAccount* Acct() {
    if (!vfs) return nullptr;
    if (!acctMade) {
      acct = MakeVfsAccount(user);
      acctMade = true;
    }
    return &acct;
  }

  bool Run(const std::string& argument, GetPathResult& result, const std::string& cwd,
           bool fromHome, int depth);
  bool Build(const std::string& argument, const std::string& cwd, bool fromHome, std::string& p);
  bool Normalise(const std::string& p, std::string& out);
  bool CheckTarget(GetPathResult& result, const UserPerms& perms, int depth);
  bool ViaLink(const std::string& target, GetPathResult& result, int depth, bool keepLinkName);
};

bool Refuse(const char* line) {
  LogMsg(LOG_DEBUG, line);
  return false;
}

bool Resolver::Build(const std::string& argument, const std::string& cwd, bool fromHome,
                     std::string& p) {
  p = argument;
  for (char& c : p)
    if (c == '/') c = '\\';
  const std::string& root = RootPath(user);
  auto trimTrailing = [&] {
    if (p.size() > 3 && p.back() == '\\') p.pop_back();
  };
  if (!fromHome && !argument.empty() && (argument[0] == '/' || argument[0] == '\\')) {
    p = root + (EndsWithSlash(root) ? "" : "\\") + p.substr(1);
    trimTrailing();
  } else if (p.size() >= 2 && p[1] == ':') {
    if (p.size() > 2 && p[2] != '\\') return false;  // drive-relative (c:x)
    if (p.size() == 2) p += '\\';
  } else if (!p.empty() && p[0] == '\\') {
    // an already complete home path
  } else {
    std::string base;
    if (RootMapped(user))
      base = root + ((EndsWithSlash(root) && !cwd.empty()) ? cwd.substr(1) : cwd);
    else
      base = cwd;
    base = ConvertPathStyle(base, PS_REAL);
    // Aliases are resolved on the whole normalised path (step C), so ".."
    // out of an alias directory leads back to where the alias is shown.
    p = base + (EndsWithSlash(base) ? "" : "\\") + p;
    trimTrailing();
  }
  return true;
}

bool Resolver::Normalise(const std::string& p, std::string& out) {
  out.clear();
  out.reserve(p.size());
  const size_t n = p.size();
  size_t i = 0;
  auto endOrSlash = [&](size_t k) { return k >= n || p[k] == '\\'; };
  while (i < n) {
    char c = p[i];
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return Refuse("Illegal path: Control characters are not allowed.");
    if (c == ' ' && i + 1 < n && (p[i + 1] == '.' || p[i + 1] == '\\'))
      return Refuse("Illegal path: Space can not be followed by '.' or '\\'.");
    if (c == '.' && p.compare(i, 3, "...") == 0)
      return Refuse("Illegal path: '...' is not allowed.");
    if (c == '\\' && EndsWithSlash(out)) {  // a run of separators counts as one
      ++i;
      continue;
    }
    if (c == '.' && i + 3 < n && FoldEqual(std::string_view(p).substr(i + 1, 3), "lnk") &&
        endOrSlash(i + 4)) {
      out += ".lnk";
      i += 4;
      // The tree has turned shortcut files into links already.
      if (!vfs) {
        std::string target;
        uint32_t attrs = 0;
        // A UNIX-style drive component ("\\c\\...") names the drive here already.
        std::string file = out;
        if (file.size() >= 3 && file[0] == '\\' && file[1] != ':' && file[2] == '\\') {
          file[0] = file[1];
          file[1] = ':';
        }
        // A shortcut is read only where the account may reach the file itself.
        UserPerms where;
        if (GetUserPermsOnPath(user, file, where, nullptr, FA_READ) &&
            ResolveShortcut(file, target, attrs) >= 0 && !target.empty())
          out = target;
      }
      continue;
    }
    if (c == '.' && EndsWithSlash(out) && endOrSlash(i + 1)) {
      i += (i + 1 < n) ? 2 : 1;
      continue;
    }
    if (c == '.' && i + 1 < n && p[i + 1] == '.' && EndsWithSlash(out) && endOrSlash(i + 2)) {
      out.pop_back();
      size_t b = out.find_last_of('\\');
      out.resize(b == std::string::npos ? 0 : b + 1);
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  if (out.size() > kMaxPath) return Refuse("Illegal path: Path is longer than 259 characters.");
  return true;
}

bool Resolver::Run(const std::string& argument, GetPathResult& result, const std::string& cwd,
                   bool fromHome, int depth) {
  // A. Build.
  std::string p;
  if (!Build(argument, cwd, fromHome, p)) return false;

  // B. Normalise.
  std::string& path = result.realPath;
  if (!Normalise(p, path)) return false;

  // C. Finish.
  if (vfs) {
    if (path.empty()) path = "\\";
  } else {
    if (path.size() >= 2 && path[0] == '\\' && path[1] != ':' &&
        (path.size() == 2 || path[2] == '\\')) {
      path[0] = path[1];
      path[1] = ':';
    }
    if (path.size() == 2 && path[1] == ':') path += '\\';
  }
  ResolveAliasPath(user, path, &path, &result.clientPath, clientStyle);
  LogMsg(LOG_DEBUG, path);
  if (path.size() > 3 && path.back() == '\\') path.pop_back();
  // A name the tree shows with "_" for its blanks may come in its real form:
  // the permissions, the client's view and the server path use the shown
  // form, so path entries hold whichever form the client sends. A name to be
  // created keeps the client's spelling.
  std::string shown = vfs ? g_pVfSys->ShownPath(path) : path;
  if (shown != path) {
    if (mode == FA_WRITE || mode == FA_MKDIR)
      path = ParentOf(shown) + "\\" + NameOf(path);
    else
      path = shown;
  }
  if (path.size() > kMaxPath) return Refuse("Illegal path: Path is longer than 259 characters.");
  size_t b = path.find_last_of('\\');
  result.namePart = b == std::string::npos ? path.size() : b + 1;
  std::string name = path.substr(result.namePart);

  // D. Upload names.
  if (mode == FA_WRITE && (name.empty() || IsBannedFile(user, name) || !IsCreatableName(name))) {
    LogMsg(LOG_FILEACCESS, fmt::sprintf("Upload of file '%s' is rejected. It is banned!", name));
    return false;
  }
  if (mode == FA_MKDIR && !name.empty() && !IsCreatableName(name))
    return Refuse("GetPath():  Access denied - Invalid name.");

  // E. Permissions.
  UserPerms perms;
  if (!GetUserPermsOnPath(user, shown, perms, &result.clientPath, mode)) return false;

  // F. The top and drive roots, without a tree: nothing to look up.
  if (!vfs && path.size() <= 3) {
    if (!(mode == FA_CHDIR || (mode == FA_LIST && perms.m_List)))
      return Refuse(
          "GetPath(): Access denied - (mode == FA_CHDIR) || ((mode == FA_LIST) && "
          "UserPerms.m_List)");
    if (path.size() == 3) {
      if (!OnDrive(path)) return Refuse("GetPath(): File does not exist.");
    } else if (path.empty() || path == "\\") {
      path = "\\";
      result.clientPath = "\\";
    } else {
      return Refuse("GetPath(): File does not exist.");
    }
    result.namePart = path.size();
    result.size = result.time = 0;
  } else if (!CheckTarget(result, perms, depth)) {
    return false;
  }
  // What a command removes, renames or replaces must not hold the working
  // directory or a path entry.
  if (depth == 0 && (mode == FA_WRITE || mode == FA_DELETE || mode == FA_RMDIR) &&
      Pinned(user, path))
    return Refuse("GetPath(): Access denied - Path holds the working directory or a path entry.");

  // H. Success.
  result.clientPath = ConvertPathStyle(result.clientPath, clientStyle);
  if (result.clientPath.size() > kMaxPath)
    return Refuse("Illegal path: Path is longer than 259 characters.");
  return true;
}

// A link met on the way: the canonical target must pass the same check for
// the same account and access. The client keeps seeing the link's path; the
// real path becomes the target (or, for removing the link itself, the link
// inside its canonical directory).
bool Resolver::ViaLink(const std::string& target, GetPathResult& result, int depth,
                       bool keepLinkName) {
  if (depth > 0) return Refuse("GetPath(): Access denied - Link inside a link target.");
  GetPathResult inner;
  if (!Run(target, inner, "\\", false, depth + 1))
    return Refuse("GetPath(): Access denied - Link target is not allowed.");
  if (keepLinkName) {
    std::string dir;
    if (!CanonicalDos(ParentOf(result.realPath), dir))
      return Refuse("GetPath(): File does not exist.");
    result.realPath = dir + (EndsWithSlash(dir) ? "" : "\\") + NameOf(result.realPath);
  } else {
    result.realPath = inner.realPath;
  }
  size_t b = result.realPath.find_last_of('\\');
  result.namePart = b == std::string::npos ? result.realPath.size() : b + 1;
  result.size = inner.size;
  result.time = inner.time;
  return true;
}

bool Resolver::CheckTarget(GetPathResult& result, const UserPerms& perms, int depth) {
  std::string& path = result.realPath;
  const VfsAccount* a = Acct();

  switch (mode) {
    case FA_READ:
    case FA_RMDIR:
    case FA_DELETE:
    case FA_LIST:
    case FA_CHDIR: {
      Found f = FindExact(a, path);
      if (!f.exists) return Refuse("GetPath(): File does not exist.");
      if (vfs && f.entry && f.entry != g_pVfSys->Root() && InWorkDir(RealPathOf(f.entry)))
        return Refuse("GetUserPermsOnPath(): Access denied. Path has DENY flag.");
      if (f.linked) {
        std::string target;
        if (!CanonicalDos(path, target)) return Refuse("GetPath(): File does not exist.");
        bool own = f.data.isSymlink && (mode == FA_DELETE || mode == FA_RMDIR);
        return ViaLink(target, result, depth, own);
      }
      if (f.data.dwFileAttributes & kHiddenAttrs)
        return Refuse(
            "GetPath(): Access denied - Data.dwFileAttributes & "
            "(FILE_ATTRIBUTE_HIDDEN|FILE_ATTRIBUTE_SYSTEM|FILE_ATTRIBUTE_TEMPORARY)");
      // What each mode needs of an existing target.
      struct Rule {
        bool wantDir;
        uint32_t right;
        int request;
        const char* line;
      };
      Rule rule;
      switch (mode) {
        case FA_READ:
          rule = {false, perms.m_Read, VFA_READ,
                  "GetPath():  Access denied - (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) "
                  "|| !UserPerms.m_Read)"};
          break;
        case FA_RMDIR:
          rule = {true, perms.m_Remove, VFA_WRITE,
                  "GetPath():  Access denied - (Data.dwFileAttributes & "
                  "FILE_ATTRIBUTE_DIRECTORY)\t|| !UserPerms.m_Remove)"};
          break;
        case FA_DELETE:
          rule = {false, perms.m_Delete, VFA_WRITE,
                  "GetPath():  Access denied - (Data.dwFileAttributes & "
                  "FILE_ATTRIBUTE_DIRECTORY)|| !UserPerms.m_Delete)"};
          break;
        case FA_LIST:
          rule = {true, perms.m_List, VFA_READ | VFA_EXEC,
                  "GetPath():  Access denied - (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) "
                  "|| !UserPerms.m_List)"};
          break;
        default:  // FA_CHDIR
          rule = {true, TS_YES, VFA_EXEC,
                  "GetPath():  Access denied - (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)"};
          break;
      }
      bool dir = (f.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (dir != rule.wantDir || rule.right != TS_YES || !CheckAccess(f.entry, a, rule.request))
        return Refuse(rule.line);
      if (mode == FA_READ || mode == FA_DELETE) {
        result.size = f.data.nFileSize;
        result.time = f.data.ftCreationTime;
      }
      return true;
    }
    case FA_WRITE:
    case FA_MKDIR: {
      if (mode == FA_WRITE && !perms.m_Write)
        return Refuse("GetPath():  Access denied - UserPerms.m_Write");
      if (mode == FA_MKDIR && !perms.m_Create) return false;
      std::string parent = ParentOf(path);
      if (vfs && parent.empty())
        return Refuse("GetPath():  Access denied - VfSys Root directory is read only.");
      Found pf;
      // A drive root (c: or c:\) needs no look-up; every other parent does,
      // also the short names of the tree's top level.
      bool driveRoot = !vfs && (parent.size() == 2 || parent.size() == 3) && OnDrive(path);
      if (!vfs && !OnDrive(path))
        return Refuse("GetPath():  Access denied - Invalid path - parent does not exist.");
      if (!driveRoot) {
        pf = FindExact(a, parent);
        if (!pf.exists)
          return Refuse("GetPath():  Access denied - Invalid path - parent does not exist.");
        if (pf.linked) {  // a link on the way to the parent
          std::string target;
          if (!CanonicalDos(parent, target))
            return Refuse("GetPath():  Access denied - Invalid path - parent does not exist.");
          return ViaLink(target + (EndsWithSlash(target) ? "" : "\\") + NameOf(path), result, depth,
                         false);
        }
        if (vfs && InWorkDir(RealPathOf(pf.entry) + "\\" + NameOf(path)))
          return Refuse("GetUserPermsOnPath(): Access denied. Path has DENY flag.");
        // Writing inside the parent needs write on it, not on its own parent
        // (the tree's top level lies in the read-only root).
        if (!(pf.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            !CheckWriteInside(pf.entry, a))
          return Refuse("GetPath():  Access denied - Invalid path - parent is not a directory.");
      }
      if (mode == FA_MKDIR) return true;  // an existing name is MKD's to report
      Found f = FindExact(a, path);
      if (!f.exists) return true;  // a new file
      if (f.linked) {              // the target itself is a link
        std::string target;
        if (!CanonicalDos(path, target))
          return Refuse("GetPath(): Access denied - Link target is not allowed.");
        return ViaLink(target, result, depth, false);
      }
      if (f.data.dwFileAttributes & kHiddenAttrs)
        return Refuse(
            "GetPath():  Data.dwFileAttributes & "
            "(FILE_ATTRIBUTE_HIDDEN|FILE_ATTRIBUTE_SYSTEM|FILE_ATTRIBUTE_TEMPORARY)");
      if (!perms.m_Delete || !CheckAccess(f.entry, a, VFA_WRITE))
        return Refuse("GetPath():  Access denied - File exist. Missing DELETE perms to overwrite.");
      return true;
    }
    default:
      return Refuse("*****GetPath()****** Called with unknown mode!");
  }
}

}  // namespace

VfsAccount MakeVfsAccount(const CAccount& user) {
  AccountGuard g(AccountLock());
  VfsAccount a;
  a.name = user.m_Name;
  a.className = user.GetClassName();
  a.anonymousUpload = user.IsAnonymous();
  return a;
}

bool IsPartOfPath(const CAccount& user, const PathEntry& entry, std::string_view path,
                  bool recursive) {
  if (entry.m_Flags.m_Inactive) return false;
  const PathEntry* root = user.m_pRoot;
  if (!entry.m_Flags.m_Map && root && root->m_Flags.m_Map && root != &entry) {
    // Unmapped entries count only at or below a mapped root, or below a
    // mapped entry shown under it (so a DENY inside an alias holds).
    if (!FoldInside(entry.m_Path, root->m_Path) && !InsideMappedEntry(user, entry.m_Path))
      return false;
  }
  if (recursive && entry.m_Path == "\\") {
    LogMsg(LOG_DEBUG, "IsPartOfPath(): Accepting '\\' + Recursive as global access to all paths.");
    return true;
  }
  std::string_view e = StripOneSlash(entry.m_Path);
  std::string_view p = StripOneSlash(path);
  if (p.size() < e.size()) return false;
  if (p.size() > e.size() && (!recursive || p[e.size()] != '\\')) return false;
  // The last characters differ most often between neighbouring entries.
  return e.empty() || (FoldChar(p[e.size() - 1]) == FoldChar(e.back()) &&
                       FoldCompare(p.substr(0, e.size()), e) == 0);
}

bool GetUserPermsOnPath(const CAccount& user, const std::string& path, UserPerms& perms,
                        std::string* clientPath, int mode) {
  AccountGuard g(AccountLock());
  if (clientPath) *clientPath = path;
  perms = UserPerms();  // tri-states undefined, single bits 0
  std::string_view judged = path;
  if (mode == FA_READ || mode == FA_WRITE || mode == FA_DELETE) {
    size_t b = judged.find_last_of('\\');
    if (b != std::string_view::npos) judged = judged.substr(0, b);
  }
  const PathEntry* gov = Govern(user, judged, perms, nullptr);
  // What no entry defines is refused, except listing.
  auto settle = [&] {
    if (perms.m_Create == TS_UNDEFINED) perms.m_Create = TS_NO;
    if (perms.m_Delete == TS_UNDEFINED) perms.m_Delete = TS_NO;
    if (perms.m_Execute == TS_UNDEFINED) perms.m_Execute = TS_NO;
    if (perms.m_List == TS_UNDEFINED) perms.m_List = TS_YES;
    if (perms.m_Read == TS_UNDEFINED) perms.m_Read = TS_NO;
    if (perms.m_Remove == TS_UNDEFINED) perms.m_Remove = TS_NO;
    if (perms.m_Write == TS_UNDEFINED) perms.m_Write = TS_NO;
  };
  if (!gov) {
    settle();
    LogMsg(LOG_DEBUG, "GetUserPermsOnPath(): Access denied. Path not found.");
    return false;
  }
  Merge(perms, gov->m_Flags);
  settle();
  if (LogEnabled(LOG_DEBUG))
    LogMsg(LOG_DEBUG,
           fmt::sprintf("GetUserPermsOnPath(%s): Perms= %s%s%s%s%s%s%s%s%s%s%s%s", path,
                        perms.m_Create ? "Create " : "", perms.m_Delete ? "Delete " : "",
                        perms.m_Deny ? "Deny " : "", perms.m_Execute ? "Execute " : "",
                        perms.m_Home ? "Home " : "", perms.m_List ? "List " : "",
                        perms.m_Map ? "Map " : "", perms.m_Read ? "Read " : "",
                        perms.m_Recursive ? "Recursive " : "", perms.m_Remove ? "Remove " : "",
                        perms.m_Root ? "Root " : "", perms.m_Write ? "Write " : ""));
  // The server's working directory is refused whatever the entries say.
  if (gov->m_Flags.m_Deny || (!g_pVfSys && InWorkDir(path))) {
    perms.m_Deny = 1;
    LogMsg(LOG_DEBUG, "GetUserPermsOnPath(): Access denied. Path has DENY flag.");
    return false;
  }
  if (clientPath) {
    const PathEntry* root = user.m_pRoot;
    if (gov != root && gov->m_Flags.m_Map) {
      std::string rest = path.size() > gov->m_Path.size() ? path.substr(gov->m_Path.size()) : "";
      const std::string& rp = RootPath(user);
      *clientPath = rp + (EndsWithSlash(rp) ? "" : "\\") + gov->m_Alias +
                    ((!rest.empty() && rest[0] != '\\') ? "\\" : "") + rest;
    }
    if (root && root->m_Flags.m_Map && IsPartOfPath(user, *root, *clientPath, true)) {
      std::string c = clientPath->substr(std::min(clientPath->size(), root->m_Path.size()));
      if (c.empty()) c = "\\";
      if (c[0] != '\\') c.insert(c.begin(), '\\');
      *clientPath = std::move(c);
    }
  }
  return true;
}

namespace {

// A name no path entry and no client path can hold (control characters are
// refused in both): the permissions of an object no entry names.
constexpr const char* kProbeName = "\x01";

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string s = dir;
  if (!EndsWithSlash(s)) s.push_back('\\');
  s.append(name);
  return s;
}

// The top above the drives, or the tree's root.
bool IsTopDir(std::string_view path) {
  return path.empty() || path == "\\";
}

}  // namespace

CDirRights::CDirRights(const CAccount& user, std::string dir, std::string realDir, bool vfs)
    : m_User(user), m_Dir(std::move(dir)), m_RealDir(std::move(realDir)), m_Vfs(vfs) {
  AccountGuard g(AccountLock());
  if (!WorkDirDos(m_WorkDir)) m_WorkDir.clear();
  for (int i = 0; i < 4; ++i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      if (e.m_Path.empty() || e.IsSpecial()) continue;
      // Inactive entries keep their real paths while a tree runs.
      const bool real = !m_Vfs || e.m_Flags.m_Inactive;
      if (FoldInside(e.m_Path, real ? m_RealDir : m_Dir)) m_Inside.push_back({e.m_Path, real});
    }
  }
  const std::string probe = JoinName(m_Dir, kProbeName);
  m_FileOk = GetUserPermsOnPath(user, probe, m_FilePerms, nullptr, FA_READ);
  m_ChildOk = GetUserPermsOnPath(user, probe, m_ChildPerms, nullptr, FA_LIST);
}

PathRights CDirRights::FileRights(bool ok, const UserPerms& p, std::string_view name, bool pinned,
                                  bool inTop) const {
  PathRights r;
  if (!ok) return r;
  r.read = p.m_Read == TS_YES;
  r.remove = p.m_Delete == TS_YES && !pinned;
  // Overwriting needs the right to delete, an upload name and a writable
  // directory (the tree's root is read only).
  r.overwrite = p.m_Write == TS_YES && p.m_Delete == TS_YES && !pinned && !inTop &&
                IsCreatableName(name) && !IsBannedFile(m_User, name);
  return r;
}

PathRights CDirRights::DirRights(bool ok, const UserPerms& p, bool createOk,
                                 const std::string& path, bool pinned) const {
  PathRights r;
  if (!ok) return r;
  const bool top = IsTopDir(path);
  // Without a tree the top and the drive roots allow CWD and LIST only.
  const bool shortPath = !m_Vfs && path.size() <= 3;
  r.enter = true;
  r.list = p.m_List == TS_YES;
  r.remove = p.m_Remove == TS_YES && !pinned && !shortPath && !top;
  r.storeInside = p.m_Write == TS_YES && !top;
  r.mkdirInside = createOk && !top;
  r.deleteInside = p.m_Delete == TS_YES && !top;
  return r;
}

PathRights CDirRights::Entry(std::string_view name, bool isDir, const std::string& realPath) const {
  const bool inTop = m_Vfs && IsTopDir(m_Dir);
  // The common case of a listing: a file on disk that no path entry names
  // (a file is never the working directory nor holds it).
  if (!isDir && realPath.empty() && m_Inside.empty())
    return FileRights(m_FileOk, m_FilePerms, name, false, inTop);
  const std::string path = JoinName(m_Dir, name);
  const std::string real = realPath.empty() ? JoinName(m_RealDir, name) : realPath;
  if (!m_WorkDir.empty() && FoldInside(real, m_WorkDir)) return {};
  bool pinned = !m_WorkDir.empty() && FoldInside(m_WorkDir, real);
  bool named = false;  // a path entry names the object or lies below it
  for (const Inside& in : m_Inside)
    if (FoldInside(in.path, in.real ? real : path)) named = pinned = true;
  if (!isDir) return FileRights(m_FileOk, m_FilePerms, name, pinned, inTop);
  if (named) return At(path, true, real);
  return DirRights(m_ChildOk, m_ChildPerms, m_ChildOk && m_ChildPerms.m_Create == TS_YES, path,
                   pinned);
}

PathRights CDirRights::At(const std::string& path, bool isDir, const std::string& realPath) const {
  if (!m_WorkDir.empty() && FoldInside(realPath, m_WorkDir)) return {};
  // The tree before the accounts, as GetPath takes them.
  std::lock_guard<std::recursive_mutex> tree(VfsTreeLock());
  AccountGuard g(AccountLock());
  const bool pinned = Pinned(m_User, path);
  UserPerms p;
  if (!isDir) {
    bool ok = GetUserPermsOnPath(m_User, path, p, nullptr, FA_READ);
    return FileRights(ok, p, NameOf(path), pinned, m_Vfs && ParentOf(path).empty());
  }
  bool ok = GetUserPermsOnPath(m_User, path, p, nullptr, FA_LIST);
  UserPerms inside;
  bool createOk =
      GetUserPermsOnPath(m_User, JoinName(path, kProbeName), inside, nullptr, FA_MKDIR) &&
      inside.m_Create == TS_YES;
  return DirRights(ok, p, createOk, path, pinned);
}

bool ResolveAliasPath(const CAccount& user, const std::string& path, std::string* realOut,
                      std::string* clientOut) {
  return ResolveAliasPath(user, path, realOut, clientOut, PS_CLIENT);
}

bool ResolveAliasPath(const CAccount& user, const std::string& path, std::string* realOut,
                      std::string* clientOut, int clientStyle) {
  AccountGuard g(AccountLock());
  const PathEntry* root = user.m_pRoot;
  if (!root || !IsPartOfPath(user, *root, path, true)) return false;
  const std::string& rp = root->m_Path;
  size_t pos = std::min(path.size(), rp.size());
  if (pos < path.size() && path[pos] == '\\') ++pos;
  if (pos >= path.size()) return false;
  size_t end = path.find('\\', pos);
  if (end == std::string::npos) end = path.size();
  std::string_view prefix = std::string_view(path).substr(0, end);
  const PathEntry* hit = nullptr;
  for (int i = 0; i < 4 && !hit; ++i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      if (e.m_Flags.m_Inactive || !e.m_Flags.m_Map || e.m_Alias.empty() || e.m_Path.empty() ||
          e.IsSpecial() || &e == root)
        continue;
      std::string shown = rp + (EndsWithSlash(rp) ? "" : "\\") + e.m_Alias;
      if (FoldEqual(shown, prefix)) {
        hit = &e;
        break;
      }
    }
  }
  if (!hit) return false;
  std::string rest = path.substr(end);
  std::string result = hit->m_Path;
  if (EndsWithSlash(result) && !rest.empty() && rest[0] == '\\') rest.erase(0, 1);
  result += rest;
  if (clientOut) {
    std::string c = result;
    if (root->m_Flags.m_Map && IsPartOfPath(user, *root, c, true)) {
      c = c.substr(std::min(c.size(), rp.size()));
      if (c.empty()) c = "\\";
    }
    *clientOut = ConvertPathStyle(c, clientStyle);
  }
  if (realOut) *realOut = std::move(result);
  return true;
}

std::string ConvertPathStyle(std::string_view in, int style) {
  if (style == PS_CLIENT) style = g_Options.vfsType == 1 ? PS_REAL : 0;
  std::string out;
  out.reserve(in.size() + 1);
  if (style == PS_REAL) {
    size_t i = 0;
    if (!g_pVfSys && in.size() >= 2 && in[0] == '/' &&
        (in.size() == 2 || in[2] == '/' || in[2] == '\\')) {
      out += in[1];
      out += ':';
      i = 2;
    }
    for (; i < in.size(); ++i) out += in[i] == '/' ? '\\' : in[i];
    return out;
  }
  size_t i = 0;
  if (in.size() >= 2 && in[1] == ':' && std::isalpha(static_cast<unsigned char>(in[0]))) {
    out += '/';
    out += in[0];
    i = 2;
  }
  for (; i < in.size(); ++i) out += in[i] == '\\' ? '/' : in[i];
  if (in.size() > 1 && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool GetPath(CAccount* user, const std::string& argument, GetPathResult& result,
             const std::string& cwd, int mode, bool fromHome) {
  return GetPath(user, argument, result, cwd, mode, fromHome, g_Options.vfsType);
}

bool GetPath(CAccount* user, const std::string& argument, GetPathResult& result,
             const std::string& cwd, int mode, bool fromHome, int vfsType) {
  std::lock_guard<std::recursive_mutex> tree(VfsTreeLock());
  AccountGuard g(AccountLock());
  result = GetPathResult{};
  if (!user) return false;
  Resolver r(*user, mode);
  r.clientStyle = vfsType == 1 ? PS_REAL : PS_UNIX;
  return r.Run(argument, result, cwd, fromHome, 0);
}

void WarnReachableWorkDir() {
  AccountGuard g(AccountLock());
  std::string wd;
  if (g_pVfSys || !WorkDirDos(wd)) return;
  for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext) {
    UserPerms perms;
    const CAccount* level = nullptr;
    const PathEntry* gov = Govern(*u, wd, perms, &level);
    if (!gov || gov->m_Flags.m_Deny) continue;
    LogMsg(LOG_SECURITY,
           fmt::sprintf("Warning: The working directory %s is reached by user %s through the "
                        "path entry '%s' of %s %s.",
                        wd, u->m_Name, gov->m_Path, KindName(level->m_Kind), level->m_Name));
  }
}

void GetMappedAliases(const CAccount& user, std::string& out) {
  AccountGuard g(AccountLock());
  for (int i = 0; i < 4; ++i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      if (e.m_Flags.m_Inactive || !e.m_Flags.m_Map || e.m_Alias.empty() || e.m_Path.empty() ||
          e.IsSpecial() || &e == user.m_pRoot)
        continue;
      out += ';';
      out += e.m_Alias;
      out += ';';
      out += e.m_Path;
    }
  }
}

void GetPermissionSummary(const CAccount& user, std::string& out) {
  AccountGuard g(AccountLock());
  struct Item {
    const PathEntry* entry;
    const CAccount* level;
  };
  std::vector<Item> items;  // newest first
  for (int i = 3; i >= 0; --i) {
    const CAccount* rec = Level(user, i);
    if (!rec) continue;
    for (const PathEntry& e : rec->Paths()) {
      auto same = std::find_if(items.begin(), items.end(),
                               [&](const Item& it) { return it.entry->m_Path == e.m_Path; });
      if (same != items.end())
        *same = {&e, rec};
      else
        items.insert(items.begin(), {&e, rec});
    }
  }
  for (const Item& it : items) {
    UserPerms perms;
    GetUserPermsOnPath(user, it.entry->m_Path, perms, nullptr, 0);
    out += fmt::sprintf(" %c%c[%-7s] %-40s : ", it.entry == user.m_pRoot ? 'R' : ' ',
                        it.entry == user.m_pHome ? 'H' : ' ', KindName(it.level->m_Kind),
                        it.entry->m_Path);
    if (it.entry->m_Flags.m_Inactive) {
      out += "*** INACTIVE (Unresolved by VfSys)";
    } else if (perms.m_Deny) {
      out += "All access denied";
    } else {
      const std::pair<uint32_t, const char*> words[] = {
          {uint32_t(perms.m_Create), "Create "},   {uint32_t(perms.m_Delete), "Delete "},
          {uint32_t(perms.m_Execute), "Execute "}, {uint32_t(perms.m_List), "List "},
          {uint32_t(perms.m_Read), "Read "},       {uint32_t(perms.m_Remove), "Remove "},
          {uint32_t(perms.m_Write), "Write "}};
      for (const auto& [v, w] : words)
        if (v == TS_YES) out += w;
      if (perms.m_Map == 1) out += "Maps to rootdir";
    }
    if (perms.m_Recursive) out += " + Applies for subdirs.";
    out += "\r\n";
  }
}

void ListPermissionSummaries(std::string& out, int kind) {
  AccountGuard g(AccountLock());
  for (CAccount* rec = FirstAccount(kind); rec; rec = rec->m_pNext) {
    out += rec->m_Name;
    out += "\r\n";
    GetPermissionSummary(*rec, out);
    out += "\r\n";
  }
}

namespace {

// Rebuilds one record's entry list in place (a working copy of the
// maintenance window shares it), each entry's path given by rebind.
template <typename Fn>
void RebuildPaths(CAccount& rec, Fn rebind) {
  PathList& list = rec.Paths();
  PathList rebuilt;
  for (PathEntry e : list) {
    rebind(e);
    InsertPathEntry(rebuilt, std::move(e), true);
  }
  list.swap(rebuilt);
}

void ConvertAll(bool toVfs) {
  std::lock_guard<std::recursive_mutex> tree(VfsTreeLock());
  AccountGuard g(AccountLock());
  CvfSys* t = g_pVfSys;
  for (int kind = 0; kind < kAccountKinds; ++kind) {
    for (CAccount* rec = FirstAccount(kind); rec; rec = rec->m_pNext) {
      if (!t || rec->m_FileAccess.m_VfsForm == toVfs) continue;
      RebuildPaths(*rec, [&](PathEntry& e) {
        if (e.m_Path == "\\" || e.IsSpecial()) {
          if (!toVfs) e.m_Flags.m_Inactive = 0;
          return;
        }
        if (toVfs) {
          std::string real = e.m_Path;
          if (real.size() > 3 && EndsWithSlash(real)) real.pop_back();
          if (VfSysEntry* f = t->FindByRealPath(real))
            e.m_Path = f == t->Root() ? "\\" : VirtualPathOf(f);
          else
            e.m_Flags.m_Inactive = 1;
        } else if (e.m_Flags.m_Inactive) {
          e.m_Flags.m_Inactive = 0;
        } else if (VfSysEntry* f = t->FindEntry(e.m_Path)) {
          e.m_Path = RealPathOf(f);
        }
      });
      rec->m_FileAccess.m_VfsForm = toVfs;
    }
  }
  ResolveAllUsers();
}

}  // namespace

void ConvertPathsToVfSys() {
  ConvertAll(true);
}
void ConvertPathsFromVfSys() {
  ConvertAll(false);
}

void InstallPathPorts() {
  UpwardPorts& p = Ports();
  p.convertPathsToVfSys = [] {
    std::lock_guard<std::recursive_mutex> tree(VfsTreeLock());
    ConvertPathsToVfSys();
    SetVfsRunningForAccounts(true);
  };
  p.convertPathsFromVfSys = [] {
    std::lock_guard<std::recursive_mutex> tree(VfsTreeLock());
    ConvertPathsFromVfSys();
    SetVfsRunningForAccounts(false);
  };
}

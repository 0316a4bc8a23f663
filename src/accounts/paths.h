// Path access and permissions: turns a client's path argument into a real
// (or virtual) path and the path the client sees, and decides from the path
// entries of the account's whole chain and the tree's permission bits
// whether the access is allowed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "vfs/vfs.h"

// Access modes; each call passes exactly one.
enum : int {
  FA_READ = 1,
  FA_WRITE = 2,
  FA_MKDIR = 8,
  FA_RMDIR = 16,
  FA_DELETE = 32,
  FA_LIST = 64,
  FA_CHDIR = 128,
};

// What GetPath gives on success.
struct GetPathResult {
  std::string realPath;    // real path in DOS form, or a virtual path while a tree runs
  std::string clientPath;  // the same target in the client's style
  size_t namePart = 0;     // where the last component of realPath starts
  uint64_t size = 0;       // file size (FA_READ, FA_DELETE)
  uint64_t time = 0;       // file time, 100 ns since 1601 (FA_READ, FA_DELETE)
};

// Resolves argument for user (a resolved user record) against cwd (the
// connection's client directory) for one access mode. fromHome is true only
// for the login's check of the home directory. Takes the tree lock, then
// AccountLock. False on any refusal, with one debug log line naming the
// failed condition; the result is then not to be used. What FA_WRITE,
// FA_DELETE and FA_RMDIR name (the things a command replaces, removes or
// renames) is refused when it is the server's working directory, a path
// entry of the user's chain, or an ancestor of either.
bool GetPath(CAccount* user, const std::string& argument, GetPathResult& result,
             const std::string& cwd, int mode, bool fromHome);
// The same with the client style given (vfsType as "Visual File System
// Type": 1 DOS style, else UNIX style) instead of read from the settings, for
// the listing worker, which must not read the settings the console replaces.
bool GetPath(CAccount* user, const std::string& argument, GetPathResult& result,
             const std::string& cwd, int mode, bool fromHome, int vfsType);

// The account values the virtual file system checks (name, class, whether
// uploads count as anonymous).
VfsAccount MakeVfsAccount(const CAccount& user);

// Computes user's permissions on path (a real path, or a virtual one while a
// tree runs) from the path entries of its chain, default record first. For
// FA_READ, FA_WRITE and FA_DELETE the path's directory is judged. perms is
// filled in every case; clientPath (when given) receives the path as the
// client sees it, before the style conversion. False when no entry covers
// the path, the governing entry denies access, or the path lies inside the
// server's working directory. Takes AccountLock.
bool GetUserPermsOnPath(const CAccount& user, const std::string& path, UserPerms& perms,
                        std::string* clientPath, int mode);

// What an account may do with one existing object, as the checks of
// GetPath for each command would find it (the tree's own permission bits
// aside): machine-readable listings show it as the perm fact.
struct PathRights {
  bool read = false;          // RETR (a file)
  bool overwrite = false;     // STOR or APPE over it, MFMT (a file)
  bool remove = false;        // DELE or RMD, and RNFR
  bool enter = false;         // CWD (a directory)
  bool list = false;          // LIST, MLSD (a directory)
  bool storeInside = false;   // STOR of a new name inside (a directory)
  bool mkdirInside = false;   // MKD inside (a directory)
  bool deleteInside = false;  // DELE inside (a directory)
};

// The rights of one account on the objects of one directory, worked out
// once for the directory so that each entry of a listing costs no look-up
// and no walk over the path entries: an entry's rights differ from its
// neighbours' only where a path entry names it or lies below it, and those
// entries are found once. dir is the directory (a real path, or a virtual
// one when vfs is set), realDir its real path. The caller adds the tree's
// own test (CheckAccess) per entry. Takes AccountLock while it is made.
class CDirRights {
 public:
  CDirRights(const CAccount& user, std::string dir, std::string realDir, bool vfs);
  // An object named name directly in the directory; realPath is its real
  // path (empty: the directory's real path and name).
  PathRights Entry(std::string_view name, bool isDir, const std::string& realPath) const;
  // The directory itself.
  PathRights Self() const { return At(m_Dir, true, m_RealDir); }
  // Any object, worked out in full (a mapped alias, a link's target).
  PathRights At(const std::string& path, bool isDir, const std::string& realPath) const;

 private:
  struct Inside {
    std::string path;
    bool real;  // compared with real paths (no tree, or an entry the tree could not bind)
  };
  PathRights FileRights(bool ok, const UserPerms& p, std::string_view name, bool pinned,
                        bool inTop) const;
  PathRights DirRights(bool ok, const UserPerms& p, bool createOk, const std::string& path,
                       bool pinned) const;

  const CAccount& m_User;
  std::string m_Dir, m_RealDir;
  bool m_Vfs;
  std::string m_WorkDir;         // the server's working directory in DOS form; empty: none
  std::vector<Inside> m_Inside;  // path entries at or below the directory
  bool m_FileOk = false;         // the files' permissions (judged at the directory)
  UserPerms m_FilePerms;
  bool m_ChildOk = false;  // the permissions of a subdirectory no entry names
  UserPerms m_ChildPerms;
};

// Whether entry covers path for user (whose root entry restricts unmapped
// entries when it is mapped); recursive lets it cover everything below.
bool IsPartOfPath(const CAccount& user, const PathEntry& entry, std::string_view path,
                  bool recursive);

// When the first component of path below user's root is the alias of a
// mapped entry: true, realOut receives the entry's path with the rest of
// path and clientOut that path as the client sees it (client style). The
// outputs may alias path. False (outputs untouched) otherwise.
bool ResolveAliasPath(const CAccount& user, const std::string& path, std::string* realOut,
                      std::string* clientOut);

// Path styles of ConvertPathStyle.
enum : int {
  PS_UNIX = 0,    // real form -> UNIX style ("c:\ftp" -> "/c/ftp", "\" -> "/")
  PS_REAL = 1,    // client path -> real form ("/c/ftp" -> "c:\ftp")
  PS_CLIENT = 2,  // real form -> the client style of "Visual File System Type"
};
std::string ConvertPathStyle(std::string_view in, int style);
// ResolveAliasPath with clientOut in the given style of ConvertPathStyle.
bool ResolveAliasPath(const CAccount& user, const std::string& path, std::string* realOut,
                      std::string* clientOut, int clientStyle);

// Logs a security warning for every user whose path entries reach the server's
// working directory (its governing entry there is not a DENY entry), naming
// the user, the entry and the record that holds it. For the start, while
// the entries hold real paths. Takes AccountLock.
void WarnReachableWorkDir();

// Appends ";alias;path" for every active mapped entry of user's chain (user
// level first) other than its root entry. Takes AccountLock alone.
void GetMappedAliases(const CAccount& user, std::string& out);

// The permission summary of a resolved user for the reports: one line per
// path of its chain. Takes AccountLock.
void GetPermissionSummary(const CAccount& user, std::string& out);
// For each record of kind's list: its name, "\r\n", its summary, "\r\n".
void ListPermissionSummaries(std::string& out, int kind);

// Rebind every record's path entries to virtual paths of the current tree
// (entries without a tree counterpart become inactive) / back to real paths,
// then resolve all users. Take the tree lock, then AccountLock.
void ConvertPathsToVfSys();
void ConvertPathsFromVfSys();

// Fills the virtual file system's start and stop ports (core/ports.h) with
// the translations above, which also switch the accounts' view of the
// running tree (new records in virtual form; the database writer takes the
// tree lock and stores real paths). Call once at start-up, before any tree
// starts.
void InstallPathPorts();

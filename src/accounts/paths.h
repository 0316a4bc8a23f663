// Path access and permissions: turns a client's path argument into a real
// (or virtual) path and the path the client sees, and decides from the path
// entries of the account's whole chain and the tree's permission bits
// whether the access is allowed.
#pragma once
#include <cstdint>
#include <string>

#include "vfs/vfs.h"

class CAccount;
struct PathEntry;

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
// failed condition; the result is then not to be used.
bool GetPath(CAccount* user, const std::string& argument, GetPathResult& result,
             const std::string& cwd, int mode, bool fromHome);

// The account values the virtual file system checks (name, class, whether
// uploads count as anonymous).
VfsAccount MakeVfsAccount(const CAccount& user);

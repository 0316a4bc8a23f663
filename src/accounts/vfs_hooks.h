// What the account code needs from the virtual file system while it runs:
// its tree lock (taken before AccountLock) and the translation of a virtual
// path back to the real path the database stores. The virtual file system
// installs the hooks when it starts and clears them when it stops.
#pragma once
#include <functional>
#include <mutex>
#include <string>

struct VfsAccountHooks {
  // The tree lock, or null when no tree exists.
  std::function<std::recursive_mutex*()> treeLock;
  // Virtual path -> real path; false when the path is not in the tree.
  std::function<bool(const std::string& virt, std::string& real)> toRealPath;
};

// Replaces the hooks (empty hooks: no virtual file system). Main thread only.
void SetVfsAccountHooks(VfsAccountHooks hooks);
const VfsAccountHooks& GetVfsAccountHooks();

// Calls from the virtual file system into subsystems that it does not link
// against by header: filled in by those subsystems at start-up, empty until
// then (an empty hook does nothing).
#pragma once
#include <functional>

struct VfsHooks {
  // Rebinds every account's path entries to virtual paths after a start.
  std::function<void()> convertPathsToVfSys;
  // Rebinds them to real paths before a stop.
  std::function<void()> convertPathsFromVfSys;
  // The number of users online (start and stop are refused while > 0).
  std::function<int()> usersOnline;
};

// The process's hooks.
VfsHooks& GetVfsHooks();

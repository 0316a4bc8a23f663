// The real disk as a listing's directory source, used while no virtual file
// system runs: the platform's directory search on DOS-form real paths, with
// shortcut files resolved and symbolic links shown only where the account may
// reach their targets.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "listing/dir_source.h"
#include "platform/drives.h"

// Decides whether a symbolic link may be shown: target is its canonical
// target (DOS form), isDirectory the target's type. On true, display receives
// the target as the client sees it.
using ListLinkCheck =
    std::function<bool(const std::string& target, bool isDirectory, std::string& display)>;

class DiskDirectorySource : public DirectorySource {
 public:
  // Searches through the process's drive table (Drives()). accountRoot and
  // mapped describe the requesting account (its root path, "\" without one,
  // and its aliases). Without linkCheck symbolic links are left out.
  explicit DiskDirectorySource(std::string accountRoot = "\\", std::vector<MappedAlias> mapped = {},
                               ListLinkCheck linkCheck = {});

  bool HasTree() const override { return false; }
  // searchPath is "dir\pattern", searched as the platform does (FsFindFirst):
  // sorted without regard to case, the server's own files hidden, anything
  // that is neither a regular file nor a directory a system item. A symbolic
  // link that linkCheck lets through comes as a link with its target's type,
  // size and time. Null when nothing matches.
  std::unique_ptr<DirSearch> FindFirst(const std::string& searchPath) override;
  // Opens the subdirectory relative to the parent search's open directory.
  std::unique_ptr<DirSearch> FindChild(DirSearch& parent, const std::string& name,
                                       const std::string& dir, const std::string& pattern) override;
  // The status of path (a link is not followed).
  std::unique_ptr<DirSearch> FindSelf(const std::string& path) override;
  bool LastSearchFailed() const override { return m_LastFailed; }
  std::vector<std::string> LogicalDrives() override { return Drives().LogicalDrives(); }
  bool ResolveShortcut(const std::string& path, std::string& target, bool& isDirectory) override;
  std::string AccountRoot() override { return m_Root; }
  std::vector<MappedAlias> MappedAliases() override { return m_Mapped; }

 private:
  std::string m_Root;
  std::vector<MappedAlias> m_Mapped;
  ListLinkCheck m_LinkCheck;
  bool m_LastFailed = false;
};

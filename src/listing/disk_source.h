// The real disk as a listing's directory source, used while no virtual file
// system runs: DOS-form real paths are mapped through the drive table and
// searched with opendir/lstat.
#pragma once
#include <string>
#include <vector>

#include "listing/dir_source.h"
#include "platform/drives.h"

class DiskDirectorySource : public DirectorySource {
 public:
  // drives must outlive the source. accountRoot and mapped describe the
  // requesting account (its root path, "\" without one, and its aliases).
  explicit DiskDirectorySource(const DriveTable& drives, std::string accountRoot = "\\",
                               std::vector<MappedAlias> mapped = {});

  bool HasTree() const override { return false; }
  // searchPath is "dir\pattern". A pattern without wildcards finds that one
  // name (case folded); otherwise every matching name, sorted without regard
  // to case. Directories are directories; the server's own files are hidden;
  // anything neither a regular file nor a directory (symbolic links too) is
  // a system item. Of names that differ only in case the byte-wise first is
  // kept. Null when the directory cannot be read or nothing matches.
  std::unique_ptr<DirSearch> FindFirst(const std::string& searchPath) override;
  std::vector<std::string> LogicalDrives() override { return m_Drives.LogicalDrives(); }
  // The platform's pattern semantics: "*" matches any run (with
  // backtracking), "?" one character, "*.*" everything; case folded.
  bool Match(std::string_view name, std::string_view pattern) override;
  std::string AccountRoot() override { return m_Root; }
  std::vector<MappedAlias> MappedAliases() override { return m_Mapped; }

 private:
  const DriveTable& m_Drives;
  std::string m_Root;
  std::vector<MappedAlias> m_Mapped;
};

// True for the names of the server's own files (index files), which the
// disk search reports as hidden.
bool IsServerOwnFileName(std::string_view name);

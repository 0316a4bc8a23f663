// The drive table: maps the DOS-form real paths the server works with
// ("c:\srv\ftp") onto POSIX paths ("/srv/ftp"). The table comes from the
// setting Drives in section Platform, "c=/" by default; entries are
// "letter=/posix/root" separated by ";". Drive roots never overlap.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

struct Drive {
  char letter;       // lower case
  std::string root;  // absolute POSIX path without trailing "/" ("/" for the file system root)
};

class DriveTable {
 public:
  // Parses a table; on a bad or overlapping table returns false with a message.
  bool Load(const std::string& table, std::string& error);
  const std::vector<Drive>& Drives() const { return m_Drives; }
  // The drive strings as the platform lists them: "c:\", "d:\", ...
  std::vector<std::string> LogicalDrives() const;

  // "c:\srv\ftp" (or "c:" / "c:\") -> "/srv/ftp". Each existing component is
  // resolved without regard to case (exact name first, then the byte-wise
  // first of the case-folded matches); missing components are kept as given.
  // False for a path without a known drive, or one holding "..", "." or NUL.
  bool DosToPosix(const std::string& dos, std::string& posix) const;
  // "/srv/ftp" -> "c:\srv\ftp"; false for a path outside every drive.
  bool PosixToDos(const std::string& posix, std::string& dos) const;

 private:
  std::vector<Drive> m_Drives;
};

// The table in force for the process (Load is called at start-up; until then "c=/").
DriveTable& Drives();

// Resolves one name inside a POSIX directory without regard to case: the
// exact name when it exists, else the byte-wise first name that folds equal;
// empty when none exists.
std::string ResolveNameInDir(const std::string& dir, const std::string& name);
// The same inside an open directory (any descriptor of it, O_PATH too).
// When the name exists as given and exact is given, *exact receives its
// status (a link not followed).
std::string ResolveNameAt(int dirFd, const std::string& name, struct stat* exact = nullptr);

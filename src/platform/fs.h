// The file-system side of the platform layer: directory search with
// attributes, size and time; status; create, open, delete and rename with
// case-insensitive names; the in-process share-mode table. Every path given
// here is a real path in DOS form ("c:\srv\ftp\a.txt") and is mapped to POSIX
// through the drive table; each component is found without regard to case.
//
// Every call that takes a DOS path resolves it from a descriptor of its
// drive's root and follows no symbolic link below that root: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW one
// component at a time on kernels without openat2. A link on the way fails
// with ELOOP (FsLastError 1921). So a path that was checked and then swapped
// for a link is refused, never followed; a link a caller means to follow is
// resolved to its canonical target (FsCanonicalPath), checked, and that
// target is opened. Only the drive root itself may be reached through links.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

enum : uint32_t {
  FILE_ATTRIBUTE_READONLY = 0x01,
  FILE_ATTRIBUTE_HIDDEN = 0x02,
  FILE_ATTRIBUTE_SYSTEM = 0x04,
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_ATTRIBUTE_TEMPORARY = 0x100,
};

// One item of a directory search.
struct FindData {
  uint32_t dwFileAttributes = 0;
  uint64_t ftCreationTime = 0;    // 100 ns since 1601 (the modification time)
  uint64_t ftLastAccessTime = 0;  // the same value
  uint64_t ftLastWriteTime = 0;   // the same value
  uint64_t nFileSize = 0;
  bool isSymlink = false;  // the item is a symbolic link (attributes are those of the link)
  uint64_t volumeId = 0;   // device and inode: identify a directory during a scan
  uint64_t fileId = 0;
  std::string cFileName;
};

struct FindState;
using FindHandle = FindState*;
inline constexpr FindHandle INVALID_FIND_HANDLE = nullptr;

// Starts a search. pattern is a directory followed by "\" and a name pattern
// ("*" and "?" as on Windows; "*.*" matches every name) or one path without
// wildcards. Items come sorted by name without regard to case; "." and ".."
// come first for a directory other than a drive root when the pattern matches
// them. Names holding control characters or "\" are left out; of names that
// differ only in case the byte-wise first is kept (the others are logged once).
// Returns INVALID_FIND_HANDLE when nothing matches. The caller owns the handle
// and ends it with FsFindClose.
FindHandle FsFindFirst(const std::string& pattern, FindData& data);
bool FsFindNext(FindHandle h, FindData& data);
void FsFindClose(FindHandle h);
// The same search in the subdirectory name (an exact name that the search
// parent has yielded) of parent's directory, opened relative to parent's
// open directory without following a symbolic link, so a recursive walk
// costs the same at any depth. INVALID_FIND_HANDLE when nothing matches or
// the subdirectory cannot be opened (FsLastErrno tells which; EBADF: parent
// is no search over an open directory).
FindHandle FsFindFirstIn(FindHandle parent, const std::string& name, const std::string& pattern,
                         FindData& data);

// Search of a POSIX directory (every item, without "." and ".."), used by the
// tree scan, which walks POSIX paths itself. Same filtering as above.
FindHandle FsFindFirstPosix(const std::string& posixDir, FindData& data);

// Item status of one DOS path (the last component is not followed); false
// when it does not exist or a link lies on the way to it.
bool FsStat(const std::string& dosPath, FindData& data);
// The same status with the path resolved in one walk (each component found
// as FsFindFirst finds one name); linked receives whether any component
// below the drive root, the last one included, is a symbolic link. After a
// link the rest of the path is looked up through it, for the caller to
// check its canonical target. False when the path does not exist or holds
// "." or "..".
bool FsStatWalk(const std::string& dosPath, FindData& data, bool& linked);
// The POSIX path of a DOS path (case-resolved); false outside the drive table.
bool FsPosixPath(const std::string& dosPath, std::string& posix);
// The canonical target of a path (every link followed) in DOS form; false
// when the path does not exist or its target lies outside every drive.
bool FsCanonicalPath(const std::string& dosPath, std::string& dosTarget);

// Opens a regular file: a DOS path as every call here resolves one, or a
// POSIX path of the server's own files (its last component is not followed).
// flags are open(2) flags. The open never waits (a FIFO is not waited for);
// anything but a regular file fails with EACCES. Returns the descriptor,
// owned by the caller, or -1 with FsLastErrno set.
int FsOpenFile(const std::string& path, int flags, mode_t mode = 0666);
// Reads from the descriptor fd until n bytes or the end of the file (an
// interrupted read is repeated); the number of bytes read, fewer on an error.
size_t FsReadUpTo(int fd, void* buf, size_t n);
// Closes a descriptor that FsOpenFile returned.
void FsCloseFile(int fd);

// Identity, size and modification time of a file: what a cache of file
// contents compares to know that the file is unchanged.
struct FsFileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  long mtimeNsec = 0;
  bool regular = false;
  bool operator==(const FsFileStamp&) const = default;
};
// The stamp of path (a POSIX path; a symbolic link as the last component is
// not followed), with one system call; false with FsLastErrno set.
bool FsStampNoFollow(const std::string& path, FsFileStamp& stamp);
// The same following symbolic links (the stamp of the file they lead to).
bool FsStamp(const std::string& path, FsFileStamp& stamp);
// The stamp of an open descriptor; false with FsLastErrno set.
bool FsStampOf(int fd, FsFileStamp& stamp);

// Opens the directory of a DOS path for reading; -1 with FsLastErrno set.
int FsOpenDirectory(const std::string& dosPath);
// For tests: false resolves with the openat walk, as on kernels without openat2.
void FsUseOpenat2ForTest(bool use);

// True for the names of the server's own files in served directories: the
// index files, the temporary files written beside them and the temporary
// files of uploads that replace a file (".~upload.*.tmp").
bool IsServerOwnName(std::string_view name);
// True when a client may create an item of this name: not empty, not "." or
// "..", no control character, no "\" or "/", not one of the server's own names.
bool IsCreatableName(std::string_view name);
// True when the directory of dosPath holds a name that differs from the last
// component of dosPath only in case (a different item would be created).
bool FsCaseClash(const std::string& dosPath);

// Sets the modification (and access) time of the regular file dosPath to
// fileTime (100 ns since 1601); the file is not opened and no link is
// followed. False (FsLastErrno set) when it is missing, is no regular file
// (EACCES) or the system refuses.
bool FsSetFileTime(const std::string& dosPath, uint64_t fileTime);

// Delete a file / remove an empty directory / create a directory. Fail (false,
// with FsLastError set) on an open file (share table), a case clash, a name
// that cannot be created (FsCreateDirectory), or the system's refusal.
bool FsDeleteFile(const std::string& dosPath);
bool FsRemoveDirectory(const std::string& dosPath);
bool FsCreateDirectory(const std::string& dosPath);
// Renames without replacing: an existing target (in any case) fails, except
// a change of case of the same item. Open files cannot be renamed.
bool FsMoveFile(const std::string& from, const std::string& to);
// True when the item from and the directory toDir are on the same drive
// letter and the same file system (device), so that a rename can move the
// item there without copying. False when either cannot be found.
bool FsSameFileSystem(const std::string& from, const std::string& toDir);

// Share modes of open files, kept for the process.
enum class FsOpenMode {
  ReadDenyWrite,  // read; other readers allowed, writers refused
  WriteCreate,    // write exclusive; created or truncated
  WriteAppend,    // write exclusive; created if missing, kept otherwise
  // Write exclusive. An existing regular file stays as it is while a hidden
  // temporary file in its directory is written; Commit() renames that over
  // it, and Close() without Commit() removes it. Anything else (a missing
  // name, a directory, a link) is opened in place as WriteCreate does.
  WriteReplace,
};
// A file opened with a share mode; closed by the destructor. Not copyable.
class CPlatformFile {
 public:
  CPlatformFile() = default;
  ~CPlatformFile();
  CPlatformFile(const CPlatformFile&) = delete;
  CPlatformFile& operator=(const CPlatformFile&) = delete;
  // Moves the open file (its share reservation and a replacing write's
  // temporary file with it); the source is closed afterwards. Assigning
  // closes what the target held first.
  CPlatformFile(CPlatformFile&& other) noexcept;
  CPlatformFile& operator=(CPlatformFile&& other) noexcept;

  // Opens dosPath; false with FsLastError set (32 for a share conflict).
  // Creating modes refuse names that IsCreatableName rejects (5).
  bool Open(const std::string& dosPath, FsOpenMode mode);
  // Opens a POSIX path (the server's own files); no name check, and a
  // symbolic link as the last component is refused unless followLink. Both
  // opens take regular files only and never wait on a FIFO. perm is the
  // mode of a file the open creates.
  bool OpenPosix(const std::string& posixPath, FsOpenMode mode, mode_t perm = 0666,
                 bool followLink = false);
  // Closes the file; a WriteReplace file that was not committed is
  // discarded (its temporary file removed, the original kept).
  void Close();
  // Closes the file and, for a WriteReplace file that replaces another,
  // puts what was written in its place. False (the file still open) when the
  // rename fails.
  bool Commit();
  // True when this file was opened to replace an existing one.
  bool Replacing() const { return !m_Temp.empty(); }
  bool IsOpen() const { return m_Fd >= 0; }
  // Bytes read (0 at the end), -1 on error.
  long Read(void* buf, size_t n);
  // True when all n bytes were written.
  bool Write(const void* buf, size_t n);
  bool Seek(uint64_t offset);
  uint64_t Size() const;
  // The descriptor, for the socket layer's zero-copy send (-1 when closed).
  int Handle() const { return m_Fd; }
  // Flushes the written data to the disk.
  bool Sync();

 private:
  // Reserves the share mode of key, then opens with openFn(flags).
  template <typename OpenFn>
  bool OpenShared(const std::string& key, FsOpenMode mode, OpenFn openFn);
  int m_Fd = -1;
  std::string m_Key;
  // A replacing write: the temporary file's name and the final name, both in
  // the directory open as m_DirFd.
  std::string m_Temp;
  std::string m_Final;
  int m_DirFd = -1;
  FsOpenMode m_Mode = FsOpenMode::ReadDenyWrite;
  friend struct FsReplaceAccess;
};

// --- The server's own files (POSIX paths, relative to the working
// directory or absolute; symbolic links are followed as open(2) does) ---

// Reads the whole regular file path into content; false (FsLastErrno set)
// when it cannot be opened or read.
bool FsReadWholeFile(const std::string& path, std::string& content);
// Creates or truncates path and writes content; false (FsLastErrno set)
// when it cannot be opened or written.
bool FsWriteWholeFile(const std::string& path, std::string_view content, mode_t perm = 0666);
// True when path names an item (a dangling link counts); false otherwise.
bool FsExists(const std::string& path);
// True when path exists and this process may read it.
bool FsReadable(const std::string& path);
// Removes the file path; false (FsLastErrno set) when it cannot be removed.
bool FsRemoveFile(const std::string& path);
// The canonical absolute form of an existing path (every link followed).
bool FsRealPath(const std::string& path, std::string& canonical);
// The process's working directory; false (FsLastErrno set) when unknown.
bool FsCurrentDirectory(std::string& dir);
// Makes dir the process's working directory; false (FsLastErrno set) on failure.
bool FsChangeDirectory(const std::string& dir);

// Whether path (links followed) is a directory.
bool FsIsDirectory(const std::string& path);
// One item of FsListDirectory.
struct FsDirItem {
  std::string name;
  bool directory = false;  // a directory, or a link to one
  bool link = false;       // a symbolic link
};
// Calls visit for each item of the POSIX directory dir ("." and ".." left
// out) in the order the system yields them, until visit returns false.
// False (FsLastErrno set) when dir cannot be opened or reading it fails.
bool FsListDirectory(const std::string& dir, const std::function<bool(const FsDirItem&)>& visit);
// The space this process may still use on the file system of path, in KB;
// false (FsLastErrno set) when it cannot be found.
bool FsAvailableKb(const std::string& path, uint64_t& kb);

// A file of the server's own output (the log and the traffic dumps),
// written through the C library's stream buffer: Write fills the buffer,
// which reaches the file when full, on Flush and on Close. Closed by the
// destructor. Not copyable.
class CStreamFile {
 public:
  enum class Mode {
    kAppend,    // created when missing, written at its end
    kTruncate,  // created or emptied
  };
  CStreamFile() = default;
  ~CStreamFile() { Close(); }
  CStreamFile(const CStreamFile&) = delete;
  CStreamFile& operator=(const CStreamFile&) = delete;

  // Opens path (an open file is closed first); false with FsLastErrno set.
  bool Open(const std::string& path, Mode mode);
  bool IsOpen() const { return m_File != nullptr; }
  void Write(const void* buf, size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  void Flush();
  // True when anything written since the open failed to reach the file so
  // far (call after Flush to know of the writes before it).
  bool Failed() const { return m_Error != 0; }
  // Closes the file. False when anything written since the open failed to
  // reach it (a write, a flush or the close failed); FsLastErrno then holds
  // the first failure's errno (EIO when the system gave none). True when no
  // file was open.
  bool Close();

 private:
  void NoteError();
  std::FILE* m_File = nullptr;
  int m_Error = 0;
};

// How FsReplaceFile names its files: the temporary file and the backup are
// the target's name followed by these suffixes, in the target's directory.
struct FsReplaceOptions {
  std::string tempSuffix = ".tmp";
  // Empty: no backup. Otherwise the previous file (when there is one) is
  // kept under this name as a hard link; where the file system has no hard
  // links it is renamed to it instead.
  std::string backupSuffix;
  mode_t perm = 0666;  // of the new file (the umask applies)
};
// Where FsReplaceFile stopped, and the errno of the failure.
enum class FsReplaceStep { kNone, kCreate, kWrite, kRename };
struct FsReplaceError {
  FsReplaceStep step = FsReplaceStep::kNone;
  int err = 0;
  // The text of err (strerror).
  std::string Text() const;
};
// Replaces the file path as one step: creates the temporary file
// exclusively (a stale one of that name is removed first), lets write fill
// it, flushes it to disk, makes the backup when asked, renames it over path
// and flushes the directory. Saves of the same path in this process take
// turns. On any failure the previous file stays as it was (a renamed backup
// is put back), the temporary file is removed, FsLastErrno and *error say
// what failed, and the result is false. write returns false when it could
// not produce the content (its last failed Write gives the errno; EIO
// otherwise).
bool FsReplaceFile(const std::string& path, const FsReplaceOptions& opt,
                   const std::function<bool(CPlatformFile&)>& write,
                   FsReplaceError* error = nullptr);
bool FsReplaceFile(const std::string& path, std::string_view content,
                   const FsReplaceOptions& opt = {}, FsReplaceError* error = nullptr);
// For tests: replaces the final rename of FsReplaceFile (names relative to
// the target's directory); null restores rename(2).
void FsSetReplaceRenameForTest(std::function<int(const char*, const char*)> fn);

// The Windows file error number of the last failed call of this thread
// (2 not found, 3 path not found, 5 access denied, 32 sharing violation,
// 80 file exists, 112 disk full, 145 directory not empty, ...).
uint32_t FsLastError();
// The errno of the last failed call of this thread.
int FsLastErrno();
void FsSetLastErrno(int err);
// errno -> Windows file error number.
uint32_t WinFileError(int err);
// errno -> cause code 0..14 of the index file writer.
int FileCauseCode(int err);
// The text of a cause code ("Unknown error" outside 0..14).
const char* FileCauseText(int cause);

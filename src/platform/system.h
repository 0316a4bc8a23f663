// Process-level services: the single-instance lock of a working directory,
// the OS name, the process priority, the socket capacity, memory and disk
// figures.
#pragma once
#include <cstdint>
#include <string>

// Takes an exclusive, non-blocking flock on path (created if needed) and
// keeps the descriptor open. Returns the descriptor, or -1 when another
// process holds the lock or the file cannot be opened. The kernel releases
// the lock when the process ends, so a crash leaves no stale lock.
int AcquireLockFile(const std::string& path);
// Releases and closes a descriptor returned by AcquireLockFile (-1: nothing).
void ReleaseLockFile(int fd);

// The working directory held open for the whole run, so that a move or a
// replacement of it (or of one of its ancestors) is noticed.
// WorkDirGuardOpen opens the current directory by descriptor and remembers
// its absolute path; false when it cannot be opened. WorkDirGuardClose gives
// it back. WorkDirIntact is true while the remembered path still names the
// held directory (same device and inode), and also while no guard is open.
bool WorkDirGuardOpen();
void WorkDirGuardClose();
bool WorkDirIntact();
// The absolute path the guard was opened under (empty without a guard).
const std::string& WorkDirGuardPath();
// Whether the server may write the file name: an absolute name always, a
// name relative to the working directory only while WorkDirIntact (the
// server's files are not written over a moved or replaced directory).
bool WorkDirWritable(const std::string& fileName);

// "Linux <release> (<machine>)", or "UNKNOWN" when uname fails.
std::string OsName();

// Maps the server priority 0..3 (realtime, high, normal, low) onto nice
// values -20, -10, 0, 19. Other values change nothing and return true.
// False (errno set) when the system refuses.
bool SetServerPriority(int priority);

// Raises the soft open-file limit to the hard limit and returns the number
// of sockets the process may hold, at most 65535.
uint16_t SocketCapacity();

// Total physical memory in bytes (0 when unknown).
uint64_t TotalMemoryBytes();
// Free bytes for unprivileged users on the file system holding path; false
// when it cannot be read.
bool FreeDiskBytes(const std::string& path, uint64_t& bytes);

// Ignores SIGPIPE for the whole process (writes to a closed peer fail with
// an error instead of ending the process).
void IgnoreSigpipe();

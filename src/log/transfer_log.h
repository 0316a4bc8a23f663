// The transfer log: one line per file transfer that ended, complete or
// aborted, in the xferlog format that FTP log analysers read:
//
//   current-time transfer-time remote-host file-size filename transfer-type
//   special-action-flag direction access-mode username service-name
//   authentication-method authenticated-user-id completion-status
//
// Lines are kept in memory and appended at the log's once-a-second flush;
// the file stays open between flushes and is opened again by name after
// Reopen (SIGHUP, after a rotation). The process's log (CSystemLog) owns
// the one transfer log and guards it with its lock.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/fs.h"

// One transfer as the log records it.
struct TransferRecord {
  time_t end = 0;          // wall-clock time of the end
  long seconds = 0;        // time the transfer took (0 is written as 1)
  std::string remoteHost;  // the client's address
  uint64_t bytes = 0;      // bytes moved by this transfer
  std::string fileName;    // the file's path on the server
  bool binary = false;     // TYPE I ("b"), else TYPE A ("a")
  bool incoming = false;   // upload ("i"), else download ("o")
  bool anonymous = false;  // access mode "a" (anonymous) or "r" (real user)
  std::string user;        // the user name; for anonymous access the e-mail address given
  bool complete = false;   // "c", else "i" (aborted)
};

// The line of a record, ending in a line feed. The time is local time in
// the C library's ctime form ("Mon Jan  2 13:05:09 2026"); blanks and
// control characters inside a field become "_", so that every line has its
// fourteen fields whatever a client named.
std::string FormatXferlogLine(const TransferRecord& r);

class CTransferLog {
 public:
  // The file name (relative to the working directory or absolute); empty
  // turns the log off. A change closes the current file.
  void SetFile(const std::string& name);
  bool On() const { return !m_Name.empty(); }
  // Keeps the record's line for the next Flush (nothing when off).
  void Add(const TransferRecord& r);
  // Appends the kept lines to the file, opening it when needed. False when
  // the file cannot be opened or written: those lines are lost (counted),
  // and the next flush opens the file again.
  bool Flush();
  // Closes the file; the next Flush opens the name again.
  void Reopen();
  uint64_t LostLines() const { return m_Lost; }

 private:
  std::string m_Name;
  std::string m_Pending;
  size_t m_PendingLines = 0;
  CStreamFile m_File;
  uint64_t m_Lost = 0;
};

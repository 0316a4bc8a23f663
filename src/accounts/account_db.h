// The account database file: every record of the four lists in one binary
// file whose bytes all pass through a three-key scrambler, written as a
// whole through a temporary file that is flushed to disk and renamed over
// the old file (which is kept as the backup): FsReplaceFile.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"

class CIniFile;

inline constexpr const char* kAccountDbFile = "RozEverar.dat";
// Version 5 adds the two TLS requirements at the end of every record.
inline constexpr int kAccountDbVersion = 5;
inline constexpr int kAccountDbHeaderSize = 64;

// The three scramble keys (section "Platform", keys "Database Key A/B/C").
struct ScrambleKeys {
  std::string a, b, c;
};
// The built-in keys (95, 76 and 13 bytes).
ScrambleKeys DefaultScrambleKeys();
// The keys of the settings file; a missing or empty key takes its built-in value.
ScrambleKeys ScrambleKeysFromSettings(const CIniFile& ini);

// A file whose every byte, header included, is scrambled in file order.
// Data passes through a 1024-byte work buffer; I/O below it is buffered.
// Not copyable; closes on destruction (a writer that was not closed with
// Close() is left incomplete and Close() reports the error).
class CScrambledFile {
 public:
  enum Mode { kRead, kWrite };
  explicit CScrambledFile(ScrambleKeys keys);
  ~CScrambledFile();
  CScrambledFile(const CScrambledFile&) = delete;
  CScrambledFile& operator=(const CScrambledFile&) = delete;

  // kWrite creates or truncates (mode 0600); kRead opens an existing file.
  // Resets the scrambler. False when the file cannot be opened.
  bool Open(const std::string& name, Mode mode);
  // A writer into a file the caller has open (the temporary file of a
  // replacing save); Close() flushes into it and leaves it open.
  void Attach(CPlatformFile& out);
  // Writes count bytes; false after any write error (later writes do nothing).
  bool Write(const void* bytes, size_t count);
  // Reads up to count bytes; returns the number read, 0 at the end of the file.
  size_t Read(void* bytes, size_t count);
  bool WriteInt(int32_t v);
  // False when fewer than 4 bytes remain.
  bool ReadInt(int32_t& v);
  bool WriteString(const std::string& s);
  // Reads a string item. Returns the number of text bytes read, or -1 when
  // the item is cut short, its length is negative or larger than what the
  // file still holds (nothing unbounded is allocated).
  long ReadString(std::string& s);
  // Writer: flushes the buffer and, with sync, the file to disk; then closes.
  // False when anything failed. Reader: closes, true.
  bool Close(bool sync = false);

  // Bytes not yet read (reader).
  uint64_t Remaining() const { return m_Size - m_Pos; }
  // Version of the file being read; set by the loader from the header.
  int m_Version = kAccountDbVersion;

 private:
  void Reset(Mode mode);
  void Scramble(unsigned char* p, size_t n);
  bool FlushOut();

  ScrambleKeys m_Keys;
  size_t m_PosA = 0, m_PosB = 0, m_PosC = 0;
  // A[i] + B[j] + C[k] over one full period of the three positions (when the
  // period is short enough to tabulate), and the position in it.
  std::vector<uint16_t> m_Period;
  size_t m_PeriodPos = 0;
  uint32_t m_Counter = 0;
  unsigned char m_Work[1024];
  CPlatformFile m_Own;              // the file Open opened
  CPlatformFile* m_File = nullptr;  // the file in use (m_Own or an attached one)
  Mode m_Mode = kRead;
  bool m_Failed = false;
  std::string m_Io;     // buffered bytes below the scrambler
  size_t m_IoPos = 0;   // reader: next byte of m_Io
  uint64_t m_Size = 0;  // reader: file size
  uint64_t m_Pos = 0;   // reader: bytes handed out
};

// What LoadAccounts does with a missing database.
struct LoadOptions {
  // Save the built-ins of a new database at once (the server); the accounts
  // tool's read-only commands leave the directory untouched.
  bool saveNew = true;
};

// Reads the database of the working directory into the (emptied) lists.
// A missing database with a backup loads the backup (logged). A missing one
// without backup, or one without a default record, gets the built-in records
// (the file is never truncated; the built-ins are saved when saveNew).
// Returns false when the database cannot be used (unknown format, a file
// that exists but cannot be read, a new database that cannot be written);
// error then holds the message for the operator. Ends with ResolveAllUsers.
bool LoadAccounts(std::string* error = nullptr, LoadOptions opt = {});

// Writes every record through "RozEverar.dat.tmp" (flushed to disk), keeps
// the old file as "RozEverar.dat.bak" (a hard link) and renames the
// temporary file over the database, then flushes the directory. Returns
// false (and logs) when the temporary file cannot be written or the final
// rename fails; the database file then stays as it was.
bool SaveAccounts();

// Writes the header and every record to an open writer (benchmarks, tests).
bool WriteAccounts(CScrambledFile& f);
// Reads records from an open reader positioned after the header.
void ReadAccounts(CScrambledFile& f);

// Test seam: replaces the final rename(2) of SaveAccounts; null restores it.
void SetRenameForTest(std::function<int(const char*, const char*)> fn);

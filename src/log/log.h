// The categorised event log. LogMsg filters a line against the categories
// switched on, stamps it and keeps it in memory; FlushLog (once a second)
// appends the pending lines to the log file and to the console's log window.
// Two optional debug dumps record every byte of control and data connections.
// Beside it the log keeps the transfer log (log/transfer_log.h), flushed with
// it.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "log/transfer_log.h"
#include "platform/fs.h"
#include "platform/ini_file.h"
#include "platform/log_sink.h"

// The "IS_LOG" settings.
struct LogOptions {
  int debug = 0;                        // LK_DEBUG
  int errors = 1;                       // LK_ERRORS
  std::string logFile = "LogFile.txt";  // LK_LOGFILE
  int inout = 1;                        // LK_INOUT
  int security = 1;                     // LK_SECURITY
  int warnings = 0;                     // "LK_WARNINGS " (key ends with a blank)
  int fileAccess = 1;                   // LK_FILEACCESS
  std::string dbLogFile;                // LK_DBLOGFILE: control-channel dump
  std::string dbDataLogFile;            // LK_DBDATALOGFILE: data-channel dump
  int logLines = 50;                    // LK_LOGLINES, 3 to 500

  void Load(const CIniFile& ini);
  void Save(CIniFile& ini) const;
};

class CSystemLog {
 public:
  // Reads IS_LOG from ini and opens the debug dump files that are named.
  explicit CSystemLog(const CIniFile& ini);
  ~CSystemLog();

  void LogMsg(int category, const char* text);
  // True when lines of category are kept (switched on, or LOG_SYSTEM).
  bool Enabled(int category) const;
  // Moves pending lines to the log file and the window; called every tick.
  void FlushLog();
  // Final flush; closes every file.
  void CloseLog();
  // After a rotation (SIGHUP): files kept open (the transfer log) are
  // closed, so the next flush opens them again by name. The log file is
  // opened by name at every flush anyway.
  void ReopenFiles();

  // The transfer log: its file (empty: off) and one line per transfer that
  // ended; the line is written at the next flush. Callable from any thread.
  void SetTransferLog(const std::string& fileName);
  bool TransferLogOn() const;
  void LogTransfer(const TransferRecord& record);

  // Lines kept (that passed the filter) since the start, by category bit:
  // index 0 for LOG_DEBUG (0x01) up to 6 for LOG_SYSTEM (0x40). A line of
  // several categories counts in each.
  std::array<uint64_t, 7> LinesByCategory() const;

  bool ControlDumpOn() const { return m_CtrlDump.IsOpen(); }
  bool DataDumpOn() const { return m_DataDump.IsOpen(); }
  void LogControlData(const char* tag, const char* bytes, size_t count);
  void LogTransferData(const char* tag, const char* bytes, size_t count);

  // Options as the "Log Options" dialog edits them. SetOptions applies them
  // to the live object (a newly named dump file is created empty and the
  // dump starts) and writes them to the IS_LOG section.
  LogOptions Options() const;
  void SetOptions(const LogOptions& opt, CIniFile& ini);

  // The log window: the newest lines first, at most LK_LOGLINES.
  std::deque<std::string> WindowLines() const;
  // Lines that could not be written to the log file (it cannot be opened,
  // or writing it failed) since the start; they still reach the window. The
  // first loss is also reported on stderr, once.
  uint64_t LostLines() const;
  // Called on the flushing thread for each line added to the window.
  std::function<void(const std::string&)> onWindowLine;
  // Called for lines of the error, security and warning categories when the
  // "Log Event Sound" file (soundFile) is set.
  std::function<void(const std::string&)> onSound;
  std::string soundFile;

  // Adds a line to a window list, newest first, trimmed to the limit.
  static void AddWindowLine(std::deque<std::string>& lines, const std::string& line, int limit);

 private:
  int EnabledMask() const;
  static void Dump(CStreamFile& f, const char* tag, const char* bytes, size_t count);

  mutable std::recursive_mutex m_Lock;
  std::string m_Pending;
  LogOptions m_Opt;
  CStreamFile m_LogFile;
  CStreamFile m_CtrlDump;
  CStreamFile m_DataDump;
  std::deque<std::string> m_Window;
  uint64_t m_Lost = 0;
  bool m_LossReported = false;
  CTransferLog m_Transfers;
  bool m_TransferLogFailing = false;  // logged once until a flush succeeds again
  std::array<uint64_t, 7> m_ByCategory{};
};

// The process's log; null before start-up creates it (LogMsg then drops lines).
extern CSystemLog* g_pLog;

// The log call of every subsystem; callable from any thread.
void LogMsg(int category, const char* text);
// True when the process's log keeps lines of category, so a caller can skip
// formatting a line that would be dropped. False without a log.
bool LogEnabled(int category);
inline void LogMsg(int category, const std::string& text) {
  LogMsg(category, text.c_str());
}

// CSystemLog: filter, stamp and batch log lines; debug dumps of raw traffic.
#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/system.h"

CSystemLog* g_pLog = nullptr;

void LogMsg(int category, const char* text) {
  if (g_pLog) g_pLog->LogMsg(category, text);
}

namespace {
// The platform code logs through this sink.
[[maybe_unused]] const bool g_PlatformSinkSet =
    (SetPlatformLogSink([](int c, const char* t) { LogMsg(c, t); }), true);
}  // namespace

namespace {
constexpr const char* kSection = "IS_LOG";
constexpr size_t kLineRoom = 511;
}  // namespace

void LogOptions::Load(const CIniFile& ini) {
  *this = LogOptions{};
  ini.GetInt(kSection, "LK_DEBUG", debug, 0);
  ini.GetInt(kSection, "LK_ERRORS", errors, 1);
  ini.GetString(kSection, "LK_LOGFILE", logFile, "LogFile.txt");
  ini.GetInt(kSection, "LK_INOUT", inout, 1);
  ini.GetInt(kSection, "LK_SECURITY", security, 1);
  ini.GetInt(kSection, "LK_WARNINGS ", warnings, 0);
  ini.GetInt(kSection, "LK_FILEACCESS", fileAccess, 1);
  ini.GetString(kSection, "LK_DBLOGFILE", dbLogFile, "");
  ini.GetString(kSection, "LK_DBDATALOGFILE", dbDataLogFile, "");
  ini.GetInt(kSection, "LK_LOGLINES", logLines, 50);
  if (logLines < 3) logLines = 3;
  if (logLines > 500) logLines = 500;
}

void LogOptions::Save(CIniFile& ini) const {
  CIniFile::Batch batch(ini);
  ini.WriteInt(kSection, "LK_DEBUG", debug);
  ini.WriteInt(kSection, "LK_ERRORS", errors);
  ini.WriteString(kSection, "LK_LOGFILE", logFile);
  ini.WriteInt(kSection, "LK_INOUT", inout);
  ini.WriteInt(kSection, "LK_SECURITY", security);
  ini.WriteInt(kSection, "LK_WARNINGS ", warnings);
  ini.WriteInt(kSection, "LK_FILEACCESS", fileAccess);
  ini.WriteString(kSection, "LK_DBLOGFILE", dbLogFile);
  ini.WriteString(kSection, "LK_DBDATALOGFILE", dbDataLogFile);
  ini.WriteInt(kSection, "LK_LOGLINES", logLines);
}

CSystemLog::CSystemLog(const CIniFile& ini) {
  m_Opt.Load(ini);
  if (!m_Opt.dbLogFile.empty()) m_CtrlDump.Open(m_Opt.dbLogFile, CStreamFile::Mode::kTruncate);
  if (!m_Opt.dbDataLogFile.empty())
    m_DataDump.Open(m_Opt.dbDataLogFile, CStreamFile::Mode::kTruncate);
}

CSystemLog::~CSystemLog() {
  CloseLog();
}

int CSystemLog::EnabledMask() const {
  int m = LOG_SYSTEM;
  if (m_Opt.debug) m |= LOG_DEBUG;
  if (m_Opt.errors) m |= LOG_ERROR;
  if (m_Opt.fileAccess) m |= LOG_FILEACCESS;
  if (m_Opt.inout) m |= LOG_INOUT;
  if (m_Opt.security) m |= LOG_SECURITY;
  if (m_Opt.warnings) m |= LOG_WARNING;
  return m;
}

bool LogEnabled(int category) {
  return g_pLog && g_pLog->Enabled(category);
}

bool CSystemLog::Enabled(int category) const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return (category & EnabledMask()) != 0;
}

void CSystemLog::LogMsg(int category, const char* text) {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  if ((category & EnabledMask()) == 0) return;
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d %02d %02d %02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min);
  char line[kLineRoom + 1];
  snprintf(line, sizeof line, "[%s%s%s%s%s%s%s %s] %s\n", (category & LOG_SYSTEM) ? "S" : "",
           (category & LOG_DEBUG) ? "D" : "", (category & LOG_ERROR) ? "E" : "",
           (category & LOG_FILEACCESS) ? "F" : "", (category & LOG_INOUT) ? "L" : "",
           (category & LOG_SECURITY) ? "C" : "", (category & LOG_WARNING) ? "W" : "", stamp,
           text ? text : "");
  std::string s = line;
  if (s.empty() || s.back() != '\n') s += '\n';  // a cut line still ends the line
  if ((category & (LOG_ERROR | LOG_SECURITY | LOG_WARNING)) && !soundFile.empty() && onSound)
    onSound(soundFile);
  m_Pending += s;
  for (size_t bit = 0; bit < m_ByCategory.size(); ++bit)
    if (category & (1 << bit)) ++m_ByCategory[bit];
}

std::array<uint64_t, 7> CSystemLog::LinesByCategory() const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return m_ByCategory;
}

void CSystemLog::SetTransferLog(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  m_Transfers.SetFile(fileName);
}

bool CSystemLog::TransferLogOn() const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return m_Transfers.On();
}

void CSystemLog::LogTransfer(const TransferRecord& record) {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  m_Transfers.Add(record);
}

void CSystemLog::ReopenFiles() {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  m_Transfers.Reopen();
}

void CSystemLog::AddWindowLine(std::deque<std::string>& lines, const std::string& line, int limit) {
  lines.push_front(line);
  while (static_cast<int>(lines.size()) > limit) lines.pop_back();
}

void CSystemLog::FlushLog() {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  // The transfer lines first: a failure to write them is logged below.
  if (m_Transfers.Flush()) {
    m_TransferLogFailing = false;
  } else if (!m_TransferLogFailing) {
    m_TransferLogFailing = true;
    LogMsg(LOG_ERROR, "Unable to write the transfer log.");
  }
  if (m_Pending.empty()) return;
  // Nothing is written over a moved or replaced working directory.
  int openError = 0;
  if (!m_LogFile.IsOpen() && !m_Opt.logFile.empty() && WorkDirWritable(m_Opt.logFile)) {
    if (!m_LogFile.Open(m_Opt.logFile, CStreamFile::Mode::kAppend)) {
      openError = FsLastErrno();
      LogMsg(LOG_ERROR, "Unable to open logfile for append.");
    }
  }
  std::string pending;
  pending.swap(m_Pending);
  uint64_t lines = 0;
  size_t pos = 0;
  while (pos < pending.size()) {
    size_t end = pending.find('\n', pos);
    if (end == std::string::npos) end = pending.size();
    std::string l = pending.substr(pos, end - pos);
    pos = end + 1;
    if (l.empty()) continue;
    ++lines;
    if (m_LogFile.IsOpen()) {
      m_LogFile.Write(l);
      m_LogFile.Write("\n");
    }
    AddWindowLine(m_Window, l, m_Opt.logLines);
    if (onWindowLine) onWindowLine(l);
  }
  // A write error shows at the latest when the file is closed; the lines of
  // this flush then count as lost (some may have reached the file).
  int error = openError;
  if (m_LogFile.IsOpen()) error = m_LogFile.Close() ? 0 : FsLastErrno();
  if (m_Opt.logFile.empty() || error == 0) return;
  m_Lost += lines;
  if (!m_LossReported) {
    m_LossReported = true;
    fprintf(stderr, "vireo: log lines are lost: cannot write the log file %s: %s\n",
            m_Opt.logFile.c_str(), strerror(error));
  }
}

uint64_t CSystemLog::LostLines() const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return m_Lost;
}

void CSystemLog::CloseLog() {
  FlushLog();
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  for (CStreamFile* f : {&m_CtrlDump, &m_DataDump, &m_LogFile}) f->Close();
  m_Transfers.Reopen();
}

void CSystemLog::Dump(CStreamFile& f, const char* tag, const char* bytes, size_t count) {
  if (!f.IsOpen()) return;
  f.Write("[" + std::string(tag) + " " + std::to_string(static_cast<int>(count)) + "]");
  f.Flush();
  f.Write(bytes, count);
  f.Flush();
}

void CSystemLog::LogControlData(const char* tag, const char* bytes, size_t count) {
  Dump(m_CtrlDump, tag, bytes, count);
}

void CSystemLog::LogTransferData(const char* tag, const char* bytes, size_t count) {
  Dump(m_DataDump, tag, bytes, count);
}

LogOptions CSystemLog::Options() const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return m_Opt;
}

void CSystemLog::SetOptions(const LogOptions& opt, CIniFile& ini) {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  bool newCtrl = !opt.dbLogFile.empty() && opt.dbLogFile != m_Opt.dbLogFile;
  bool newData = !opt.dbDataLogFile.empty() && opt.dbDataLogFile != m_Opt.dbDataLogFile;
  m_Opt = opt;
  if (m_Opt.logLines < 3) m_Opt.logLines = 3;
  if (m_Opt.logLines > 500) m_Opt.logLines = 500;
  while (static_cast<int>(m_Window.size()) > m_Opt.logLines) m_Window.pop_back();
  if (newCtrl) {
    m_CtrlDump.Open(m_Opt.dbLogFile, CStreamFile::Mode::kTruncate);
  }
  if (newData) {
    m_DataDump.Open(m_Opt.dbDataLogFile, CStreamFile::Mode::kTruncate);
  }
  m_Opt.Save(ini);
}

std::deque<std::string> CSystemLog::WindowLines() const {
  std::lock_guard<std::recursive_mutex> g(m_Lock);
  return m_Window;
}

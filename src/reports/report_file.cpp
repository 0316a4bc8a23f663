// Report output files: create, write completely, close, and never leave a
// half-written file behind.
#include "reports/report_file.h"

// Writes one text to one file: a failed Write sets m_Failed, which stops further writes and makes
// Close delete the file.
CReportFile::~CReportFile() {
  Close();
}

bool CReportFile::Open(const std::string& path) {
  Close();
  m_Path = path;
  m_Failed = false;
  return m_File.OpenPosix(path, FsOpenMode::WriteCreate, 0666, true);
}

bool CReportFile::Write(const std::string& text) {
  if (!m_File.IsOpen() || m_Failed) return false;
  if (!m_File.Write(text.data(), text.size())) m_Failed = true;
  return !m_Failed;
}

bool CReportFile::Close() {
  // Gives false on an already closed file, so the destructor's call after an explicit Close does
  // nothing.
  if (!m_File.IsOpen()) return false;
  m_File.Close();
  bool ok = !m_Failed;
  if (!ok) FsRemoveFile(m_Path);
  return ok;
}

bool WriteReportFile(const std::string& path, const std::string& text) {
  CReportFile f;
  if (!f.Open(path)) return false;
  // The result can be ignored because Close reports the same failure.
  f.Write(text);
  return f.Close();
}

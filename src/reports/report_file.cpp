// Report output files: create, write completely, close, and never leave a
// half-written file behind.
#include "reports/report_file.h"

CReportFile::~CReportFile() {
  Close();
}

bool CReportFile::Open(const std::string& path) {
  Close();
  m_Path = path;
  m_Failed = false;
  m_File = std::fopen(path.c_str(), "wb");
  return m_File != nullptr;
}

bool CReportFile::Write(const std::string& text) {
  if (!m_File || m_Failed) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), m_File) != text.size())
    m_Failed = true;
  return !m_Failed;
}

bool CReportFile::Close() {
  if (!m_File) return false;
  bool ok = std::fclose(m_File) == 0 && !m_Failed;
  m_File = nullptr;
  if (!ok) std::remove(m_Path.c_str());
  return ok;
}

bool WriteReportFile(const std::string& path, const std::string& text) {
  CReportFile f;
  if (!f.Open(path)) return false;
  f.Write(text);
  return f.Close();
}

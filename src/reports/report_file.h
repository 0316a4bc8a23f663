// Writing report texts to their files, shared by every report.
#pragma once
#include <string>

#include "platform/fs.h"

// What a report run hands back to the console: whether the file was
// written, its path and the text it holds (so the console can show the text
// without reading the file again).
struct ReportResult {
  bool ok = false;
  std::string path;
  std::string text;
};

// A report output file: created (replacing an old file) by Open, written,
// and closed. A write or close failure removes the partial file.
class CReportFile {
 public:
  CReportFile() = default;
  ~CReportFile();
  CReportFile(const CReportFile&) = delete;
  CReportFile& operator=(const CReportFile&) = delete;

  // Creates or truncates path for writing. False when it cannot be created.
  bool Open(const std::string& path);
  // Writes all of text; false (and nothing more is written) after a failure.
  bool Write(const std::string& text);
  // Closes the file; false when any write or the close failed, in which
  // case the file has been removed.
  bool Close();

 private:
  CPlatformFile m_File;
  std::string m_Path;
  bool m_Failed = false;
};

// Writes text to path as one file (Open, Write, Close). False on failure.
bool WriteReportFile(const std::string& path, const std::string& text);

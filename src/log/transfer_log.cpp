// The transfer log's line format and its batched, reopenable file.
#include "log/transfer_log.h"

#include <cstdio>

#include "platform/system.h"

namespace {
// A field without blanks or control characters: each becomes "_"; an
// empty field is "*".
std::string Field(const std::string& s) {
  if (s.empty()) return "*";
  std::string out = s;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) c = '_';
  }
  return out;
}
}  // namespace

std::string FormatXferlogLine(const TransferRecord& r) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm lt {};
  time_t t = r.end;
  localtime_r(&t, &lt);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%s %s %2d %02d:%02d:%02d %d", kDays[lt.tm_wday % 7],
           kMonths[lt.tm_mon % 12], lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
           lt.tm_year + 1900);
  std::string line = stamp;
  line += ' ' + std::to_string(r.seconds > 0 ? r.seconds : 1);
  line += ' ' + Field(r.remoteHost);
  line += ' ' + std::to_string(r.bytes);
  line += ' ' + Field(r.fileName);
  line += r.binary ? " b" : " a";
  line += " _";  // no compression, tar or other special action
  line += r.incoming ? " i" : " o";
  line += r.anonymous ? " a " : " r ";
  line += Field(r.user);
  line += " ftp 0 *";  // service; no RFC 931 authentication, so no authenticated id
  line += r.complete ? " c\n" : " i\n";
  return line;
}

void CTransferLog::SetFile(const std::string& name) {
  if (name == m_Name) return;
  m_File.Close();
  m_Name = name;
}

void CTransferLog::Add(const TransferRecord& r) {
  if (!On()) return;
  m_Pending += FormatXferlogLine(r);
  ++m_PendingLines;
}

bool CTransferLog::Flush() {
  if (m_Pending.empty()) return true;
  std::string lines;
  lines.swap(m_Pending);
  size_t count = m_PendingLines;
  m_PendingLines = 0;
  // Nothing is written over a moved or replaced working directory.
  if (!m_File.IsOpen() &&
      (!WorkDirWritable(m_Name) || !m_File.Open(m_Name, CStreamFile::Mode::kAppend))) {
    m_Lost += count;
    return false;
  }
  m_File.Write(lines);
  m_File.Flush();
  if (!m_File.Failed()) return true;
  m_File.Close();
  m_Lost += count;
  return false;
}

void CTransferLog::Reopen() {
  m_File.Close();
}

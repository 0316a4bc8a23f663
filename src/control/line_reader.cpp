// CLineReader: Telnet stripping, line cutting and dropping of over-long lines.
#include "control/line_reader.h"

#include <cstring>

namespace {
constexpr unsigned char kIac = 255;
constexpr unsigned char kWill = 251;  // WILL, WONT, DO, DONT are 251..254
constexpr unsigned char kFirstCommand = 240;
}  // namespace

size_t CLineReader::StripTelnet(char* p, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (m_Telnet == 2) {  // the option byte of a negotiation
      m_Telnet = 0;
      continue;
    }
    if (m_Telnet == 1) {
      m_Telnet = 0;
      if (c == kIac) {
        p[out++] = static_cast<char>(c);
      } else if (c >= kWill) {
        m_Telnet = 2;
      } else if (c < kFirstCommand) {
        p[out++] = static_cast<char>(c);  // no command: only the IAC goes
      }
      continue;
    }
    if (c == kIac) {
      m_Telnet = 1;
      continue;
    }
    p[out++] = static_cast<char>(c);
  }
  return out;
}

void CLineReader::Received(size_t n) {
  char* p = Tail();
  n = StripTelnet(p, n);
  if (!m_Dropping) {
    m_Len += n;
    return;
  }
  size_t end = 0;  // bytes up to and including the LF of CR LF
  for (size_t i = 0; i < n && end == 0; ++i) {
    if (p[i] == '\n' && (i > 0 ? p[i - 1] == '\r' : m_DropCR)) end = i + 1;
  }
  if (end == 0) {
    m_DropCR = n > 0 ? p[n - 1] == '\r' : m_DropCR;
    return;
  }
  memmove(p, p + end, n - end);
  m_Len += n - end;
  m_Dropping = false;
  m_DropCR = false;
  m_Ended = true;
}

CLineReader::Result CLineReader::Next(std::string& line) {
  if (m_Ended) {
    m_Ended = false;
    return kOverlong;
  }
  for (size_t i = 0; i + 1 < m_Len; ++i) {
    if (m_Buf[i] != '\r' || m_Buf[i + 1] != '\n') continue;
    size_t len = i + 2;
    line.assign(m_Buf, len);
    memmove(m_Buf, m_Buf + len, m_Len - len);
    m_Len -= len;
    return kLine;
  }
  if (m_Len >= kMaxLineBytes) {
    m_DropCR = m_Buf[m_Len - 1] == '\r';
    m_Len = 0;
    m_Dropping = true;
  }
  return kNone;
}

bool CLineReader::AnyLine(const std::function<bool(std::string_view)>& visit) const {
  size_t start = 0;
  for (size_t i = 0; i + 1 < m_Len; ++i) {
    if (m_Buf[i] != '\r' || m_Buf[i + 1] != '\n') continue;
    if (visit(std::string_view(m_Buf + start, i + 2 - start))) return true;
    start = i + 2;
    ++i;
  }
  return false;
}

// CIniFile: the profile file format on plain files. Lines are read with LF or
// CR LF ends and written with CR LF.
#include "platform/ini_file.h"

#include <vector>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxValue = 260;

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string text;
  if (!FsReadWholeFile(file, text)) return lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Section name of a "[name]" line, or nullopt-like false.
bool SectionOf(const std::string& line, std::string& name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = t.substr(1, close - 1);
  return true;
}

// Key of a "key=value" line (the key keeps inner and trailing blanks, as in
// "LK_WARNINGS "); false for lines that are not entries.
bool EntryOf(const std::string& line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = line.substr(0, eq);
  size_t b = key.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  key = key.substr(b);
  value = line.substr(eq + 1);
  return true;
}

bool Lookup(const std::vector<std::string>& lines, const char* section, const char* key,
            std::string& out) {
  bool inSection = false;
  for (const auto& line : lines) {
    std::string name;
    if (SectionOf(line, name)) {
      inSection = FoldEqual(name, section);
      continue;
    }
    std::string k, v;
    if (inSection && EntryOf(line, k, v) && FoldEqual(k, key)) {
      out = v;
      return true;
    }
  }
  return false;
}

// Sets key=value in lines, adding the entry and its section as needed.
void SetEntry(std::vector<std::string>& lines, const char* section, const char* key,
              const std::string& value) {
  std::string entry = std::string(key) + "=" + value;
  bool inSection = false, done = false;
  long lastOfSection = -1;  // index of the last line belonging to the section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name;
    if (SectionOf(lines[i], name)) {
      if (inSection) break;
      inSection = FoldEqual(name, section);
      if (inSection) lastOfSection = static_cast<long>(i);
      continue;
    }
    if (!inSection) continue;
    std::string k, v;
    if (EntryOf(lines[i], k, v) && FoldEqual(k, key)) {
      lines[i] = entry;
      done = true;
    } else if (!Trim(lines[i]).empty()) {
      lastOfSection = static_cast<long>(i);
    }
  }
  if (!done) {
    if (lastOfSection < 0) {
      lines.push_back(std::string("[") + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + lastOfSection + 1, entry);
    }
  }
}

bool ReplaceWith(const std::string& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return FsReplaceFile(file, text);
}

}  // namespace

std::vector<std::string> CIniFile::Lines() const {
  return m_Held ? *m_Held : ReadLines(m_FileName);
}

void CIniFile::GetString(const char* section, const char* key, std::string& target,
                         const std::string& def) const {
  std::string v;
  target = Lookup(Lines(), section, key, v) ? v : def;
  if (target.size() > kMaxValue) target.resize(kMaxValue);
}

std::string CIniFile::GetString(const char* section, const char* key,
                                const std::string& def) const {
  std::string v;
  GetString(section, key, v, def);
  return v;
}

int CIniFile::GetInt(const char* section, const char* key, int& target, int def) const {
  std::string v;
  if (!Lookup(Lines(), section, key, v)) {
    target = def;
    return target;
  }
  size_t i = v.find_first_not_of(" \t");
  bool neg = false;
  if (i != std::string::npos && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > 0x7fffffffLL) n = 0x7fffffffLL + (neg ? 1 : 0);
  }
  target = static_cast<int>(neg ? -n : n);
  return target;
}

int CIniFile::GetInt(const char* section, const char* key, int def) const {
  int v;
  return GetInt(section, key, v, def);
}

bool CIniFile::WriteString(const char* section, const char* key, const std::string& value) {
  if (m_Held) {
    SetEntry(*m_Held, section, key, value);
    return true;
  }
  if (!WorkDirWritable(m_FileName)) return false;
  std::vector<std::string> lines = ReadLines(m_FileName);
  SetEntry(lines, section, key, value);
  return ReplaceWith(m_FileName, lines);
}

bool CIniFile::WriteInt(const char* section, const char* key, int value) {
  return WriteString(section, key, std::to_string(value));
}

CIniFile::Batch::Batch(CIniFile& ini) : m_Ini(ini), m_Outer(!ini.m_Held) {
  if (m_Outer) m_Ini.m_Held = ReadLines(m_Ini.m_FileName);
}

CIniFile::Batch::~Batch() {
  if (m_Outer && m_Ini.m_Held) Commit();
}

bool CIniFile::Batch::Commit() {
  if (!m_Outer || !m_Ini.m_Held) return true;
  std::vector<std::string> lines = std::move(*m_Ini.m_Held);
  m_Ini.m_Held.reset();
  return WorkDirWritable(m_Ini.m_FileName) && ReplaceWith(m_Ini.m_FileName, lines);
}

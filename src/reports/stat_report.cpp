// The up/download statistics report and its definition files.
#include "reports/stat_report.h"

#include <fmt/printf.h>

#include <algorithm>
#include <sstream>

#include "accounts/account.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "reports/statistics.h"
#include "core/build_info.h"

namespace {

// Builds a ranked report of user transfers and keeps report definitions as ini files in the
// working directory. MakeUDStatisticsReport turns the history choice into slots, has FillSums
// store a record's totals in its m_ReportSums, and lets WriteSection rank the users once per
// enabled section. Those sums are scratch fields in shared records, so AccountLock() is held from
// before they are filled until after they are read. Saving, loading and deleting a definition each
// check the name with ValidReportName before it becomes a file name.
constexpr const char* kSrpSection = "DATA";
constexpr const char* kSrpExtension = ".srp";
constexpr size_t kMaxOutputPath = 259;
constexpr size_t kMaxReportName = 251;    // with ".srp", a file name of at most 255 bytes
constexpr size_t kMaxExcludeList = 5119;  // read with room for 5120 bytes

// Report sums, indexed as CAccount::m_ReportSums.
enum { SUM_FILES_DOWN = 0, SUM_FILES_UP = 1, SUM_KB_DOWN = 2, SUM_KB_UP = 3 };

// One block of the report. The member pointer names the block's switch in StatReportDef, so the
// report loop needs no case per block; blocks are printed in table order.
struct Section {
  const char* title;
  int sum;
  int StatReportDef::*enabled;
};
constexpr Section kSections[] = {
    {"Files Uploaded", SUM_FILES_UP, &StatReportDef::uploadFiles},
    {"KiloBytes Uploaded", SUM_KB_UP, &StatReportDef::uploadKB},
    {"Files Downloaded", SUM_FILES_DOWN, &StatReportDef::downloadFiles},
    {"KiloBytes Downloaded", SUM_KB_DOWN, &StatReportDef::downloadKB},
};

std::string WorkingDirectory() {
  std::string wd;
  return FsCurrentDirectory(wd) ? wd : std::string(".");
}

// The limit of ranks: the leading decimal digits of the text ("ALL" and
// anything without digits read as 0, no limit).
long RankLimit(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  long n = 0;
  // Clamping after each digit keeps n at 2147483647 or less, so the next n * 10 fits a 64-bit
  // long. "12 users" gives 12; "-5" stops at the sign and gives 0.
  for (; i != std::string::npos && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = std::min(n * 10 + (text[i] - '0'), 0x7fffffffL);
  return n;
}

// Whether the user's record of the exception type is named in the
// exclusion list (given case-folded).
bool IsExcluded(const CAccount& user, int exceptionType, const std::string& foldedList) {
  const CAccount* level = nullptr;
  // The type doubles as the index into m_pChain, so its values must match the chain levels. A
  // value out of range excludes nobody.
  if (exceptionType >= SRP_EXCEPT_USERS && exceptionType <= SRP_EXCEPT_CLASSES)
    level = exceptionType == SRP_EXCEPT_USERS ? &user : user.m_pChain[exceptionType];
  // The semicolons on both sides make this a whole-name match: "bo" is looked up as ";bo;" and is
  // not found in ";bob;". A list without the outer semicolons misses the names at its ends.
  return level && foldedList.find(FoldLower(";" + level->m_Name + ";")) != std::string::npos;
}

void FillSums(CAccount& rec, const std::vector<int>& slots) {
  StatSlot files = SumStatSlots(rec.m_FileStats, slots);
  StatSlot kb = SumStatSlots(rec.m_KBStats, slots);
  rec.m_ReportSums[SUM_FILES_DOWN] = files.down;
  rec.m_ReportSums[SUM_FILES_UP] = files.up;
  rec.m_ReportSums[SUM_KB_DOWN] = kb.down;
  rec.m_ReportSums[SUM_KB_UP] = kb.up;
}

// Ranks users by one sum, largest first. The list comes by value, so each section sorts its own
// copy of the same starting order, and the stable sort leaves equal sums in that order.
void WriteSection(std::string& out, const Section& s, std::vector<CAccount*> users, long limit) {
  std::stable_sort(users.begin(), users.end(), [&](const CAccount* a, const CAccount* b) {
    return a->m_ReportSums[s.sum] > b->m_ReportSums[s.sum];
  });
  out += fmt::sprintf("******\n%s:\n\n", s.title);
  long rank = 0;
  bool first = true;
  uint32_t previous = 0;
  for (const CAccount* u : users) {
    uint32_t sum = u->m_ReportSums[s.sum];
    // The order is descending, so the first zero ends the section; this also drops the excluded
    // users, whose sums stay 0.
    if (sum == 0) break;
    // Equal sums share a rank, and the limit counts ranks, not users: with sums 9, 9, 5 and a
    // limit of 1, both nines are printed as rank 1 and the 5 ends the loop.
    if (first || sum != previous) {
      if (limit != 0 && rank >= limit) break;
      ++rank;
    }
    first = false;
    previous = sum;
    out += fmt::sprintf("%3ld %20s %ld\n", rank, u->m_Name, long(sum));
  }
  out += "\n\n\n";
}

std::string SrpFileName(const std::string& name) {
  return name + kSrpExtension;
}

// A value as it may stand on one line of the file.
std::string OneLine(std::string v) {
  // A line break inside a value would start a new line in the file, which could then be read as a
  // key or a section.
  v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }),
          v.end());
  return v;
}

// Reads one key of a profile file without the usual 260-character cut (the
// exclusion list may hold up to 5120 bytes). Same line rules as CIniFile.
bool ReadLongValue(const std::string& file, const char* section, const char* key,
                   std::string& out) {
  std::string text;
  if (!FsReadWholeFile(file, text)) return false;
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    if (line[b] == '[') {
      size_t close = line.find(']', b);
      if (close != std::string::npos)
        inSection = FoldEqual(line.substr(b + 1, close - b - 1), section);
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos || eq < b) continue;
    if (FoldEqual(line.substr(b, eq - b), key)) {
      out = line.substr(eq + 1, kMaxExcludeList);
      return true;
    }
  }
  return false;
}

}  // namespace

StatReportDef DefaultStatReportDef() {
  StatReportDef def;
  def.outputPath = WorkingDirectory() + "/StatReport.txt";
  return def;
}

bool StatHistorySpan(int history, const char*& text, int& count, bool& days) {
  static const struct {
    const char* text;
    int count;
    bool days;
  } kSpans[] = {{"1 week", 7, true},    {"2 weeks", 14, true},   {"4 weeks", 28, true},
                {"1 month", 1, false},  {"2 months", 2, false},  {"3 months", 3, false},
                {"6 months", 6, false}, {"12 months", 12, false}};
  // The outputs are left untouched for a refused value. As examples, 1 gives 14 days and 4 gives 2
  // months.
  if (history < 0 || history > 7) return false;
  text = kSpans[history].text;
  count = kSpans[history].count;
  days = kSpans[history].days;
  return true;
}

std::string JoinExclusions(const std::vector<std::string>& names) {
  // The outer semicolons are what IsExcluded searches for: ann and bob give ";ann;bob;", and no
  // names give ";".
  std::string list = ";";
  for (const std::string& n : names) list += n + ";";
  return list;
}

std::vector<std::string> SplitExclusions(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    // Empty pieces are dropped, so the outer semicolons add no names.
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

ReportResult MakeUDStatisticsReport(const StatReportDef& def) {
  AccountGuard g(AccountLock());
  ReportResult result;
  result.path = def.outputPath;
  CReportFile file;
  if (!file.Open(def.outputPath)) {
    LogMsg(LOG_WARNING,
           "MakeUDStatisticsReport(): Unable to open report output file. Skipping report.");
    return result;
  }
  const char* timeframe = nullptr;
  int count = 0;
  bool days = true;
  if (!StatHistorySpan(def.history, timeframe, count, days)) {
    LogMsg(LOG_WARNING, "MakeUDStatisticsReport(): Illegal history value. Skipping report.");
    file.Close();
    return result;
  }
  // An alias of the result's text, so the caller has the full report even when writing it fails.
  std::string& out = result.text;
  out = fmt::sprintf("%s %s %s\nSTATISTICS REPORT  Timeframe %s.\n\n", build_info::kProgramName,
                     build_info::kVersion, build_info::kNotice, timeframe);

  RotateAllStatistics();
  std::vector<int> slots = StatSpanSlots(days, count, Now());
  std::vector<CAccount*> users;
  std::string exclude = FoldLower(def.exclude);
  for (int kind = 0; kind < kAccountKinds; ++kind) {
    for (CAccount* rec = FirstAccount(kind); rec; rec = rec->m_pNext) {
      // Cleared before the exclusion test, since values of an earlier run would otherwise put an
      // excluded user back into the ranking.
      std::fill(std::begin(rec->m_ReportSums), std::end(rec->m_ReportSums), 0u);
      if (kind == UG_USER) users.push_back(rec);
      if (kind == UG_USER && IsExcluded(*rec, def.exceptionType, exclude)) continue;
      FillSums(*rec, slots);
    }
  }
  long limit = RankLimit(def.numberOfUsers);
  for (const Section& s : kSections)
    if (def.*s.enabled) WriteSection(out, s, users, limit);

  file.Write(out);
  if (!file.Close()) {
    LogMsg(LOG_WARNING, "MakeUDStatisticsReport(): Unable to write report output file.");
    return result;
  }
  result.ok = true;
  return result;
}

bool ValidReportName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxReportName) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20 and be refused.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool SaveReportDefinition(const StatReportDef& def) {
  if (!ValidReportName(def.name)) return false;
  CIniFile ini(SrpFileName(def.name));
  bool ok = ini.WriteInt(kSrpSection, "Exception Type", def.exceptionType);
  // Each write is tried even after a failure, because &= does not short-circuit; one failed key
  // still makes the result false.
  ok &= ini.WriteInt(kSrpSection, "Download Bytes", def.downloadKB);
  ok &= ini.WriteInt(kSrpSection, "Download Files", def.downloadFiles);
  ok &= ini.WriteInt(kSrpSection, "Upload Bytes", def.uploadKB);
  ok &= ini.WriteInt(kSrpSection, "Upload Files", def.uploadFiles);
  ok &= ini.WriteInt(kSrpSection, "History", def.history);
  ok &= ini.WriteString(kSrpSection, "Number of users", OneLine(def.numberOfUsers));
  ok &= ini.WriteString(kSrpSection, "Output Path",
                        OneLine(def.outputPath).substr(0, kMaxOutputPath));
  ok &= ini.WriteString(kSrpSection, "Users to exclude", OneLine(def.exclude));
  return ok;
}

bool LoadReportDefinition(const std::string& name, StatReportDef& def) {
  if (!ValidReportName(name) || !FsReadable(SrpFileName(name))) return false;
  CIniFile ini(SrpFileName(name));
  def.name = name;
  def.exceptionType = ini.GetInt(kSrpSection, "Exception Type", SRP_EXCEPT_USERS);
  def.downloadKB = ini.GetInt(kSrpSection, "Download Bytes", 0);
  def.downloadFiles = ini.GetInt(kSrpSection, "Download Files", 0);
  def.uploadKB = ini.GetInt(kSrpSection, "Upload Bytes", 1);
  def.uploadFiles = ini.GetInt(kSrpSection, "Upload Files", 1);
  def.history = ini.GetInt(kSrpSection, "History", 0);
  // This field and the output path pass def's present values as defaults, so the caller should
  // hand in a def that is already filled.
  def.numberOfUsers = ini.GetString(kSrpSection, "Number of users", def.numberOfUsers);
  def.outputPath =
      ini.GetString(kSrpSection, "Output Path", def.outputPath).substr(0, kMaxOutputPath);
  // The result is ignored: without the key, def.exclude keeps its old value.
  ReadLongValue(ini.FileName(), kSrpSection, "Users to exclude", def.exclude);
  return true;
}

bool DeleteReportDefinition(const std::string& name) {
  return ValidReportName(name) && FsRemoveFile(SrpFileName(name));
}

std::vector<std::string> ListReportDefinitions() {
  std::vector<std::string> names;
  const size_t ext = std::string(kSrpExtension).size();
  FindData d;
  FindHandle h = FsFindFirstPosix(".", d);
  for (bool more = h != INVALID_FIND_HANDLE; more; more = FsFindNext(h, d)) {
    const std::string& n = d.cFileName;
    // The strict > skips a file named just ".srp", which would give an empty name.
    if (n.size() > ext && n.compare(n.size() - ext, ext, kSrpExtension) == 0)
      names.push_back(n.substr(0, n.size() - ext));
  }
  FsFindClose(h);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return FoldCompare(a, b) < 0; });
  return names;
}

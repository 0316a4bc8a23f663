// Reports made from the console and the texts it keeps to show them.
#include "console/console_reports.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "accounts/account.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "reports/account_reports.h"

using nlohmann::json;

uint64_t ReportStore::Add(const std::string& file, std::string text) {
  if (m_Entries.size() >= kKept) m_Entries.pop_front();
  m_Entries.push_back({m_Next, file, std::move(text)});
  return m_Next++;
}

bool ReportStore::Get(uint64_t id, std::string& file, std::string& text) const {
  for (const Entry& e : m_Entries)
    if (e.id == id) {
      file = e.file;
      text = e.text;
      return true;
    }
  return false;
}

namespace {
ReportCommandResult Kept(ReportStore& store, const ReportResult& r) {
  ReportCommandResult out;
  if (!r.ok) {
    out.message = kReportWriteError;
    return out;
  }
  out.ok = true;
  out.file = r.path;
  out.id = store.Add(r.path, r.text);
  return out;
}

// A text field: control characters removed, capped.
bool Text(FieldReader& r, const char* k, size_t max, std::string& out) {
  std::string v = out;
  if (!r.Text(k, v)) return false;
  v.erase(std::remove_if(v.begin(), v.end(), [](unsigned char c) { return c < 0x20; }), v.end());
  out = v.size() > max ? v.substr(0, max) : v;
  return true;
}
// A section switch or the like: true/false or 0/1.
bool Switch(FieldReader& r, const char* k, int& out) {
  bool on = out != 0;
  if (!r.Flag(k, on)) return false;
  out = on ? 1 : 0;
  return true;
}
}  // namespace

ReportCommandResult MakeConsoleReport(ReportStore& store, const std::string& kind,
                                      const std::string& user,
                                      std::function<bool(const CAccount&)> filter) {
  AccountReport which;
  if (kind == "access")
    which = AccountReport::kAccess;
  else if (kind == "home")
    which = AccountReport::kHomeDir;
  else if (kind == "passwords")
    which = AccountReport::kPassword;
  else if (kind == "paths")
    which = AccountReport::kUserPaths;
  else
    return {false, "Unknown report.", 0, ""};
  if (!user.empty()) filter = [user](const CAccount& u) { return FoldEqual(u.m_Name, user); };
  return Kept(store, MakeAccountReport(which, filter));
}

ReportCommandResult MakeConsoleBugReport(ReportStore& store, const json& form, FieldFault& fault) {
  BugReportForm f;
  FieldReader r(form, fault, "form");
  r.Flag("paths", f.pathsProblem);
  r.Flag("access", f.accessProblem);
  r.Text("description", f.description);
  if (fault) return {};
  f.description = f.description.substr(0, 65536);
  f.description.erase(std::remove(f.description.begin(), f.description.end(), '\0'),
                      f.description.end());
  return Kept(store, MakeBugReport(f));
}

namespace {
// The output path as the operator sees every real path: in DOS form where
// the drive table has it, else as it is.
std::string ShownPath(const std::string& path) {
  std::string dos;
  return !path.empty() && path[0] == '/' && Drives().PosixToDos(path, dos) ? dos : path;
}
}  // namespace

std::string ReportFileShown(const std::string& path) {
  return ShownPath(path);
}

json StatDefToJson(const StatReportDef& d) {
  return {{"name", d.name},
          {"outputPath", ShownPath(d.outputPath)},
          {"numberOfUsers", d.numberOfUsers},
          {"history", d.history},
          {"exceptionType", d.exceptionType},
          {"exclude", SplitExclusions(d.exclude)},
          {"uploadFiles", d.uploadFiles},
          {"uploadKB", d.uploadKB},
          {"downloadFiles", d.downloadFiles},
          {"downloadKB", d.downloadKB}};
}

bool StatDefFromJson(const json& j, StatReportDef& d, FieldFault& fault) {
  FieldReader r(j, fault, "definition");
  StatReportDef n = d;
  Text(r, "name", 251, n.name);
  std::string output = ShownPath(n.outputPath);
  Text(r, "outputPath", 259, output);
  Text(r, "numberOfUsers", 32, n.numberOfUsers);
  r.Int("history", 0, 7, n.history);
  r.Int("exceptionType", 0, 2, n.exceptionType);
  std::vector<std::string> names;
  if (r.Has("exclude") && r.Texts("exclude", names)) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](auto& x) { return x.find(';') != std::string::npos; }),
                names.end());
    n.exclude = JoinExclusions(names);
    if (n.exclude.size() > 5000) n.exclude = n.exclude.substr(0, n.exclude.rfind(';', 5000) + 1);
  }
  Switch(r, "uploadFiles", n.uploadFiles);
  Switch(r, "uploadKB", n.uploadKB);
  Switch(r, "downloadFiles", n.downloadFiles);
  Switch(r, "downloadKB", n.downloadKB);
  if (fault) return false;
  // A path the operator gives in DOS form is written where the drive table puts it.
  std::string posix;
  n.outputPath = Drives().DosToPosix(output, posix) ? posix : output;
  d = n;
  return true;
}

json ExclusionChoices(int type) {
  int kind = type == SRP_EXCEPT_GROUPS ? UG_GROUP : type == SRP_EXCEPT_CLASSES ? UG_CLASS : UG_USER;
  json names = json::array();
  AccountGuard g(AccountLock());
  for (CAccount* a = FirstAccount(kind); a; a = a->m_pNext)
    if (!a->m_Uncommitted) names.push_back(a->m_Name);
  return names;
}

ReportCommandResult RunStatisticsReport(ReportStore& store, const StatReportDef& def) {
  return Kept(store, MakeUDStatisticsReport(def));
}

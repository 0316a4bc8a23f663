// Reports made from the console and the texts it keeps to show them.
#include "console/console_reports.h"

#include <algorithm>

#include "accounts/account.h"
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

std::string Text(const json& j, const char* k, const std::string& def, size_t max) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return def;
  std::string s = it->get<std::string>();
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return c < 0x20; }), s.end());
  return s.size() > max ? s.substr(0, max) : s;
}
int Int(const json& j, const char* k, int def, int lo, int hi) {
  auto it = j.find(k);
  if (it == j.end()) return def;
  int v = def;
  if (it->is_boolean())
    v = it->get<bool>() ? 1 : 0;
  else if (it->is_number_integer())
    v = static_cast<int>(it->get<long long>());
  return v >= lo && v <= hi ? v : def;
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

ReportCommandResult MakeConsoleBugReport(ReportStore& store, const json& form) {
  BugReportForm f;
  f.pathsProblem = Int(form, "paths", 0, 0, 1) != 0;
  f.accessProblem = Int(form, "access", 0, 0, 1) != 0;
  auto it = form.find("description");
  if (it != form.end() && it->is_string()) f.description = it->get<std::string>().substr(0, 65536);
  f.description.erase(std::remove(f.description.begin(), f.description.end(), '\0'),
                      f.description.end());
  return Kept(store, MakeBugReport(f));
}

json StatDefToJson(const StatReportDef& d) {
  return {{"name", d.name},
          {"outputPath", d.outputPath},
          {"numberOfUsers", d.numberOfUsers},
          {"history", d.history},
          {"exceptionType", d.exceptionType},
          {"exclude", SplitExclusions(d.exclude)},
          {"uploadFiles", d.uploadFiles},
          {"uploadKB", d.uploadKB},
          {"downloadFiles", d.downloadFiles},
          {"downloadKB", d.downloadKB}};
}

void StatDefFromJson(const json& j, StatReportDef& d) {
  if (!j.is_object()) return;
  d.name = Text(j, "name", d.name, 251);
  d.outputPath = Text(j, "outputPath", d.outputPath, 259);
  d.numberOfUsers = Text(j, "numberOfUsers", d.numberOfUsers, 32);
  d.history = Int(j, "history", d.history, 0, 7);
  d.exceptionType = Int(j, "exceptionType", d.exceptionType, 0, 2);
  if (auto it = j.find("exclude"); it != j.end() && it->is_array()) {
    std::vector<std::string> names;
    for (auto& n : *it)
      if (n.is_string() && n.get<std::string>().find(';') == std::string::npos)
        names.push_back(n.get<std::string>());
    d.exclude = JoinExclusions(names);
    if (d.exclude.size() > 5000) d.exclude = d.exclude.substr(0, d.exclude.rfind(';', 5000) + 1);
  }
  d.uploadFiles = Int(j, "uploadFiles", d.uploadFiles, 0, 1);
  d.uploadKB = Int(j, "uploadKB", d.uploadKB, 0, 1);
  d.downloadFiles = Int(j, "downloadFiles", d.downloadFiles, 0, 1);
  d.downloadKB = Int(j, "downloadKB", d.downloadKB, 0, 1);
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

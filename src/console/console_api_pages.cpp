// The console API's commands of the account window, the examiner and the
// reports: JSON in, the dialogs' operations, JSON out.
#include <filesystem>
#include <mutex>

#include "accounts/paths.h"
#include "console/console_api.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "server/build_info.h"
#include "vfs/vfs.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
ApiReply Ok(json extra = json::object()) {
  extra["ok"] = true;
  return ApiReply::Json(200, extra);
}
std::string Str(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Flag(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && ((it->is_boolean() && it->get<bool>()) ||
                           (it->is_number_integer() && it->get<long>() != 0));
}
ApiReply FromAccounts(const AccountReply& r) {
  json out = {{"ok", r.message.empty() && r.question.empty()}, {"view", r.view}};
  if (!r.message.empty()) out["message"] = r.message;
  if (!r.question.empty()) {
    out["needsConfirmation"] = true;
    out["question"] = r.question;
  }
  if (r.needsPassword) out["needsPassword"] = true;
  return ApiReply::Json(200, out);
}
ApiReply FromExaminer(const ExaminerReply& r) {
  if (!r.message.empty()) return ApiReply::Json(200, {{"ok", false}, {"message", r.message}});
  json out = r.data;
  out["ok"] = true;
  return ApiReply::Json(200, out);
}
ApiReply FromReport(const ReportCommandResult& r) {
  if (!r.ok) return ApiReply::Json(200, {{"ok", false}, {"message", r.message}});
  return Ok(
      {{"report",
        {{"id", r.id}, {"file", r.file}, {"url", "/api/report/text?id=" + std::to_string(r.id)}}}});
}
}  // namespace

ApiReply ConsoleApi::AccountsCommand(const std::string& cmd, const json& b) {
  CUGPropertiesDlg& d = *m_AccountsDlg;
  json values = b.value("values", json::object());
  if (cmd == "take") return FromAccounts(d.Take(values));
  if (cmd == "select") return FromAccounts(d.SelectName(values, Str(b, "name")));
  if (cmd == "kind") return FromAccounts(d.SelectKind(values, b.value("kind", -1)));
  if (cmd == "apply") return FromAccounts(d.Apply(values));
  if (cmd == "ok") {
    AccountReply r = d.Apply(values);
    if (r.message.empty()) Release("accounts");
    return FromAccounts(r);
  }
  if (cmd == "add") return FromAccounts(d.Add(values, Str(b, "name")));
  if (cmd == "copy") return FromAccounts(d.Copy(values, Str(b, "name")));
  if (cmd == "rename") return FromAccounts(d.Rename(values, Str(b, "name")));
  if (cmd == "delete") return FromAccounts(d.Delete(Flag(b, "confirmed")));
  if (cmd == "path/add") return FromAccounts(d.PathAdd(Str(b, "path")));
  if (cmd == "path/delete") return FromAccounts(d.PathDelete(Str(b, "path")));
  if (cmd == "path/set")
    return FromAccounts(d.PathSet(Str(b, "path"), b.value("flags", json::object())));
  if (cmd == "report") {
    std::string kind = Str(b, "report");
    ReportCommandResult r;
    if (d.ShownKind() == UG_USER) {
      r = MakeConsoleReport(m_Reports, kind, d.ShownName());
    } else {
      int k = d.ShownKind();
      std::string name = d.ShownName();
      r = MakeConsoleReport(m_Reports, kind, "", [k, name](const CAccount& u) {
        return u.m_pChain[k] && FoldEqual(u.m_pChain[k]->m_Name, name);
      });
    }
    return FromReport(r);
  }
  return ApiReply::Error(404, "Unknown command.");
}

void ConsoleApi::AccountsPassword(const json& b, std::function<void(ApiReply)> done) {
  CUGPropertiesDlg& d = *m_AccountsDlg;
  std::string account = d.ShownName();
  int kind = d.ShownKind();
  if (Flag(b, "cancel")) return done(FromAccounts(d.SetPasswordHash(account, kind, "")));
  std::string pw = Str(b, "password"), verify = Str(b, "verify");
  std::string refusal = CUGPropertiesDlg::CheckNewPassword(pw, verify);
  if (!refusal.empty())
    // A mismatch keeps the dialog as it is; a refused password opens it again.
    return done(ApiReply::Json(
        200,
        {{"ok", false}, {"message", refusal}, {"again", refusal == "Password not accepted."}}));
  if (!m_Actions.hashPassword) return done(ApiReply::Error(503, "This function is not available."));
  m_Actions.hashPassword(pw, [this, account, kind, done](std::string hash) {
    if (hash.empty())
      return done(ApiReply::Json(200, {{"ok", false}, {"message", "Password not accepted."}}));
    if (!m_AccountsDlg) {
      // The window closed meanwhile: the record still gets its password.
      AccountGuard g(AccountLock());
      if (CAccount* rec = FindAccount(account, kind, true)) {
        rec->SetPassword(hash);
        rec->m_Security.m_UseEmail = rec->m_Security.m_ValidateEmail = 0;
      }
      return done(Ok());
    }
    done(FromAccounts(m_AccountsDlg->SetPasswordHash(account, kind, hash)));
  });
}

// The Select Directory dialog: subdirectories of path ("" = the top: the
// drives, or "\" of a running tree) that the edited user may list.
ApiReply ConsoleApi::AccountDirs(const std::string& path) const {
  json entries = json::array();
  std::string shown = m_AccountsDlg->ShownName();
  int kind = m_AccountsDlg->ShownKind();
  auto allowed = [&](const std::string& p) {
    if (kind != UG_USER) return true;
    AccountGuard g(AccountLock());
    CAccount* u = FindAccount(shown, UG_USER, true);
    if (!u || !u->m_pChain[3]) return true;
    UserPerms perms;
    return GetUserPermsOnPath(*u, p, perms, nullptr, FA_LIST);
  };
  if (g_pVfSys) {
    std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
    std::string at = path.empty() ? "\\" : path;
    VfSysEntry* e = at == "\\" ? g_pVfSys->Root() : g_pVfSys->FindEntry(at);
    if (!e)
      return ApiReply::Json(200, {{"ok", false}, {"message", "Unable to read this directory."}});
    for (VfSysEntry* c = e->m_pChild; c; c = c->m_pNext) {
      std::string child = (at == "\\" ? "" : at) + "\\" + c->Name();
      if (c->IsDir() && !(c->m_Mode & VFS_DELETE_PENDING) && allowed(child))
        entries.push_back({{"name", c->Name()}, {"path", child}});
    }
    return Ok({{"path", at}, {"entries", entries}});
  }
  if (path.empty()) {
    for (auto& d : Drives().LogicalDrives()) entries.push_back({{"name", d}, {"path", d}});
    return Ok({{"path", ""}, {"entries", entries}});
  }
  std::string posix;
  if (!Drives().DosToPosix(path, posix))
    return ApiReply::Error(400, "Not a path of the drive table.");
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(posix, ec), end; !ec && it != end && names.size() < 5000;
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  std::string base = path.back() == '\\' ? path : path + "\\";
  for (auto& n : names)
    if (allowed(base + n)) entries.push_back({{"name", n}, {"path", base + n}});
  return Ok({{"path", path}, {"entries", entries}});
}

ApiReply ConsoleApi::ExaminerCommand(const std::string& cmd, const json& b) {
  ItemPath path;
  if (!ItemPathFromJson(b.value("path", json::array()), path))
    return ApiReply::Error(422, "\"path\" must be a list of names.");
  if (cmd == "level") return FromExaminer(m_Examiner.Level(g_pVfSys, path));
  if (cmd == "select") return FromExaminer(m_Examiner.Select(g_pVfSys, path));
  if (cmd == "bits")
    return FromExaminer(
        m_Examiner.SetBits(g_pVfSys, path, b.value("mode", 0), Flag(b, "dupe"), Flag(b, "free")));
  if (cmd == "comment") return FromExaminer(m_Examiner.SetComment(g_pVfSys, path, Str(b, "text")));
  if (cmd == "owner" || cmd == "class")
    return FromExaminer(m_Examiner.SetOwner(g_pVfSys, path, Str(b, "name"), cmd == "class"));
  if (cmd == "link") {
    ItemPath dir;
    if (!ItemPathFromJson(b.value("dir", json::array()), dir))
      return ApiReply::Error(422, "\"dir\" must be a list of names.");
    return FromExaminer(m_Examiner.CreateLink(g_pVfSys, path, dir));
  }
  if (cmd == "unlink") return FromExaminer(m_Examiner.Unlink(g_pVfSys, path));
  return ApiReply::Error(404, "Unknown command.");
}

ApiReply ConsoleApi::ReportCommand(const std::string& cmd, const json& b) {
  if (cmd == "access" || cmd == "home" || cmd == "paths" || cmd == "passwords")
    return FromReport(MakeConsoleReport(m_Reports, cmd, ""));
  if (cmd == "bug") {
    if (!b.contains("form")) return Ok({{"form", true}, {"contact", build_info::kContact}});
    return FromReport(MakeConsoleBugReport(m_Reports, b["form"]));
  }
  if (cmd == "statistics") {
    json defs = json::array();
    for (auto& n : ListReportDefinitions()) defs.push_back(n);
    StatReportDef def = DefaultStatReportDef();
    return Ok({{"definition", StatDefToJson(def)},
               {"definitions", defs},
               {"choices", ExclusionChoices(def.exceptionType)}});
  }
  StatReportDef def = DefaultStatReportDef();
  StatDefFromJson(b.value("definition", json::object()), def);
  if (cmd == "stat/choices") return Ok({{"choices", ExclusionChoices(b.value("type", 0))}});
  if (cmd == "stat/load") {
    if (!LoadReportDefinition(Str(b, "name"), def))
      return ApiReply::Json(200,
                            {{"ok", false}, {"message", "Unable to read this report definition."}});
    return Ok(
        {{"definition", StatDefToJson(def)}, {"choices", ExclusionChoices(def.exceptionType)}});
  }
  if (cmd == "stat/save") {
    if (def.name.empty())
      return ApiReply::Json(
          200, {{"ok", false}, {"message", "Please give the report a name before saving."}});
    if (!SaveReportDefinition(def))
      return ApiReply::Json(200,
                            {{"ok", false}, {"message", "Unable to save this report definition."}});
  } else if (cmd == "stat/delete") {
    if (!def.name.empty()) DeleteReportDefinition(def.name);
  } else if (cmd == "stat/run") {
    return FromReport(RunStatisticsReport(m_Reports, def));
  } else {
    return ApiReply::Error(404, "Unknown report.");
  }
  json defs = json::array();
  for (auto& n : ListReportDefinitions()) defs.push_back(n);
  return Ok({{"definitions", defs}});
}

ApiReply ConsoleApi::ReportText(const std::string& id) const {
  std::string file, text;
  if (!m_Reports.Get(std::strtoull(id.c_str(), nullptr, 10), file, text))
    return ApiReply::Error(404, "No such report.");
  ApiReply r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text;
  return r;
}

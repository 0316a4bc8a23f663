// The console API's commands of the account window, the examiner and the
// reports: JSON in, the dialogs' operations, JSON out.
#include <filesystem>
#include <mutex>

#include "accounts/paths.h"
#include "console/console_api.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "core/build_info.h"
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
  if (r.fault) return ApiReply::Refused(r.fault);
  json out = {{"ok", r.message.empty() && r.question.empty()}, {"view", r.view}};
  if (!r.message.empty())
    out["message"] = r.message;
  else if (!r.warning.empty())
    out["message"] = r.warning;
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
  return Ok({{"report",
              {{"id", r.id},
               {"file", ReportFileShown(r.file)},
               {"url", "/api/report/text?id=" + std::to_string(r.id)}}}});
}
const json& Field(const json& b, const char* key, const json& absent) {
  auto it = b.find(key);
  return it == b.end() ? absent : *it;
}
const json kNoObject = json::object();
const json kNoList = json::array();

// Whether a path entry's directory exists: in the running tree, or on disk.
bool DirectoryExists(const std::string& path) {
  if (g_pVfSys) {
    std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
    if (path == "\\") return true;
    VfSysEntry* e = g_pVfSys->FindEntry(path);
    return e && e->IsDir();
  }
  std::string posix;
  std::error_code ec;
  return Drives().DosToPosix(path, posix) && fs::is_directory(posix, ec);
}
}  // namespace

ApiReply ConsoleApi::AccountsCommand(const std::string& cmd, const json& b) {
  CUGPropertiesDlg& d = *m_AccountsDlg;
  const json& values = Field(b, "values", kNoObject);
  if (cmd == "take") return FromAccounts(d.Take(values));
  if (cmd == "select") return FromAccounts(d.SelectName(values, Str(b, "name")));
  if (cmd == "kind") {
    FieldFault fault;
    int kind = -1;
    if (!FieldReader(b, fault).Int("kind", INT32_MIN, INT32_MAX, kind))
      return ApiReply::Refused(fault);
    return FromAccounts(d.SelectKind(values, kind));
  }
  if (cmd == "apply") return FromAccounts(d.Apply(values));
  if (cmd == "ok") {
    AccountReply r = d.Apply(values);
    if (r.message.empty() && !r.fault) Release("accounts");
    return FromAccounts(r);
  }
  if (cmd == "add") return FromAccounts(d.Add(values, Str(b, "name")));
  if (cmd == "copy") return FromAccounts(d.Copy(values, Str(b, "name")));
  if (cmd == "rename") return FromAccounts(d.Rename(values, Str(b, "name")));
  if (cmd == "delete") return FromAccounts(d.Delete(Flag(b, "confirmed")));
  if (cmd == "path/add") {
    std::string path = Str(b, "path");
    AccountReply r = d.PathAdd(path);
    if (r.message.empty() && !path.empty() && !DirectoryExists(path))
      r.warning = "The directory " + path + " does not exist. The entry was added all the same.";
    return FromAccounts(r);
  }
  if (cmd == "path/delete") return FromAccounts(d.PathDelete(Str(b, "path")));
  if (cmd == "path/set")
    return FromAccounts(d.PathSet(Str(b, "path"), Field(b, "flags", kNoObject)));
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

void ConsoleApi::AccountsPassword(const std::string& path, const json& b,
                                  const std::function<void(ApiReply)>& done) {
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
  m_Actions.hashPassword(pw, [this, path, account, kind, done](std::string hash) {
    Guarded(path, done, [&] { PasswordHashed(account, kind, hash, done); });
  });
}

void ConsoleApi::PasswordHashed(const std::string& account, int kind, const std::string& hash,
                                const std::function<void(ApiReply)>& done) {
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
  if (!ItemPathFromJson(Field(b, "path", kNoList), path))
    return ApiReply::Error(400, "\"path\" must be a list of names.");
  if (cmd == "level") return FromExaminer(m_Examiner.Level(g_pVfSys, path));
  if (cmd == "select") return FromExaminer(m_Examiner.Select(g_pVfSys, path));
  if (cmd == "bits") {
    FieldFault fault;
    int mode = 0;
    if (!FieldReader(b, fault).Int("mode", 0, INT32_MAX, mode)) return ApiReply::Refused(fault);
    return FromExaminer(m_Examiner.SetBits(g_pVfSys, path, mode, Flag(b, "dupe"), Flag(b, "free")));
  }
  if (cmd == "comment") return FromExaminer(m_Examiner.SetComment(g_pVfSys, path, Str(b, "text")));
  if (cmd == "owner" || cmd == "class")
    return FromExaminer(m_Examiner.SetOwner(g_pVfSys, path, Str(b, "name"), cmd == "class"));
  if (cmd == "link") {
    ItemPath dir;
    if (!ItemPathFromJson(Field(b, "dir", kNoList), dir))
      return ApiReply::Error(400, "\"dir\" must be a list of names.");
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
    FieldFault fault;
    ReportCommandResult r = MakeConsoleBugReport(m_Reports, Field(b, "form", kNoObject), fault);
    if (fault) return ApiReply::Refused(fault);
    return FromReport(r);
  }
  if (cmd == "statistics") {
    json defs = json::array();
    for (auto& n : ListReportDefinitions()) defs.push_back(n);
    StatReportDef def = DefaultStatReportDef();
    return Ok({{"definition", StatDefToJson(def)},
               {"definitions", defs},
               {"choices", ExclusionChoices(def.exceptionType)}});
  }
  FieldFault fault;
  if (cmd == "stat/choices") {
    int type = 0;
    if (!FieldReader(b, fault).Int("type", 0, 2, type)) return ApiReply::Refused(fault);
    return Ok({{"choices", ExclusionChoices(type)}});
  }
  StatReportDef def = DefaultStatReportDef();
  if (!StatDefFromJson(Field(b, "definition", kNoObject), def, fault))
    return ApiReply::Refused(fault);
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

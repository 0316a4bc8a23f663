// The console API's commands of the dialogs: opening and closing them, the
// settings sheets, the System Messages, the account window, the examiner
// and the reports: JSON in, the dialogs' operations, JSON out.
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/paths.h"
#include "console/console_accounts.h"
#include "console/console_api.h"
#include "console/console_examiner.h"
#include "console/console_tls_page.h"
#include "core/build_info.h"
#include "log/log.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "vfs/vfs.h"

using nlohmann::json;

namespace {
// The handlers turn an ApiCall into an ApiReply: they read the call's fields, run an operation of
// a dialog object, the examiner, the options or the report maker, and pass the result through a
// converter such as FromAccounts. OpenDialog has to come first for a dialog, because it builds the
// state that later commands use (m_AccountsDlg, m_MessageTabs) and enters the owner in m_Dialogs;
// the save commands give the dialog up with Release once they succeed. A malformed field ends in
// Refused with c.fault, while an operation that declines ends in Message. The account commands
// dereference m_AccountsDlg and so need that window open, except PasswordHashed, which runs later
// and tests for it.
ApiReply FromExaminer(const ExaminerReply& r) {
  if (!r.message.empty()) return ApiReply::Message(r.message);
  json out = r.data;
  out["ok"] = true;
  return ApiReply::Json(200, out);
}
// A failed command passes on its message alone. The id placed in the URL is the key that
// ReportText looks up in m_Reports.
ApiReply FromReport(const ReportCommandResult& r) {
  if (!r.ok) return ApiReply::Message(r.message);
  return ApiReply::Ok({{"report",
                        {{"id", r.id},
                         {"file", ReportFileShown(r.file)},
                         {"url", "/api/report/text?id=" + std::to_string(r.id)}}}});
}
// Whether a path entry's directory exists: in the running tree, or on disk.
bool DirectoryExists(const std::string& path) {
  // With a tree running the disk is not consulted, so a directory that exists only on disk counts
  // as missing.
  if (g_pVfSys) {
    // Held until the return, because e points into the tree and IsDir still reads it.
    std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
    if (path == "\\") return true;
    VfSysEntry* e = g_pVfSys->FindEntry(path);
    return e && e->IsDir();
  }
  std::string posix;
  return Drives().DosToPosix(path, posix) && FsIsDirectory(posix);
}
}  // namespace

ApiReply ConsoleApi::OpenDialog(const std::string& owner, const std::string& name, ApiCall& c) {
  auto it = m_Dialogs.find(name);
  if (it != m_Dialogs.end() && it->second != owner) return ApiReply::Error(409, kDialogInUse);
  json data;
  if (name == "accounts") {
    int mode = 0;
    if (!c.in.Int("mode", 0, 4, mode)) return ApiReply::Refused(c.fault);
    m_AccountsDlg =
        std::make_unique<CUGPropertiesDlg>(mode, c.Text("select"), g_Options.advancedMode != 0);
    data = {{"view", m_AccountsDlg->View()}};
  } else if (name == "examiner") {
    if (!g_pVfSys || (m_Core.vfsRunning && !m_Core.vfsRunning()))
      return ApiReply::Message("Virtual file system is not running.");
    ExaminerReply r = m_Examiner->Select(g_pVfSys, {});
    if (!r.message.empty()) return ApiReply::Message(r.message);
    data = {{"root", r.data["item"]}, {"users", r.data["users"]}, {"classes", r.data["classes"]}};
  } else if (name == "options") {
    OptionsTab shown = g_Options;  // the pages show the cleared values
    ApplyGeneralRules(shown);
    ApplyVfsRules(shown);
    json classes = json::array();
    if (m_Core.classNames)
      for (auto& cls : m_Core.classNames()) classes.push_back(cls);
    TlsValues tls;  // as saved: a change may still wait for the next start
    tls.Load(SettingsIni());
    data = {{"options", OptionsToJson(shown)},
            {"site", SiteToJson(g_SiteAuth)},
            {"classes", classes},
            {"network", NetworkToJson(g_Network)},
            {"tls", TlsPageToJson(tls)},
            {"tlsRestart", TlsRestartKeys(tls, g_Tls, ServerTlsContext() != nullptr)}};
  } else if (name == "logoptions") {
    if (!g_pLog) return ApiReply::NotAvailable();
    data = {{"values", LogOptionsToJson(g_pLog->Options())}};
  } else if (name == "messages") {
    m_MessageTabs = SystemMessageTabs(g_Options);
    json tabs = json::array();
    for (auto& t : m_MessageTabs) tabs.push_back({{"label", t.label}, {"file", t.file}});
    data = {{"tabs", tabs},
            {"file", m_MessageTabs[0].file},
            {"text", ReadMessageFile(m_MessageTabs[0].file)}};
  } else {
    return ApiReply::Error(404, "Unknown dialog.");
  }
  m_Dialogs[name] = owner;
  return ApiReply::Ok(data);
}

ApiReply ConsoleApi::SaveOptions(ApiCall& c) {
  OptionsTab o = g_Options;
  std::vector<SiteAuthEntry> site = g_SiteAuth;
  NetworkValues network = g_Network;
  TlsValues tls;
  tls.Load(SettingsIni());
  if ((c.in.Has("options") && !OptionsFromJson(c.Object("options"), o, c.fault)) ||
      (c.in.Has("site") && !SiteFromJson(c.List("site"), site, c.fault)) ||
      (c.in.Has("network") && !NetworkFromJson(c.Object("network"), network, c.fault)) ||
      (c.in.Has("tls") && !TlsPageFromJson(c.Object("tls"), tls, c.fault)))
    return ApiReply::Refused(c.fault);
  const bool tlsRuns = ServerTlsContext() != nullptr;
  o.vfsReadThrough = g_Options.vfsReadThrough;  // shown only, never changed here
  ApplyGeneralRules(o);
  ApplyVfsRules(o);
  g_Options = o;
  g_SiteAuth = site;
  {
    // The whole sheet in one replacement of the settings file.
    CIniFile::Batch batch(SettingsIni());
    SaveOptionsAndSite(SettingsIni());
    if (c.in.Has("network")) {
      g_Network = network;
      g_Network.Save(SettingsIni());
    }
    if (c.in.Has("tls")) {
      tls.Save(SettingsIni());
      ApplyTlsPage(tls, g_Tls, tlsRuns);
    }
    if (!batch.Commit()) LogMsg(LOG_ERROR, "SaveOptions(): Failed to write the settings file.");
  }
  Release("options");
  return ApiReply::Ok({{"tlsRestart", TlsRestartKeys(tls, g_Tls, tlsRuns)}});
}

// Starts from the log's present options, so a request without "values" stores them unchanged.
ApiReply ConsoleApi::SaveLogOptions(ApiCall& c) {
  if (!g_pLog) return ApiReply::NotAvailable();
  LogOptions o = g_pLog->Options();
  if (c.in.Has("values") && !LogOptionsFromJson(c.Object("values"), o, c.fault))
    return ApiReply::Refused(c.fault);
  g_pLog->SetOptions(o, SettingsIni());
  // Pushes the new line limit to the clients as a delta of a single field; the hook may be unset.
  if (broadcast) broadcast(json{{"type", "delta"}, {"logLines", o.logLines}}.dump());
  // With keepOpen the values are saved and the caller still owns the dialog.
  if (!c.Flag("keepOpen")) Release("logoptions");
  return ApiReply::Ok();
}

ApiReply ConsoleApi::SaveMessages(ApiCall& c) {
  long tab = -1;
  if (!c.in.Int("tab", INT32_MIN, INT32_MAX, tab)) return ApiReply::Refused(c.fault);
  // The index is checked against the list OpenDialog built: with three tabs, 0 to 2 pass and 3 is
  // refused. Before the dialog was ever opened the list is empty and no index passes.
  if (tab < 0 || tab >= static_cast<long>(m_MessageTabs.size()))
    return ApiReply::Error(400, "No such tab.");
  // A failed write returns before Release, so the dialog stays open and the user can try again.
  if (!WriteMessageFile(m_MessageTabs[tab].file, c.Text("text")))
    return ApiReply::Message("Failed to update file.");
  Release("messages");
  return ApiReply::Ok();
}

// Maps the window's answer to JSON. A message or a question makes "ok" false; a warning leaves it
// true although it travels in the same "message" field, and it gives way when there is a message
// as well. Thus adding a path whose directory is missing gives ok true plus a text to show.
ApiReply ConsoleApi::FromAccounts(const AccountReply& r) {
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

ApiReply ConsoleApi::AccountsOk(ApiCall& c) {
  AccountReply r = m_AccountsDlg->Apply(c.Object("values"));
  // A message or a fault keeps the window open so the values can be corrected. r is a separate
  // value and remains usable after Release.
  if (r.message.empty() && !r.fault) Release("accounts");
  return FromAccounts(r);
}

ApiReply ConsoleApi::AccountsPathAdd(ApiCall& c) {
  std::string path = c.Text("path");
  AccountReply r = m_AccountsDlg->PathAdd(path);
  // The check follows PathAdd and sets just a warning, so a missing directory does not undo the
  // entry. It replaces a warning PathAdd may have set itself.
  if (r.message.empty() && !path.empty() && !DirectoryExists(path))
    r.warning = "The directory " + path + " does not exist. The entry was added all the same.";
  return FromAccounts(r);
}

ApiReply ConsoleApi::AccountsReport(ApiCall& c) {
  CUGPropertiesDlg& d = *m_AccountsDlg;
  std::string kind = c.Text("report");
  ReportCommandResult r;
  // A user is reported by name. For another kind the name stays empty and a filter picks the users
  // whose chain slot of that kind points to a record of the shown name, ignoring case; a user with
  // an empty slot is left out.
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

// Setting a password takes two stages: this call checks the text and queues the hashing, and
// PasswordHashed finishes through done. Account and kind are noted now because the window may show
// another record, or be closed, when the hash arrives.
ApiReply ConsoleApi::AccountsPassword(ApiCall& c) {
  CUGPropertiesDlg& d = *m_AccountsDlg;
  std::string account = d.ShownName();
  int kind = d.ShownKind();
  // Cancelling also goes through the window, with an empty hash.
  if (c.Flag("cancel")) return FromAccounts(d.SetPasswordHash(account, kind, ""));
  std::string pw = c.Text("password"), verify = c.Text("verify");
  std::string refusal = CUGPropertiesDlg::CheckNewPassword(pw, verify);
  // "again" depends on the exact text, so the wording here and in CheckNewPassword must change
  // together.
  if (!refusal.empty())
    // A mismatch keeps the dialog as it is; a refused password opens it again.
    return ApiReply::Json(
        200, {{"ok", false}, {"message", refusal}, {"again", refusal == "Password not accepted."}});
  if (!m_Core.hashPassword) return ApiReply::NotAvailable();
  std::string path = c.req.path;
  auto done = c.done;
  // Runs after this handler has returned, so it captures copies and not c. The ConsoleApi itself
  // must outlive the pending hash.
  m_Core.hashPassword(pw, [this, path, account, kind, done](std::string hash) {
    Guarded(path, done, [&] { PasswordHashed(account, kind, hash, done); });
  });
  return ApiReply::Later();
}

void ConsoleApi::PasswordHashed(const std::string& account, int kind, const std::string& hash,
                                const std::function<void(ApiReply)>& done) {
  // An empty hash means failure; DirectCore sends one when the password pool does not queue the
  // job.
  if (hash.empty()) return done(ApiReply::Message("Password not accepted."));
  if (!m_AccountsDlg) {
    // The window closed meanwhile: the record still gets its password.
    AccountGuard g(AccountLock());
    if (CAccount* rec = FindAccount(account, kind, true)) {
      rec->SetPassword(hash);
      rec->m_Security.m_UseEmail = rec->m_Security.m_ValidateEmail = 0;
    }
    return done(ApiReply::Ok());
  }
  done(FromAccounts(m_AccountsDlg->SetPasswordHash(account, kind, hash)));
}

// The Select Directory dialog: subdirectories of path ("" = the top: the
// drives, or "\" of a running tree) that the edited user may list.
ApiReply ConsoleApi::AccountDirs(const std::string& path) const {
  json entries = json::array();
  std::string shown = m_AccountsDlg->ShownName();
  int kind = m_AccountsDlg->ShownKind();
  // Restricts the list only for a user that still exists and has chain slot 3 filled; otherwise
  // every directory is shown. The account is looked up afresh for each path, so the pointer is not
  // used outside the lock.
  auto allowed = [&](const std::string& p) {
    if (kind != UG_USER) return true;
    AccountGuard g(AccountLock());
    CAccount* u = FindAccount(shown, UG_USER, true);
    if (!u || !u->m_pChain[3]) return true;
    UserPerms perms;
    return GetUserPermsOnPath(*u, p, perms, nullptr, FA_LIST);
  };
  if (g_pVfSys) {
    // The tree lock is taken first and the account lock inside allowed. Code that needs both must
    // keep this order, or two threads could block each other.
    std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
    std::string at = path.empty() ? "\\" : path;
    VfSysEntry* e = at == "\\" ? g_pVfSys->Root() : g_pVfSys->FindEntry(at);
    if (!e) return ApiReply::Message("Unable to read this directory.");
    for (VfSysEntry* c = e->m_pChild; c; c = c->m_pNext) {
      // The root adds no prefix of its own: under "\" the child is "\pub", under "\pub" it is
      // "\pub\docs".
      std::string child = (at == "\\" ? "" : at) + "\\" + c->Name();
      if (c->IsDir() && !(c->m_Mode & VFS_DELETE_PENDING) && allowed(child))
        entries.push_back({{"name", c->Name()}, {"path", child}});
    }
    return ApiReply::Ok({{"path", at}, {"entries", entries}});
  }
  if (path.empty()) {
    for (auto& d : Drives().LogicalDrives()) entries.push_back({{"name", d}, {"path", d}});
    return ApiReply::Ok({{"path", ""}, {"entries", entries}});
  }
  std::string posix;
  if (!Drives().DosToPosix(path, posix))
    return ApiReply::Error(400, "Not a path of the drive table.");
  std::vector<std::string> names;
  // Links are skipped. The callback returns false with the 5000th name to end the listing, and
  // sorting comes afterwards, so a capped list holds the first names read and not the first in the
  // alphabet.
  FsListDirectory(posix, [&](const FsDirItem& item) {
    if (item.directory && !item.link) names.push_back(item.name);
    return names.size() < 5000;
  });
  std::sort(names.begin(), names.end());
  // Avoids a doubled separator: "C:\" stays as it is and "C:\pub" becomes "C:\pub\".
  std::string base = path.back() == '\\' ? path : path + "\\";
  for (auto& n : names)
    if (allowed(base + n)) entries.push_back({{"name", n}, {"path", base + n}});
  return ApiReply::Ok({{"path", path}, {"entries", entries}});
}

// Common front of the examiner commands: it parses "path" once, so a command receives a valid
// ItemPath.
ApiReply ConsoleApi::Examine(
    ApiCall& c, const std::function<ExaminerReply(CExaminer&, const ItemPath&)>& command) {
  ItemPath path;
  if (!ItemPathFromJson(c.List("path"), path))
    return ApiReply::Error(400, "\"path\" must be a list of names.");
  return FromExaminer(command(*m_Examiner, path));
}

ApiReply ConsoleApi::ExaminerLink(ApiCall& c) {
  ItemPath dir;
  if (!ItemPathFromJson(c.List("dir"), dir))
    return ApiReply::Error(400, "\"dir\" must be a list of names.");
  // "dir" is parsed above and "path" by Examine. Capturing by reference works because Examine
  // calls the command before it returns.
  return Examine(c,
                 [&](CExaminer& e, const ItemPath& p) { return e.CreateLink(g_pVfSys, p, dir); });
}

ApiReply ConsoleApi::MenuReport(ApiCall& c) {
  // The menu's reports; the dialogs' own commands have their routes.
  std::string name = c.Text("name");
  if (name == "statistics") return Statistics();
  if (name == "bug") return ApiReply::Ok({{"form", true}, {"contact", build_info::kContact}});
  // Report does not check its name, so the menu's names are limited here.
  static const std::set<std::string> kListReports = {"access", "home", "paths", "passwords"};
  if (!kListReports.count(name)) return ApiReply::Error(404, "Unknown report.");
  return Report(name);
}

ApiReply ConsoleApi::Report(const std::string& name) {
  return FromReport(MakeConsoleReport(m_Reports, name, ""));
}

ApiReply ConsoleApi::BugReport(ApiCall& c) {
  if (!c.in.Has("form")) return ApiReply::Ok({{"form", true}, {"contact", build_info::kContact}});
  ReportCommandResult r = MakeConsoleBugReport(m_Reports, c.Object("form"), c.fault);
  // MakeConsoleBugReport reports a malformed form through c.fault, which is therefore tested
  // before r is used.
  if (c.fault) return ApiReply::Refused(c.fault);
  return FromReport(r);
}

namespace {
// Lists the definitions anew on each call, so the replies of StatSave and StatDelete reflect the
// change just made.
json DefinitionNames() {
  json defs = json::array();
  for (auto& n : ListReportDefinitions()) defs.push_back(n);
  return defs;
}
}  // namespace

ApiReply ConsoleApi::Statistics() {
  StatReportDef def = DefaultStatReportDef();
  return ApiReply::Ok({{"definition", StatDefToJson(def)},
                       {"definitions", DefinitionNames()},
                       {"choices", ExclusionChoices(def.exceptionType)}});
}

// Puts the defaults in place first, so the JSON is read over a complete definition.
bool ConsoleApi::ReadStatDef(ApiCall& c, StatReportDef& def) {
  def = DefaultStatReportDef();
  return StatDefFromJson(c.Object("definition"), def, c.fault);
}

ApiReply ConsoleApi::StatLoad(ApiCall& c) {
  StatReportDef def;
  if (!ReadStatDef(c, def)) return ApiReply::Refused(c.fault);
  // def enters holding the client's present form, so a field the loading does not set keeps the
  // form's value.
  if (!LoadReportDefinition(c.Text("name"), def))
    return ApiReply::Message("Unable to read this report definition.");
  return ApiReply::Ok(
      {{"definition", StatDefToJson(def)}, {"choices", ExclusionChoices(def.exceptionType)}});
}

ApiReply ConsoleApi::StatSave(ApiCall& c) {
  StatReportDef def;
  if (!ReadStatDef(c, def)) return ApiReply::Refused(c.fault);
  if (def.name.empty()) return ApiReply::Message("Please give the report a name before saving.");
  if (!SaveReportDefinition(def))
    return ApiReply::Message("Unable to save this report definition.");
  return ApiReply::Ok({{"definitions", DefinitionNames()}});
}

ApiReply ConsoleApi::StatDelete(ApiCall& c) {
  StatReportDef def;
  if (!ReadStatDef(c, def)) return ApiReply::Refused(c.fault);
  // Without a name nothing is deleted, and the reply is still the current list.
  if (!def.name.empty()) DeleteReportDefinition(def.name);
  return ApiReply::Ok({{"definitions", DefinitionNames()}});
}

ApiReply ConsoleApi::StatRun(ApiCall& c) {
  StatReportDef def;
  if (!ReadStatDef(c, def)) return ApiReply::Refused(c.fault);
  return FromReport(RunStatisticsReport(m_Reports, def));
}

ApiReply ConsoleApi::ReportText(const std::string& id) const {
  std::string file, text;
  // Text without leading digits parses as 0 and is looked up as that id.
  if (!m_Reports.Get(std::strtoull(id.c_str(), nullptr, 10), file, text))
    return ApiReply::Error(404, "No such report.");
  ApiReply r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text;
  return r;
}

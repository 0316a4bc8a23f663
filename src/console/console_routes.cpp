// The console API's route table: every command with its method, its
// fields, whether it changes anything, the dialog it needs and its handler.
#include <nlohmann/json.hpp>

#include "accounts/ip_rules.h"
#include "console/console_accounts.h"
#include "console/console_api.h"
#include "console/console_examiner.h"
#include "console/console_metrics.h"
#include "vfs/vfs.h"

using nlohmann::json;

const std::vector<ApiRoute>& ConsoleApi::Routes() {
  using T = FieldType;
  using A = ConsoleApi;
  using C = ApiCall;
  constexpr ApiEffect Reads = ApiEffect::Reads, Changes = ApiEffect::Changes;
  static const std::
      vector<ApiRoute>
          routes =
              {
                  {"GET",
                   "session",
                   Reads,
                   {},
                   [](A& a, C& c) { return a.Session(c); },
                   nullptr,
                   true},
                  {"POST",
                   "login",
                   Changes,
                   {{"user", T::Text}, {"password", T::Text}},
                   [](A& a, C& c) { return a.Login(c); },
                   nullptr,
                   true},
                  {"GET",
                   "state",
                   Reads,
                   {},
                   [](A& a, C&) { return ApiReply::Json(200, a.m_Feed.FullState()); }},
                  {"GET", "about", Reads, {}, [](A& a, C&) { return a.About(); }},
                  {"GET", "diagnostics", Reads, {}, [](A& a, C&) { return a.Diagnostics(); }},
                  // For scrapers; also at /metrics, there with the bearer token too.
                  {"GET",
                   "metrics",
                   Reads,
                   {},
                   [](A& a, C&) {
                     if (!a.m_Core.metrics) return ApiReply::NotAvailable();
                     return ApiReply{200, kMetricsContentType, MetricsText(a.m_Core.metrics())};
                   },
                   nullptr,
                   false,
                   true},
                  // The automatic bans of client addresses.
                  {"GET",
                   "bans",
                   Reads,
                   {},
                   [](A& a, C&) {
                     if (!a.m_Core.bans) return ApiReply::NotAvailable();
                     json list = json::array();
                     for (const BanEntry& b : a.m_Core.bans())
                       list.push_back({{"address", b.address},
                                       {"score", b.score},
                                       {"count", b.count},
                                       {"until", static_cast<int64_t>(b.until)},
                                       {"seconds", b.seconds}});
                     return ApiReply::Ok({{"bans", list}});
                   }},
                  {"POST",
                   "bans/lift",
                   Changes,
                   {{"address", T::Text, true}},
                   [](A& a, C& c) {
                     if (!a.m_Core.liftBan) return ApiReply::NotAvailable();
                     if (!a.m_Core.liftBan(c.Text("address")))
                       return ApiReply::Message("This address is not banned.");
                     return ApiReply::Ok();
                   }},
                  {"GET",
                   "macros",
                   Reads,
                   {},
                   [](A& a, C&) {
                     if (!a.m_Core.macroList) return ApiReply::NotAvailable();
                     return ApiReply::Ok({{"text", a.m_Core.macroList()}});
                   }},
                  {"GET", "files", Reads, {}, [](A& a, C& c) { return a.Files(c.Query("path")); }},
                  {"GET", "sound", Reads, {}, [](A& a, C& c) { return a.Sound(c.Query("kind")); }},
                  {"POST",
                   "service",
                   Changes,
                   {{"confirmed", T::Flag}},
                   [](A& a, C& c) { return a.Service(c); }},
                  {"POST",
                   "exit",
                   Changes,
                   {{"confirmed", T::Flag}},
                   [](A& a, C& c) { return a.Exit(c); }},
                  {"POST",
                   "values",
                   Changes,
                   {{"CK_PORT", T::Integer},
                    {"CK_IPNAME", T::Text},
                    {"CK_MAXUSERS", T::Integer},
                    {"CK_MAXANON", T::Integer},
                    {"CK_NOLOGIN", T::Flag},
                    {"CK_NOANON", T::Flag}},
                   [](A& a, C& c) {
                     ConsoleValues v = g_Console;
                     if (!ConsoleValuesFromJson(c.body, v, c.fault))
                       return ApiReply::Refused(c.fault);
                     a.m_Model.TakeOverValues(v, SettingsIni());
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "switches",
                   Changes,
                   {{"whenReady", T::Flag}, {"andExit", T::Flag}},
                   [](A& a, C& c) { return a.Switches(c); }},
                  {"POST",
                   "sort",
                   Changes,
                   {{"column", T::Integer, true}},
                   [](A& a, C& c) {
                     int column = 0;
                     if (!c.in.Int("column", 0, 3, column)) return ApiReply::Refused(c.fault);
                     a.m_Model.SetSortColumn(column);
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "clearlog",
                   Changes,
                   {},
                   [](A& a, C&) {
                     a.m_Model.ClearLogWindow();
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "kill",
                   Changes,
                   {{"handle", T::Integer}, {"denyIp", T::Flag}, {"disableAccount", T::Flag}},
                   [](A& a, C& c) {
                     long h = c.Handle();
                     if (h < 1) return ApiReply::Message("Failed to retrieve user handle.");
                     if (!a.m_Core.kickUser) return ApiReply::NotAvailable();
                     a.m_Core.kickUser(h, c.Flag("denyIp"), c.Flag("disableAccount"));
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "spy",
                   Changes,
                   {{"handle", T::Integer}},
                   [](A& a, C& c) { return a.Spy(c); }},
                  {"POST",
                   "spy/close",
                   Changes,
                   {{"handle", T::Integer}},
                   [](A& a, C& c) { return a.SpyClose(c); }},
                  {"POST",
                   "xmits",
                   Reads,
                   {{"handle", T::Integer}},
                   [](A& a, C& c) {
                     if (!a.m_Core.transferHistory) return ApiReply::NotAvailable();
                     std::optional<std::string> text = a.m_Core.transferHistory(c.Handle());
                     if (!text) return ApiReply::Message("Failed to get the handle number.");
                     return ApiReply::Ok(
                         {{"title", "File xmit history for the current session"}, {"text", *text}});
                   }},
                  {"POST",
                   "message",
                   Changes,
                   {{"handle", T::Integer}, {"text", T::Text}, {"all", T::Flag}},
                   [](A& a, C& c) {
                     long h = c.Handle();
                     if (h < 1) return ApiReply::Message("Failed to retrieve user handle.");
                     std::string text = c.Text("text");
                     if (text.empty()) return ApiReply::Error(422, "The message is empty.");
                     if (!a.m_Core.queueUserMessage) return ApiReply::NotAvailable();
                     a.m_Core.queueUserMessage(c.Flag("all") ? 0 : h, text);
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "vfs/restart",
                   Changes,
                   {},
                   [](A& a, C& c) { return a.VfsCommand(c, a.m_Core.vfsRestart); }},
                  {"POST",
                   "vfs/stop",
                   Changes,
                   {},
                   [](A& a, C& c) { return a.VfsCommand(c, a.m_Core.vfsStop); }},
                  {"POST",
                   "vfs/flush",
                   Changes,
                   {},
                   [](A& a, C&) {
                     if (!a.m_Core.vfsFlush) return ApiReply::NotAvailable();
                     if (!a.m_Core.vfsRunning || a.m_Core.vfsRunning()) a.m_Core.vfsFlush();
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "welcome",
                   Changes,
                   {{"show", T::Flag}},
                   [](A&, C& c) {
                     g_Options.showStartupBanner = c.Flag("show") ? 1 : 0;
                     SaveOptionsAndSite(SettingsIni());
                     return ApiReply::Ok();
                   }},

                  // The dialogs: opened by one page at a time, each command of one needs it.
                  {"POST",
                   "dialog/open",
                   Changes,
                   {{"name", T::Text, true}, {"mode", T::Integer}, {"select", T::Text}},
                   [](A& a, C& c) { return a.OpenDialog(c.owner, c.Text("name"), c); }},
                  {"POST",
                   "dialog/close",
                   Changes,
                   {{"name", T::Text, true}},
                   [](A& a, C& c) {
                     std::string name = c.Text("name");
                     if (a.Holds(c.owner, name)) a.Release(name);
                     return ApiReply::Ok();
                   }},
                  {"POST",
                   "edit",
                   Changes,
                   {{"handle", T::Integer}, {"name", T::Text}},
                   [](A& a, C& c) {
                     std::string name = EditAccountName(c.Text("name"));
                     if (c.Handle() < 1 || name.empty())
                       return ApiReply::Message("Failed to retrieve user handle.");
                     json body = {{"mode", 0}, {"select", name}};
                     ApiCall open(c.session, c.req, body, c.done);
                     return a.OpenDialog(c.owner, "accounts", open);
                   }},
                  {"POST",
                   "options",
                   Changes,
                   {{"options", T::Object}, {"site", T::List}, {"network", T::Object}, {"tls", T::Object}},
                   [](A& a, C& c) { return a.SaveOptions(c); },
                   "options"},
                  {"POST",
                   "logoptions",
                   Changes,
                   {{"values", T::Object}, {"keepOpen", T::Flag}},
                   [](A& a, C& c) { return a.SaveLogOptions(c); },
                   "logoptions"},
                  {"GET",
                   "messages/file",
                   Reads,
                   {},
                   [](A& a, C& c) { return a.MessageFile(c); },
                   "messages"},
                  {"POST",
                   "messages/save",
                   Changes,
                   {{"tab", T::Integer, true}, {"text", T::Text}},
                   [](A& a, C& c) { return a.SaveMessages(c); },
                   "messages"},

                  // The account window.
                  {"GET",
                   "accounts/dirs",
                   Reads,
                   {},
                   [](A& a, C& c) { return a.AccountDirs(c.Query("path")); },
                   "accounts"},
                  {"GET",
                   "accounts/mask",
                   Reads,
                   {},
                   [](A&, C& c) {
                     return ApiReply::Ok({{"valid", ParseAddressMask(c.Query("text"), nullptr)}});
                   }},
                  {"POST",
                   "accounts/password",
                   Changes,
                   {{"cancel", T::Flag}, {"password", T::Text}, {"verify", T::Text}},
                   [](A& a, C& c) { return a.AccountsPassword(c); },
                   "accounts"},
                  {"POST",
                   "accounts/take",
                   Changes,
                   {{"values", T::Object}},
                   [](A& a, C& c) {
                     return a.FromAccounts(a.m_AccountsDlg->Take(c.Object("values")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/select",
                   Changes,
                   {{"values", T::Object}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     return a.FromAccounts(
                         a.m_AccountsDlg->SelectName(c.Object("values"), c.Text("name")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/kind",
                   Changes,
                   {{"values", T::Object}, {"kind", T::Integer, true}},
                   [](A& a, C& c) {
                     int kind = -1;
                     if (!c.in.Int("kind", INT32_MIN, INT32_MAX, kind))
                       return ApiReply::Refused(c.fault);
                     return a.FromAccounts(a.m_AccountsDlg->SelectKind(c.Object("values"), kind));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/apply",
                   Changes,
                   {{"values", T::Object}},
                   [](A& a, C& c) {
                     return a.FromAccounts(a.m_AccountsDlg->Apply(c.Object("values")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/ok",
                   Changes,
                   {{"values", T::Object}},
                   [](A& a, C& c) { return a.AccountsOk(c); },
                   "accounts"},
                  {"POST",
                   "accounts/add",
                   Changes,
                   {{"values", T::Object}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     return a.FromAccounts(
                         a.m_AccountsDlg->Add(c.Object("values"), c.Text("name")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/copy",
                   Changes,
                   {{"values", T::Object}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     return a.FromAccounts(
                         a.m_AccountsDlg->Copy(c.Object("values"), c.Text("name")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/rename",
                   Changes,
                   {{"values", T::Object}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     return a.FromAccounts(
                         a.m_AccountsDlg->Rename(c.Object("values"), c.Text("name")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/delete",
                   Changes,
                   {{"confirmed", T::Flag}},
                   [](A& a, C& c) {
                     return a.FromAccounts(a.m_AccountsDlg->Delete(c.Flag("confirmed")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/path/add",
                   Changes,
                   {{"path", T::Text, true}},
                   [](A& a, C& c) { return a.AccountsPathAdd(c); },
                   "accounts"},
                  {"POST",
                   "accounts/path/delete",
                   Changes,
                   {{"path", T::Text, true}},
                   [](A& a, C& c) {
                     return a.FromAccounts(a.m_AccountsDlg->PathDelete(c.Text("path")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/path/set",
                   Changes,
                   {{"path", T::Text, true}, {"flags", T::Object}},
                   [](A& a, C& c) {
                     return a.FromAccounts(
                         a.m_AccountsDlg->PathSet(c.Text("path"), c.Object("flags")));
                   },
                   "accounts"},
                  {"POST",
                   "accounts/report",
                   Changes,
                   {{"report", T::Text, true}},
                   [](A& a, C& c) { return a.AccountsReport(c); },
                   "accounts"},

                  // The examiner: each command on the item of "path".
                  {"POST",
                   "examiner/level",
                   Reads,
                   {{"path", T::List}},
                   [](A& a, C& c) {
                     return a.Examine(
                         c, [](CExaminer& e, const ItemPath& p) { return e.Level(g_pVfSys, p); });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/select",
                   Changes,
                   {{"path", T::List}},
                   [](A& a, C& c) {
                     return a.Examine(
                         c, [](CExaminer& e, const ItemPath& p) { return e.Select(g_pVfSys, p); });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/bits",
                   Changes,
                   {{"path", T::List},
                    {"mode", T::Integer, true},
                    {"dupe", T::Flag},
                    {"free", T::Flag}},
                   [](A& a, C& c) {
                     int mode = 0;
                     if (!c.in.Int("mode", 0, INT32_MAX, mode)) return ApiReply::Refused(c.fault);
                     bool dupe = c.Flag("dupe"), free = c.Flag("free");
                     return a.Examine(c, [&](CExaminer& e, const ItemPath& p) {
                       return e.SetBits(g_pVfSys, p, mode, dupe, free);
                     });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/comment",
                   Changes,
                   {{"path", T::List}, {"text", T::Text}},
                   [](A& a, C& c) {
                     std::string text = c.Text("text");
                     return a.Examine(c, [&](CExaminer& e, const ItemPath& p) {
                       return e.SetComment(g_pVfSys, p, text);
                     });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/owner",
                   Changes,
                   {{"path", T::List}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     std::string name = c.Text("name");
                     return a.Examine(c, [&](CExaminer& e, const ItemPath& p) {
                       return e.SetOwner(g_pVfSys, p, name, false);
                     });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/class",
                   Changes,
                   {{"path", T::List}, {"name", T::Text, true}},
                   [](A& a, C& c) {
                     std::string name = c.Text("name");
                     return a.Examine(c, [&](CExaminer& e, const ItemPath& p) {
                       return e.SetOwner(g_pVfSys, p, name, true);
                     });
                   },
                   "examiner"},
                  {"POST",
                   "examiner/link",
                   Changes,
                   {{"path", T::List}, {"dir", T::List, true}},
                   [](A& a, C& c) { return a.ExaminerLink(c); },
                   "examiner"},
                  {"POST",
                   "examiner/unlink",
                   Changes,
                   {{"path", T::List}},
                   [](A& a, C& c) {
                     return a.Examine(
                         c, [](CExaminer& e, const ItemPath& p) { return e.Unlink(g_pVfSys, p); });
                   },
                   "examiner"},

                  // Reports: the menu's, then the commands of the bug report and
                  // statistics dialogs.
                  {"POST",
                   "report",
                   Changes,
                   {{"name", T::Text, true}},
                   [](A& a, C& c) { return a.MenuReport(c); }},
                  {"GET",
                   "report/text",
                   Reads,
                   {},
                   [](A& a, C& c) { return a.ReportText(c.Query("id")); }},
                  {"POST",
                   "report/access",
                   Changes,
                   {},
                   [](A& a, C&) { return a.Report("access"); }},
                  {"POST", "report/home", Changes, {}, [](A& a, C&) { return a.Report("home"); }},
                  {"POST", "report/paths", Changes, {}, [](A& a, C&) { return a.Report("paths"); }},
                  {"POST",
                   "report/passwords",
                   Changes,
                   {},
                   [](A& a, C&) { return a.Report("passwords"); }},
                  {"POST",
                   "report/bug",
                   Changes,
                   {{"form", T::Object}},
                   [](A& a, C& c) { return a.BugReport(c); }},
                  {"POST", "report/statistics", Reads, {}, [](A& a, C&) { return a.Statistics(); }},
                  {"POST",
                   "report/stat/choices",
                   Reads,
                   {{"type", T::Integer, true}},
                   [](A&, C& c) {
                     int type = 0;
                     if (!c.in.Int("type", 0, 2, type)) return ApiReply::Refused(c.fault);
                     return ApiReply::Ok({{"choices", ExclusionChoices(type)}});
                   }},
                  {"POST",
                   "report/stat/load",
                   Reads,
                   {{"name", T::Text, true}, {"definition", T::Object}},
                   [](A& a, C& c) { return a.StatLoad(c); }},
                  {"POST",
                   "report/stat/save",
                   Changes,
                   {{"definition", T::Object}},
                   [](A& a, C& c) { return a.StatSave(c); }},
                  {"POST",
                   "report/stat/delete",
                   Changes,
                   {{"definition", T::Object}},
                   [](A& a, C& c) { return a.StatDelete(c); }},
                  {"POST",
                   "report/stat/run",
                   Changes,
                   {{"definition", T::Object}},
                   [](A& a, C& c) { return a.StatRun(c); }},
              };
  return routes;
}

// The console's JSON API without its transport: console sessions with the
// administrator login, the modal dialogs (one session at a time each), and
// every console command. The HTTP layer checks Host, Origin, the CSRF header
// and the session cookie first and then hands the request here.
#pragma once
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "console/console_actions.h"
#include "console/console_core.h"
#include "console/console_dialogs.h"
#include "console/console_feed.h"
#include "console/console_json.h"
#include "console/console_reports.h"
#include "core/console_model.h"

class CExaminer;
class CUGPropertiesDlg;
struct AccountReply;
struct ExaminerReply;

// One browser session (a cookie); tabs of one browser share it.
struct ConsoleSession {
  std::string id;    // the cookie value
  std::string csrf;  // to be sent back in the X-Vireo-CSRF header
  time_t lastSeen = 0;
  bool authorised = false;  // passed the administrator login, or none needed
  int failedLogins = 0;
  bool loginPending = false;
  bool welcomeShown = false;
};

struct ApiRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // below /api/, without query: "kill", "dialog/open"
  std::map<std::string, std::string> query;
  std::string body;
  std::string clientId;  // the page's X-Vireo-Client header (its WebSocket id)
  std::string peer;      // the client's address
};

struct ApiReply {
  int status = 200;  // 0: the handler answers later through its call's done
  std::string contentType = "application/json";
  std::string body;
  static ApiReply Json(int status, const nlohmann::json& j);
  static ApiReply Error(int status, const std::string& text);
  static ApiReply Refused(const FieldFault& fault) { return Error(fault.status, fault.text); }
  static ApiReply Later() { return {0, {}, {}}; }
  // {"ok": true} with extra's fields.
  static ApiReply Ok();
  static ApiReply Ok(const nlohmann::json& extra);
  // A message box for the operator, the command having done nothing else.
  static ApiReply Message(const std::string& text);
  // Nothing was done: ask question, then repeat the command confirmed.
  static ApiReply Confirm(const std::string& question);
  // The command's call into the server is not set (503).
  static ApiReply NotAvailable();
};

class ConsoleApi;

// The answer (409) to a dialog's command from a page that does not hold it.
inline constexpr const char* kDialogInUse = "This dialog is open in another console session.";

// One request on its way through its route's handler. The body is an
// object whose top-level fields have the types the route declares; the
// readers below give the field's value, or 0, false, "" or an empty
// object or list when it is absent. None of them throws.
struct ApiCall {
  ApiCall(ConsoleSession& s, const ApiRequest& r, const nlohmann::json& b,
          std::function<void(ApiReply)> done);
  ConsoleSession& session;
  const ApiRequest& req;
  const nlohmann::json& body;
  std::string owner;                   // the holder of the page's dialogs: session/client
  std::function<void(ApiReply)> done;  // for a handler that answers Later()
  FieldFault fault;
  FieldReader in;  // the body's fields, for values with a range

  std::string Query(const char* key) const;
  long Handle();  // "handle"
  bool Flag(const char* key);
  std::string Text(const char* key);
  const nlohmann::json& Object(const char* key);
  const nlohmann::json& List(const char* key);
};

// One command of the API and the top-level fields its body may have. Every
// request is checked against this table before it is served: a path not in
// it is 404, a field of the wrong type or a missing required one 400. The
// fields' contents (ranges, nested objects) are checked by the handler.
struct ApiField {
  const char* key;
  FieldType type;
  bool required = false;
};
using ApiHandler = ApiReply (*)(ConsoleApi& api, ApiCall& call);
// Whether a command may change anything (the server's state, the session's,
// a dialog's): such a command needs the session's CSRF header and the
// console's Origin, and is a POST.
enum class ApiEffect { Reads, Changes };
struct ApiRoute {
  const char* method;  // "GET" or "POST"
  const char* path;
  ApiEffect effect;
  std::vector<ApiField> fields;
  ApiHandler handler;
  // The dialog the page must hold for this command (409 otherwise); null: none.
  const char* dialog = nullptr;
  // Served before the administrator login (the session and the login itself).
  bool beforeLogin = false;
  // Also served without a session to a request that shows the "Metrics
  // Token" as its bearer token (the transport checks it): for scrapers.
  bool bearer = false;

  bool ChangesState() const { return effect == ApiEffect::Changes; }
};
// Every command of the console API, each once.
const std::vector<ApiRoute>& ConsoleRoutes();
// The route of a request; null when there is none.
const ApiRoute* FindConsoleRoute(const std::string& method, const std::string& path);

// Message texts for the transport, which builds no JSON of its own.
namespace console_text {
std::string Error(const std::string& text);  // {"error": text}
std::string Hello(const std::string& clientId);
std::string Stopped();
}  // namespace console_text

class ConsoleApi {
 public:
  ConsoleApi(CConsoleDlg& model, ConsoleActions actions, ConsoleCore core);
  ~ConsoleApi();

  // Sessions. Idle sessions expire after kSessionIdle seconds.
  static constexpr time_t kSessionIdle = 8 * 3600;
  static constexpr int kMaxLoginFailures = 5;
  // A refused administrator login is answered after this delay (the
  // session's next try waits for it).
  static constexpr int kLoginFailureDelayMs = 1000;
  // Refused logins from one address beyond this count are not even
  // checked until kAddressLockSeconds passed after the last one.
  static constexpr int kMaxAddressLoginFailures = 10;
  static constexpr time_t kAddressLockSeconds = 15 * 60;
  static constexpr size_t kMaxSessions = 64;
  // A new session (after the access token was shown); the oldest session
  // is dropped beyond kMaxSessions.
  ConsoleSession& NewSession(time_t now);
  // The live session of a cookie value, touched; null when unknown or expired.
  ConsoleSession* FindSession(const std::string& id, time_t now);
  void EndSession(const std::string& id);

  // Serves one request of an existing session. done may run later (the
  // login waits for the password check) and runs exactly once. Whatever a
  // command throws is logged and answered with 500.
  void Handle(ConsoleSession& s, const ApiRequest& req, std::function<void(ApiReply)> done);

  // Serves a request whose bearer token the transport has checked, without
  // a session: only a route open to the bearer token (403 otherwise).
  void HandleBearer(const ApiRequest& req, std::function<void(ApiReply)> done);

  // A page's WebSocket closed: its dialogs and spy windows are closed.
  void ClientClosed(const std::string& sessionId, const std::string& clientId);

  ConsoleFeed& Feed() { return m_Feed; }
  // The whole state as a message; the changes since the last call (empty
  // when none).
  std::string StateText() const;
  std::string TakeDeltaText();
  // Spy windows to refresh: client id -> messages, for the changed handles.
  std::vector<std::pair<std::string, std::string>> SpyUpdates();

  // Runs f after ms milliseconds on the main thread (set by the transport;
  // unset, f runs at once).
  std::function<void(int ms, std::function<void()> f)> runLater;
  // Sent to every page (set by the transport).
  std::function<void(const std::string& message)> broadcast;
  // Called once when Exit was accepted.
  std::function<void()> onStopped;
  // Called when a session has ended (expired, dropped beyond kMaxSessions,
  // too many failed logins): its pages are to be told.
  std::function<void(const std::string& sessionId)> onSessionEnded;

  // The name of the session holding a dialog; empty when it is closed.
  std::string DialogOwner(const std::string& dialog) const;

  // The route table (console_routes.cpp); its handlers use the members below.
  static const std::vector<ApiRoute>& Routes();

 private:
  void Serve(ConsoleSession& s, const ApiRequest& req, const std::function<void(ApiReply)>& done);
  // Runs f; whatever it throws is logged and answered through done with 500.
  static void Guarded(const std::string& path, const std::function<void(ApiReply)>& done,
                      const std::function<void()>& f);

  // The main window's commands (console_commands.cpp).
  ApiReply Session(ApiCall& c);
  ApiReply Login(ApiCall& c);
  ApiReply Service(ApiCall& c);
  ApiReply Exit(ApiCall& c);
  ApiReply Switches(ApiCall& c);
  ApiReply Spy(ApiCall& c);
  ApiReply SpyClose(ApiCall& c);
  ApiReply VfsCommand(ApiCall& c, const std::function<void()>& hook);
  ApiReply Diagnostics() const;
  ApiReply MessageFile(ApiCall& c) const;
  ApiReply Files(const std::string& path) const;
  ApiReply Sound(const std::string& kind) const;
  ApiReply About() const;
  nlohmann::json SpyJson(long handle, const SpyInfo& info) const;

  // The dialogs (console_api_pages.cpp).
  ApiReply OpenDialog(const std::string& owner, const std::string& name, ApiCall& c);
  ApiReply SaveOptions(ApiCall& c);
  ApiReply SaveLogOptions(ApiCall& c);
  ApiReply SaveMessages(ApiCall& c);
  bool Holds(const std::string& owner, const std::string& dialog) const;
  void Release(const std::string& dialog);
  ApiReply FromAccounts(const AccountReply& r);
  ApiReply AccountsOk(ApiCall& c);
  ApiReply AccountsPathAdd(ApiCall& c);
  ApiReply AccountsReport(ApiCall& c);
  ApiReply AccountsPassword(ApiCall& c);
  void PasswordHashed(const std::string& account, int kind, const std::string& hash,
                      const std::function<void(ApiReply)>& done);
  ApiReply AccountDirs(const std::string& path) const;
  // An examiner command on the item of the body's "path".
  ApiReply Examine(
      ApiCall& c,
      const std::function<ExaminerReply(CExaminer&, const std::vector<std::string>&)>& command);
  ApiReply ExaminerLink(ApiCall& c);
  ApiReply MenuReport(ApiCall& c);
  ApiReply Report(const std::string& name);
  ApiReply BugReport(ApiCall& c);
  ApiReply Statistics();
  // The statistics dialog's commands on the body's "definition".
  bool ReadStatDef(ApiCall& c, StatReportDef& def);
  ApiReply StatLoad(ApiCall& c);
  ApiReply StatSave(ApiCall& c);
  ApiReply StatDelete(ApiCall& c);
  ApiReply StatRun(ApiCall& c);
  ApiReply ReportText(const std::string& id) const;

  CConsoleDlg& m_Model;
  ConsoleActions m_Actions;
  ConsoleCore m_Core;
  ConsoleFeed m_Feed;
  std::map<std::string, std::unique_ptr<ConsoleSession>> m_Sessions;
  // The stand-in session of bearer requests (authorised, no dialogs).
  ConsoleSession m_BearerSession;
  struct LoginFailures {
    int count = 0;
    time_t last = 0;
  };
  std::map<std::string, LoginFailures> m_LoginFailures;  // by client address
  std::map<std::string, std::string> m_Dialogs;          // dialog -> owner (session/client)
  std::vector<MessageTab> m_MessageTabs;                 // of the open "System Messages" dialog
  std::map<long, std::set<std::string>> m_Spies;         // handle -> client ids
  bool m_Stopped = false;
  std::unique_ptr<CUGPropertiesDlg> m_AccountsDlg;  // while "accounts" is open
  std::unique_ptr<CExaminer> m_Examiner;
  ReportStore m_Reports;
};

// A random text of 2 * bytes hex digits from the system's secure source.
std::string RandomHex(size_t bytes);

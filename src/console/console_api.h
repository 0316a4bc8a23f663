// The console's JSON API without its transport: console sessions with the
// administrator login, the modal dialogs (one session at a time each), and
// every console command. The HTTP layer checks Host, Origin, the CSRF header
// and the session cookie first and then hands the request here.
#pragma once
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "console/console_accounts.h"
#include "console/console_actions.h"
#include "console/console_dialogs.h"
#include "console/console_examiner.h"
#include "console/console_feed.h"
#include "console/console_json.h"
#include "core/console_model.h"
#include "console/console_reports.h"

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

// One command of the API and the top-level fields its body may have. Every
// request is checked against this table before it is served: a path not in
// it is 404, a field of the wrong type or a missing required one 400. The
// fields' contents (ranges, nested objects) are checked by the command.
struct ApiField {
  const char* key;
  FieldType type;
  bool required = false;
};
struct ApiRoute {
  const char* method;  // "GET" or "POST"
  const char* path;
  std::vector<ApiField> fields;
};
const std::vector<ApiRoute>& ConsoleRoutes();

struct ApiReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  static ApiReply Json(int status, const nlohmann::json& j);
  static ApiReply Error(int status, const std::string& text);
  static ApiReply Refused(const FieldFault& fault) { return Error(fault.status, fault.text); }
};

class ConsoleApi {
 public:
  ConsoleApi(CConsoleDlg& model, ConsoleActions actions);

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

  // A page's WebSocket closed: its dialogs and spy windows are closed.
  void ClientClosed(const std::string& sessionId, const std::string& clientId);

  ConsoleFeed& Feed() { return m_Feed; }
  // Spy windows to refresh: client id -> messages, for the changed handles.
  std::vector<std::pair<std::string, std::string>> SpyUpdates();

  // Runs f after ms milliseconds on the main thread (set by the transport;
  // unset, f runs at once).
  std::function<void(int ms, std::function<void()> f)> runLater;
  // Sent to every page (set by the transport).
  std::function<void(const nlohmann::json&)> broadcast;
  // Called once when Exit was accepted.
  std::function<void()> onStopped;
  // Called when a session has ended (expired, dropped beyond kMaxSessions,
  // too many failed logins): its pages are to be told.
  std::function<void(const std::string& sessionId)> onSessionEnded;

  // The name of the session holding a dialog; empty when it is closed.
  std::string DialogOwner(const std::string& dialog) const;

 private:
  void Serve(ConsoleSession& s, const ApiRequest& req, const std::function<void(ApiReply)>& done);
  ApiReply Route(ConsoleSession& s, const ApiRequest& req, const nlohmann::json& body);
  void Login(ConsoleSession& s, const ApiRequest& req, const nlohmann::json& body,
             const std::function<void(ApiReply)>& done);
  // Runs f; whatever it throws is logged and answered through done with 500.
  static void Guarded(const std::string& path, const std::function<void(ApiReply)>& done,
                      const std::function<void()>& f);
  ApiReply OpenDialog(const std::string& owner, const std::string& name,
                      const nlohmann::json& body);
  bool Holds(const std::string& owner, const std::string& dialog) const;
  void Release(const std::string& dialog);
  nlohmann::json SpyJson(long handle, const SpyInfo& info) const;
  ApiReply Files(const std::string& path) const;
  ApiReply Sound(const std::string& kind) const;
  ApiReply About() const;
  ApiReply AccountsCommand(const std::string& cmd, const nlohmann::json& body);
  void AccountsPassword(const std::string& path, const nlohmann::json& body,
                        const std::function<void(ApiReply)>& done);
  void PasswordHashed(const std::string& account, int kind, const std::string& hash,
                      const std::function<void(ApiReply)>& done);
  ApiReply AccountDirs(const std::string& path) const;
  ApiReply ExaminerCommand(const std::string& cmd, const nlohmann::json& body);
  ApiReply ReportCommand(const std::string& cmd, const nlohmann::json& body);
  ApiReply ReportText(const std::string& id) const;

  CConsoleDlg& m_Model;
  ConsoleActions m_Actions;
  ConsoleFeed m_Feed;
  std::map<std::string, std::unique_ptr<ConsoleSession>> m_Sessions;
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
  CExaminer m_Examiner;
  ReportStore m_Reports;
};

// A random text of 2 * bytes hex digits from the system's secure source.
std::string RandomHex(size_t bytes);

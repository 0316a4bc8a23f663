// Console sessions, the administrator login and the serving of a request
// through its route: the body parsed and checked against the route's
// fields, the login and dialog rules of the route, then its handler.
#include "console/console_api.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "console/console_accounts.h"
#include "console/console_examiner.h"
#include "log/log.h"
#include "platform/clock.h"

using nlohmann::json;

std::string RandomHex(size_t bytes) {
  if (sodium_init() < 0) return {};
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

ApiReply ApiReply::Json(int status, const json& j) {
  return {status, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiReply ApiReply::Error(int status, const std::string& text) {
  return Json(status, {{"error", text}});
}

ApiReply ApiReply::Ok() {
  return Json(200, {{"ok", true}});
}

ApiReply ApiReply::Ok(const json& extra) {
  json out = extra;
  out["ok"] = true;
  return Json(200, out);
}

ApiReply ApiReply::Message(const std::string& text) {
  return Json(200, {{"ok", false}, {"message", text}});
}

ApiReply ApiReply::Confirm(const std::string& question) {
  return Json(200, {{"ok", false}, {"needsConfirmation", true}, {"question", question}});
}

ApiReply ApiReply::NotAvailable() {
  return Error(503, "This function is not available.");
}

namespace console_text {
std::string Error(const std::string& text) {
  return json{{"error", text}}.dump();
}
std::string Hello(const std::string& clientId) {
  return json{{"type", "hello"}, {"client", clientId}}.dump();
}
std::string Stopped() {
  return json{{"type", "stopped"}}.dump();
}
}  // namespace console_text

namespace {
const json kNoObject = json::object();
const json kNoList = json::array();

const char* const kDialogs[] = {"options", "logoptions", "messages", "accounts", "examiner"};

// A client-given name as it may stand in a log line: printable, short.
std::string EscapeForLog(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 64))
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// The body's fields against the route's: wrong types first, then missing ones.
FieldFault CheckFields(const ApiRoute& route, const json& body) {
  FieldFault fault;
  for (const ApiField& f : route.fields) {
    auto it = body.find(f.key);
    if (it != body.end() && !HasFieldType(*it, f.type))
      fault.Set(400, fmt::format("\"{}\" must be {}.", f.key, FieldTypeName(f.type)));
  }
  for (const ApiField& f : route.fields)
    if (f.required && !body.contains(f.key))
      fault.Set(400, fmt::format("\"{}\" is missing.", f.key));
  return fault;
}
}  // namespace

const std::vector<ApiRoute>& ConsoleRoutes() {
  return ConsoleApi::Routes();
}

const ApiRoute* FindConsoleRoute(const std::string& method, const std::string& path) {
  for (const ApiRoute& r : ConsoleRoutes())
    if (method == r.method && path == r.path) return &r;
  return nullptr;
}

ApiCall::ApiCall(ConsoleSession& s, const ApiRequest& r, const json& b,
                 std::function<void(ApiReply)> d)
    : session(s),
      req(r),
      body(b),
      owner(s.id + "/" + r.clientId),
      done(std::move(d)),
      in(b, fault) {}

std::string ApiCall::Query(const char* key) const {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

long ApiCall::Handle() {
  long h = 0;
  FieldFault ignored;  // any integer: below 1 is no connection
  FieldReader(body, ignored).Int("handle", INT64_MIN, INT64_MAX, h);
  return h;
}

bool ApiCall::Flag(const char* key) {
  bool on = false;
  FieldFault ignored;
  FieldReader(body, ignored).Flag(key, on);
  return on;
}

std::string ApiCall::Text(const char* key) {
  std::string text;
  FieldFault ignored;
  FieldReader(body, ignored).Text(key, text);
  return text;
}

const json& ApiCall::Object(const char* key) {
  FieldFault ignored;
  const json* v = FieldReader(body, ignored).Object(key);
  return v ? *v : kNoObject;
}

const json& ApiCall::List(const char* key) {
  FieldFault ignored;
  const json* v = FieldReader(body, ignored).List(key);
  return v ? *v : kNoList;
}

ConsoleApi::ConsoleApi(CConsoleDlg& model, ConsoleActions actions, ConsoleCore core)
    : m_Model(model),
      m_Actions(std::move(actions)),
      m_Core(std::move(core)),
      m_Feed(model),
      m_Examiner(std::make_unique<CExaminer>()) {
  if (!m_Core.totalMemoryKb) m_Core.totalMemoryKb = DefaultTotalMemoryKb;
  if (!m_Core.freeDisk) m_Core.freeDisk = DefaultFreeDisk;
}

ConsoleApi::~ConsoleApi() = default;

ConsoleSession& ConsoleApi::NewSession(time_t now) {
  if (m_Sessions.size() >= kMaxSessions) {
    auto oldest = std::min_element(m_Sessions.begin(), m_Sessions.end(), [](auto& a, auto& b) {
      return a.second->lastSeen < b.second->lastSeen;
    });
    EndSession(oldest->first);
  }
  auto s = std::make_unique<ConsoleSession>();
  s->id = RandomHex(32);
  s->csrf = RandomHex(16);
  s->lastSeen = now;
  s->authorised = !LoginRequired(g_Options);
  ConsoleSession& ref = *s;
  m_Sessions[s->id] = std::move(s);
  return ref;
}

ConsoleSession* ConsoleApi::FindSession(const std::string& id, time_t now) {
  // Constant-time lookup: compare against every live session.
  ConsoleSession* found = nullptr;
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    if (now - it->second->lastSeen > kSessionIdle) {
      std::string dead = it->first;
      ++it;
      EndSession(dead);
      continue;
    }
    if (id.size() == it->first.size() && sodium_memcmp(id.data(), it->first.data(), id.size()) == 0)
      found = it->second.get();
    ++it;
  }
  if (found) found->lastSeen = now;
  return found;
}

void ConsoleApi::EndSession(const std::string& id) {
  for (auto& d : kDialogs) {
    auto it = m_Dialogs.find(d);
    if (it != m_Dialogs.end() && it->second.rfind(id, 0) == 0) Release(d);
  }
  std::string ended = id;  // id may be the key erased here
  if (m_Sessions.erase(ended) && onSessionEnded) onSessionEnded(ended);
}

std::string ConsoleApi::DialogOwner(const std::string& dialog) const {
  auto it = m_Dialogs.find(dialog);
  return it == m_Dialogs.end() ? std::string() : it->second;
}

bool ConsoleApi::Holds(const std::string& owner, const std::string& dialog) const {
  auto it = m_Dialogs.find(dialog);
  return it != m_Dialogs.end() && it->second == owner;
}

void ConsoleApi::Release(const std::string& dialog) {
  if (!m_Dialogs.erase(dialog)) return;
  if (dialog == "options") m_Model.SetAdvancedItems(g_Options.advancedMode != 0);
  if (dialog == "messages") m_MessageTabs.clear();
  if (dialog == "accounts") m_AccountsDlg.reset();
}

void ConsoleApi::ClientClosed(const std::string& sessionId, const std::string& clientId) {
  std::string owner = sessionId + "/" + clientId;
  for (auto& d : kDialogs)
    if (Holds(owner, d)) Release(d);
  for (auto it = m_Spies.begin(); it != m_Spies.end();) {
    it->second.erase(clientId);
    if (it->second.empty()) {
      if (m_Core.spyAttach) m_Core.spyAttach(it->first, false);
      it = m_Spies.erase(it);
    } else {
      ++it;
    }
  }
}

void ConsoleApi::Handle(ConsoleSession& s, const ApiRequest& req,
                        std::function<void(ApiReply)> done) {
  // The one answer of the request; a second one (after a command threw
  // while answering) is dropped.
  auto sent = std::make_shared<bool>(false);
  std::function<void(ApiReply)> once = [sent, done = std::move(done)](ApiReply r) {
    if (*sent) return;
    *sent = true;
    done(std::move(r));
  };
  Guarded(req.path, once, [&] { Serve(s, req, once); });
}

void ConsoleApi::HandleBearer(const ApiRequest& req, std::function<void(ApiReply)> done) {
  const ApiRoute* route = FindConsoleRoute(req.method, req.path);
  if (!route || !route->bearer) return done(ApiReply::Error(403, "A console session is needed."));
  m_BearerSession.id = "bearer";
  m_BearerSession.authorised = true;
  Handle(m_BearerSession, req, std::move(done));
}

void ConsoleApi::Guarded(const std::string& path, const std::function<void(ApiReply)>& done,
                         const std::function<void()>& f) {
  std::string what;
  try {
    f();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  LogMsg(LOG_ERROR,
         fmt::format("ConsoleApi::Handle(): /api/{} failed: {}", EscapeForLog(path), what));
  done(ApiReply::Error(500, "The command failed on the server."));
}

void ConsoleApi::Serve(ConsoleSession& s, const ApiRequest& req,
                       const std::function<void(ApiReply)>& done) {
  json body = json::object();
  if (req.method == "POST" && !req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return done(ApiReply::Error(400, "Malformed JSON."));
    if (!body.is_object()) return done(ApiReply::Error(400, "The request must be a JSON object."));
  }
  const ApiRoute* route = FindConsoleRoute(req.method, req.path);
  if (!route) return done(ApiReply::Error(404, "Unknown command."));
  if (FieldFault f = CheckFields(*route, body)) return done(ApiReply::Refused(f));
  if (!route->beforeLogin && !s.authorised) return done(ApiReply::Error(403, "Log in first."));
  ApiCall call(s, req, body, done);
  if (route->dialog && !Holds(call.owner, route->dialog))
    return done(ApiReply::Error(409, kDialogInUse));
  ApiReply r = route->handler(*this, call);
  if (r.status != 0) done(std::move(r));
}

ApiReply ConsoleApi::Login(ApiCall& c) {
  ConsoleSession& s = c.session;
  const ApiRequest& req = c.req;
  if (s.authorised) return ApiReply::Ok();
  if (s.loginPending) return ApiReply::Error(409, "A login is already being checked.");
  if (!m_Core.verifyAdminLogin) return ApiReply::NotAvailable();
  time_t now = MonoNow();
  LoginFailures& from = m_LoginFailures[req.peer];
  if (from.count >= kMaxAddressLoginFailures && now - from.last < kAddressLockSeconds)
    return ApiReply::Error(429, "Too many failed logins. Try again later.");
  std::string user = c.Text("user"), password = c.Text("password");
  if (user.size() > 256 || password.size() > 256)
    return ApiReply::Error(400, "User name or password too long.");
  s.loginPending = true;
  std::string id = s.id, peer = req.peer, path = req.path;
  auto done = c.done;
  m_Core.verifyAdminLogin(user, password, [this, id, peer, path, user, done](AdminLogin result) {
    Guarded(path, done, [&] {
      auto found = m_Sessions.find(id);
      if (found == m_Sessions.end()) return done(ApiReply::Error(401, "The session has ended."));
      ConsoleSession& session = *found->second;
      if (result == AdminLogin::Accepted) {
        session.loginPending = false;
        session.authorised = true;
        session.failedLogins = 0;
        m_LoginFailures.erase(peer);
        LogMsg(LOG_SECURITY, fmt::format("Console: {} logged in.", EscapeForLog(user)));
        return done(ApiReply::Ok());
      }
      LogMsg(LOG_SECURITY, fmt::format("Console: login refused for {}.", EscapeForLog(user)));
      LoginFailures& failures = m_LoginFailures[peer];
      ++failures.count;
      failures.last = MonoNow();
      ++session.failedLogins;
      // The answer waits, and the session with it: guesses come one a delay.
      auto answer = [this, id, path, result, done] {
        Guarded(path, done, [&] {
          auto it = m_Sessions.find(id);
          if (it == m_Sessions.end()) return done(ApiReply::Error(401, "The session has ended."));
          it->second->loginPending = false;
          if (it->second->failedLogins >= kMaxLoginFailures) {
            EndSession(id);
            return done(ApiReply::Error(
                429, "Too many failed logins. Open the console again with its address."));
          }
          done(ApiReply::Message(result == AdminLogin::NotSysadmin
                                     ? "User must belong in class 'Sysadmin'."
                                     : "Password not accepted."));
        });
      };
      if (runLater)
        runLater(kLoginFailureDelayMs, answer);
      else
        answer();
    });
  });
  return ApiReply::Later();
}

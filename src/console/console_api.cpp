// Console sessions, modal dialogs and the commands of the web console.
#include "console/console_api.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <sodium.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/ip_rules.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "core/build_info.h"
#include "vfs/vfs.h"

using nlohmann::json;
namespace fs = std::filesystem;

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

uint64_t DefaultTotalMemoryKb() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit / 1024;
}

std::optional<FreeDisk> DefaultFreeDisk() {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  std::string dos;
  struct statvfs sv {};
  if (ec || !Drives().PosixToDos(cwd, dos) || statvfs(cwd.c_str(), &sv) != 0) return std::nullopt;
  return FreeDisk{static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize / 1024, dos[0]};
}

ApiReply ApiReply::Json(int status, const json& j) {
  return {status, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiReply ApiReply::Error(int status, const std::string& text) {
  return Json(status, {{"error", text}});
}

namespace {
// A message box for the operator, the command having done nothing else.
ApiReply Message(const std::string& text) {
  return ApiReply::Json(200, {{"ok", false}, {"message", text}});
}
ApiReply Ok(json extra = json::object()) {
  extra["ok"] = true;
  return ApiReply::Json(200, extra);
}
ApiReply Confirm(const std::string& question) {
  return ApiReply::Json(200, {{"ok", false}, {"needsConfirmation", true}, {"question", question}});
}
ApiReply NotAvailable() {
  return ApiReply::Error(503, "This function is not available.");
}

constexpr const char* kInUse = "This dialog is open in another console session.";
const char* const kDialogs[] = {"options", "logoptions", "messages", "accounts", "examiner"};

long HandleOf(const json& b) {
  auto it = b.find("handle");
  return it != b.end() && it->is_number_integer() ? it->get<long>() : 0;
}
bool Flag(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && ((it->is_boolean() && it->get<bool>()) ||
                           (it->is_number_integer() && it->get<long>() != 0));
}
// A client-given name as it may stand in a log line: printable, short.
std::string EscapeForLog(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 64))
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string Text(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

const std::vector<ApiRoute>& ConsoleRoutes() {
  using T = FieldType;
  static const std::vector<ApiRoute> routes = {
      {"GET", "session", {}},
      {"GET", "state", {}},
      {"GET", "about", {}},
      {"GET", "diagnostics", {}},
      {"GET", "macros", {}},
      {"GET", "files", {}},
      {"GET", "accounts/dirs", {}},
      {"GET", "accounts/mask", {}},
      {"GET", "report/text", {}},
      {"GET", "sound", {}},
      {"GET", "messages/file", {}},
      {"POST", "login", {{"user", T::Text}, {"password", T::Text}}},
      {"POST", "service", {{"confirmed", T::Flag}}},
      {"POST", "exit", {{"confirmed", T::Flag}}},
      {"POST",
       "values",
       {{"CK_PORT", T::Integer},
        {"CK_IPNAME", T::Text},
        {"CK_MAXUSERS", T::Integer},
        {"CK_MAXANON", T::Integer},
        {"CK_NOLOGIN", T::Flag},
        {"CK_NOANON", T::Flag}}},
      {"POST", "switches", {{"whenReady", T::Flag}, {"andExit", T::Flag}}},
      {"POST", "sort", {{"column", T::Integer, true}}},
      {"POST", "clearlog", {}},
      {"POST", "kill", {{"handle", T::Integer}, {"denyIp", T::Flag}, {"disableAccount", T::Flag}}},
      {"POST", "spy", {{"handle", T::Integer}}},
      {"POST", "spy/close", {{"handle", T::Integer}}},
      {"POST", "xmits", {{"handle", T::Integer}}},
      {"POST", "edit", {{"handle", T::Integer}, {"name", T::Text}}},
      {"POST", "message", {{"handle", T::Integer}, {"text", T::Text}, {"all", T::Flag}}},
      {"POST", "vfs/restart", {}},
      {"POST", "vfs/stop", {}},
      {"POST", "vfs/flush", {}},
      {"POST", "report", {{"name", T::Text, true}}},
      {"POST", "welcome", {{"show", T::Flag}}},
      {"POST", "dialog/open", {{"name", T::Text, true}, {"mode", T::Integer}, {"select", T::Text}}},
      {"POST", "dialog/close", {{"name", T::Text, true}}},
      {"POST", "options", {{"options", T::Object}, {"site", T::List}}},
      {"POST", "logoptions", {{"values", T::Object}, {"keepOpen", T::Flag}}},
      {"POST", "messages/save", {{"tab", T::Integer, true}, {"text", T::Text}}},
      {"POST",
       "accounts/password",
       {{"cancel", T::Flag}, {"password", T::Text}, {"verify", T::Text}}},
      {"POST", "accounts/take", {{"values", T::Object}}},
      {"POST", "accounts/select", {{"values", T::Object}, {"name", T::Text, true}}},
      {"POST", "accounts/kind", {{"values", T::Object}, {"kind", T::Integer, true}}},
      {"POST", "accounts/apply", {{"values", T::Object}}},
      {"POST", "accounts/ok", {{"values", T::Object}}},
      {"POST", "accounts/add", {{"values", T::Object}, {"name", T::Text, true}}},
      {"POST", "accounts/copy", {{"values", T::Object}, {"name", T::Text, true}}},
      {"POST", "accounts/rename", {{"values", T::Object}, {"name", T::Text, true}}},
      {"POST", "accounts/delete", {{"confirmed", T::Flag}}},
      {"POST", "accounts/path/add", {{"path", T::Text, true}}},
      {"POST", "accounts/path/delete", {{"path", T::Text, true}}},
      {"POST", "accounts/path/set", {{"path", T::Text, true}, {"flags", T::Object}}},
      {"POST", "accounts/report", {{"report", T::Text, true}}},
      {"POST", "examiner/level", {{"path", T::List}}},
      {"POST", "examiner/select", {{"path", T::List}}},
      {"POST",
       "examiner/bits",
       {{"path", T::List}, {"mode", T::Integer, true}, {"dupe", T::Flag}, {"free", T::Flag}}},
      {"POST", "examiner/comment", {{"path", T::List}, {"text", T::Text}}},
      {"POST", "examiner/owner", {{"path", T::List}, {"name", T::Text, true}}},
      {"POST", "examiner/class", {{"path", T::List}, {"name", T::Text, true}}},
      {"POST", "examiner/link", {{"path", T::List}, {"dir", T::List, true}}},
      {"POST", "examiner/unlink", {{"path", T::List}}},
      {"POST", "report/access", {}},
      {"POST", "report/home", {}},
      {"POST", "report/paths", {}},
      {"POST", "report/passwords", {}},
      {"POST", "report/bug", {{"form", T::Object}}},
      {"POST", "report/statistics", {}},
      {"POST", "report/stat/choices", {{"type", T::Integer, true}}},
      {"POST", "report/stat/load", {{"name", T::Text, true}, {"definition", T::Object}}},
      {"POST", "report/stat/save", {{"definition", T::Object}}},
      {"POST", "report/stat/delete", {{"definition", T::Object}}},
      {"POST", "report/stat/run", {{"definition", T::Object}}},
  };
  return routes;
}

namespace {
const ApiRoute* FindRoute(const std::string& method, const std::string& path) {
  for (const ApiRoute& r : ConsoleRoutes())
    if (method == r.method && path == r.path) return &r;
  return nullptr;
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

ConsoleApi::ConsoleApi(CConsoleDlg& model, ConsoleActions actions)
    : m_Model(model), m_Actions(std::move(actions)), m_Feed(model) {
  if (!m_Actions.totalMemoryKb) m_Actions.totalMemoryKb = DefaultTotalMemoryKb;
  if (!m_Actions.freeDisk) m_Actions.freeDisk = DefaultFreeDisk;
}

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
      if (m_Actions.spyAttach) m_Actions.spyAttach(it->first, false);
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
  const ApiRoute* route = FindRoute(req.method, req.path);
  if (!route) return done(ApiReply::Error(404, "Unknown command."));
  if (FieldFault f = CheckFields(*route, body)) return done(ApiReply::Refused(f));
  if (req.path == "session") {
    bool welcome = s.authorised && g_Options.showStartupBanner && !s.welcomeShown;
    if (welcome) s.welcomeShown = true;
    return done(ApiReply::Json(200, {{"csrf", s.csrf},
                                     {"needsLogin", !s.authorised},
                                     {"welcome", welcome},
                                     {"product", build_info::kProgramName},
                                     {"version", build_info::kVersion},
                                     {"notice", build_info::kNotice},
                                     {"contact", build_info::kContact}}));
  }
  if (req.path == "login") return Login(s, req, body, done);
  if (!s.authorised) return done(ApiReply::Error(403, "Log in first."));
  if (req.path == "accounts/password") {
    if (!Holds(s.id + "/" + req.clientId, "accounts") || !m_AccountsDlg)
      return done(ApiReply::Error(409, kInUse));
    return AccountsPassword(req.path, body, done);
  }
  done(Route(s, req, body));
}

void ConsoleApi::Login(ConsoleSession& s, const ApiRequest& req, const json& body,
                       const std::function<void(ApiReply)>& done) {
  if (s.authorised) return done(Ok());
  if (s.loginPending) return done(ApiReply::Error(409, "A login is already being checked."));
  if (!m_Actions.verifyAdminLogin) return done(NotAvailable());
  time_t now = MonoNow();
  LoginFailures& from = m_LoginFailures[req.peer];
  if (from.count >= kMaxAddressLoginFailures && now - from.last < kAddressLockSeconds)
    return done(ApiReply::Error(429, "Too many failed logins. Try again later."));
  std::string user = Text(body, "user"), password = Text(body, "password");
  if (user.size() > 256 || password.size() > 256)
    return done(ApiReply::Error(400, "User name or password too long."));
  s.loginPending = true;
  std::string id = s.id, peer = req.peer, path = req.path;
  m_Actions.verifyAdminLogin(user, password, [this, id, peer, path, user, done](AdminLogin result) {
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
        return done(Ok());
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
          done(Message(result == AdminLogin::NotSysadmin ? "User must belong in class 'Sysadmin'."
                                                         : "Password not accepted."));
        });
      };
      if (runLater)
        runLater(kLoginFailureDelayMs, answer);
      else
        answer();
    });
  });
}

ApiReply ConsoleApi::OpenDialog(const std::string& owner, const std::string& name,
                                const json& body) {
  auto it = m_Dialogs.find(name);
  if (it != m_Dialogs.end() && it->second != owner) return ApiReply::Error(409, kInUse);
  json data;
  if (name == "accounts") {
    FieldFault fault;
    long mode = 0;
    if (!FieldReader(body, fault).Int("mode", 0, 4, mode)) return ApiReply::Refused(fault);
    m_AccountsDlg = std::make_unique<CUGPropertiesDlg>(static_cast<int>(mode), Text(body, "select"),
                                                       g_Options.advancedMode != 0);
    data = {{"view", m_AccountsDlg->View()}};
  } else if (name == "examiner") {
    if (!g_pVfSys || (m_Actions.vfsRunning && !m_Actions.vfsRunning()))
      return Message("Virtual file system is not running.");
    ExaminerReply r = m_Examiner.Select(g_pVfSys, {});
    if (!r.message.empty()) return Message(r.message);
    data = {{"root", r.data["item"]}, {"users", r.data["users"]}, {"classes", r.data["classes"]}};
  } else if (name == "options") {
    OptionsTab shown = g_Options;  // the pages show the cleared values
    ApplyGeneralRules(shown);
    ApplyVfsRules(shown);
    json classes = json::array();
    if (m_Actions.classNames)
      for (auto& c : m_Actions.classNames()) classes.push_back(c);
    data = {
        {"options", OptionsToJson(shown)}, {"site", SiteToJson(g_SiteAuth)}, {"classes", classes}};
  } else if (name == "logoptions") {
    if (!g_pLog) return NotAvailable();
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
  return Ok(data);
}

json ConsoleApi::SpyJson(long handle, const SpyInfo& i) const {
  return {{"handle", handle},
          {"title", i.displayName},
          {"user", i.user},
          {"vfsys", i.vfsys},
          {"dos", i.dos},
          {"command", i.command},
          {"idleTime", i.idleTime},
          {"pending", i.pendingMessages},
          {"ipNumber", i.ipNumber},
          {"ipName", i.ipName},
          {"transfers", i.transfers}};
}

std::vector<std::pair<std::string, std::string>> ConsoleApi::SpyUpdates() {
  std::vector<std::pair<std::string, std::string>> out;
  for (long h : m_Feed.TakeSpyChanges()) {
    auto it = m_Spies.find(h);
    if (it == m_Spies.end()) continue;
    std::optional<SpyInfo> info = m_Actions.spyInfo ? m_Actions.spyInfo(h) : std::nullopt;
    json msg = info ? json{{"type", "spy"}, {"spy", SpyJson(h, *info)}}
                    : json{{"type", "spy"}, {"spy", {{"handle", h}, {"gone", true}}}};
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    for (auto& client : it->second) out.emplace_back(client, text);
    if (!info) m_Spies.erase(it);
  }
  return out;
}

ApiReply ConsoleApi::Files(const std::string& path) const {
  json entries = json::array();
  if (path.empty()) {
    for (auto& d : Drives().LogicalDrives()) entries.push_back({{"name", d}, {"dir", true}});
    return Ok({{"path", ""}, {"entries", entries}});
  }
  std::string posix;
  if (!Drives().DosToPosix(path, posix))
    return ApiReply::Error(400, "Not a path of the drive table.");
  std::error_code ec;
  std::vector<std::pair<bool, std::string>> list;
  for (fs::directory_iterator it(posix, ec), end; !ec && it != end && list.size() < 5000;
       it.increment(ec))
    list.emplace_back(it->is_directory(ec), it->path().filename().string());
  if (ec && list.empty()) return Message("Unable to read this directory.");
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (auto& [dir, name] : list) entries.push_back({{"name", name}, {"dir", dir}});
  return Ok({{"path", path}, {"entries", entries}});
}

ApiReply ConsoleApi::Sound(const std::string& kind) const {
  const std::string& file = kind == "login"     ? g_Options.loginSound
                            : kind == "message" ? g_Options.userMessageSound
                            : kind == "log"     ? g_Options.logEventSound
                                                : std::string();
  std::string posix;
  if (file.empty() || !Drives().DosToPosix(file, posix))
    return ApiReply::Error(404, "No such sound.");
  std::ifstream in(posix, std::ios::binary);
  if (!in) return ApiReply::Error(404, "No such sound.");
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().size() > 16u << 20) return ApiReply::Error(413, "The sound file is too large.");
  std::string ext = fs::path(posix).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  ApiReply r;
  r.contentType = ext == ".wav"   ? "audio/wav"
                  : ext == ".mid" ? "audio/midi"
                                  : "application/octet-stream";
  r.body = ss.str();
  return r;
}

ApiReply ConsoleApi::About() const {
  uint64_t mem = m_Actions.totalMemoryKb();
  std::optional<FreeDisk> disk = m_Actions.freeDisk();
  return Ok({{"title", fmt::sprintf("About %s", build_info::kProgramName)},
             {"line", fmt::format("{} {} {}", build_info::kProgramName, build_info::kVersion,
                                  build_info::kNotice)},
             {"memory", fmt::sprintf("%lu KB", static_cast<unsigned long>(mem))},
             {"disk", disk ? fmt::sprintf("%lu KB Free on %c:",
                                          static_cast<unsigned long>(disk->kb), disk->drive)
                           : std::string("Unavailable")}});
}

ApiReply ConsoleApi::Route(ConsoleSession& s, const ApiRequest& req, const json& b) {
  const std::string& p = req.path;
  const std::string owner = s.id + "/" + req.clientId;
  bool post = req.method == "POST";
  auto q = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  if (!post) {
    if (p == "state") return ApiReply::Json(200, m_Feed.FullState());
    if (p == "about") return About();
    if (p == "diagnostics") {
      if (!m_Actions.diagnostics) return NotAvailable();
      json d = json::object();
      for (const auto& [k, v] : m_Actions.diagnostics()) d[k] = v;
      return Ok(d);
    }
    if (p == "macros") {
      if (!m_Actions.macroList) return NotAvailable();
      return Ok({{"text", m_Actions.macroList()}});
    }
    if (p == "files") return Files(q("path"));
    if (p == "accounts/dirs") {
      if (!Holds(owner, "accounts")) return ApiReply::Error(409, kInUse);
      return AccountDirs(q("path"));
    }
    if (p == "accounts/mask") return Ok({{"valid", ParseIpMask(q("text"), nullptr)}});
    if (p == "report/text") return ReportText(q("id"));
    if (p == "sound") return Sound(q("kind"));
    if (p == "messages/file") {
      if (!Holds(owner, "messages")) return ApiReply::Error(409, kInUse);
      std::string text = q("tab");
      bool digits = !text.empty() && text.size() < 6 &&
                    text.find_first_not_of("0123456789") == std::string::npos;
      size_t tab = digits ? std::stoul(text) : m_MessageTabs.size();
      if (tab >= m_MessageTabs.size()) return ApiReply::Error(400, "No such tab.");
      return Ok(
          {{"file", m_MessageTabs[tab].file}, {"text", ReadMessageFile(m_MessageTabs[tab].file)}});
    }
    return ApiReply::Error(404, "Unknown command.");
  }

  if (p == "service") {
    bool online = m_Actions.isOnline ? m_Actions.isOnline() : m_Model.OnlineButtonPressed();
    if (online) {
      if (!m_Actions.goOffline) return NotAvailable();
      ActionResult r = m_Actions.goOffline(Flag(b, "confirmed"));
      if (!r.question.empty()) return Confirm(r.question);
      return Ok();
    }
    if (!m_Actions.goOnline) return NotAvailable();
    m_Actions.goOnline();
    return Ok();
  }
  if (p == "exit") {
    if (!m_Actions.exitServer) return NotAvailable();
    ActionResult r = m_Actions.exitServer(Flag(b, "confirmed"));
    if (!r.question.empty()) return Confirm(r.question);
    if (r.ok && !m_Stopped) {
      m_Stopped = true;
      if (onStopped) onStopped();
    }
    return Ok({{"stopped", r.ok}});
  }
  if (p == "values") {
    ConsoleValues v = g_Console;
    FieldFault fault;
    if (!ConsoleValuesFromJson(b, v, fault)) return ApiReply::Refused(fault);
    m_Model.TakeOverValues(v, SettingsIni());
    return Ok();
  }
  if (p == "switches") {
    if (b.contains("whenReady")) {
      if (!m_Model.WhenReadyEnabled())
        return ApiReply::Error(409, "\"Go offline when ready\" is not available now.");
      m_Model.SetGoOfflineWhenReady(Flag(b, "whenReady"));
    }
    if (b.contains("andExit")) {
      if (!m_Model.AndExitEnabled())
        return ApiReply::Error(409, "\"and exit\" is not available now.");
      m_Model.SetAndExit(Flag(b, "andExit"));
    }
    return Ok();
  }
  if (p == "sort") {
    FieldFault fault;
    long c = 0;
    if (!FieldReader(b, fault).Int("column", 0, 3, c)) return ApiReply::Refused(fault);
    m_Model.SetSortColumn(static_cast<int>(c));
    return Ok();
  }
  if (p == "clearlog") {
    m_Model.ClearLogWindow();
    return Ok();
  }
  if (p == "kill") {
    long h = HandleOf(b);
    if (h < 1) return Message("Failed to retrieve user handle.");
    if (!m_Actions.kickUser) return NotAvailable();
    m_Actions.kickUser(h, Flag(b, "denyIp"), Flag(b, "disableAccount"));
    return Ok();
  }
  if (p == "spy") {
    long h = HandleOf(b);
    if (h < 1) return Message("You must select a user to spy on.");
    std::optional<SpyInfo> info = m_Actions.spyInfo ? m_Actions.spyInfo(h) : std::nullopt;
    if (!info) return Message("Failed to get the handle number.");
    auto& subs = m_Spies[h];
    if (subs.empty() && m_Actions.spyAttach) m_Actions.spyAttach(h, true);
    subs.insert(req.clientId);
    return Ok({{"spy", SpyJson(h, *info)}});
  }
  if (p == "spy/close") {
    auto it = m_Spies.find(HandleOf(b));
    if (it != m_Spies.end()) {
      it->second.erase(req.clientId);
      if (it->second.empty()) {
        if (m_Actions.spyAttach) m_Actions.spyAttach(it->first, false);
        m_Spies.erase(it);
      }
    }
    return Ok();
  }
  if (p == "xmits") {
    if (!m_Actions.transferHistory) return NotAvailable();
    std::optional<std::string> text = m_Actions.transferHistory(HandleOf(b));
    if (!text) return Message("Failed to get the handle number.");
    return Ok({{"title", "File xmit history for the current session"}, {"text", *text}});
  }
  if (p == "edit") {
    std::string name = EditAccountName(Text(b, "name"));
    if (HandleOf(b) < 1 || name.empty()) return Message("Failed to retrieve user handle.");
    return OpenDialog(owner, "accounts", {{"mode", 0}, {"select", name}});
  }
  if (p.rfind("accounts/", 0) == 0) {
    if (!Holds(owner, "accounts") || !m_AccountsDlg) return ApiReply::Error(409, kInUse);
    return AccountsCommand(p.substr(9), b);
  }
  if (p.rfind("examiner/", 0) == 0) {
    if (!Holds(owner, "examiner")) return ApiReply::Error(409, kInUse);
    return ExaminerCommand(p.substr(9), b);
  }
  if (p.rfind("report/", 0) == 0) return ReportCommand(p.substr(7), b);
  if (p == "message") {
    long h = HandleOf(b);
    if (h < 1) return Message("Failed to retrieve user handle.");
    std::string text = Text(b, "text");
    if (text.empty()) return ApiReply::Error(422, "The message is empty.");
    if (!m_Actions.queueUserMessage) return NotAvailable();
    m_Actions.queueUserMessage(Flag(b, "all") ? 0 : h, text);
    return Ok();
  }
  if (p == "vfs/restart" || p == "vfs/stop") {
    if (!DialogOwner("examiner").empty())
      return Message("The Virtual File System is being examined.");
    auto& hook = p == "vfs/restart" ? m_Actions.vfsRestart : m_Actions.vfsStop;
    if (!hook) return NotAvailable();
    hook();
    return Ok();
  }
  if (p == "vfs/flush") {
    if (!m_Actions.vfsFlush) return NotAvailable();
    if (!m_Actions.vfsRunning || m_Actions.vfsRunning()) m_Actions.vfsFlush();
    return Ok();
  }
  if (p == "report") {
    // The menu's reports; the dialogs' own commands have their routes.
    static const std::set<std::string> kMenuReports = {"access",    "home",       "paths",
                                                       "passwords", "statistics", "bug"};
    std::string name = Text(b, "name");
    if (!kMenuReports.count(name)) return ApiReply::Error(404, "Unknown report.");
    return ReportCommand(name, json::object());
  }
  if (p == "welcome") {
    g_Options.showStartupBanner = Flag(b, "show") ? 1 : 0;
    SaveOptionsAndSite(SettingsIni());
    return Ok();
  }
  if (p == "dialog/open") return OpenDialog(owner, Text(b, "name"), b);
  if (p == "dialog/close") {
    std::string name = Text(b, "name");
    if (Holds(owner, name)) Release(name);
    return Ok();
  }
  if (p == "options") {
    if (!Holds(owner, "options")) return ApiReply::Error(409, kInUse);
    OptionsTab o = g_Options;
    std::vector<SiteAuthEntry> site = g_SiteAuth;
    FieldFault fault;
    auto opts = b.find("options");
    auto list = b.find("site");
    if ((opts != b.end() && !OptionsFromJson(*opts, o, fault)) ||
        (list != b.end() && !SiteFromJson(*list, site, fault)))
      return ApiReply::Refused(fault);
    o.vfsReadThrough = g_Options.vfsReadThrough;  // shown only, never changed here
    ApplyGeneralRules(o);
    ApplyVfsRules(o);
    g_Options = o;
    g_SiteAuth = site;
    SaveOptionsAndSite(SettingsIni());
    Release("options");
    return Ok();
  }
  if (p == "logoptions") {
    if (!Holds(owner, "logoptions")) return ApiReply::Error(409, kInUse);
    if (!g_pLog) return NotAvailable();
    LogOptions o = g_pLog->Options();
    FieldFault fault;
    auto values = b.find("values");
    if (values != b.end() && !LogOptionsFromJson(*values, o, fault))
      return ApiReply::Refused(fault);
    g_pLog->SetOptions(o, SettingsIni());
    if (broadcast) broadcast({{"type", "delta"}, {"logLines", o.logLines}});
    if (!Flag(b, "keepOpen")) Release("logoptions");
    return Ok();
  }
  if (p == "messages/save") {
    if (!Holds(owner, "messages")) return ApiReply::Error(409, kInUse);
    long tab = -1;
    FieldFault fault;
    if (!FieldReader(b, fault).Int("tab", INT32_MIN, INT32_MAX, tab))
      return ApiReply::Refused(fault);
    if (tab < 0 || tab >= static_cast<long>(m_MessageTabs.size()))
      return ApiReply::Error(400, "No such tab.");
    if (!WriteMessageFile(m_MessageTabs[tab].file, Text(b, "text")))
      return Message("Failed to update file.");
    Release("messages");
    return Ok();
  }
  return ApiReply::Error(404, "Unknown command.");
}

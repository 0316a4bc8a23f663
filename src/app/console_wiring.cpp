// Connects the web console to the lifecycle: the console's upward calls
// (going online and offline, exit, the password pool) and its start and stop.
#include <memory>

#include "accounts/account.h"
#include "accounts/password.h"
#include "app/server.h"
#include "app/wiring.h"
#include "console/console_actions.h"
#include "console/console_core.h"
#include "console/console_server.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "platform/event_loop.h"

namespace {
std::unique_ptr<ConsoleServer> g_ConsoleServer;

ActionResult AskOr(bool done) {
  ActionResult r;
  r.ok = done;
  if (!done) r.question = kGoOfflineQuestion;
  return r;
}

// Console logins get verification keys of their own, apart from the
// connection handles.
uint64_t NextConsoleLoginKey() {
  static uint64_t next = 1ULL << 40;
  return next++;
}

void VerifyAdminLogin(const std::string& user, const std::string& password,
                      std::function<void(AdminLogin)> done) {
  CAccount* acc = FindAccount(user, UG_USER, false);
  if (!acc || !acc->PasswordRequired() || acc->UsesEmailPassword() || acc->GetPassword().empty()) {
    PostToMain([done] { done(AdminLogin::PasswordNotAccepted); });
    return;
  }
  std::string name = acc->m_Name;
  auto submitted =
      PasswordPool().VerifyAccount(NextConsoleLoginKey(), *acc, password, [done, name](bool match) {
        if (!match) return done(AdminLogin::PasswordNotAccepted);
        CAccount* again = FindAccount(name, UG_USER, false);
        done(again && again->IsAdministrator() ? AdminLogin::Accepted : AdminLogin::NotSysadmin);
      });
  if (submitted != CPasswordPool::kQueued)
    PostToMain([done] { done(AdminLogin::PasswordNotAccepted); });
}

ConsoleActions MakeActions() {
  ConsoleActions a;
  a.goOnline = [] { GoOnline(g_Console.port); };
  a.goOffline = [](bool noAsk) { return AskOr(GoOffline(noAsk)); };
  a.exitServer = [](bool noAsk) { return AskOr(ExitServer(true, noAsk)); };
  a.verifyAdminLogin = VerifyAdminLogin;
  a.hashPassword = [](const std::string& password, std::function<void(std::string)> done) {
    if (PasswordPool().Hash(password, done) != CPasswordPool::kQueued)
      PostToMain([done] { done(""); });
  };
  return a;
}
}  // namespace

bool StartConsole(std::string& error) {
  g_ConsoleServer = std::make_unique<ConsoleServer>(IoContext(), MakeActions(), DirectCore());
  if (!g_ConsoleServer->Start(g_Platform.consoleAddress, error)) {
    g_ConsoleServer.reset();
    return false;
  }
  return true;
}

void StopConsole() {
  if (!g_ConsoleServer) return;
  g_ConsoleServer->ServerStopped();
  g_ConsoleServer->FlushNow();
  // The pages keep their "stopped" notice; the listener goes with the process.
}

// Connects the web console to the server core: the operator's commands of
// the console reach the lifecycle, the user connections, the virtual file
// system and the accounts through these actions.
#include <fmt/printf.h>

#include <memory>

#include "accounts/account.h"
#include "accounts/password.h"
#include "console/console_actions.h"
#include "console/console_server.h"
#include "control/idle.h"
#include "control/user_sock.h"
#include "messages/expand.h"
#include "platform/event_loop.h"
#include "platform/text.h"
#include "app/server.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "app/wiring.h"
#include "transfer/data_sock.h"
#include "vfs/vfs.h"

namespace {
std::unique_ptr<ConsoleServer> g_ConsoleServer;

ActionResult AskOr(bool done) {
  ActionResult r;
  r.ok = done;
  if (!done) r.question = kGoOfflineQuestion;
  return r;
}

std::string DosPathOf(const CUserSock& u) {
  if (!g_pVfSys) return u.m_CurDirServer;
  VfsAccount a;
  a.name = u.m_UserName;
  if (u.m_pAccount) a.className = u.m_pAccount->GetClassName();
  std::string real;
  if (!g_pVfSys->RealPathIfAllowed(&a, u.m_CurDirServer, real)) return "Failed to resolve DOS path";
  return real;
}

// One spy line per data connection: "Snd"/"Rcv", the kind, the file name,
// bytes done, bytes in all and the rate.
std::vector<std::string> TransferLines(const CUserSock& u) {
  std::vector<std::string> lines;
  for (const auto& s : u.m_DataSocks) {
    auto* d = dynamic_cast<const CDataSock*>(s.get());
    if (!d) continue;
    lines.push_back(fmt::sprintf("%s %s %s %ld/%ld %.3f kb/sec", d->m_Sending ? "Snd" : "Rcv",
                                 XmitKindName(d->m_Kind), ShortenText(d->m_FileName, 25),
                                 static_cast<long>(d->m_Transferred), static_cast<long>(d->m_Size),
                                 d->RateSoFar()));
  }
  return lines;
}

// Console logins get verification keys of their own, apart from the
// connection handles.
uint64_t NextConsoleLoginKey() {
  static uint64_t next = 1ULL << 40;
  return next++;
}

ConsoleActions MakeActions() {
  ConsoleActions a;
  a.goOnline = [] { GoOnline(g_Console.port); };
  a.goOffline = [](bool noAsk) { return AskOr(GoOffline(noAsk)); };
  a.exitServer = [](bool noAsk) { return AskOr(ExitServer(true, noAsk)); };
  a.isOnline = [] { return g_Server.online; };
  a.kickUser = [](long handle, bool denyIp, bool disableAccount) {
    KickUser(handle, denyIp, disableAccount);
  };
  a.queueUserMessage = [](long handle, const std::string& text) {
    QueueUserMessage(handle, EscapeBrackets(text));
  };
  a.spyInfo = [](long handle) -> std::optional<SpyInfo> {
    CUserSock* u = FindUser(handle);
    if (!u) return std::nullopt;
    SpyData d = u->Spy();
    SpyInfo s;
    s.displayName = d.title;
    s.user = d.clientDir;
    s.vfsys = d.serverDir;
    s.dos = DosPathOf(*u);
    s.command = d.command + " " + d.doneText;
    s.idleTime = d.idleTime;
    s.pendingMessages = d.pendingMessages;
    s.ipNumber = d.peerAddress;
    s.ipName = d.resolvedName;
    s.transfers = TransferLines(*u);
    return s;
  };
  a.spyAttach = [](long handle, bool attached) {
    if (CUserSock* u = FindUser(handle)) u->m_SpyOpen = attached;
  };
  a.transferHistory = [](long handle) -> std::optional<std::string> {
    CUserSock* u = FindUser(handle);
    if (!u) return std::nullopt;
    return u->m_History;
  };
  a.vfsRestart = [] { StartVfSys(g_Options.vfsPath); };
  a.vfsStop = [] { StopVfSys(0); };
  a.vfsFlush = [] {
    if (g_pVfSys) g_pVfSys->Flush();
  };
  a.vfsRunning = [] { return g_pVfSys != nullptr; };
  a.macroList = [] {
    std::string s;
    MacroList(s);
    return s;
  };
  a.classNames = [] {
    std::vector<std::string> names;
    AccountGuard g(AccountLock());
    for (CAccount* c = FirstAccount(UG_CLASS); c; c = c->m_pNext)
      if (!c->m_Uncommitted) names.push_back(c->m_Name);
    return names;
  };
  a.verifyAdminLogin = [](const std::string& user, const std::string& password,
                          std::function<void(AdminLogin)> done) {
    CAccount* acc = FindAccount(user, UG_USER, false);
    if (!acc || !acc->PasswordRequired() || acc->UsesEmailPassword() ||
        acc->GetPassword().empty()) {
      PostToMain([done] { done(AdminLogin::PasswordNotAccepted); });
      return;
    }
    std::string name = acc->m_Name;
    auto submitted = PasswordPool().VerifyAccount(
        NextConsoleLoginKey(), *acc, password, [done, name](bool match) {
          if (!match) return done(AdminLogin::PasswordNotAccepted);
          CAccount* again = FindAccount(name, UG_USER, false);
          done(again && again->IsAdministrator() ? AdminLogin::Accepted : AdminLogin::NotSysadmin);
        });
    if (submitted != CPasswordPool::kQueued)
      PostToMain([done] { done(AdminLogin::PasswordNotAccepted); });
  };
  a.hashPassword = [](const std::string& password, std::function<void(std::string)> done) {
    if (PasswordPool().Hash(password, done) != CPasswordPool::kQueued)
      PostToMain([done] { done(""); });
  };
  a.diagnostics = [] {
    std::vector<std::pair<std::string, long>> d;
    long inUse = 0;
    {
      AccountGuard g(AccountLock());
      for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext) inUse += u->m_InUse;
    }
    d.emplace_back("accountsInUse", inUse);
    long treeLocks = 0;
    if (g_pVfSys) {
      std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
      treeLocks = g_pVfSys->Locks();
    }
    d.emplace_back("treeLocks", treeLocks);
    d.emplace_back("usersOnline", g_Server.usersOnline);
    d.emplace_back("transfers", g_Server.fileTransfers);
    d.emplace_back("socketsInUse", CSock::InUse());
    return d;
  };
  return a;
}
}  // namespace

bool StartConsole(std::string& error) {
  g_ConsoleServer = std::make_unique<ConsoleServer>(IoContext(), MakeActions());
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

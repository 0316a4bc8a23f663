// USER and PASS: the order of the login checks, the password verification
// on the pool with the connection's command lines held back meanwhile, the
// delayed answer to a refused password and the failed-login limits.
#include "control/login.h"

#include <fmt/printf.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "accounts/account.h"
#include "accounts/ip_rules.h"
#include "accounts/password.h"
#include "accounts/paths.h"
#include "control/abuse_control.h"
#include "control/commands.h"
#include "control/user_sock.h"
#include "core/console_model.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

namespace {
int g_WrongDelayMs = kWrongPasswordDelaySeconds * 1000;

constexpr const char* kPasswordRefused = "Password not accepted. Closing control connection.";

constexpr const char* kNoMoreUsers =
    "No more users allowed.[sysmsg6.txt]\nControl connection closed.";

// The other connections: logged in, and not (yet) logged in.
struct Places {
  int loggedIn = 0;
  int waiting = 0;
};
Places OtherConnections(const CUserSock& self) {
  Places p;
  for (const CUserSock* w = g_Server.firstUser; w; w = w->m_pNext) {
    if (w == &self) continue;
    if (w->m_State >= US_IDLE)
      ++p.loggedIn;
    else
      ++p.waiting;
  }
  return p;
}

// Whether one more user fits the user limit at USER: every logged-in
// connection takes a place, those not logged in only up to half of the
// limit, so that connections that never log in cannot lock the users out.
bool PlaceAtUser(const CUserSock& self) {
  Places p = OtherConnections(self);
  return p.loggedIn + std::min(p.waiting, g_Console.maxUsers / 2) + 1 <= g_Console.maxUsers;
}

// A wrong password or e-mail address: counts the failure at once (so a
// client that leaves before the answer still pays for the attempt) and
// disables the account beyond the total limit; logs through the connection
// when it still exists. True when a limit is passed and the connection is to
// be closed.
bool CountFailureOn(CAccount& a, CUserSock* u) {
  ++g_Counters.loginsFailed;
  a.RecordFailedLogin();
  int seqLimit = a.GetFailLimitSequence();
  int totalLimit = a.GetFailLimitTotal();
  bool overTotal = totalLimit > 0 && a.GetFailedTotal() > totalLimit;
  bool overSeq = seqLimit > 0 && a.GetFailedSequence() > seqLimit;
  if (overTotal) {
    a.SetLoginDisabled(1);
    const char* text = "User account disabled. Failed login count has exeeded limit.";
    if (u)
      u->LogMsg(LOG_SECURITY, text);
    else
      LogMsg(LOG_SECURITY, text);
  }
  return overSeq || overTotal;
}

bool CountFailure(CUserSock& u) {
  return CountFailureOn(*u.m_pAccount, &u);
}

// The answer to a counted failure: beyond a limit, or when the failure got
// the client's address banned, the connection is closed (false); otherwise
// the client may start again with USER.
bool AnswerFailure(CUserSock& u, bool closing, bool banned) {
  if (banned) {
    u.LogMsg(LOG_SECURITY, "Wrong password. The client's address is banned. Connection closed.");
    return u.CloseAfterReply(421, kBannedText);
  }
  if (closing) return u.CloseAfterReply(421, kPasswordRefused);
  u.SendCtrlMsg(530, "Password not accepted.");
  u.LogMsg(LOG_SECURITY, "Wrong password. Login refused.");
  ReleaseLock(*u.m_pAccount);
  u.m_pAccount = nullptr;
  u.m_Email.clear();
  u.SetStateAndName(US_PRELOGIN);
  return true;
}

// A refused PASS is counted now and answered after the delay; the
// connection's command lines wait meanwhile. The timer belongs to the
// connection, so destroying the connection cancels it.
void RefuseLater(CUserSock& u) {
  bool closing = CountFailure(u);
  bool banned = NoteAbuse(u, Abuse::FailedLogin);
  u.PauseCommands();
  auto timer = std::make_shared<boost::asio::steady_timer>(
      IoContext(), std::chrono::milliseconds(g_WrongDelayMs));
  long handle = u.m_Handle;
  u.m_pPendingWork = timer;
  timer->async_wait([handle, closing, banned](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the connection is gone
    CUserSock* c = FindUser(handle);
    if (!c) return;
    c->m_pPendingWork.reset();
    if (AnswerFailure(*c, closing, banned)) c->ResumeCommands();
  });
}

// Steps 5 to 8 of PASS: home directory, session values, log, greeting.
bool CompleteLogin(CUserSock& u) {
  CAccount& a = *u.m_pAccount;
  // Others may have logged in since USER: the limit holds for logged-in users.
  if (!a.IsAdministrator() && OtherConnections(u).loggedIn + 1 > g_Console.maxUsers)
    return u.CloseAfterReply(421, kNoMoreUsers);
  GetPathResult r;
  if (!GetPath(&a, a.GetHomePath(), r, "/", FA_CHDIR, true)) {
    u.CloseAfterReply(421, "Permission denied to home directory.");
    u.LogMsg(LOG_WARNING, "No access to home directory. Login refused!");
    return false;
  }
  u.m_CurDirServer = r.realPath;
  u.m_CurDirClient = r.clientPath;
  u.m_LoginTime = Now();
  a.RecordLogin();
  ++g_Counters.loginsSucceeded;
  u.m_Type = 0;
  u.LogMsg(LOG_INOUT, fmt::sprintf("User from %s logged in", u.m_PeerAddr).c_str());
  u.SetState(US_IDLE);
  a.GetGreetings(u.m_PendingMsgs);
  return u.SendCtrlMsg(230, "[sysmsg1.txt]User logged in, proceed.");
}

// The answer of the verification pool, on the main thread. A wrong
// password is counted even when the client has left before the answer
// (found again by name: the connection held the record in use, not the
// verification).
void VerificationDone(long handle, const CAccount* account, const std::string& name,
                      const std::string& peer, bool match) {
  CUserSock* u = FindUser(handle);
  if (!u || u->m_pAccount != account) {  // the connection has gone
    CAccount* a = match ? nullptr : FindAccount(name, UG_USER, false);
    if (a && a == account) {
      CountFailureOn(*a, nullptr);
      NoteAbuseFrom(peer, Abuse::FailedLogin);
      LogMsg(LOG_SECURITY,
             fmt::sprintf("%s: Wrong password; the client left before the answer.", name).c_str());
    }
    return;
  }
  if (!match) {
    RefuseLater(*u);
    return;
  }
  if (CompleteLogin(*u)) u->ResumeCommands();
}

// The password steps, also run by USER for an account without password
// (the USER parameter then stands as the password text).
bool PasswordSteps(CUserSock& u) {
  if (!u.m_pAccount) {
    ++g_Counters.loginsFailed;
    NoteAbuse(u, Abuse::FailedLogin);
    u.LogMsg(LOG_SECURITY, "Illegal userid. Login refused.");
    return u.CloseAfterReply(421, kPasswordRefused);
  }
  CAccount& a = *u.m_pAccount;
  if (a.UsesEmailPassword()) {
    std::string email = u.m_Param;
    if (!a.CheckEmailPassword(email, u.m_PeerAddr)) {
      RefuseLater(u);
      return true;
    }
    u.m_Email = email;
    u.BuildDisplayName();
  } else if (a.PasswordRequired()) {
    long handle = u.m_Handle;
    const CAccount* account = &a;
    auto submit = PasswordPool().VerifyAccount(
        static_cast<uint64_t>(handle), a, u.m_Param,
        [handle, account, name = u.m_UserName, peer = u.m_PeerAddr](bool match) {
          VerificationDone(handle, account, name, peer, match);
        });
    if (submit != CPasswordPool::kQueued) {
      u.LogMsg(LOG_WARNING, "Password verification queue is full. Login refused.");
      return u.CloseAfterReply(
          421, "Too many logins in progress. Try again later.\nControl connection closed.");
    }
    u.PauseCommands();
    return true;
  }
  return CompleteLogin(u);
}
// A login in the clear where TLS is required: refused before any password
// is asked for (and a password sent anyway is never looked at).
bool RefuseClearLogin(CUserSock& u) {
  u.LogMsg(LOG_SECURITY, "Login refused: TLS is required (AUTH TLS first).");
  return u.SendCtrlMsg(530, "TLS required: use AUTH TLS before logging in.");
}
}  // namespace

bool HandleUser(CUserSock& u) {
  if (u.m_State != US_PRELOGIN)
    return u.SendCtrlMsg(530, "Already logged in. New useraccount denied.");
  // The account is known from here on, so its own TLS requirement counts
  // before anything else is said about it.
  const bool legal = u.m_Param.find('@') == std::string::npos;
  CAccount* bound = legal ? FindAccount(u.m_Param + "@" + u.m_LocalAddr, UG_USER, false) : nullptr;
  CAccount* a = bound ? bound : legal ? FindAccount(u.m_Param, UG_USER, false) : nullptr;
  if (!u.m_TlsAuth && u.LoginNeedsTls(a)) return RefuseClearLogin(u);
  u.m_UserName = u.m_Param;
  if (!legal) return RefuseScored(u, Abuse::RefusedCommand, 530, "Illegal Username.");
  if (bound) u.m_UserName += "@" + u.m_LocalAddr;
  if (!a) {
    u.SendCtrlMsg(331, "User name okay, Need password.");
    u.SetStateAndName(US_LOGIN);
    return true;
  }
  AddLock(*a);
  u.m_pAccount = a;
  bool anonymous = a->IsAnonymous();
  if (anonymous && !u.m_Anonymous) {
    u.m_Anonymous = true;
    ++g_Server.anonUsersOnline;
  }
  bool admin = a->IsAdministrator();

  if (!IsIpAllowed(*a, u.m_PeerAddr)) {
    u.CloseAfterReply(421, "Your IP address is banned. Goodbye.");
    u.LogMsg(LOG_SECURITY, "Login rejected due to banned IP address.");
    return false;
  }
  if ((Console().GoOfflineWhenReady() && !admin) || g_Server.shutdownRequested)
    return u.CloseAfterReply(
        421, "System is shutting down services.[sysmsg3.txt]\nControl connection closed.");
  if (g_Console.noLogin && !admin)
    return u.CloseAfterReply(
        421, "System is currently closed.[sysmsg4.txt]\nControl connection closed.");
  if (anonymous) {
    if (g_Console.noAnon)
      return u.CloseAfterReply(
          421, "Anonymous access not allowed.[sysmsg5.txt]\nControl connection closed.");
    if (g_Server.anonUsersOnline > g_Console.maxAnon)
      return u.CloseAfterReply(421, "No more anonymous logins allowed. Control connection closed.");
  }
  if (!admin && !PlaceAtUser(u)) return u.CloseAfterReply(421, kNoMoreUsers);
  if (!a->CheckMaxLogins() && !admin)
    return u.CloseAfterReply(
        421,
        "No more connections allowed in your class/group/account \nControl connection "
        "closed.");
  if (!a->CanLogin())
    return u.CloseAfterReply(
        421, "No logins allowed for your usergroup.[sysmsg8.txt]\nControl connection closed.");

  if (a->PasswordRequired()) {
    u.SendCtrlMsg(331, a->UsesEmailPassword()
                           ? "User name okay. Give your full Email address as password."
                           : "User name okay, Need password.");
    u.SetStateAndName(US_LOGIN);
    return true;
  }
  u.SetStateAndName(US_LOGIN);
  return PasswordSteps(u);
}

bool HandlePass(CUserSock& u) {
  if (!u.m_TlsAuth && u.LoginNeedsTls()) return RefuseClearLogin(u);
  return PasswordSteps(u);
}

void InstallLoginCommands() {
  RegisterCommandHandler(CMD_USER, HandleUser);
  RegisterCommandHandler(CMD_PASS, HandlePass);
  // For measurements: VIREO_PASSWORD_CACHE=0 makes every login verify in full.
  const char* cache = getenv("VIREO_PASSWORD_CACHE");
  if (cache && strcmp(cache, "0") == 0) PasswordPool().SetCacheEnabled(false);
}

void SetWrongPasswordDelayForTest(int ms) {
  g_WrongDelayMs = ms < 0 ? kWrongPasswordDelaySeconds * 1000 : ms;
}

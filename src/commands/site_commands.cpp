// SITE handlers. Client text that joins a reply (user names, messages,
// file names) is escaped so that it never opens a message file or a macro.
#include "commands/site_commands.h"

#include <fmt/printf.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/commands.h"
#include "control/user_sock.h"
#include "core/console_model.h"
#include "core/ports.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/event_loop.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {
// Reads the decimal digits at the start of text; end receives the position
// after them. A number beyond the range of handles reads as -1.
long ReadHandle(const std::string& text, size_t& end) {
  // The digits are read on even after an overflow, so end lies past the whole number, and end == 0
  // means that no digit was there. "12 hi" gives 12 with end at 2.
  long v = 0;
  end = 0;
  bool overflow = false;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    int d = text[end++] - '0';
    // The limit is tested before the multiplication, since signed overflow is undefined. v * 10 +
    // d fits exactly when v is at most (LONG_MAX - d) / 10.
    if (v > (LONG_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  return overflow ? -1 : v;
}

using VfsChange = bool (*)(CvfSys*, const VfsAccount*, const std::string&, const std::string&,
                           std::string&);

// CHOWN, CHGRP, CHMOD: the operation's lines go in front of the reply.
bool ChangeInTree(CUserSock& u, VfsChange change, const char* failed) {
  // Without an account on the connection, change gets a null pointer. Its output is queued before
  // the outcome is tested, so the lines go with the 500 reply as well as with the 200.
  VfsAccount account;
  if (u.m_pAccount) account = MakeVfsAccount(*u.m_pAccount);
  std::string output;
  bool ok =
      change(g_pVfSys, u.m_pAccount ? &account : nullptr, u.m_CurDirServer, u.m_Param, output);
  // A message without its own line end still stands on a line of its own.
  if (!output.empty() && output.back() != '\n') output += '\n';
  u.m_PendingMsgs += EscapeBrackets(output);
  return ok ? u.SendCtrlMsg(200, "OK\n") : u.SendCtrlMsg(500, failed);
}

// DISABLE and ENABLE: "<USER|GROUP|CLASS> <name>".
bool SetAccountLogin(CUserSock& u, int disabled) {
  const std::string& p = u.m_Param;
  // "USER  bob" gives the word USER and a name that starts at position 6 and runs to the end, so
  // it may hold blanks. With no blank at all start becomes p.size(), with only blanks after the
  // word it is npos, and a leading blank leaves word empty; all three end in the 501.
  size_t ws = p.find_first_of(" \t");
  std::string word = p.substr(0, ws);
  int kind = FoldEqual(word, "USER")    ? UG_USER
             : FoldEqual(word, "GROUP") ? UG_GROUP
             : FoldEqual(word, "CLASS") ? UG_CLASS
                                        : -1;
  size_t start = ws == std::string::npos ? p.size() : p.find_first_not_of(" \t", ws);
  if (kind < 0 || start == std::string::npos || start >= p.size())
    return u.SendCtrlMsg(501, "Invalid parameter.");
  std::string text;
  {
    // The lock covers the lookup, the change and the use of a->m_Name. The text is built inside,
    // so that logging and replying need neither the record nor the lock.
    AccountGuard g(AccountLock());
    CAccount* a = FindAccount(p.substr(start), kind, false);
    if (!a) return u.SendCtrlMsg(501, "Target not found.");
    a->SetLoginDisabled(disabled);
    text = fmt::sprintf("Account %s %s", a->m_Name, disabled ? "Disabled" : "Enabled");
  }
  u.LogMsg(LOG_SECURITY, text.c_str());
  return u.SendCtrlMsg(200, EscapeBrackets(text));
}

// CLOSE, OPEN and ANON: one console switch changed, shown and written.
void SetSwitch(int ConsoleValues::*field, int value) {
  // The full set is copied first because TakeOverValues is handed a whole ConsoleValues; the
  // switches other than field keep their current state.
  ConsoleValues v = g_Console;
  v.*field = value;
  Console().TakeOverValues(v, SettingsIni());
}
}  // namespace

bool SiteMsg(CUserSock& u) {
  std::string shortMsg = ShortenText(u.m_Param, 80);
  // The console list's limit follows the log's logLines option, or is 50 while there is no log.
  Console().AddUserMessage(fmt::sprintf("%s %s", u.m_DisplayName, shortMsg),
                           g_pLog ? g_pLog->Options().logLines : 50);
  u.LogMsg(LOG_SYSTEM, fmt::sprintf("MSG: %s", shortMsg).c_str());
  u.SendCtrlMsg(215, "Message is sent to the system console.");
  if (!g_Options.userMessageSound.empty()) Console().PlaySound(g_Options.userMessageSound);
  return true;
}

bool SiteChown(CUserSock& u) {
  return ChangeInTree(u, VfsChown, "chown failed");
}
bool SiteChgrp(CUserSock& u) {
  return ChangeInTree(u, VfsChgrp, "chgrp failed");
}
bool SiteChmod(CUserSock& u) {
  return ChangeInTree(u, VfsChmod, "chmod failed");
}

bool SiteWho(CUserSock& u) {
  // The address column is 25 wide, or as wide as the longest address listed
  // (an IPv6 address may not fit), so that the columns stay aligned.
  size_t addrWidth = 25;
  for (CUserSock* w = g_Server.firstUser; w; w = w->m_pNext)
    addrWidth = std::max(addrWidth, w->m_PeerAddr.size());
  for (CUserSock* w = g_Server.firstUser; w; w = w->m_pNext) {
    struct tm lt;
    localtime_r(&w->m_LoginTime, &lt);
    char login[16];
    strftime(login, sizeof login, "%H:%M", &lt);
    // The display name without its leading "%05ld ".
    size_t sp = w->m_DisplayName.find(' ');
    std::string name = sp == std::string::npos ? std::string() : w->m_DisplayName.substr(sp + 1);
    std::string line =
        fmt::sprintf("%c%05ld %s %-16s %-*s %-8s\n", w == &u ? '*' : ' ', w->m_Handle, login, name,
                     static_cast<int>(addrWidth), w->m_PeerAddr, StateText(w->m_State));
    u.SendCtrlMsg(200, EscapeBrackets(line), true);
  }
  return u.SendCtrlMsg(200, "---end---");
}

bool SiteMsgu(CUserSock& u) {
  const std::string& p = u.m_Param;
  size_t end;
  long handle = ReadHandle(p, end);
  // At least one character of text must follow the separator. In "12 hi" end is 2 and the text
  // starts at 3; in "12 " end + 1 equals the size, so it is refused.
  if (end == 0 || end + 1 >= p.size())
    return u.SendCtrlMsg(501, "Invalid parameter. Message is trashed");
  // Zero and the -1 of an overflowing number are refused without a search.
  CUserSock* target = handle > 0 ? FindUser(handle) : nullptr;
  if (!target) return u.SendCtrlMsg(501, "Bad user handle. Message is trashed.");
  std::string text = fmt::sprintf("Message from: %s\n%s\n", u.ReplyDisplayName(),
                                  EscapeBrackets(std::string_view(p).substr(end + 1)));
  // The finished text is counted, sender line included. A message that fills the queue exactly to
  // the limit still passes.
  if (target->m_PendingMsgs.size() + text.size() > kMaxPendingMessages)
    return u.SendCtrlMsg(550, "The user has too many pending messages. Message is trashed.");
  target->QueueMessage(text);
  return u.SendCtrlMsg(200, fmt::sprintf("Message forwarded to %s\n", target->ReplyDisplayName()));
}

bool SiteShutdown(CUserSock& u) {
  g_Server.shutdownRequested = 1;
  u.LogMsg(LOG_SYSTEM, "SITE SHUTDOWN command accepted.");
  // The exit runs once this handler has returned: every connection, this
  // one included, gets its 421 and is destroyed. Later lines wait for it.
  u.PauseCommands();
  // The posted function captures nothing, so it does not depend on u, which the exit destroys.
  // With no exitServer port set it does nothing.
  PostToMain([] {
    if (auto exitServer = Ports().exitServer) exitServer(true, true);
  });
  return true;
}

bool SiteDisable(CUserSock& u) {
  return SetAccountLogin(u, 1);
}
bool SiteEnable(CUserSock& u) {
  return SetAccountLogin(u, 0);
}

bool SiteKick(CUserSock& u) {
  size_t end;
  size_t start = u.m_Param.find_first_not_of(" \t");
  // Leading blanks are skipped because ReadHandle stops at the first non-digit. A parameter of
  // blanks alone counts as handle 0 and gets the 501.
  long handle = start == std::string::npos ? 0 : ReadHandle(u.m_Param.substr(start), end);
  CUserSock* target = handle > 0 ? FindUser(handle) : nullptr;
  if (!target) return u.SendCtrlMsg(501, "Bad user handle.");
  std::string text = fmt::sprintf("User %s is kicked off the system.", target->m_DisplayName);
  u.LogMsg(LOG_SECURITY, text.c_str());
  // The reply goes out before the target is closed, because the target may be u itself: the caller
  // then gets this 200 ahead of the 421.
  u.SendCtrlMsg(200, EscapeBrackets(text));
  target->CloseAfterReply(421,
                          fmt::sprintf("You are logged off by %s. Goodbye.", u.ReplyDisplayName()));
  return target != &u;  // false: this connection is closing
}

bool SiteClose(CUserSock& u) {
  SetSwitch(&ConsoleValues::noLogin, 1);
  return u.SendCtrlMsg(200, "System is closed.");
}

bool SiteOpen(CUserSock& u) {
  SetSwitch(&ConsoleValues::noLogin, 0);
  return u.SendCtrlMsg(200, "System is open for general access.");
}

bool SiteAnon(CUserSock& u) {
  // The switch is stored as a denial, so ALLOW writes 0 and DENY writes 1. Any other word is
  // refused before the console values are touched.
  bool allow = FoldEqual(u.m_Param, "ALLOW");
  if (!allow && !FoldEqual(u.m_Param, "DENY"))
    return u.SendCtrlMsg(501, "Bad parameter. Must be ALLOW or DENY.");
  SetSwitch(&ConsoleValues::noAnon, allow ? 0 : 1);
  const char* text = allow ? "Anonymous access allowed" : "Anonymous access denied";
  u.LogMsg(LOG_SECURITY, text);
  return u.SendCtrlMsg(200, text);
}

bool SiteIcon(CUserSock& u) {
  Console().UpdateTitle(g_Server.online, g_Server.usersOnline);
  return u.SendCtrlMsg(200, "A new icon is added to the system tray.");
}

void InstallSiteCommands() {
  const struct {
    int id;
    CommandHandler handler;
  } table[] = {
      {CMD_SITE_MSG, SiteMsg},           {CMD_SITE_CHOWN, SiteChown},
      {CMD_SITE_CHGRP, SiteChgrp},       {CMD_SITE_CHMOD, SiteChmod},
      {CMD_SITE_WHO, SiteWho},           {CMD_SITE_MSGU, SiteMsgu},
      {CMD_SITE_SHUTDOWN, SiteShutdown}, {CMD_SITE_DISABLE, SiteDisable},
      {CMD_SITE_ENABLE, SiteEnable},     {CMD_SITE_KICK, SiteKick},
      {CMD_SITE_CLOSE, SiteClose},       {CMD_SITE_OPEN, SiteOpen},
      {CMD_SITE_ANON, SiteAnon},         {CMD_SITE_ICON, SiteIcon},
  };
  for (const auto& e : table) RegisterCommandHandler(e.id, e.handler);
}

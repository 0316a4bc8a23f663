// Command tables, the checks in front of every handler, HELP, NOOP, QUIT.
#include "control/commands.h"

#include <fmt/printf.h>

#include "accounts/account.h"
#include "control/abuse_control.h"
#include "control/features.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "core/reply_code.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/text.h"

// clang-format off
const CommandEntry SiteCommands[] = {
    {"HELP",     CMD_HELP,          false, false, 0, false, 0, nullptr, true},
    {"ICON",     CMD_SITE_ICON,     false, true,  2, false, 0, nullptr, true},
    {"MSG",      CMD_SITE_MSG,      true,  false, 0, false, 0, nullptr, true},
    {"CHOWN",    CMD_SITE_CHOWN,    true,  false, 2, false, 0, nullptr, true},
    {"CHMOD",    CMD_SITE_CHMOD,    true,  false, 2, false, 0, nullptr, true},
    {"LN",       CMD_SITE_LN,       true,  false, 2, false, 0, nullptr, false},
    {"CHGRP",    CMD_SITE_CHGRP,    true,  false, 2, false, 0, nullptr, true},
    {"WHO",      CMD_SITE_WHO,      false, true,  2, false, 0, nullptr, true},
    {"MSGU",     CMD_SITE_MSGU,     true,  false, 2, false, 0, nullptr, true},
    {"SHUTDOWN", CMD_SITE_SHUTDOWN, false, true,  2, false, 0, nullptr, true},
    {"DISABLE",  CMD_SITE_DISABLE,  true,  false, 2, false, 0, nullptr, true},
    {"ENABLE",   CMD_SITE_ENABLE,   true,  false, 2, false, 0, nullptr, true},
    {"KICK",     CMD_SITE_KICK,     true,  false, 2, false, 0, nullptr, true},
    {"CLOSE",    CMD_SITE_CLOSE,    false, true,  2, false, 0, nullptr, true},
    {"OPEN",     CMD_SITE_OPEN,     false, true,  2, false, 0, nullptr, true},
    {"ANON",     CMD_SITE_ANON,     true,  false, 2, false, 0, nullptr, true},
    {"",         0,                 false, false, 0, false, 0, nullptr, false},
};

const CommandEntry FtpCommands[] = {
    {"HELP", CMD_HELP, false, false, 0, false, 0,        nullptr,      true},
    {"NOOP", CMD_NOOP, false, false, 0, false, 0,        nullptr,      true},
    {"QUIT", CMD_QUIT, false, false, 0, false, 0,        nullptr,      true},
    {"USER", CMD_USER, false, false, 0, false, 0,        nullptr,      true},
    {"PASS", CMD_PASS, false, false, 0, true,  0,        nullptr,      true},
    {"ACCT", CMD_ACCT, false, false, 0, false, 0,        nullptr,      false},
    {"CWD",  CMD_CWD,  true,  false, 2, false, 0,        nullptr,      true},
    {"XCWD", CMD_CWD,  true,  false, 2, false, 0,        nullptr,      true},
    {"CDUP", CMD_CDUP, false, true,  2, false, 0,        nullptr,      true},
    {"XCUP", CMD_CDUP, false, true,  2, false, 0,        nullptr,      true},
    {"SMNT", CMD_SMNT, true,  false, 2, false, 0,        nullptr,      false},
    {"REIN", CMD_REIN, false, true,  0, false, 0,        nullptr,      false},
    {"PORT", CMD_PORT, true,  false, 2, false, 0,        nullptr,      true},
    {"PASV", CMD_PASV, false, true,  2, false, 0,        nullptr,      true},
    {"TYPE", CMD_TYPE, true,  false, 2, false, 0,        nullptr,      true},
    {"STRU", CMD_STRU, true,  false, 2, false, 0,        nullptr,      true},
    {"MODE", CMD_MODE, true,  false, 2, false, 0,        nullptr,      true},
    {"RETR", CMD_RETR, true,  false, 2, false, 0,        nullptr,      true},
    {"STOR", CMD_STOR, true,  false, 2, false, 0,        nullptr,      true},
    {"STOU", CMD_STOU, false, true,  2, false, 0,        nullptr,      true},
    {"APPE", CMD_APPE, true,  false, 2, false, 0,        nullptr,      true},
    {"ALLO", CMD_ALLO, true,  false, 2, false, 0,        nullptr,      false},
    {"REST", CMD_REST, true,  false, 2, false, 0,        nullptr,      true},
    {"RNFR", CMD_RNFR, true,  false, 2, false, 0,        nullptr,      true},
    {"RNTO", CMD_RNTO, true,  false, 2, false, CMD_RNFR, nullptr,      true},
    {"ABOR", CMD_ABOR, false, true,  2, false, 0,        nullptr,      true},
    {"DELE", CMD_DELE, true,  false, 2, false, 0,        nullptr,      true},
    {"RMD",  CMD_RMD,  true,  false, 2, false, 0,        nullptr,      true},
    {"XRMD", CMD_RMD,  true,  false, 2, false, 0,        nullptr,      true},
    {"MKD",  CMD_MKD,  true,  false, 2, false, 0,        nullptr,      true},
    {"XMKD", CMD_MKD,  true,  false, 2, false, 0,        nullptr,      true},
    {"PWD",  CMD_PWD,  false, true,  2, false, 0,        nullptr,      true},
    {"XPWD", CMD_PWD,  false, false, 2, false, 0,        nullptr,      true},
    {"LIST", CMD_LIST, false, false, 2, false, 0,        nullptr,      true},
    {"NLST", CMD_NLST, false, false, 2, false, 0,        nullptr,      true},
    {"SITE", CMD_SITE, true,  false, 0, false, 0,        SiteCommands, true},
    {"SYST", CMD_SYST, false, true,  2, false, 0,        nullptr,      true},
    {"STAT", CMD_STAT, false, false, 2, false, 0,        nullptr,      false},
    {"SIZE", CMD_SIZE, true,  false, 2, false, 0,        nullptr,      true},
    {"MDTM", CMD_MDTM, true,  false, 2, false, 0,        nullptr,      true},
    {"",     0,        false, false, 0, false, 0,        nullptr,      false},
};

const CommandEntry ExtCommands[] = {
    {"FEAT", CMD_FEAT, false, true,  0, false, 0,        nullptr,      true},
    {"OPTS", CMD_OPTS, true,  false, 0, false, 0,        nullptr,      true},
    {"EPSV", CMD_EPSV, false, false, 2, false, 0,        nullptr,      true},
    {"EPRT", CMD_EPRT, true,  false, 2, false, 0,        nullptr,      true},
    {"MLSD", CMD_MLSD, false, false, 2, false, 0,        nullptr,      true},
    {"MLST", CMD_MLST, false, false, 2, false, 0,        nullptr,      true},
    {"MFMT", CMD_MFMT, true,  false, 2, false, 0,        nullptr,      true},
    {"HASH", CMD_HASH, true,  false, 2, false, 0,        nullptr,      true},
    {"RANG", CMD_RANG, true,  false, 2, false, 0,        nullptr,      true},
    {"AUTH", CMD_AUTH, true,  false, 0, false, 0,        nullptr,      true},
    {"PBSZ", CMD_PBSZ, true,  false, 0, false, 0,        nullptr,      true},
    {"PROT", CMD_PROT, true,  false, 0, false, 0,        nullptr,      true},
    {"CCC",  CMD_CCC,  false, true,  0, false, 0,        nullptr,      true},
    {"",     0,        false, false, 0, false, 0,        nullptr,      false},
};
// clang-format on

namespace {
constexpr int kMaxId = 96;
CommandHandler g_Handlers[kMaxId];

bool HandleHelp(CUserSock& u) {
  if (FoldEqual(u.m_Param, "SITE")) {
    std::string text = "Supported SITE commands. Some commands are restricted.\n\n";
    SiteHelpText(text);
    return u.SendCtrlMsg(214, text);
  }
  u.SendCtrlMsg(214, "The following commands are recognized (* == unimplemented)\n", true);
  std::string line;
  int n = 0;
  for (const CommandEntry* e = FtpCommands; e->verb[0]; ++e) {
    line += fmt::sprintf("%c%-4s  ", e->implemented ? ' ' : '*', e->verb);
    ++n;
    if (n % 9 == 0 || !e[1].verb[0]) {
      line += '\n';
      u.SendCtrlMsg(214, line, true);
      line.clear();
    }
  }
  return u.SendCtrlMsg(214, fmt::sprintf("\nDirect any comments about %s to %s [sysmsg7.txt]",
                                         build_info::kProgramName, build_info::kContact));
}

bool HandleNoop(CUserSock& u) {
  return u.SendCtrlMsg(200, "Command okay.");
}

bool HandleQuit(CUserSock& u) {
  return u.CloseAfterReply(221, "[sysmsg2.txt]Goodbye. Control connection closed.");
}

struct BuiltIns {
  BuiltIns() {
    g_Handlers[CMD_HELP] = HandleHelp;
    g_Handlers[CMD_NOOP] = HandleNoop;
    g_Handlers[CMD_QUIT] = HandleQuit;
    InstallFeatureCommands();
  }
} g_BuiltIns;

const CommandEntry* FindEntry(const CommandEntry* table, const std::string& verb) {
  for (const CommandEntry* e = table; e->verb[0]; ++e)
    if (verb == e->verb) return e;
  return nullptr;
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
}  // namespace

void RegisterCommandHandler(int id, CommandHandler handler) {
  if (id > 0 && id < kMaxId) g_Handlers[id] = handler;
}

CommandHandler FindCommandHandler(int id) {
  return (id > 0 && id < kMaxId) ? g_Handlers[id] : nullptr;
}

CutLine CutCommandLine(std::string_view line) {
  CutLine r;
  size_t i = 0;
  while (i < line.size() && i < 8 && IsLetter(line[i])) r.verb += UpperChar(line[i++]);
  if (i == line.size()) return r;
  char c = line[i];
  if (c == '\r' || c == '\n' || c == '\0') return r;
  if (c == ' ') {
    size_t end = line.find_first_of(std::string_view("\r\n\0", 3), i + 1);
    r.param = std::string(line.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
    return r;
  }
  r.kind = CutLine::SyntaxError;
  return r;
}

std::string FormatReply(int code, std::string_view text, bool final) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    bool more = !final || (lf != std::string_view::npos && lf + 1 < text.size());
    out += fmt::sprintf("%03d%s ", code, more ? "-" : "");
    out.append(line);
    out += "\r\n";
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

const CommandEntry* LookupAndCheck(CUserSock& u, const CutLine& first) {
  const CommandEntry* table = FtpCommands;
  CutLine cut = first;
  for (;;) {
    const CommandEntry* e = FindEntry(table, cut.verb);
    // An extension verb counts only once its handler exists.
    if (!e && table == FtpCommands) {
      e = FindEntry(ExtCommands, cut.verb);
      if (e && !FindCommandHandler(e->id)) e = nullptr;
    }
    if (!e) {
      RefuseScored(u, Abuse::RefusedCommand, 500, "Syntax error, Command not recognized.");
      u.LogMsg(LOG_DEBUG,
               fmt::sprintf("ParseGetCommand(): '%s' Unknown command.", cut.verb).c_str());
      return nullptr;
    }
    u.m_PrevCmdId = u.m_CurCmdId;
    u.m_CurCmdId = e->id;
    u.m_CommandName = e->verb;
    u.m_Param = cut.param;
    u.m_HideParam = e->hidesParam;
    if (!e->implemented) {
      u.SendCtrlMsg(502, "Command not implemented.");
      return nullptr;
    }
    if (e->noParam && !cut.param.empty()) {
      u.SendCtrlMsg(501, "This command does not take parameters.");
      return nullptr;
    }
    if (e->needsParam && cut.param.empty()) {
      u.SendCtrlMsg(501, "This command require a paremeter.");
      return nullptr;
    }
    if (u.m_State < e->level) {
      if (u.m_State <= US_LOGIN)
        RefuseScored(u, Abuse::RefusedCommand, ReplyCode(530, 550),
                     "Please log in before issuing this command.");
      else
        u.SendCtrlMsg(550, "Bad user level for this command.");
      return nullptr;
    }
    if (e->previousId != 0 && u.m_PrevCmdId != e->previousId) {
      u.SendCtrlMsg(503, "Bad sequence of commands.");
      return nullptr;
    }
    if (table == SiteCommands && !SiteAllowed(e->verb, u.m_pAccount)) {
      u.SendCtrlMsg(550, "Restricted command. Permission denied.");
      return nullptr;
    }
    if (!e->subTable) return e;
    cut = CutCommandLine(cut.param);
    if (cut.kind == CutLine::SyntaxError) {
      u.SendCtrlMsg(500, "Syntax error.");
      u.LogMsg(
          LOG_DEBUG,
          fmt::sprintf("ParseGetCommand(): '%s' Syntax error in command verb.", u.m_Param).c_str());
      return nullptr;
    }
    table = e->subTable;
  }
}

namespace {
// The commands that open a data connection.
bool IsDataCommand(int id) {
  switch (id) {
    case CMD_RETR:
    case CMD_STOR:
    case CMD_STOU:
    case CMD_APPE:
    case CMD_LIST:
    case CMD_NLST:
    case CMD_MLSD:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool Dispatch(CUserSock& u, const CommandEntry& e) {
  u.LogMsg(LOG_DEBUG, fmt::sprintf("Command: %s %s", e.verb,
                                   e.hidesParam ? std::string() : ShortenText(u.m_Param, 80))
                          .c_str());
  u.m_Done = false;
  if (u.m_State > US_IDLE) u.SetState(US_IDLE);
  CommandHandler h = FindCommandHandler(e.id);
  if (!h) return u.SendCtrlMsg(502, "Command not implemented.");
  if (IsDataCommand(e.id) && !u.m_ProtP && u.DataNeedsProtection())
    return u.SendCtrlMsg(521,
                         "Data connection cannot be opened with this PROT setting: data "
                         "connections must be protected (PBSZ 0, PROT P).");
  return h(u);
}

bool SiteAllowed(const std::string& verb, const CAccount* account) {
  if (!account) return false;
  const SiteAuthEntry* entry = nullptr;
  for (const auto& s : g_SiteAuth)
    if (FoldEqual(s.verb, verb)) {
      entry = &s;
      break;
    }
  if (!entry) return false;
  std::string cls = account->GetClassName();
  if (cls.empty()) return false;
  size_t pos = 0;
  const std::string& list = entry->classes;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view tok(list.data() + pos, end - pos);
    if (!tok.empty() && (tok[0] == '[' || FoldEqual(tok, cls))) return true;
    pos = end + 1;
  }
  return false;
}

void SiteHelpText(std::string& target) {
  for (const auto& s : g_SiteAuth) target += s.help + "\n\n";
}

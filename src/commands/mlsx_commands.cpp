// MLSD, MLST and MFMT. Paths go through GetPath with the access mode of
// the classic command that does the same (LIST, RETR, STOR), so they are
// refused where that command would be refused, with its reply.
#include "commands/mlsx_commands.h"

#include <fmt/printf.h>

#include "accounts/account.h"
#include "accounts/ip_rules.h"
#include "accounts/paths.h"
#include "commands/list_commands.h"
#include "control/commands.h"
#include "control/user_sock.h"
#include "core/reply_code.h"
#include "listing/mlsx_format.h"
#include "log/log.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {
constexpr const char* kDenied = "Permission denied.";

bool Resolve(CUserSock& u, const std::string& arg, int mode, GetPathResult& r) {
  return u.m_pAccount && GetPath(u.m_pAccount, arg, r, u.m_CurDirClient, mode, false);
}

// MLSD names a directory, without options or patterns. A file the account
// may read is answered 501, anything else it may not list 550 (LIST's
// refusal). The parent is shown where the account may list it as CDUP
// reaches it.
bool MakeMlsdRequest(CUserSock& u, std::string_view parameter, ListRequest& request) {
  const std::string param(parameter);
  GetPathResult dir;
  if (!Resolve(u, param, FA_LIST, dir)) {
    GetPathResult file;
    if (!param.empty() && Resolve(u, param, FA_READ, file))
      u.SendCtrlMsg(501, fmt::sprintf("%s: not a directory.", EscapeBrackets(param)));
    else
      u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
    return false;
  }
  request.requestText = "- " + JoinListPath(dir.realPath, "*");
  request.machine = true;
  request.facts = u.m_MlstFacts;
  request.lineEnd = "\r\n";  // whatever the type
  GetPathResult up;
  if (Resolve(u, param.empty() ? std::string("..") : param + "/..", FA_LIST, up) &&
      !FoldEqual(up.realPath, dir.realPath))
    request.parentPath = up.realPath;
  return true;
}

bool HandleMlsd(CUserSock& u) {
  return StartListingWith(u, u.m_Param, MakeMlsdRequest);
}

// The directory that holds path (a real or virtual path); "\" for the top.
std::string DirectoryOf(const std::string& path) {
  size_t b = path.find_last_of('\\');
  if (b == std::string::npos || b == 0) return "\\";
  if (b == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, b);
}

// The client's path with its last component as it is on disk.
std::string WithDiskName(const std::string& clientPath, const std::string& diskName) {
  if (diskName.empty()) return clientPath;
  size_t b = clientPath.find_last_of("/\\");
  return b == std::string::npos ? diskName : clientPath.substr(0, b + 1) + diskName;
}

// MLST: the facts of one object, the current directory without a
// parameter; a file as RETR resolves it, else a directory as LIST does.
bool HandleMlst(CUserSock& u) {
  GetPathResult r;
  bool isDir = false;
  if (!Resolve(u, u.m_Param, FA_READ, r)) {
    if (!Resolve(u, u.m_Param, FA_LIST, r)) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
    isDir = true;
  }
  ListRequest view;
  view.account = u.m_pAccount;
  view.tree = g_pVfSys;
  view.settings = ListSettings::FromOptions();
  std::unique_ptr<DirectorySource> source = ListingSourceFor(view);
  ListArena arena;
  ListNode* n = CollectSelf(*source, r.realPath, arena);
  if (!n) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  EntryFacts facts;
  const bool has = source->FactsOf(n->entry, facts);
  const std::string real = has ? facts.realPath : r.realPath;
  unsigned dirAccess = LA_ALL;
  if (!isDir && source->HasTree()) {
    ListNode* dir = CollectSelf(*source, DirectoryOf(r.realPath), arena);
    EntryFacts dirFacts;
    dirAccess = dir && source->FactsOf(dir->entry, dirFacts) ? dirFacts.access : 0;
    ReleaseNodes(*source, dir);
  }
  const PathRights rights = CDirRights(*u.m_pAccount, isDir ? r.realPath : DirectoryOf(r.realPath),
                                       real, source->HasTree())
                                .At(r.realPath, isDir, real);
  const std::string perm = PermLetters(rights, has ? facts.access : LA_ALL, dirAccess, isDir);
  const std::string shown = WithDiskName(r.clientPath, facts.diskName);
  MachineEntry e;
  e.type = isDir ? "dir" : "file";
  e.name = shown;
  e.size = n->size;
  e.time = n->time;
  e.hasPerm = true;
  e.perm = perm;
  e.volumeId = n->volumeId;
  e.fileId = n->fileId;
  e.tree = n->tree;
  std::string line = " ";
  AppendMachineLine(line, e, u.m_MlstFacts);
  ReleaseNodes(*source, n);
  return u.SendLinesReply(250, "Listing " + EscapeBrackets(shown), line, "End.");
}

// MFMT time path: the file's modification time, with the right to
// overwrite it (STOR's check and refusals).
bool HandleMfmt(CUserSock& u) {
  const std::string& p = u.m_Param;
  size_t sp = p.find(' ');
  uint64_t fileTime = 0;
  if (sp == std::string::npos || sp + 1 == p.size() || !ParseMachineTime(p.substr(0, sp), fileTime))
    return u.SendCtrlMsg(501, "Syntax error in parameters or arguments.");
  const std::string timeText = p.substr(0, sp);
  const std::string path = p.substr(sp + 1);
  GetPathResult r;
  if (!Resolve(u, path, FA_WRITE, r)) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  if (DenyOverwrite(*u.m_pAccount) && VfsIsDupe(g_pVfSys, r.realPath))
    return u.SendCtrlMsg(ReplyCode(550, 501),
                         "Permission denied. This file already exist on the system.");
  FindData st;
  if (VfsStat(g_pVfSys, r.realPath, st) != 0) return u.SendCtrlMsg(550, "File not found.");
  if (!(st.dwFileAttributes & FILE_ATTRIBUTE_NORMAL))
    return u.SendCtrlMsg(550, fmt::sprintf("%s: not a plain file.", EscapeBrackets(path)));
  if (!VfsSetFileTime(g_pVfSys, r.realPath, fileTime)) {
    u.LogMsg(LOG_WARNING, ShortenText(fmt::sprintf("MFMT: Failed to set the time of '%s'. (%u)",
                                                   r.realPath, FsLastError()),
                                      127)
                              .c_str());
    return u.SendCtrlMsg(550, "Could not set the modification time.");
  }
  u.LogMsg(LOG_FILEACCESS,
           ShortenText(
               fmt::sprintf("File: '%s' modification time set to %s.", r.realPath, timeText), 127)
               .c_str());
  return u.SendCtrlMsg(213, fmt::sprintf("Modify=%s; %s", timeText, EscapeBrackets(path)));
}

}  // namespace

void InstallMlsxCommands() {
  RegisterCommandHandler(CMD_MLSD, HandleMlsd);
  RegisterCommandHandler(CMD_MLST, HandleMlst);
  RegisterCommandHandler(CMD_MFMT, HandleMfmt);
}

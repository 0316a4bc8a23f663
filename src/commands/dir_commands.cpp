// CWD, CDUP, PWD, MKD and RMD with their X-variants.
#include "commands/dir_commands.h"

#include <fmt/printf.h>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/commands.h"
#include "core/reply_code.h"
#include "control/user_sock.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "core/settings.h"
#include "vfs/vfs.h"

namespace {
// Client paths shown in replies are cut to this many characters.
constexpr size_t kShownPath = 127;

// A client-controlled path as it joins a reply text: shortened, brackets escaped.
std::string Shown(const std::string& path) {
  return EscapeBrackets(ShortenText(path, kShownPath));
}

// The real path behind a resolved server path (itself without a tree).
std::string RealOf(const VfsAccount& va, const std::string& serverPath) {
  std::string real;
  RealPathForNew(g_pVfSys, &va, serverPath, real);
  return real;
}

// True when dosPath names a regular file (not a directory, not a link).
bool IsPlainFile(const std::string& dosPath) {
  FindData d;
  return FsStat(dosPath, d) && !d.isSymlink &&
         (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM)) == 0;
}

bool ChangeDirectory(CUserSock& u, const std::string& path) {
  GetPathResult r;
  if (!GetPath(u.m_pAccount, path, r, u.m_CurDirClient, FA_CHDIR, false))
    return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied.");
  std::string text = fmt::sprintf("\"%s\" is current directory.", Shown(r.clientPath));
  u.m_CurDirServer = r.realPath;
  u.m_CurDirClient = r.clientPath;
  const std::string& name = g_Options.dirMessageFile;
  if (name.empty()) return u.SendCtrlMsg(250, text);
  // The directory's own message file, else the default one of the working
  // directory (a name relative to it).
  std::string file = RealOf(MakeVfsAccount(*u.m_pAccount), r.realPath);
  if (!file.empty()) {
    if (file.back() != '\\') file += '\\';
    file += name;
  }
  if (!file.empty() && IsPlainFile(file)) return u.SendCtrlMsgFile(250, file, text, false, true);
  return u.SendCtrlMsgFile(250, name, text);
}
}  // namespace

bool HandleCwd(CUserSock& u) {
  return ChangeDirectory(u, u.m_Param);
}

bool HandleCdup(CUserSock& u) {
  return ChangeDirectory(u, "..");
}

bool HandlePwd(CUserSock& u) {
  return u.SendCtrlMsg(
      257, fmt::sprintf("\"%s\" is current directory.", EscapeBrackets(u.m_CurDirClient)));
}

bool HandleMkd(CUserSock& u) {
  GetPathResult r;
  if (!GetPath(u.m_pAccount, u.m_Param, r, u.m_CurDirClient, FA_MKDIR, false))
    return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied.");
  VfsAccount va = MakeVfsAccount(*u.m_pAccount);
  std::string real = RealOf(va, r.realPath);
  if (!real.empty() && FsCreateDirectory(real)) {
    VfsAddFile(g_pVfSys, &va, real, -1);
    u.SendCtrlMsg(257, fmt::sprintf("\"%s\" created.", Shown(r.clientPath)));
    u.LogMsg(LOG_FILEACCESS,
             fmt::sprintf("\"%s\" created.", ShortenText(real, kShownPath)).c_str());
    return true;
  }
  u.SendCtrlMsg(ReplyCode(550, 501),
                fmt::sprintf("Failed to create directory.\"%s\"", Shown(r.clientPath)));
  u.LogMsg(LOG_WARNING,
           fmt::sprintf("Failed to create directory.\"%s\"", ShortenText(r.realPath, kShownPath))
               .c_str());
  return true;
}

bool HandleRmd(CUserSock& u) {
  GetPathResult r;
  if (!GetPath(u.m_pAccount, u.m_Param, r, u.m_CurDirClient, FA_RMDIR, false))
    return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied.");
  VfsAccount va = MakeVfsAccount(*u.m_pAccount);
  // Taken before the removal: afterwards the tree no longer knows the path.
  std::string real = RealOf(va, r.realPath);
  FsSetLastErrno(0);
  if (VfsDelete(g_pVfSys, &va, r.realPath, nullptr)) {
    u.SendCtrlMsg(ReplyCode(250, 257), fmt::sprintf("\"%s\" deleted.", Shown(r.clientPath)));
    u.LogMsg(LOG_FILEACCESS,
             fmt::sprintf("\"%s\" deleted.", ShortenText(real, kShownPath)).c_str());
    return true;
  }
  uint32_t error = FsLastError();
  u.SendCtrlMsg(ReplyCode(550, 501),
                fmt::sprintf("Failed to remove directory.\"%s\"", Shown(r.clientPath)));
  u.LogMsg(LOG_WARNING, fmt::sprintf("(%u) Failed to remove directory.\"%s\"", error,
                                     ShortenText(real, kShownPath))
                            .c_str());
  return true;
}

void InstallDirCommands() {
  RegisterCommandHandler(CMD_CWD, HandleCwd);
  RegisterCommandHandler(CMD_CDUP, HandleCdup);
  RegisterCommandHandler(CMD_PWD, HandlePwd);
  RegisterCommandHandler(CMD_MKD, HandleMkd);
  RegisterCommandHandler(CMD_RMD, HandleRmd);
}

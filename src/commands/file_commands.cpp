// Handlers of the file and status commands. Every client path goes through
// GetPath before anything touches the disk, and every change of the disk
// goes through the virtual file system's operations.
#include "commands/file_commands.h"

#include <fmt/printf.h>

#include <ctime>
#include <limits>

#include "accounts/account.h"
#include "accounts/ip_rules.h"
#include "accounts/paths.h"
#include "commands/extended_data.h"
#include "commands/list_commands.h"
#include "control/commands.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "core/reply_code.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "platform/text.h"
#include "transfer/data_sock.h"
#include "transfer/transfer.h"
#include "vfs/vfs.h"

namespace {
constexpr const char* kNotImplemented = "Command not implemended for that parameter.";
// Also the answer when a delete or a stat fails after the path was accepted; the cause then goes
// to the log and not to the client.
constexpr const char* kDenied = "Permission denied.";

// Client text inside a reply: shortened, brackets escaped.
std::string Shown(const std::string& clientPath) {
  // Cut first and escape second, so the cut cannot land inside an escape. Replies carry bracketed
  // fields such as [$credit], so brackets in a client's path must not pass as they are.
  return EscapeBrackets(ShortenText(clientPath, 127));
}

// Resolves arg against the client's current directory for the right given in mode. Without an
// account it is false, so handlers that dereference m_pAccount after a successful call rely on
// this check.
bool Resolve(CUserSock& u, const std::string& arg, int mode, GetPathResult& r) {
  return u.m_pAccount && GetPath(u.m_pAccount, arg, r, u.m_CurDirClient, mode, false);
}

VfsAccount Vacct(CUserSock& u) {
  return u.m_pAccount ? MakeVfsAccount(*u.m_pAccount) : VfsAccount{};
}

// An IPv6 client's PORT is taken as any other: its IPv4 address is never
// the client's, so the transfer is refused as for any other address.
bool HandlePort(CUserSock& u) {
  if (RefusedAfterEpsvAll(u)) return true;
  std::string ip;
  unsigned port = 0;
  if (!ParsePortArgument(u.m_Param, ip, port)) {
    u.SendCtrlMsg(501, "Syntax error in parameters or arguments.");
    return true;
  }
  u.SendCtrlMsg(200, "Port command okay.");
  UseActiveArgument(u, u.m_Param);
  return true;
}

// PASV names an IPv4 address; an IPv6 client is sent to EPSV.
bool HandlePasv(CUserSock& u) {
  if (RefusedAfterEpsvAll(u)) return true;
  if (IpFamilyOf(u.m_PeerAddr) == 6)
    return u.SendCtrlMsg(522, "Network protocol not supported, use EPSV.");
  OpenPassive(u, false);
  return true;
}

// m_Type is 0 for ASCII and 1 for image; listings take their line ends from it too. A refused
// parameter leaves it unchanged.
bool HandleType(CUserSock& u) {
  const std::string& p = u.m_Param;
  char c = p.empty() ? '\0' : p[0];
  if (c == 'A' || c == 'a') {
    // "A N" is accepted, while "A E" or an "A" followed by a lone space gets 504. Without the
    // space, as in "AN", the rest is ignored and the bare "A" reply is sent.
    if (p.size() > 1 && p[1] == ' ') {
      char sub = p.size() > 2 ? p[2] : '\0';
      if (sub != 'N' && sub != 'n') return u.SendCtrlMsg(504, kNotImplemented);
      u.m_Type = 0;
      return u.SendCtrlMsg(200, "Type is ASCII Non-Print");
    }
    u.m_Type = 0;
    return u.SendCtrlMsg(
        200, "Type is ASCII (No subclass parameter defined, Non-Print used as default.)");
  }
  if (c == 'I' || c == 'i') {
    u.m_Type = 1;
    return u.SendCtrlMsg(200, "Type is Image (Binary)");
  }
  if (c == 'L' || c == 'l') {
    size_t i = 1;
    while (i < p.size() && p[i] == ' ') ++i;
    long n = 0;
    bool digits = false;
    // The bound on n ends the loop before a long digit string can overflow: "L 12345" stops at
    // 1234, which is not 8 and gets 504. "L8", "L 8" and "L 08" all give 8.
    while (i < p.size() && p[i] >= '0' && p[i] <= '9' && n < 1000) {
      n = n * 10 + (p[i++] - '0');
      digits = true;
    }
    if (digits && n == 8) return u.SendCtrlMsg(200, "Byte length is 8 bit");
    return u.SendCtrlMsg(504, kNotImplemented);
  }
  return u.SendCtrlMsg(504, kNotImplemented);
}

bool HandleStru(CUserSock& u) {
  if (!u.m_Param.empty() && u.m_Param[0] == 'F')
    return u.SendCtrlMsg(200, "Structure set to FILE.");
  return u.SendCtrlMsg(504, kNotImplemented);
}

bool HandleMode(CUserSock& u) {
  // Stream is the one mode accepted, so there is nothing to store and m_Mode is not touched.
  if (!u.m_Param.empty() && (u.m_Param[0] == 'S' || u.m_Param[0] == 's'))
    return u.SendCtrlMsg(200, "Mode set to STREAM.");
  return u.SendCtrlMsg(504, kNotImplemented);
}

bool HandleSyst(CUserSock& u) {
  // Any non-zero setting gives the fixed UNIX answer; zero names the operating system and this
  // program instead.
  if (g_Options.systResponse != 0) return u.SendCtrlMsg(215, "UNIX Type: L8");
  return u.SendCtrlMsg(215, fmt::sprintf("%s (%s %s %s)", g_Server.osName, build_info::kProgramName,
                                         build_info::kVersion, build_info::kNotice));
}

bool IsGeneratedIndexName(const std::string& p) {
  return !g_Options.disableIndex && (FoldEqual(p, ".index.txt") || FoldEqual(p, ".sysidx.txt"));
}

// SIZE and MDTM share their path rules.
bool HandleSizeOrMdtm(CUserSock& u, bool mdtm) {
  // A generated index has no file to measure, so it gets a fixed size or time before any path is
  // resolved.
  if (IsGeneratedIndexName(u.m_Param)) return u.SendCtrlMsg(213, mdtm ? "19900101000000" : "0");
  GetPathResult r;
  // GetPath has already filled size and time in r, so no further stat is needed.
  if (Resolve(u, u.m_Param, FA_READ, r)) {
    if (!mdtm) return u.SendCtrlMsg(213, fmt::sprintf("%ld", static_cast<long>(r.size)));
    // In UTC, as clients read it (RFC 3659).
    time_t t = FileTimeToUnix(r.time);
    struct tm ut {};
    // Fills the local struct instead of the library's shared buffer. tm_year counts from 1900 and
    // tm_mon from 0, hence the additions below: time 0 gives "19700101000000".
    gmtime_r(&t, &ut);
    return u.SendCtrlMsg(
        213, fmt::sprintf("%04d%02d%02d%02d%02d%02d", ut.tm_year + 1900, ut.tm_mon + 1, ut.tm_mday,
                          ut.tm_hour, ut.tm_min, ut.tm_sec));
  }
  // The path cannot be read as a file. If it can at least be listed it is a directory, and the
  // client is told so; otherwise the plain refusal follows.
  GetPathResult l;
  if (Resolve(u, u.m_Param, FA_LIST, l))
    return u.SendCtrlMsg(550, fmt::sprintf("%s: not a plain file.", EscapeBrackets(u.m_Param)));
  return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
}
bool HandleSize(CUserSock& u) {
  return HandleSizeOrMdtm(u, false);
}
bool HandleMdtm(CUserSock& u) {
  return HandleSizeOrMdtm(u, true);
}

// The reply shows the client's path and the log the real one, so the disk layout stays out of the
// reply.
bool HandleDele(CUserSock& u) {
  GetPathResult r;
  if (!Resolve(u, u.m_Param, FA_DELETE, r)) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  VfsAccount va = Vacct(u);
  if (VfsDelete(g_pVfSys, &va, r.realPath, nullptr)) {
    u.LogMsg(LOG_DEBUG, fmt::sprintf("File: '%s' is deleted due to valid DELE command.",
                                     ShortenText(r.realPath, 127))
                            .c_str());
    return u.SendCtrlMsg(250, fmt::sprintf("\"%s\" deleted.", Shown(r.clientPath)));
  }
  u.LogMsg(LOG_WARNING,
           ShortenText(fmt::sprintf("Failed to delete file: '%s'.", r.realPath), 127).c_str());
  return u.SendCtrlMsg(550, kDenied);
}

bool HandleRnfr(CUserSock& u) {
  // A refused RNFR leaves no source behind for the next RNTO.
  u.m_RenameFrom.clear();
  GetPathResult r;
  // The source may be a file or a directory, so the right that DELE needs is tried first and then
  // the one RMD needs. Either is enough.
  if (!Resolve(u, u.m_Param, FA_DELETE, r) && !Resolve(u, u.m_Param, FA_RMDIR, r))
    return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  // Kept as the resolved path, so a CWD between RNFR and RNTO does not change which object is
  // renamed.
  u.m_RenameFrom = r.realPath;
  return u.SendCtrlMsg(350, "Requested file action pending further information.");
}

// The target is resolved like any other path, with the rights of its own
// directory; a target in another directory moves the object there.
bool HandleRnto(CUserSock& u) {
  const std::string& p = u.m_Param;
  // Drive and backslash forms are refused before the stored source is taken, so the client can
  // send another RNTO after this reply. Forward slashes pass.
  if (p.find('\\') != std::string::npos || p.find(':') != std::string::npos)
    return u.SendCtrlMsg(ReplyCode(553, 501),
                         "Permission denied. 'To' must be a filename, not a path.");
  std::string from;
  // Takes the source and empties the member in one step: one RNFR serves one RNTO, even when a
  // later step fails.
  from.swap(u.m_RenameFrom);
  if (from.empty()) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  GetPathResult r;
  if (!Resolve(u, p, FA_WRITE, r)) return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  size_t b = r.realPath.find_last_of('\\');
  // The target needs a name after its last separator. "D:\" has b = 2 and size 3 and is refused;
  // "D:\a" has size 4 and passes.
  if (b == std::string::npos || b + 1 >= r.realPath.size())
    return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied. Internal error.");
  VfsAccount va = Vacct(u);
  switch (VfsMove(g_pVfSys, &va, from, r.realPath)) {
    case VfsMoveResult::Ok:
      return u.SendCtrlMsg(250, "Requested file action okay, completed.");
    case VfsMoveResult::OtherDrive:
      return u.SendCtrlMsg(553, "Can't move to another drive or file system.");
    default:
      return u.SendCtrlMsg(450, "File system error. Requested file action aborted.");
  }
}

bool HandleRest(CUserSock& u) {
  int64_t offset = ParseRestOffset(u.m_Param);
  // Stored before the checks, so a malformed REST also clears an earlier offset: after "100" and
  // then "abc" the next transfer starts at 0.
  u.m_RestartOffset = offset > 0 ? offset : 0;
  // A value that is no plain number in range is refused; 0 resets the
  // offset (the classic codes refuse it all the same).
  if (offset < 0 || (offset == 0 && ReplyCode(350, 501) == 501))
    return u.SendCtrlMsg(501, "Required byte offset parameter bad or missing");
  return u.SendCtrlMsg(350, fmt::sprintf("REST supported. Ready to resume at byte offset %ld.",
                                         static_cast<long>(u.m_RestartOffset)));
}

bool HandleAbor(CUserSock& u) {
  DropIdlePassive(u);
  AbortDataSocks(u, [](CUserSock& owner, int n) {
    owner.SendCtrlMsg(
        226, fmt::sprintf("ABORT OK. %d file transfer(s) or idle data connection(s) closed.", n));
  });
  return !u.Closing();
}

bool HandleRetr(CUserSock& u) {
  // The generated index files are listings.
  if (RetrGeneratedIndex(u)) return true;
  GetPathResult r;
  if (!ResolveDownload(u, u.m_Param, r)) return !u.Closing();
  if (VfsIsFreeDownload(g_pVfSys, r.realPath)) {
    u.m_FreeDownload = true;
  } else {
    u.m_FreeDownload = false;
    if (!DownloadAllowed(*u.m_pAccount, u.m_FilesUp, u.m_FilesDown, u.m_KbUp, u.m_KbDown, r.size)) {
      u.SendCtrlMsg(450, "Download limit exeeded. Please upload and try again.\n", true);
      if (u.m_pAccount->RatioCountsFiles() == 1)
        return u.SendCtrlMsg(450, "Credit: [$credit] file(s).");
      u.SendCtrlMsg(
          450, "You can take [$dlratio] bytes(s) for each [$ulratio] bytes(s) you upload.\n", true);
      return u.SendCtrlMsg(
          450, fmt::sprintf("Credit: [$credit] Kbytes.  Length of requested file: %ld Kbytes.",
                            static_cast<long>(r.size / 1024 + 1)));
    }
  }
  FindData st;
  if (!StatDownload(u, r.realPath, st)) return !u.Closing();
  // "%.ld": a size of 0 shows as an empty number.
  std::string size = st.nFileSize ? std::to_string(st.nFileSize) : std::string();
  CReplyHold hold(u);
  u.SendCtrlMsg(
      150, fmt::sprintf("Sending \"%s\" (%s bytes). Mode %s Type %s.", Shown(r.clientPath), size,
                        ModeName(u.m_Mode), TypeName(u.m_Type)));
  XmitFileInfo info;
  info.size = st.nFileSize;
  SendFile(u, r.realPath, info);
  u.m_RestartOffset = 0;
  return true;
}

// A name in the current directory that names nothing yet, for STOU.
bool UniqueUploadName(CUserSock& u, GetPathResult& r) {
  // Shared by all connections and raised on each try, so two STOU commands at the same clock value
  // get different names. Clock value 0x65000000 with counter 1 gives "stou650000000001".
  static unsigned s_Counter = 0;
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = fmt::sprintf(
        "stou%08lx%04x", static_cast<unsigned long>(Now()) & 0xffffffffUL, ++s_Counter & 0xffff);
    // Without the right to write in the directory another name would not help, so it gives up at
    // once.
    if (!Resolve(u, name, FA_WRITE, r)) return false;
    FindData st;
    // A non-zero stat means the name is free. On success r already holds the chosen path, which
    // Upload uses for the reply and the transfer.
    if (VfsStat(g_pVfSys, r.realPath, st) != 0 && !FsCaseClash(r.realPath)) return true;
  }
  return false;
}

// The common path of STOR, STOU and APPE. m_Append is set first for the transfer to see, and each
// way out clears it again.
bool Upload(CUserSock& u, int id) {
  u.m_Append = id == CMD_APPE;
  GetPathResult r;
  bool ok = id == CMD_STOU ? UniqueUploadName(u, r) : Resolve(u, u.m_Param, FA_WRITE, r);
  if (!ok) {
    u.m_Append = false;
    return u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  }
  // These rules concern replacing a file: STOU has just found an unused name, and APPE adds to
  // what is there.
  if (id == CMD_STOR) {
    if (DenyOverwrite(*u.m_pAccount) && VfsIsDupe(g_pVfSys, r.realPath)) {
      u.m_Append = false;
      return u.SendCtrlMsg(ReplyCode(550, 501),
                           "Permission denied. This file already exist on the system.");
    }
    // A non-zero offset resumes an upload, so what is already on disk must stay.
    if (u.m_RestartOffset == 0) {
      u.LogMsg(LOG_DEBUG,
               ShortenText(
                   fmt::sprintf("File: '%s' deleted due to upload of new file,", r.realPath), 127)
                   .c_str());
      // A plain file stays whole until the upload that replaces it is
      // complete (the transfer writes beside it and renames); anything else
      // of that name goes now.
      FindData st;
      bool plainFile = VfsStat(g_pVfSys, r.realPath, st) == 0 &&
                       (st.dwFileAttributes & FILE_ATTRIBUTE_NORMAL) != 0;
      VfsAccount va = Vacct(u);
      // Also runs when the stat found nothing; the result is ignored, and the upload goes on
      // either way.
      if (!plainFile) VfsDelete(g_pVfSys, &va, r.realPath, nullptr);
    }
  }
  u.SendCtrlMsg(150, fmt::sprintf("Ready to receive \"%s\". Mode %s Type %s.", Shown(r.clientPath),
                                  ModeName(u.m_Mode), TypeName(u.m_Type)));
  // ReceiveFile gets neither offset nor append flag as arguments, so both must stay set on the
  // connection until it returns.
  ReceiveFile(u, r.realPath);
  u.m_RestartOffset = 0;
  u.m_Append = false;
  return true;
}
bool HandleStor(CUserSock& u) {
  return Upload(u, CMD_STOR);
}
bool HandleStou(CUserSock& u) {
  return Upload(u, CMD_STOU);
}
bool HandleAppe(CUserSock& u) {
  return Upload(u, CMD_APPE);
}
}  // namespace

bool ResolveDownload(CUserSock& u, const std::string& param, GetPathResult& r) {
  if (Resolve(u, param, FA_READ, r)) return true;
  u.SendCtrlMsg(ReplyCode(550, 501), kDenied);
  return false;
}

bool StatDownload(CUserSock& u, const std::string& realPath, FindData& st) {
  if (VfsStat(g_pVfSys, realPath, st) == 0) return true;
  u.LogMsg(LOG_WARNING, "ParseCommand(): _stat() failed on  file. Can't send.");
  u.SendCtrlMsg(550, kDenied);
  return false;
}

bool DownloadAllowed(const CAccount& a, long sessionFilesUp, long sessionFilesDown,
                     long sessionKbUp, long sessionKbDown, uint64_t size) {
  int mode = a.GetRatioMode();
  if (mode == RATIO_NONE) return true;
  // 64-bit values keep the products below from overflowing where long has 32 bits.
  const int64_t ulratio = a.GetRatioPut();
  const int64_t dlratio = a.GetRatioForEach();
  const bool session = mode == RATIO_SESSION;
  if (a.RatioCountsFiles() == 1) {
    int64_t up = session ? sessionFilesUp : a.GetFilesUploaded();
    int64_t down = session ? sessionFilesDown : a.GetFilesDownloaded();
    // Strictly greater, since the requested file itself needs credit. With ulratio 1, dlratio 3
    // and one file uploaded, the third download passes (3 > 2) and the fourth does not (3 > 3).
    return dlratio * up > ulratio * down;
  }
  int64_t up = session ? sessionKbUp : a.GetKBUploaded();
  int64_t down = session ? sessionKbDown : a.GetKBDownloaded();
  // Whole KB plus one, so even an empty file counts as 1 KB and 1024 bytes count as 2.
  int64_t kb = static_cast<int64_t>(size / 1024 + 1);
  // Reaching the limit exactly is allowed. With ulratio 1, dlratio 3, 100 KB up and 200 down, a 99
  // KB file counts 100 and passes (300 against 300); a 100 KB file counts 101 and is refused.
  return !(ulratio * down + kb > dlratio * up);
}

int64_t ParseRestOffset(const std::string& text) {
  if (text.empty()) return -1;
  int64_t v = 0;
  for (char c : text) {
    // Signs and blanks are refused too, so "-5", "+5" and " 5" all give -1.
    if (c < '0' || c > '9') return -1;
    int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580 a final 7 still fits and gives the maximum, while an 8 lowers the bound
    // to 922337203685477579 and returns -1.
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  return v;
}

// A handler receives the connection but not the command id, which is why commands sharing one
// body, such as STOR, STOU and APPE, each register a small wrapper.
void InstallFileCommands() {
  RegisterCommandHandler(CMD_PORT, HandlePort);
  RegisterCommandHandler(CMD_PASV, HandlePasv);
  RegisterCommandHandler(CMD_TYPE, HandleType);
  RegisterCommandHandler(CMD_STRU, HandleStru);
  RegisterCommandHandler(CMD_MODE, HandleMode);
  RegisterCommandHandler(CMD_SYST, HandleSyst);
  RegisterCommandHandler(CMD_SIZE, HandleSize);
  RegisterCommandHandler(CMD_MDTM, HandleMdtm);
  RegisterCommandHandler(CMD_DELE, HandleDele);
  RegisterCommandHandler(CMD_RNFR, HandleRnfr);
  RegisterCommandHandler(CMD_RNTO, HandleRnto);
  RegisterCommandHandler(CMD_REST, HandleRest);
  RegisterCommandHandler(CMD_ABOR, HandleAbor);
  RegisterCommandHandler(CMD_RETR, HandleRetr);
  RegisterCommandHandler(CMD_STOR, HandleStor);
  RegisterCommandHandler(CMD_STOU, HandleStou);
  RegisterCommandHandler(CMD_APPE, HandleAppe);
}

// HASH and RANG. The handler resolves and opens the file on the event loop
// as RETR would, hands it to the hashing worker and pauses the connection's
// commands; the worker's result, posted back, is answered "213 <algorithm>
// <first>-<last> <digest> <path>" and the held lines run on.
#include "commands/hash_commands.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "commands/file_commands.h"
#include "control/commands.h"
#include "control/features.h"
#include "control/user_sock.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/file_hasher.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {
constexpr const char* kBadArguments = "Syntax error in parameters or arguments.";

DigestAlgo DigestOf(int algo) {
  return algo == HASH_SHA1  ? DigestAlgo::kSha1
         : algo == HASH_MD5 ? DigestAlgo::kMd5
                            : DigestAlgo::kSha256;
}

// What the answer of one HASH needs once the worker is done.
struct HashRequest {
  long handle = 0;
  int algo = HASH_SHA256;
  uint64_t first = 0;     // first octet hashed
  std::string shownPath;  // the parameter, escaped for the reply
  std::string realPath;   // for the log
};

void HashDone(const HashRequest& q, const FileHashResult& res) {
  CUserSock* u = FindUser(q.handle);
  if (!u) return;
  u->m_pPendingWork.reset();
  // The client waited for the server: its idle time starts with the reply.
  u->m_LastActivity = MonoNow();
  if (!res.ok) {
    u->LogMsg(LOG_WARNING, "HashDone(): The file cannot be read.");
    u->SendCtrlMsg(451, "Requested action aborted: local error in processing.");
  } else {
    u->LogMsg(LOG_FILEACCESS, ShortenText(fmt::sprintf("Hashed '%s': %s of %llu bytes.", q.realPath,
                                                       HashAlgoName(q.algo),
                                                       static_cast<unsigned long long>(res.bytes)),
                                          200)
                                  .c_str());
    // Octet positions as RANG gives them, the last one included.
    uint64_t last = res.bytes ? q.first + res.bytes - 1 : q.first;
    u->SendCtrlMsg(213, fmt::sprintf("%s %llu-%llu %s %s", HashAlgoName(q.algo),
                                     static_cast<unsigned long long>(q.first),
                                     static_cast<unsigned long long>(last), res.hex, q.shownPath));
  }
  u->ResumeCommands();
}

bool HandleHash(CUserSock& u) {
  // A range applies to this HASH only, whatever comes of it.
  const int64_t rangeStart = u.m_RangeStart, rangeEnd = u.m_RangeEnd;
  u.m_RangeStart = u.m_RangeEnd = 0;
  GetPathResult r;
  FindData st;
  if (!ResolveDownload(u, u.m_Param, r) || !StatDownload(u, r.realPath, st)) return !u.Closing();
  uint64_t first = 0, end = st.nFileSize;
  if (rangeEnd > 0) {
    first = static_cast<uint64_t>(rangeStart);
    end = std::min<uint64_t>(end, static_cast<uint64_t>(rangeEnd));
    if (first >= end) return u.SendCtrlMsg(501, "The range starts beyond the end of the file.");
  }
  VfsAccount va = u.m_pAccount ? MakeVfsAccount(*u.m_pAccount) : VfsAccount{};
  std::string real;
  RealPathForNew(g_pVfSys, &va, r.realPath, real);
  auto file = std::make_unique<CPlatformFile>();
  if (!file->Open(real, FsOpenMode::ReadDenyWrite)) {
    u.LogMsg(LOG_WARNING,
             fmt::sprintf("HandleHash(): The file cannot be opened. (%u)", FsLastError()).c_str());
    return u.SendCtrlMsg(450, "Requested file action not taken. File unavailable.");
  }
  HashRequest q{u.m_Handle, u.m_HashAlgo, first, EscapeBrackets(u.m_Param), real};
  CFileHasher* hasher = FileHasher();
  std::shared_ptr<void> ticket =
      hasher ? hasher->Submit(std::move(file), first, end - first, DigestOf(q.algo),
                              [q](const FileHashResult& res) { HashDone(q, res); })
             : nullptr;
  if (!ticket) {
    u.LogMsg(LOG_WARNING, "HandleHash(): The hashing queue is full.");
    return u.SendCtrlMsg(450, "Too many hashes in progress. Try again later.");
  }
  u.m_pPendingWork = std::move(ticket);
  u.SetState(US_HOLD);
  // QUIT and ABOR do not wait for the hash: it is dropped and answered.
  long handle = u.m_Handle;
  u.PauseCommandsUntilQuit([handle] {
    CUserSock* c = FindUser(handle);
    if (!c) return;
    c->m_pPendingWork.reset();
    c->SendCtrlMsg(426, "HASH aborted.");
  });
  return true;
}

// "RANG <first> <last>": the octets of the next HASH, the last one included;
// "RANG 1 0" takes the range back.
bool HandleRang(CUserSock& u) {
  u.m_RangeStart = u.m_RangeEnd = 0;
  const std::string& p = u.m_Param;
  size_t sp = p.find(' ');
  int64_t first = sp == std::string::npos ? -1 : ParseRestOffset(p.substr(0, sp));
  int64_t last = sp == std::string::npos ? -1 : ParseRestOffset(p.substr(sp + 1));
  if (first == 1 && last == 0)
    return u.SendCtrlMsg(350, "Range reset. The next HASH covers the whole file.");
  if (first < 0 || last < 0 || first > last) return u.SendCtrlMsg(501, kBadArguments);
  u.m_RangeStart = first;
  u.m_RangeEnd = last < std::numeric_limits<int64_t>::max() ? last + 1 : last;
  return u.SendCtrlMsg(350,
                       fmt::sprintf("Range set to octets %lld to %lld for the next HASH.",
                                    static_cast<long long>(first), static_cast<long long>(last)));
}
}  // namespace

void InstallHashCommands() {
  RegisterCommandHandler(CMD_HASH, HandleHash);
  RegisterCommandHandler(CMD_RANG, HandleRang);
}

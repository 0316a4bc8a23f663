// The console's direct calls into the server below it: user connections,
// the virtual file system, the accounts and the message macros.
#include "console/console_core.h"

#include <fmt/printf.h>
#include <sys/sysinfo.h>

#include <mutex>

#include "accounts/account.h"
#include "accounts/password.h"
#include "control/idle.h"
#include "control/user_sock.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "listing/ls_thread.h"
#include "log/log.h"
#include "messages/expand.h"
#include "platform/drives.h"
#include "platform/event_loop.h"
#include "platform/fs.h"
#include "platform/sock.h"
#include "platform/text.h"
#include "transfer/data_sock.h"
#include "vfs/vfs.h"

uint64_t DefaultTotalMemoryKb() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit / 1024;
}

std::optional<FreeDisk> DefaultFreeDisk() {
  std::string cwd;
  std::string dos;
  uint64_t kb = 0;
  if (!FsCurrentDirectory(cwd) || !Drives().PosixToDos(cwd, dos) || !FsAvailableKb(cwd, kb))
    return std::nullopt;
  return FreeDisk{kb, dos[0]};
}

namespace {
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
                                 static_cast<long>(d->Transferred()), static_cast<long>(d->m_Size),
                                 d->RateSoFar()));
  }
  return lines;
}

std::optional<SpyInfo> SpyOf(long handle) {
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
  s.controlTls = d.controlTls;
  s.dataTls = d.dataTls;
  for (const auto& ds : u->m_DataSocks) {
    std::string tls = ds ? static_cast<const CDataSock*>(ds.get())->DataTlsText() : std::string();
    if (!tls.empty()) s.dataTls = tls;
  }
  return s;
}

std::vector<std::pair<std::string, long>> Diagnostics() {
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
}

MetricsSnapshot Metrics() {
  MetricsSnapshot m;
  m.online = g_Server.online;
  m.counters = g_Counters;
  m.dataConnections = g_Server.fileTransfers;
  m.listingQueue = ListingWorker().Waiting();
  CListingWorker::Times t = ListingWorker().DoneTimes();
  m.listingsDone = t.done;
  m.listingSeconds = t.seconds;
  if (CPasswordPool* pool = FindPasswordPool()) m.verificationQueue = pool->Waiting();
  if (g_pLog) m.logLines = g_pLog->LinesByCategory();
  return m;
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
}  // namespace

ConsoleCore DirectCore() {
  ConsoleCore c;
  c.verifyAdminLogin = VerifyAdminLogin;
  c.hashPassword = [](const std::string& password, std::function<void(std::string)> done) {
    if (PasswordPool().Hash(password, done) != CPasswordPool::kQueued)
      PostToMain([done] { done(""); });
  };
  c.isOnline = [] { return g_Server.online; };
  c.kickUser = [](long handle, bool denyIp, bool disableAccount) {
    KickUser(handle, denyIp, disableAccount);
  };
  c.queueUserMessage = [](long handle, const std::string& text) {
    QueueUserMessage(handle, EscapeBrackets(text));
  };
  c.spyInfo = SpyOf;
  c.spyAttach = [](long handle, bool attached) {
    if (CUserSock* u = FindUser(handle)) u->m_SpyOpen = attached;
  };
  c.transferHistory = [](long handle) -> std::optional<std::string> {
    CUserSock* u = FindUser(handle);
    if (!u) return std::nullopt;
    return u->m_History;
  };
  c.vfsRestart = [] { StartVfSys(g_Options.vfsPath); };
  c.vfsStop = [] { StopVfSys(0); };
  c.vfsFlush = [] {
    if (g_pVfSys) g_pVfSys->Flush();
  };
  c.vfsRunning = [] { return g_pVfSys != nullptr; };
  c.macroList = [] {
    std::string s;
    MacroList(s);
    return s;
  };
  c.classNames = [] {
    std::vector<std::string> names;
    AccountGuard g(AccountLock());
    for (CAccount* a = FirstAccount(UG_CLASS); a; a = a->m_pNext)
      if (!a->m_Uncommitted) names.push_back(a->m_Name);
    return names;
  };
  c.diagnostics = Diagnostics;
  c.totalMemoryKb = DefaultTotalMemoryKb;
  c.freeDisk = DefaultFreeDisk;
  c.metrics = Metrics;
  c.bans = ListBans;
  c.liftBan = LiftBan;
  return c;
}

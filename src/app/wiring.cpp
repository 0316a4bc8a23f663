// Start-up wiring of the subsystems; the one place that knows them all.
#include "app/wiring.h"

#include <memory>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/accounts_tool.h"
#include "accounts/ip_rules.h"
#include "accounts/password.h"
#include "accounts/paths.h"
#include "accounts/vfs_hooks.h"
#include "commands/dir_commands.h"
#include "commands/file_commands.h"
#include "commands/list_commands.h"
#include "commands/site_commands.h"
#include "control/idle.h"
#include "control/login.h"
#include "control/name_lookup.h"
#include "control/user_sock.h"
#include "listing/ls_thread.h"
#include "messages/account_macros.h"
#include "platform/event_loop.h"
#include "reports/account_reports.h"
#include "reports/statistics.h"
#include "core/hooks.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "transfer/data_sock.h"
#include "vfs/vfs.h"
#include "vfs/vfs_hooks.h"

namespace {
std::unique_ptr<CPasswordPool> g_Pool;
std::unique_ptr<CListingWorker> g_Worker;

}  // namespace

CPasswordPool& PasswordPool() {
  return *g_Pool;
}
CListingWorker& ListingWorker() {
  return *g_Worker;
}

void InstallSubsystems() {
  // A process may start the server more than once (tests): the pool and the
  // worker are made anew after an exit released them.
  if (!g_Pool)
    g_Pool =
        std::make_unique<CPasswordPool>([](std::function<void()> f) { PostToMain(std::move(f)); });
  static bool installed = false;
  if (installed) return;
  installed = true;
  InstallStatisticsHooks();
  InstallPathHooks();
  SetPermissionSummaryHook([](CAccount& u, std::string& out) { GetPermissionSummary(u, out); });
  InstallConsole();
  InstallListCommands();
  InstallFileCommands();
  InstallLoginCommands();
  InstallDirCommands();
  InstallAccountMacros();
  InstallIdleChecks();
  // The one-second idle pass also ends the transfers that stopped moving.
  Hooks().idleChecks = [userChecks = Hooks().idleChecks] {
    CheckIdleTransfers();
    userChecks();
  };
  InstallNameLookup();
  InstallSiteCommands();

  ServerHooks& h = Hooks();
  h.isIpBanned = [](const std::string& peer) { return IsIpBanned(peer); };
  h.loadAccounts = [](std::string& error) {
    if (!LoadAccounts(&error)) return false;
    WarnReachableWorkDir();
    g_Pool->HashClearPasswords();
    return true;
  };
  h.saveAccounts = [] {
    SaveAccounts();
    g_Pool->HashClearPasswords();
  };
  h.resolveAllUsers = [] { ResolveAllUsers(); };
  h.releaseAllAccounts = [] {
    g_Pool.reset();
    FreeAllAccounts();
  };
  h.releaseAccount = [](CUserSock& u) {
    if (u.m_pAccount) ReleaseLock(*u.m_pAccount);
  };
  h.accountClassName = [](const CAccount& a) { return a.GetClassName(); };
  h.runAccountsTool = [](const std::vector<std::string>& args) { return RunAccountsTool(args); };

  h.startVfSys = [](const std::string& path) { StartVfSys(path); };
  h.stopVfSys = [] { StopVfSys(1); };
  h.vfsRunning = [] { return VfsRunning(); };
  h.vfsTimerTick = [] { VfsTimerTick(); };

  VfsHooks& v = GetVfsHooks();
  v.usersOnline = [] { return g_Server.usersOnline; };

  ListingHooks lh;
  lh.lockTree = [](CvfSys* t) {
    if (t) t->AddLock();
  };
  lh.releaseTree = [](CvfSys* t) {
    if (t) t->Release();
  };
  lh.releaseAccount = [](CAccount* a) {
    if (a) ReleaseLock(*a);
  };
  lh.postDone = [](std::unique_ptr<ListRequest> r) {
    auto* raw = r.release();
    PostToMain([raw] { g_Worker->ListingDone(std::unique_ptr<ListRequest>(raw)); });
  };
  InstallListingHooks(lh);
  g_Worker = std::make_unique<CListingWorker>(std::move(lh));
  h.startListingWorker = [] { g_Worker->Start(); };
  h.quitListingWorker = [] { g_Worker->Stop(); };
}

// LIST, NLST and the RETR of generated indexes on the main thread, and the
// listing worker's directory sources for a request.
#include "commands/list_commands.h"

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/commands.h"
#include "control/reply_code.h"
#include "control/user_sock.h"
#include "listing/disk_source.h"
#include "listing/list_format.h"
#include "listing/tree_source.h"
#include "server/settings.h"
#include "server/wiring.h"
#include "transfer/transfer.h"
#include "vfs/vfs.h"

namespace {

bool HandleList(CUserSock& u) {
  return StartListing(u, u.m_Param, ListCommand::kList);
}
bool HandleNlst(CUserSock& u) {
  return StartListing(u, u.m_Param, ListCommand::kNlst);
}

// ";alias;path;alias;path" as the account's aliases, with the paths as the
// client sees them.
std::vector<MappedAlias> ParseAliases(const std::string& list, int vfsType) {
  std::vector<MappedAlias> out;
  size_t pos = 0;
  while (pos < list.size() && list[pos] == ';') {
    size_t a = list.find(';', pos + 1);
    if (a == std::string::npos) break;
    size_t p = list.find(';', a + 1);
    if (p == std::string::npos) p = list.size();
    MappedAlias m;
    m.alias = list.substr(pos + 1, a - pos - 1);
    m.path = list.substr(a + 1, p - a - 1);
    m.displayPath = ListClientPath(m.path, vfsType);
    out.push_back(std::move(m));
    pos = p;
  }
  return out;
}

// A symbolic link's target is shown where the account may list it (a
// directory) or list the directory that holds it (a file), as the client
// would see that path.
ListLinkCheck LinkCheckFor(CAccount* account, int vfsType) {
  return [account, vfsType](const std::string& target, bool isDir, std::string& display) {
    if (!account) return false;
    size_t b = target.find_last_of('\\');
    if (b == std::string::npos) return false;
    std::string dir = isDir ? target : target.substr(0, b == 2 ? 3 : b);
    GetPathResult res;
    if (!GetPath(account, dir, res, "/", FA_LIST, false)) return false;
    display = res.clientPath;
    if (!isDir) {
      const char sep = vfsType == 1 ? '\\' : '/';
      if (display.empty() || display.back() != sep) display.push_back(sep);
      display.append(target, b + 1, std::string::npos);
    }
    return true;
  };
}

}  // namespace

void InstallListCommands() {
  RegisterCommandHandler(CMD_LIST, HandleList);
  RegisterCommandHandler(CMD_NLST, HandleNlst);
}

bool StartListing(CUserSock& u, std::string_view parameter, ListCommand command) {
  CAccount* account = u.m_pAccount;
  if (!account) return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied.");
  ListPathResolver resolve = [&](const std::string& clientPath, std::string& real) {
    GetPathResult res;
    bool ok = GetPath(account, clientPath, res, u.m_CurDirClient, FA_LIST, false);
    real = res.realPath;
    return ok;
  };
  ListBuildResult r =
      BuildListRequest(parameter, command, resolve, g_Options.disableRecursiveList != 0);
  if (!r.ok) return u.SendCtrlMsg(r.replyCode, r.replyText);
  AddLock(*account);
  if (!ListingWorker().QueueListing(static_cast<uint32_t>(u.m_Handle), r.requestText, account,
                                    g_pVfSys, u.m_Type == 1 ? "\n" : "\r\n"))
    return u.SendCtrlMsg(kListNotQueuedCode, kListNotQueuedText);
  u.m_State = US_HOLD;
  u.UpdateConsoleRow();
  return true;
}

bool RetrGeneratedIndex(CUserSock& u) {
  std::optional<std::string> param =
      RetrIndexParameter(u.m_Param, g_pVfSys != nullptr, g_Options.disableIndex != 0);
  if (!param) return false;
  StartListing(u, *param, ListCommand::kNlst);
  return true;
}

std::unique_ptr<DirectorySource> ListingSourceFor(const ListRequest& request) {
  const int vfsType = request.settings.vfsType;
  std::string root = "\\";
  std::vector<MappedAlias> mapped;
  VfsAccount account;
  if (CAccount* a = request.account) {
    std::string aliases;
    GetMappedAliases(*a, aliases);
    AccountGuard g(AccountLock());
    if (a->m_pRoot && !a->m_pRoot->m_Path.empty()) root = a->m_pRoot->m_Path;
    if (root.size() > 3 && root.back() == '\\') root.pop_back();
    account = MakeVfsAccount(*a);
    mapped = ParseAliases(aliases, vfsType);
  }
  if (request.tree)
    return std::make_unique<TreeDirectorySource>(request.tree, std::move(account), std::move(root),
                                                 std::move(mapped), vfsType);
  return std::make_unique<DiskDirectorySource>(std::move(root), std::move(mapped),
                                               LinkCheckFor(request.account, vfsType));
}

void InstallListingHooks(ListingHooks& hooks) {
  hooks.sourceFor = ListingSourceFor;
  hooks.deliver = [](ListRequest& r) {
    CUserSock* u = FindUser(static_cast<long>(r.userHandle));
    if (!u) return false;
    const size_t length = r.result.size();
    SendListing(*u, std::move(r.result), length, r.requestText);
    return true;
  };
}

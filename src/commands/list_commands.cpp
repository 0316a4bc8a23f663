// LIST, NLST and the RETR of generated indexes on the main thread, and the
// listing worker's directory sources for a request.
#include "commands/list_commands.h"

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/commands.h"
#include "core/reply_code.h"
#include "control/user_sock.h"
#include "listing/disk_source.h"
#include "listing/list_format.h"
#include "listing/tree_source.h"
#include "log/log.h"
#include "platform/event_loop.h"
#include "core/ports.h"
#include "core/settings.h"
#include "transfer/transfer.h"
#include "vfs/vfs.h"

namespace {

// What a connection keeps about its listings (CUserSock::m_pListing). It
// lives as long as the connection; its end cancels a request still out.
struct ListingSlot {
  explicit ListingSlot(long h) : handle(h) {}
  ~ListingSlot() { ListingWorker().Cancel(static_cast<uint32_t>(handle)); }
  long handle;
  bool sending = false;  // the previous listing's text is still being sent
  // A listing asked for while sending: started when the send ends.
  bool deferred = false;
  std::string deferredParameter;
  ListRequestMaker deferredMaker = nullptr;
};

ListingSlot& SlotOf(CUserSock& u) {
  if (!u.m_pListing) u.m_pListing = std::make_shared<ListingSlot>(u.m_Handle);
  return *static_cast<ListingSlot*>(u.m_pListing.get());
}

bool BeginListing(CUserSock& u, std::string_view parameter, ListRequestMaker make, bool& held);

// Starts the listing that waited for the previous one's send (main thread).
void RunDeferred(long handle) {
  CUserSock* u = FindUser(handle);
  if (!u || !u->m_pListing) return;
  ListingSlot& slot = SlotOf(*u);
  if (!slot.deferred || slot.sending) return;
  slot.deferred = false;
  std::string parameter = std::move(slot.deferredParameter);
  bool held = false;
  BeginListing(*u, parameter, slot.deferredMaker, held);
  if (!held) u->ResumeCommands();
}

// Held by the data connection that sends a listing's text (or dropped at
// once when none took it): its end marks the send as over.
struct SendToken {
  explicit SendToken(const std::shared_ptr<void>& s)
      : slot(std::static_pointer_cast<ListingSlot>(s)) {}
  ~SendToken() {
    auto s = slot.lock();
    if (!s) return;
    s->sending = false;
    // Not from inside the data connection's own teardown.
    if (s->deferred) PostToMain([handle = s->handle] { RunDeferred(handle); });
  }
  std::weak_ptr<ListingSlot> slot;
};

bool HandleList(CUserSock& u) {
  return StartListing(u, u.m_Param, ListCommand::kList);
}
bool HandleNlst(CUserSock& u) {
  return StartListing(u, u.m_Param, ListCommand::kNlst);
}

// The request of LIST or NLST: options, pattern and the one-file retry.
bool MakeLsRequest(CUserSock& u, std::string_view parameter, ListCommand command,
                   ListRequest& request) {
  ListPathResolver resolve = [&](const std::string& clientPath, std::string& real) {
    GetPathResult res;
    bool ok = GetPath(u.m_pAccount, clientPath, res, u.m_CurDirClient, FA_LIST, false);
    real = res.realPath;
    return ok;
  };
  ListBuildResult r =
      BuildListRequest(parameter, command, resolve, g_Options.disableRecursiveList != 0);
  if (!r.ok) {
    u.SendCtrlMsg(r.replyCode, r.replyText);
    return false;
  }
  request.requestText = std::move(r.requestText);
  return true;
}
bool MakeListRequest(CUserSock& u, std::string_view parameter, ListRequest& request) {
  return MakeLsRequest(u, parameter, ListCommand::kList, request);
}
bool MakeNlstRequest(CUserSock& u, std::string_view parameter, ListRequest& request) {
  return MakeLsRequest(u, parameter, ListCommand::kNlst, request);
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
// would see that path. Runs on the worker: the path style is the request's,
// never the live setting.
ListLinkCheck LinkCheckFor(CAccount* account, int vfsType) {
  return [account, vfsType](const std::string& target, bool isDir, std::string& display) {
    if (!account) return false;
    size_t b = target.find_last_of('\\');
    if (b == std::string::npos) return false;
    std::string dir = isDir ? target : target.substr(0, b == 2 ? 3 : b);
    GetPathResult res;
    if (!GetPath(account, dir, res, "/", FA_LIST, false, vfsType)) return false;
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

namespace {

bool BeginListing(CUserSock& u, std::string_view parameter, ListRequestMaker make, bool& held) {
  held = false;
  ListingSlot& slot = SlotOf(u);
  if (slot.sending) {
    slot.deferred = true;
    slot.deferredParameter = std::string(parameter);
    slot.deferredMaker = make;
    held = true;
    u.PauseCommands();
    u.SetState(US_HOLD);
    return true;
  }
  CAccount* account = u.m_pAccount;
  if (!account) return u.SendCtrlMsg(ReplyCode(550, 501), "Permission denied.");
  auto request = std::make_unique<ListRequest>();
  request->userHandle = static_cast<uint32_t>(u.m_Handle);
  request->account = account;
  request->tree = g_pVfSys;
  request->lineEnd = u.m_Type == 1 ? "\n" : "\r\n";
  request->settings = ListSettings::FromOptions();
  if (!make(u, parameter, *request)) return true;  // refused with its reply
  AddLock(*account);
  if (!ListingWorker().QueueRequest(std::move(request)))
    return u.SendCtrlMsg(kListNotQueuedCode, kListNotQueuedText);
  held = true;
  u.PauseCommands();
  u.SetState(US_HOLD);
  return true;
}

// Main thread: the finished request of a connection that still exists.
void DeliverListing(CUserSock& u, ListRequest& r) {
  ListingSlot& slot = SlotOf(u);
  if (r.failed) {
    u.LogMsg(LOG_WARNING, "ListingDone(): The directory cannot be read.");
    u.SendCtrlMsg(kListNotQueuedCode, kListNotQueuedText);
  } else {
    slot.sending = true;
    const size_t length = r.result.size();
    SendListing(u, std::move(r.result), length, r.requestText,
                std::make_shared<SendToken>(u.m_pListing), r.machine);
  }
  // The lines that waited run now (they may destroy u).
  u.ResumeCommands();
}

}  // namespace

bool StartListing(CUserSock& u, std::string_view parameter, ListCommand command) {
  return StartListingWith(u, parameter,
                          command == ListCommand::kNlst ? MakeNlstRequest : MakeListRequest);
}

bool StartListingWith(CUserSock& u, std::string_view parameter, ListRequestMaker make) {
  bool held = false;
  return BeginListing(u, parameter, make, held);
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

void InstallListingPorts() {
  UpwardPorts& p = Ports();
  p.listingSource = ListingSourceFor;
  p.deliverListing = [](ListRequest& r) {
    CUserSock* u = FindUser(static_cast<long>(r.userHandle));
    if (!u) return false;
    DeliverListing(*u, r);
    return true;
  };
}

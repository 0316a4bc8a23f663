// Account records, their four sorted lists, chain resolution and the
// inheritance rule of each setting.
#include "accounts/account.h"

#include <atomic>
#include <climits>
#include <ctime>

#include "core/ports.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/text.h"

const char* const g_KindNames[kAccountKinds] = {"User", "Group", "Class", "Default"};

const char* KindName(int kind) {
  return (kind >= 0 && kind < kAccountKinds) ? g_KindNames[kind] : "";
}

namespace {
CAccount* g_pLists[kAccountKinds] = {nullptr, nullptr, nullptr, nullptr};
std::atomic<bool> g_VfsRunning{false};

bool ValidKind(int kind) {
  return kind >= 0 && kind < kAccountKinds;
}

// The levels of a user's chain that exist, user first.
template <typename F>
void ForEachLevel(const CAccount& user, F&& f) {
  for (CAccount* level : user.m_pChain)
    if (level) f(*level);
}
}  // namespace

static uint32_t NewEntryWord();
static void Unpack(PathFlags& f, uint32_t w);

PathFlags::PathFlags() {
  Unpack(*this, NewEntryWord());
}

uint32_t PathFlags::Word() const {
  return uint32_t(m_Root) | uint32_t(m_Recursive) << 1 | uint32_t(m_Home) << 2 |
         uint32_t(m_Deny) << 3 | uint32_t(m_Inactive) << 4 | uint32_t(m_Create) << 5 |
         uint32_t(m_Delete) << 7 | uint32_t(m_Execute) << 9 | uint32_t(m_List) << 11 |
         uint32_t(m_Map) << 13 | uint32_t(m_Read) << 15 | uint32_t(m_Remove) << 17 |
         uint32_t(m_Write) << 19;
}

PathFlags PathFlags::FromWord(uint32_t w) {
  PathFlags f;
  Unpack(f, w);
  return f;
}

static void Unpack(PathFlags& f, uint32_t w) {
  f.m_Root = w & 1;
  f.m_Recursive = (w >> 1) & 1;
  f.m_Home = (w >> 2) & 1;
  f.m_Deny = (w >> 3) & 1;
  f.m_Inactive = (w >> 4) & 1;
  f.m_Create = (w >> 5) & 3;
  f.m_Delete = (w >> 7) & 3;
  f.m_Execute = (w >> 9) & 3;
  f.m_List = (w >> 11) & 3;
  f.m_Map = (w >> 13) & 3;
  f.m_Read = (w >> 15) & 3;
  f.m_Remove = (w >> 17) & 3;
  f.m_Write = (w >> 19) & 3;
  f.m_Unused = 0;
}

// The word of a new entry: every tri-state undefined.
static uint32_t NewEntryWord() {
  uint32_t w = 0;
  for (int shift : {5, 7, 9, 11, 15, 17, 19}) w |= uint32_t(TS_UNDEFINED) << shift;
  return w;
}

PathEntry& InsertPathEntry(PathList& list, PathEntry e, bool afterEqual) {
  auto before = [&](const PathEntry& x) {
    int c = FoldCompare(x.m_Path, e.m_Path);
    return c < 0 || (afterEqual && c == 0);
  };
  // Fast path for entries that arrive in order (loading a saved list).
  if (list.empty() || before(list.back())) {
    list.push_back(std::move(e));
    return list.back();
  }
  auto it = list.begin();
  while (it != list.end() && before(*it)) ++it;
  return *list.insert(it, std::move(e));
}

CAccount::CAccount() : m_Created(static_cast<uint32_t>(Now())) {
  m_FileAccess.m_VfsForm = g_VfsRunning.load();
}

std::recursive_mutex& AccountLock() {
  static std::recursive_mutex lock;
  return lock;
}

CAccount* FirstAccount(int kind) {
  AccountGuard g(AccountLock());
  return ValidKind(kind) ? g_pLists[kind] : nullptr;
}

CAccount* DefaultAccount() {
  return FirstAccount(UG_DEFAULT);
}

CAccount* FindAccount(const std::string& name, int kind, bool includeUncommitted) {
  AccountGuard g(AccountLock());
  if (!ValidKind(kind)) return nullptr;
  for (CAccount* a = g_pLists[kind]; a; a = a->m_pNext)
    if (FoldEqual(a->m_Name, name) && (includeUncommitted || !a->m_Uncommitted)) return a;
  return nullptr;
}

CAccount* CreateUser(const std::string& name, int kind) {
  AccountGuard g(AccountLock());
  if (!ValidKind(kind) || FindAccount(name, kind, true)) {
    LogMsg(LOG_DEBUG, "CreateUser(): Can't create an exiting user.");
    return nullptr;
  }
  auto* rec = new CAccount;
  rec->m_Name = name;
  rec->m_Kind = kind;
  CAccount** link = &g_pLists[kind];
  while (*link && FoldCompare((*link)->m_Name, name) < 0) link = &(*link)->m_pNext;
  rec->m_pNext = *link;
  *link = rec;
  return rec;
}

bool DeleteAccount(const std::string& name, int kind) {
  AccountGuard g(AccountLock());
  CAccount** link = ValidKind(kind) ? &g_pLists[kind] : nullptr;
  while (link && *link && !FoldEqual((*link)->m_Name, name)) link = &(*link)->m_pNext;
  if (!link || !*link || (*link)->m_InUse > 0) {
    LogMsg(LOG_WARNING, "Failed to delete user " + name + ".");
    return false;
  }
  CAccount* rec = *link;
  *link = rec->m_pNext;
  std::string text = std::string(KindName(kind)) + " " + rec->m_Name + ". is deleted";
  // Users whose chain held the record are resolved again now, so that no
  // chain, home or root entry points at a destroyed record.
  for (CAccount* u = g_pLists[UG_USER]; u; u = u->m_pNext) {
    bool refers = false;
    for (CAccount* level : u->m_pChain) refers |= level == rec;
    if (refers) {
      for (CAccount*& level : u->m_pChain) level = nullptr;
      u->m_pHome = u->m_pRoot = nullptr;
      ResolveAccount(*u);
    }
  }
  delete rec;
  LogMsg(LOG_SYSTEM, text);
  return true;
}

void LinkSortedAccounts(int kind, const std::vector<CAccount*>& recs) {
  AccountGuard g(AccountLock());
  if (!ValidKind(kind)) return;
  CAccount** link = &g_pLists[kind];
  for (CAccount* rec : recs) {
    while (*link && FoldCompare((*link)->m_Name, rec->m_Name) < 0) link = &(*link)->m_pNext;
    rec->m_pNext = *link;
    *link = rec;
    link = &rec->m_pNext;
  }
}

void FreeAllAccounts() {
  AccountGuard g(AccountLock());
  for (CAccount*& head : g_pLists) {
    while (head) {
      CAccount* next = head->m_pNext;
      delete head;
      head = next;
    }
  }
}

void NormalizeSecurity(CAccount& rec) {
  AccountGuard g(AccountLock());
  SecuritySection& s = rec.m_Security;
  if (s.m_PasswordDisabled) s.m_UseEmail = 0;
  if (!s.m_UseEmail) s.m_ValidateEmail = 0;
  if (rec.m_Kind != UG_USER) {
    s.m_UseEmail = s.m_ValidateEmail = s.m_PasswordDisabled = 0;
    if (!s.m_Password.empty()) rec.SetPassword("");
  }
  if (rec.m_Kind == UG_USER && !FindAccount(s.m_GroupName, UG_GROUP, true)) s.m_GroupName = "ftp";
  if (rec.m_Kind != UG_CLASS && !FindAccount(s.m_ClassName, UG_CLASS, true))
    s.m_ClassName = rec.m_Kind == UG_DEFAULT ? "Visitor" : kUseDefaultClass;
  if (rec.m_Kind == UG_DEFAULT && s.m_RatioMode == RATIO_DEFAULT) s.m_RatioMode = RATIO_NONE;
}

// The first level (user, group, class, default) with an active entry that
// has the flag; within the level the first such entry in path order.
static PathEntry* FindChainEntry(CAccount& user, bool home) {
  for (CAccount* level : user.m_pChain) {
    if (!level) continue;
    for (PathEntry& e : level->Paths())
      if (!e.m_Flags.m_Inactive && (home ? e.m_Flags.m_Home : e.m_Flags.m_Root)) return &e;
  }
  return nullptr;
}

void ResolveAccount(CAccount& user) {
  AccountGuard g(AccountLock());
  NormalizeSecurity(user);
  if (auto rotate = Ports().rotateStatistics) rotate(user);
  user.m_pChain[0] = &user;
  user.m_pChain[3] = g_pLists[UG_DEFAULT];
  CAccount* group = FindAccount(user.m_Security.m_GroupName, UG_GROUP, true);
  if (!group) {
    group = FindAccount("ftp", UG_GROUP, true);
    user.m_Security.m_GroupName = group ? "ftp" : "";
  }
  user.m_pChain[1] = group;
  user.m_pChain[2] = nullptr;
  for (int i : {0, 1, 3}) {
    CAccount* level = user.m_pChain[i];
    if (!level) continue;
    std::string& cls = level->m_Security.m_ClassName;
    CAccount* found = nullptr;
    if (!cls.empty() && cls[0] != ' ') found = FindAccount(cls, UG_CLASS, true);
    if (found) {
      user.m_pChain[2] = found;
      break;
    }
    if (i != 3) cls = kUseDefaultClass;
  }
  user.m_pHome = FindChainEntry(user, true);
  user.m_pRoot = FindChainEntry(user, false);
  if (!user.m_pRoot)
    LogMsg(LOG_SECURITY, "Warning: User " + user.m_Name +
                             " does not have a specfic root path. Using '\\' as default.");
  user.m_Uncommitted = false;
}

void ResolveAllUsers() {
  AccountGuard g(AccountLock());
  for (CAccount* u = g_pLists[UG_USER]; u; u = u->m_pNext) ResolveAccount(*u);
}

void CopyAccountFrom(CAccount& target, const CAccount& source) {
  AccountGuard g(AccountLock());
  int changed = source.m_History.m_ChangedMask;
  if (target.m_WorkingCopy) {
    for (int i = 0; i < 4; ++i) target.m_pChain[i] = source.m_pChain[i];
    target.m_pHome = source.m_pHome;
    target.m_pRoot = source.m_pRoot;
    changed = CM_ALL;
  }
  target.m_LoginDisabled = source.m_LoginDisabled;
  target.m_Uncommitted = source.m_Uncommitted;
  target.m_Name = source.m_Name;
  target.m_Kind = source.m_Kind;
  target.m_BuiltIn = source.m_BuiltIn;
  target.m_Created = source.m_Created;
  target.m_FirstLogin = source.m_FirstLogin;
  target.m_LastLogin = source.m_LastLogin;

  HistorySection& t = target.m_History;
  const HistorySection& s = source.m_History;
  if (changed & CM_FILES_UP) t.m_FilesUploaded = s.m_FilesUploaded;
  if (changed & CM_FILES_DOWN) t.m_FilesDownloaded = s.m_FilesDownloaded;
  if (changed & CM_KB_UP) t.m_KBUploaded = s.m_KBUploaded;
  if (changed & CM_KB_DOWN) t.m_KBDownloaded = s.m_KBDownloaded;
  if (changed & CM_FAILED_UP) t.m_FailedUploads = s.m_FailedUploads;
  if (changed & CM_FAILED_DOWN) t.m_FailedDownloads = s.m_FailedDownloads;
  if (changed & CM_LOGINS) t.m_Logins = s.m_Logins;
  if (changed & CM_FAILED_SEQ) t.m_FailedSequence = s.m_FailedSequence;
  if (changed & CM_FAILED_TOTAL) t.m_FailedTotal = s.m_FailedTotal;
  t.m_FailLimitSequence = s.m_FailLimitSequence;
  t.m_FailLimitTotal = s.m_FailLimitTotal;
  t.m_Summary = s.m_Summary;
  t.m_MaxIdle = s.m_MaxIdle;
  t.m_MaxLogins = s.m_MaxLogins;
  t.m_Reserved = s.m_Reserved;
  // A fresh working copy starts with nothing edited.
  if (target.m_WorkingCopy) t.m_ChangedMask = 0;

  target.m_FileAccess.m_pPaths = source.m_FileAccess.m_pPaths;
  target.m_FileAccess.m_VfsForm = source.m_FileAccess.m_VfsForm;
  if (target.m_Security.m_Password != source.m_Security.m_Password)
    target.SetPassword(source.m_Security.m_Password);
  target.m_Security = source.m_Security;
  target.m_Greeting = source.m_Greeting;
  target.m_Personal = source.m_Personal;
  target.m_AccessList = source.m_AccessList;
  target.m_BannedFiles = source.m_BannedFiles;
  target.m_Tls = source.m_Tls;
}

void AddLock(CAccount& user) {
  AccountGuard g(AccountLock());
  ++user.m_InUse;
}

void ReleaseLock(CAccount& user) {
  AccountGuard g(AccountLock());
  if (user.m_InUse > 0) --user.m_InUse;
}

void SetVfsRunningForAccounts(bool running) {
  g_VfsRunning = running;
}
bool IsVfsRunningForAccounts() {
  return g_VfsRunning;
}

// --- Built-in records ---

static PathEntry MakeEntry(const std::string& path, uint32_t word) {
  PathEntry e;
  e.m_Path = path;
  e.m_Flags = PathFlags::FromWord(word);
  return e;
}

static PathEntry UndefinedDefaultEntry() {
  return MakeEntry(kDefaultPermissions, NewEntryWord());
}

// The server's working directory in DOS form, if it lies on a drive.
static bool WorkingDirectoryDos(std::string& dos) {
  std::string wd;
  return FsCurrentDirectory(wd) && Drives().PosixToDos(wd, dos);
}

void CreateBuiltinAccounts() {
  AccountGuard g(AccountLock());
  auto make = [](const char* name, int kind) -> CAccount* {
    CAccount* rec = CreateUser(name, kind);
    if (rec) {
      rec->m_BuiltIn = true;
      rec->m_Uncommitted = false;  // part of the database, not a pending window record
    }
    return rec;
  };
  if (CAccount* sys = make("System", UG_DEFAULT)) {
    PathFlags base;  // read and list yes, every other tri-state no
    base.m_Create = base.m_Delete = base.m_Execute = base.m_Remove = base.m_Write = TS_NO;
    base.m_Read = base.m_List = TS_YES;
    InsertPathEntry(sys->Paths(), MakeEntry(kDefaultPermissions, base.Word()));
    PathFlags top;
    top.m_Create = top.m_Delete = top.m_Execute = top.m_Remove = top.m_Write = TS_NO;
    top.m_Read = TS_NO;
    top.m_Map = 0;
    top.m_List = TS_YES;
    top.m_Root = top.m_Home = top.m_Recursive = 1;
    InsertPathEntry(sys->Paths(), MakeEntry("\\", top.Word()));
    std::string cwd;
    if (WorkingDirectoryDos(cwd)) {
      PathFlags deny;
      deny.m_Create = deny.m_Delete = deny.m_Execute = deny.m_List = deny.m_Read = deny.m_Remove =
          deny.m_Write = TS_NO;
      deny.m_Map = 0;
      deny.m_Deny = deny.m_Recursive = 1;
      InsertPathEntry(sys->Paths(), MakeEntry(cwd, deny.Word()));
    }
    sys->m_LoginDisabled = TS_NO;
    sys->m_History.m_MaxIdle = 5;
    sys->m_Security.m_ClassName = "Visitor";
  }
  const struct {
    const char* name;
    int idle;
  } classes[] = {{"Visitor", 5}, {"Guest", 15}, {"User", 30}, {"Sysadmin", 120}};
  for (const auto& c : classes) {
    if (CAccount* rec = make(c.name, UG_CLASS)) {
      rec->m_History.m_MaxIdle = c.idle;
      InsertPathEntry(rec->Paths(), UndefinedDefaultEntry());
    }
  }
  if (CAccount* ftp = make("ftp", UG_GROUP)) InsertPathEntry(ftp->Paths(), UndefinedDefaultEntry());
  if (CAccount* anon = make("anonymous", UG_USER)) {
    InsertPathEntry(anon->Paths(), UndefinedDefaultEntry());
    anon->m_Security.m_UseEmail = 1;
    anon->m_LoginDisabled = TS_YES;
  }
  ResolveAllUsers();
}

// --- Accessors ---

int CAccount::GetMaxIdleMinutes() const {
  AccountGuard g(AccountLock());
  int last = 0;
  for (CAccount* level : m_pChain) {
    if (!level) continue;
    if (level->m_History.m_MaxIdle > 0) return level->m_History.m_MaxIdle;
    last = level->m_History.m_MaxIdle;
  }
  return last;
}

int CAccount::GetFilesUploaded() const {
  AccountGuard g(AccountLock());
  return m_History.m_FilesUploaded;
}
int CAccount::GetFilesDownloaded() const {
  AccountGuard g(AccountLock());
  return m_History.m_FilesDownloaded;
}
int CAccount::GetKBUploaded() const {
  AccountGuard g(AccountLock());
  return m_History.m_KBUploaded;
}
int CAccount::GetKBDownloaded() const {
  AccountGuard g(AccountLock());
  return m_History.m_KBDownloaded;
}

// The level whose ratio mode is not "use default", or null.
static const CAccount* RatioLevel(const CAccount& user) {
  for (CAccount* level : user.m_pChain)
    if (level && level->m_Security.m_RatioMode != RATIO_DEFAULT) return level;
  return nullptr;
}

int CAccount::GetRatioMode() const {
  AccountGuard g(AccountLock());
  const CAccount* l = RatioLevel(*this);
  return l ? l->m_Security.m_RatioMode : RATIO_NONE;
}

int CAccount::GetRatioPut() const {
  AccountGuard g(AccountLock());
  const CAccount* l = RatioLevel(*this);
  return (l && l->m_Security.m_RatioMode != RATIO_NONE) ? l->m_Security.m_RatioPut : 0;
}

int CAccount::GetRatioForEach() const {
  AccountGuard g(AccountLock());
  const CAccount* l = RatioLevel(*this);
  return (l && l->m_Security.m_RatioMode != RATIO_NONE) ? l->m_Security.m_RatioForEach : 0;
}

int CAccount::RatioCountsFiles() const {
  AccountGuard g(AccountLock());
  const CAccount* l = RatioLevel(*this);
  if (!l) return 255;
  return l->m_Security.m_RatioUnit == RATIO_FILES ? 1 : 0;
}

bool CAccount::IsAdministrator() const {
  AccountGuard g(AccountLock());
  return m_pChain[2] && FoldEqual(m_pChain[2]->m_Name, "Sysadmin");
}

std::string CAccount::GetHomePath() const {
  AccountGuard g(AccountLock());
  return m_pHome ? m_pHome->m_Path : "/";
}

std::string CAccount::GetClassName() const {
  AccountGuard g(AccountLock());
  return m_pChain[2] ? m_pChain[2]->m_Name : "";
}

std::string CAccount::GetName() const {
  AccountGuard g(AccountLock());
  return m_Name;
}

namespace {
// The first level of the chain whose tri-state field is defined.
int FirstDefined(const CAccount& user, int32_t TlsSection::*field) {
  AccountGuard g(AccountLock());
  for (CAccount* level : user.m_pChain)
    if (level && level->m_Tls.*field != TS_UNDEFINED) return level->m_Tls.*field;
  return TS_UNDEFINED;
}
}  // namespace

int CAccount::GetRequireTls() const {
  return FirstDefined(*this, &TlsSection::m_RequireTls);
}

int CAccount::GetRequireProtectedData() const {
  return FirstDefined(*this, &TlsSection::m_RequireProtectedData);
}

// --- Login operations ---

bool CAccount::CanLogin(bool noAnon, bool noLogin) const {
  AccountGuard g(AccountLock());
  if (IsAnonymous() && noAnon) return false;
  if (noLogin && !IsAdministrator()) return false;
  for (CAccount* level : m_pChain)
    if (level && level->m_LoginDisabled != TS_UNDEFINED) return level->m_LoginDisabled == TS_NO;
  return true;
}

bool CAccount::CanLogin() const {
  return CanLogin(g_Console.noAnon != 0, g_Console.noLogin != 0);
}

bool CAccount::CheckMaxLogins() const {
  AccountGuard g(AccountLock());
  bool ok = true;
  ForEachLevel(*this, [&](const CAccount& l) {
    if (l.m_History.m_MaxLogins > 0 && l.m_History.m_MaxLogins < m_InUse) ok = false;
  });
  return ok;
}

bool CAccount::CheckEmailPassword(std::string& text, const std::string& clientAddress) const {
  AccountGuard g(AccountLock());
  if (!m_Security.m_ValidateEmail) return true;
  if (text.empty() || text[0] == '@' || text.find('@') == std::string::npos) return false;
  if (text.back() == '@') text += clientAddress;
  return true;
}

std::string CAccount::GetPassword() const {
  AccountGuard g(AccountLock());
  return m_Security.m_Password;
}

void CAccount::ResetFailedSequence() {
  AccountGuard g(AccountLock());
  m_History.m_FailedSequence = 0;
}

void CAccount::RecordFailedLogin() {
  AccountGuard g(AccountLock());
  ForEachLevel(*this, [](CAccount& l) {
    ++l.m_History.m_FailedTotal;
    ++l.m_History.m_FailedSequence;
  });
}

static int FirstNonZero(const CAccount& user, int32_t HistorySection::*field) {
  for (CAccount* level : user.m_pChain)
    if (level && level->m_History.*field != 0) return std::max(0, int(level->m_History.*field));
  return 0;
}

int CAccount::GetFailLimitSequence() const {
  AccountGuard g(AccountLock());
  return FirstNonZero(*this, &HistorySection::m_FailLimitSequence);
}

int CAccount::GetFailLimitTotal() const {
  AccountGuard g(AccountLock());
  return FirstNonZero(*this, &HistorySection::m_FailLimitTotal);
}

int CAccount::GetFailedSequence() const {
  AccountGuard g(AccountLock());
  return std::max(0, int(m_History.m_FailedSequence));
}

int CAccount::GetFailedTotal() const {
  AccountGuard g(AccountLock());
  return std::max(0, int(m_History.m_FailedTotal));
}

void CAccount::SetLoginDisabled(int value) {
  AccountGuard g(AccountLock());
  m_LoginDisabled = value;
}

int CAccount::RecordLogin() {
  AccountGuard g(AccountLock());
  uint32_t now = static_cast<uint32_t>(Now());
  ForEachLevel(*this, [now](CAccount& l) {
    ++l.m_History.m_Logins;
    if (l.m_FirstLogin == 0) l.m_FirstLogin = now;
    l.m_LastLogin = now;
    l.m_History.m_FailedSequence = 0;
  });
  return m_History.m_Logins;
}

void CAccount::GetGreetings(std::string& out) {
  AccountGuard g(AccountLock());
  for (int i : {3, 2, 1, 0}) {
    CAccount* level = m_pChain[i];
    if (!level) continue;
    GreetingSection& gr = level->m_Greeting;
    if (!gr.m_Greeting.empty()) {
      out += gr.m_Greeting;
      out += "\r\n";
    }
    if (gr.m_DeleteWhenSent) gr.m_Greeting.clear();
  }
}

void CAccount::SetPassword(std::string stored) {
  AccountGuard g(AccountLock());
  m_Security.m_Password = std::move(stored);
  m_PassCache.fill(0);
  m_PassCacheValid = false;
}

void CAccount::BuildSummary() {
  AccountGuard g(AccountLock());
  auto date = [](uint32_t t) -> std::string {
    if (t == 0) return "Never";
    time_t tt = t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%x", &tmv);
    return buf;
  };
  m_History.m_Summary = "Created: " + date(m_Created) + "\r\nFirst login: " + date(m_FirstLogin) +
                        "\r\nLast login: " + date(m_LastLogin) +
                        "\r\nLocks: " + std::to_string(m_InUse);
}

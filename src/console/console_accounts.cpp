// The account maintenance window: its working copy and the rules by which
// the copy and the path entries reach the records.
#include "console/console_accounts.h"

#include <fmt/printf.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "console/console_json.h"
#include "log/log.h"
#include "platform/text.h"

using nlohmann::json;

namespace {
constexpr const char* kRefreshFailed =
    "Can't find the current user. Unable to refresh from the internal user table";
constexpr const char* kUpdateFailed = "Can't find the current user. Unable to update user data.";
constexpr const char* kSwitchFailed =
    "Faild to find the current user in the internal list. Skipping update,";
// PathSet cuts a longer alias to this many bytes instead of refusing it.
constexpr size_t kMaxText = 8192;

bool SameName(const std::string& a, const std::string& b) {
  return FoldEqual(a, b);
}

// A name the lists, reports and separators can carry: 1-31 bytes, no
// control character, none of ; [ ] \ and no blank at either end.
bool ValidAccountName(const std::string& n) {
  if (n.empty() || n.size() > 31 || n.front() == ' ' || n.back() == ' ') return false;
  // The bytes are read as unsigned. Where plain char is signed, a byte of 0x80 or more would be
  // negative and fail the c < 0x20 test, which would refuse names in UTF-8.
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == ';' || c == '[' || c == ']' || c == '\\') return false;
  return true;
}
// Why a new account name cannot be used; empty when it can.
std::string NameRefusal(const std::string& n) {
  if (n.empty()) return "Please enter a name.";
  if (!ValidAccountName(n))
    return "A name has 1 to 31 characters, no blank at either end, no control character and "
           "none of ; [ ] \\.";
  return {};
}

// ResolveAllUsers without committing the records the window has not
// stored yet (a new user stays invisible to logins until then).
void ResolveKeepingUncommitted() {
  // The uncommitted users are noted before ResolveAllUsers and marked again after it under one
  // lock, so no other holder of AccountLock sees them committed in between.
  AccountGuard g(AccountLock());
  std::vector<CAccount*> pending;
  for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext)
    if (u->m_Uncommitted) pending.push_back(u);
  ResolveAllUsers();
  for (CAccount* u : pending) u->m_Uncommitted = true;
}

// Copies the working copy into its record. Login times and the password
// stay the record's: the server changes them while the window is open (the
// password only reaches the record through SetPasswordHash). The record is
// committed.
void CopyKeepingServerValues(CAccount& rec, const CAccount& copy) {
  // These values are saved first because CopyAccountFrom may overwrite them. The password is put
  // back only if the copy changed it. The caller holds AccountLock, as the record is inconsistent
  // between the copy and the last line.
  uint32_t first = rec.m_FirstLogin, last = rec.m_LastLogin;
  std::string password = rec.m_Security.m_Password;
  CopyAccountFrom(rec, copy);
  rec.m_FirstLogin = first;
  rec.m_LastLogin = last;
  if (rec.m_Security.m_Password != password) rec.SetPassword(password);
  rec.m_Uncommitted = false;
}

}  // namespace

std::string ProposeAlias(const std::string& path) {
  // "D:\" gives "D-DRIVE" and "D:\pub\files" gives "files", while "D:\a" comes back whole because
  // "a" is a single character. The test for a closing backslash comes first, since the last
  // component of such a path would be empty.
  if (!path.empty() && path.back() == '\\') return path.substr(0, 1) + "-DRIVE";
  size_t slash = path.rfind('\\');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.size() < 2) return path;
  return last;
}

bool ValidAlias(const std::string& a) {
  if (a.empty() || a[0] == ' ' || a[0] == '-' || a == "." || a == "..") return false;
  return a.find_first_of("*\"\\+(){}[]:,?") == std::string::npos;
}

void SettlePathEntry(PathEntry& e) {
  PathFlags& f = e.m_Flags;
  // The order matters: DENY clears Root before Root can set Recursive, and the mapping is final
  // before the alias is settled from it. A mapped "D:\pub" that is not a root and has an empty
  // alias gets "pub"; without mapping, or on a root entry, the alias is emptied.
  if (e.m_Path == "\\") f.m_Map = TS_NO;
  if (f.m_Deny) {
    f.m_Root = f.m_Home = 0;
    f.m_Map = TS_NO;
  }
  if (f.m_Root) f.m_Recursive = 1;
  if (f.m_Map != TS_YES || f.m_Root)
    e.m_Alias.clear();
  else if (!ValidAlias(e.m_Alias))
    e.m_Alias = ProposeAlias(e.m_Path);
}

SecurityEnabling SecurityEnabled(int kind, const SecuritySection& s) {
  SecurityEnabling e{};
  bool user = kind == UG_USER;
  e.group = user;
  e.disablePassword = user;
  // These boxes depend on each other. A disabled password turns off both e-mail boxes and the
  // password change. Otherwise m_UseEmail decides between the last two: set, it enables
  // validation; clear, it enables the password change.
  e.useEmail = user && !s.m_PasswordDisabled;
  e.validateEmail = user && s.m_UseEmail && !s.m_PasswordDisabled;
  e.changePassword = user && !s.m_PasswordDisabled && !s.m_UseEmail;
  e.ratioFields = s.m_RatioMode == RATIO_SESSION || s.m_RatioMode == RATIO_NORMAL;
  e.useDefault = kind != UG_DEFAULT;
  return e;
}

PathEnabling PathEnabled(const PathEntry* e) {
  PathEnabling p{};
  if (!e) return p;
  const PathFlags& f = e->m_Flags;
  bool special = e->m_Path == kDefaultPermissions;
  p.files = p.list = !f.m_Deny;
  p.createRemove = f.m_Recursive && !f.m_Deny;
  p.del = !special;
  // The default permissions entry stops here: it keeps its file, list and create/remove boxes but
  // cannot be deleted, denied, mapped or made root or home.
  if (special) return p;
  // Both stay enabled on a denied entry, so that DENY can be taken back.
  p.deny = p.recursive = true;
  p.root = p.home = !f.m_Deny;
  p.map = !f.m_Deny && e->m_Path != "\\";
  p.alias = f.m_Map == TS_YES && !f.m_Root && !f.m_Deny;
  return p;
}

CUGPropertiesDlg::CUGPropertiesDlg(int mode, const std::string& preselect, bool advanced)
    : m_Mode(mode < 0 || mode > 4 ? 0 : mode), m_Advanced(advanced) {
  AccountGuard g(AccountLock());
  m_Copy = std::make_unique<CAccount>();
  m_Copy->m_WorkingCopy = true;
  m_Copy->m_WindowMode = m_Mode;
  // KindsOffered reads m_Mode and m_Advanced, which the initialiser list has set, and returns at
  // least one kind for every mode, so front() is valid.
  m_Kind = KindsOffered().front();
  std::string name = preselect;
  // An empty or unknown preselect falls back to the first record of the kind. Without any record
  // the window opens on an empty name, which the other methods read as nothing shown.
  if (name.empty() || !FindAccount(name, m_Kind, true)) {
    CAccount* first = FirstAccount(m_Kind);
    name = first ? first->m_Name : "";
  }
  Load(name, nullptr);
}

CUGPropertiesDlg::~CUGPropertiesDlg() = default;

std::vector<int> CUGPropertiesDlg::KindsOffered() const {
  switch (m_Mode) {
    case 1:
      return {UG_GROUP};
    case 2:
      return {UG_CLASS};
    case 3:
      return {UG_DEFAULT};
    case 4:
      if (m_Advanced) return {UG_USER, UG_GROUP, UG_CLASS, UG_DEFAULT};
      return {UG_USER, UG_DEFAULT};
    default:
      return {UG_USER};
  }
}

CAccount* CUGPropertiesDlg::Record() const {
  // The record is looked up by name at each call and not kept as a pointer, because the lock is
  // free between commands and the record may be deleted meanwhile. The caller must hold
  // AccountLock for as long as it uses the result.
  return m_Name.empty() ? nullptr : FindAccount(m_Name, m_Kind, true);
}

void CUGPropertiesDlg::Load(const std::string& name, std::string* message) {
  // Callers such as SelectName already hold AccountLock here, so the lock has to let the same
  // thread take it again.
  AccountGuard g(AccountLock());
  // The name stays set even when the record turns out to be gone. The working copy is then blank,
  // and Store reports kUpdateFailed for as long as no record has that name.
  m_Name = name;
  m_Remembered[m_Kind] = name;
  m_Copy = std::make_unique<CAccount>();
  m_Copy->m_WorkingCopy = true;
  m_Copy->m_WindowMode = m_Mode;
  m_Copy->m_Kind = m_Kind;
  if (name.empty()) return;
  CAccount* rec = FindAccount(name, m_Kind, true);
  if (!rec) {
    if (message) *message = kRefreshFailed;
    return;
  }
  CopyAccountFrom(*m_Copy, *rec);
  // The summary is built on the record after the copy was taken, so its text is carried over
  // separately.
  rec->BuildSummary();
  m_Copy->m_History.m_Summary = rec->m_History.m_Summary;
}

bool CUGPropertiesDlg::Store(std::string* message) {
  AccountGuard g(AccountLock());
  // Nothing shown means nothing to store, which counts as success.
  if (m_Name.empty()) return true;
  CAccount* rec = Record();
  if (!rec) {
    if (message) *message = kUpdateFailed;
    return false;
  }
  CopyKeepingServerValues(*rec, *m_Copy);
  m_Copy->m_Uncommitted = false;
  if (rec->m_Kind == UG_USER) ResolveAccount(*rec);
  return true;
}

PathEntry* CUGPropertiesDlg::FindPath(const std::string& path) const {
  CAccount* rec = Record();
  if (!rec) return nullptr;
  // Inactive entries are passed over, so PathDelete and PathSet report them as not found. The
  // result points into the record's own list and is valid only while that entry stays there.
  for (PathEntry& e : rec->Paths())
    if (!e.m_Flags.m_Inactive && SameName(e.m_Path, path)) return &e;
  return nullptr;
}

AccountReply CUGPropertiesDlg::Reply(std::string message) {
  AccountReply r;
  r.message = std::move(message);
  r.view = View();
  return r;
}

AccountReply CUGPropertiesDlg::Refused(FieldFault fault) {
  AccountReply r = Reply();
  r.fault = std::move(fault);
  return r;
}

AccountReply CUGPropertiesDlg::Take(const json& values) {
  if (FieldFault f = TakeValues(values)) return Refused(f);
  return Reply();
}

AccountReply CUGPropertiesDlg::SelectName(const json& values, const std::string& name) {
  AccountGuard g(AccountLock());
  std::string message;
  // The shown values are stored before the switch, because Load replaces the working copy. A
  // refused value stops the switch. A vanished record does not: the new name is loaded, and
  // kSwitchFailed is reported ahead of any message from the load.
  if (!m_Name.empty()) {
    if (FieldFault f = TakeValues(values)) return Refused(f);
    CAccount* prev = Record();
    if (!prev) {
      message = kSwitchFailed;
    } else {
      CopyKeepingServerValues(*prev, *m_Copy);
    }
  }
  std::string loadMsg;
  Load(name, &loadMsg);
  return Reply(message.empty() ? loadMsg : message);
}

AccountReply CUGPropertiesDlg::SelectKind(const json& values, int kind) {
  AccountGuard g(AccountLock());
  std::vector<int> offered = KindsOffered();
  // A kind that is not offered is ignored before anything is read or stored. The check also keeps
  // kind a valid index into m_Remembered.
  if (std::find(offered.begin(), offered.end(), kind) == offered.end()) return Reply();
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  // A failed store does not stop the switch. Its message wins; the load may add one only when
  // there is none yet.
  Store(&message);
  m_Kind = kind;
  std::string name = m_Remembered[kind];
  if (name.empty() || !FindAccount(name, kind, true)) {
    CAccount* first = FirstAccount(kind);
    name = first ? first->m_Name : "";
  }
  Load(name, message.empty() ? &message : nullptr);
  return Reply(message);
}

AccountReply CUGPropertiesDlg::Apply(const json& values) {
  AccountGuard g(AccountLock());
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  // When the shown record is gone, message says so, but resolving and saving still go ahead for
  // the other records.
  Store(&message);
  ResolveKeepingUncommitted();
  SaveAccounts();
  return Reply(message);
}

AccountReply CUGPropertiesDlg::Add(const json& values, const std::string& name) {
  AccountGuard g(AccountLock());
  if (m_Kind == UG_DEFAULT) return Reply();
  if (FindAccount(name, m_Kind, true)) return Reply("This name already exists.");
  if (std::string why = NameRefusal(name); !why.empty()) return Reply(why);
  // All checks of the name come before this point, so a refused name leaves the working copy and
  // the records as they were. The shown record is then stored before Load discards its working
  // copy.
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  Store(&message);
  CAccount* rec = CreateUser(name, m_Kind);
  if (!rec) return Reply("Failed to create.");
  // A new record starts with the default permissions entry, which PathDelete refuses to remove.
  PathEntry def;
  def.m_Path = kDefaultPermissions;
  InsertPathEntry(rec->Paths(), def);
  Load(rec->m_Name, nullptr);
  LogMsg(LOG_SYSTEM, fmt::sprintf("%s %s created.", KindName(m_Kind), rec->m_Name));
  AccountReply r = Reply(message);
  r.needsPassword = m_Kind == UG_USER;
  return r;
}

AccountReply CUGPropertiesDlg::Copy(const json& values, const std::string& name) {
  AccountGuard g(AccountLock());
  CAccount* src = Record();
  if (m_Kind == UG_DEFAULT || !src) return Reply();
  if (FindAccount(name, m_Kind, true)) return Reply("This name already exists.");
  if (std::string why = NameRefusal(name); !why.empty()) return Reply(why);
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  Store(&message);
  src = Record();
  CAccount* rec = src ? CreateUser(name, m_Kind) : nullptr;
  if (!rec) return Reply("Failed to create.");
  rec->m_LoginDisabled = src->m_LoginDisabled;
  rec->m_Security = src->m_Security;
  rec->m_Security.m_Password.clear();
  rec->m_Greeting = src->m_Greeting;
  rec->m_Personal = src->m_Personal;
  rec->m_AccessList = src->m_AccessList;
  rec->m_BannedFiles = src->m_BannedFiles;
  rec->m_Tls = src->m_Tls;
  rec->m_History.m_MaxIdle = src->m_History.m_MaxIdle;
  rec->m_History.m_MaxLogins = src->m_History.m_MaxLogins;
  rec->m_History.m_FailLimitSequence = src->m_History.m_FailLimitSequence;
  rec->m_History.m_FailLimitTotal = src->m_History.m_FailLimitTotal;
  *rec->m_FileAccess.m_pPaths = *src->m_FileAccess.m_pPaths;  // its own list
  rec->m_FileAccess.m_VfsForm = src->m_FileAccess.m_VfsForm;
  NormalizeSecurity(*rec);
  Load(rec->m_Name, nullptr);
  LogMsg(LOG_SYSTEM, fmt::sprintf("%s %s created.", KindName(m_Kind), rec->m_Name));
  AccountReply r = Reply(message);
  r.needsPassword = m_Kind == UG_USER;
  return r;
}

AccountReply CUGPropertiesDlg::Rename(const json& values, const std::string& name) {
  AccountGuard g(AccountLock());
  CAccount* src = Record();
  if (!src) return Reply("Can not find the current selected user in the internal list.");
  if (src->m_InUse > 0) return Reply("Can not delete users/groups while they are in use.");
  if (src->m_BuiltIn || m_Kind == UG_DEFAULT) return Reply();
  // This is tested before the lookup, which could otherwise find the shown record itself and
  // report it as a duplicate.
  if (SameName(name, m_Name)) return Reply();
  if (FindAccount(name, m_Kind, true)) return Reply("This name already exists.");
  if (std::string why = NameRefusal(name); !why.empty()) return Reply(why);
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  // Unlike in Add and Copy, a failed store ends the command, because the new record is built from
  // the stored one.
  if (!Store(&message)) return Reply(message);
  src = Record();
  // A rename builds a second record, moves everything over, redirects the references and deletes
  // the old one. The lock is held throughout, so no other holder sees both records or neither.
  CAccount* rec = CreateUser(name, m_Kind);
  if (!rec) return Reply("Failed to create.");
  // Everything moves, counters and password included.
  CAccount copy;
  copy.m_WorkingCopy = true;
  CopyAccountFrom(copy, *src);
  copy.m_WorkingCopy = false;
  // Counters normally pass only where the mask marks them as changed, so all bits are set for this
  // one copy and the mask is cleared in the new record afterwards.
  copy.m_History.m_ChangedMask = CM_ALL;
  copy.m_Name = rec->m_Name;
  CopyAccountFrom(*rec, copy);
  rec->m_History.m_ChangedMask = 0;
  rec->m_FileStats = src->m_FileStats;
  rec->m_KBStats = src->m_KBStats;
  rec->m_Uncommitted = false;
  // The old name is copied out because it is still needed for the log after src has been deleted.
  std::string old = src->m_Name;
  // Accounts refer to a group or class by its name. These references are rewritten before the
  // users are resolved again, or they would still name the deleted record.
  for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext) {
    if (m_Kind == UG_GROUP && SameName(u->m_Security.m_GroupName, old))
      u->m_Security.m_GroupName = rec->m_Name;
    if (m_Kind == UG_CLASS && SameName(u->m_Security.m_ClassName, old))
      u->m_Security.m_ClassName = rec->m_Name;
  }
  for (CAccount* d = FirstAccount(UG_DEFAULT); d; d = d->m_pNext)
    if (m_Kind == UG_CLASS && SameName(d->m_Security.m_ClassName, old))
      d->m_Security.m_ClassName = rec->m_Name;
  src->m_FileAccess.m_pPaths = std::make_shared<PathList>();  // the list went with the copy
  DeleteAccount(old, m_Kind);
  ResolveKeepingUncommitted();
  LogMsg(LOG_SYSTEM, fmt::sprintf("%s %s renamed to %s.", KindName(m_Kind), old, rec->m_Name));
  Load(rec->m_Name, nullptr);
  return Reply(message);
}

AccountReply CUGPropertiesDlg::Delete(bool confirmed) {
  AccountGuard g(AccountLock());
  CAccount* rec = Record();
  if (!rec) return Reply("Can not find the current selected user in the internal list.");
  if (rec->m_InUse > 0) return Reply("Can not delete users/groups while they are in use.");
  if (rec->m_BuiltIn || m_Kind == UG_DEFAULT) return Reply();
  // The first call only asks. The confirmed call runs the checks above again, so an account that
  // came into use in between is still refused.
  if (!confirmed) {
    AccountReply r = Reply();
    r.question = fmt::sprintf("Delete %s %s?", KindName(m_Kind), rec->m_Name);
    return r;
  }
  if (!DeleteAccount(rec->m_Name, m_Kind))
    return Reply("Can not delete users/groups while they are in use.");
  // The deleted name is dropped at once, so Record finds nothing until Load shows the first
  // remaining record of the kind, or none.
  m_Name.clear();
  ResolveKeepingUncommitted();
  CAccount* first = FirstAccount(m_Kind);
  Load(first ? first->m_Name : "", nullptr);
  return Reply();
}

std::string CUGPropertiesDlg::CheckNewPassword(const std::string& pw, const std::string& verify) {
  if (pw != verify) return "Password mismatch. Please try again.";
  // The length is counted in bytes, 1 to 16. A blank is refused only in front.
  if (pw.empty() || pw[0] == ' ' || pw.size() > 16) return "Password not accepted.";
  return "";
}

AccountReply CUGPropertiesDlg::SetPasswordHash(const std::string& account, int kind,
                                               const std::string& hash) {
  AccountGuard g(AccountLock());
  CAccount* rec = FindAccount(account, kind, true);
  if (!rec || kind != UG_USER) return Reply(kUpdateFailed);
  // The window may show another account by the time the hash arrives, so the working copy is
  // changed only if it still belongs to this one.
  bool shown = kind == m_Kind && SameName(account, m_Name);
  // Both need the change: CopyKeepingServerValues keeps the record's password but takes the other
  // security values from the working copy, so an old m_UseEmail there would come back with the
  // next store.
  for (CAccount* a : {rec, shown ? m_Copy.get() : nullptr}) {
    if (!a) continue;
    if (hash.empty()) {
      a->m_Security.m_UseEmail = 1;
      a->m_Security.m_PasswordDisabled = 0;
    } else {
      a->SetPassword(hash);
      a->m_Security.m_UseEmail = 0;
      a->m_Security.m_ValidateEmail = 0;
    }
  }
  ResolveKeepingUncommitted();
  return Reply();
}

AccountReply CUGPropertiesDlg::PathAdd(const std::string& path) {
  AccountGuard g(AccountLock());
  CAccount* rec = Record();
  // A path that is empty, longer than 259 bytes or led by a blank is dropped without a message, as
  // is one with a control character below.
  if (!rec || path.empty() || path.size() > 259 || path[0] == ' ') return Reply();
  for (unsigned char c : path)
    if (c < 0x20) return Reply();
  for (const PathEntry& e : rec->Paths())
    if (SameName(e.m_Path, path)) return Reply("This path already exist.");
  PathEntry e;
  e.m_Path = path;
  InsertPathEntry(rec->Paths(), e);
  return Reply();
}

AccountReply CUGPropertiesDlg::PathDelete(const std::string& path) {
  AccountGuard g(AccountLock());
  CAccount* rec = Record();
  PathEntry* e = FindPath(path);
  if (!rec || !e)
    return Reply("Can't find the selected path in the internal list. Deteltion skipped.");
  if (e->m_Path == kDefaultPermissions) return Reply();
  // The entry is matched by its address, so exactly this one goes. Afterwards e points to nothing
  // and must not be used.
  rec->Paths().remove_if([e](const PathEntry& x) { return &x == e; });
  ResolveKeepingUncommitted();
  return Reply();
}

AccountReply CUGPropertiesDlg::PathSet(const std::string& path, const json& flags) {
  AccountGuard g(AccountLock());
  CAccount* rec = Record();
  PathEntry* e = FindPath(path);
  if (!rec || !e) return Reply("Path not found in internal list. Skipping update.");
  // Every box is read (and checked) first; only the enabled ones are taken.
  FieldFault fault;
  FieldReader r(flags, fault, "flags");
  PathFlags f = e->m_Flags;
  std::string alias = e->m_Alias;
  auto tri = [&](const char* k, uint32_t old) {
    int v = static_cast<int>(old);
    r.Number(k, TS_NO, TS_UNDEFINED, v, nullptr);
    return static_cast<uint32_t>(v);
  };
  auto box = [&](const char* k, bool old) {
    r.Flag(k, old);
    return old;
  };
  uint32_t read = tri("read", f.m_Read), write = tri("write", f.m_Write),
           del = tri("delete", f.m_Delete), exec = tri("execute", f.m_Execute),
           list = tri("list", f.m_List), create = tri("create", f.m_Create),
           remove = tri("remove", f.m_Remove);
  bool deny = box("deny", f.m_Deny), recursive = box("recursive", f.m_Recursive),
       root = box("root", f.m_Root), home = box("home", f.m_Home),
       map = box("map", f.m_Map == TS_YES);
  r.Text("alias", alias);
  // Up to here only local copies have changed, so a fault leaves the entry untouched.
  if (fault) return Refused(fault);
  // Enabling is judged by the entry as stored, not by the boxes just read. If a denied entry gets
  // a request that clears DENY and sets Home, only DENY changes; Home needs another request.
  PathEnabling en = PathEnabled(e);
  if (en.files) {
    f.m_Read = read;
    f.m_Write = write;
    f.m_Delete = del;
    f.m_Execute = exec;
  }
  if (en.list) f.m_List = list;
  if (en.createRemove) {
    f.m_Create = create;
    f.m_Remove = remove;
  }
  if (en.deny) f.m_Deny = deny ? 1 : 0;
  if (en.recursive) f.m_Recursive = recursive ? 1 : 0;
  // The former values tell a newly set box from one that was set before; only a new one is taken
  // away from the other entries below.
  bool wasHome = f.m_Home, wasRoot = f.m_Root;
  if (en.root) f.m_Root = root ? 1 : 0;
  if (en.home) f.m_Home = home ? 1 : 0;
  if (en.map) f.m_Map = map ? TS_YES : TS_NO;
  e->m_Flags = f;
  // en.alias reflects the old mapping, so a request that turns mapping on would lose the alias it
  // brings without the second test. SettlePathEntry empties the alias again if the entry ends up
  // unmapped.
  if (en.alias || flags.contains("alias")) {
    alias.erase(std::remove(alias.begin(), alias.end(), '\0'), alias.end());
    e->m_Alias = alias.substr(0, kMaxText);
  }
  SettlePathEntry(*e);
  // Home and Root belong to one entry of the record.
  for (PathEntry& o : rec->Paths()) {
    if (&o == e) continue;
    if (f.m_Home && !wasHome) o.m_Flags.m_Home = 0;
    if (f.m_Root && !wasRoot) o.m_Flags.m_Root = 0;
  }
  ResolveKeepingUncommitted();
  return Reply();
}

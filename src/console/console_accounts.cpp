// The account maintenance window: its working copy and the rules by which
// the copy and the path entries reach the records.
#include "console/console_accounts.h"

#include <fmt/printf.h>

#include <algorithm>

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
constexpr size_t kMaxText = 8192;

bool SameName(const std::string& a, const std::string& b) {
  return FoldEqual(a, b);
}

// A name the lists, reports and separators can carry: 1-31 bytes, no
// control character, none of ; [ ] \ and no blank at either end.
bool ValidAccountName(const std::string& n) {
  if (n.empty() || n.size() > 31 || n.front() == ' ' || n.back() == ' ') return false;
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

constexpr int64_t kMaxCount = INT32_MAX;

// A number field of the pages: an integer (or its text) in [lo, hi]. A value
// equal to the stored one is always taken, so a record holding a value the
// page would refuse can still be stored unchanged.
bool Number(FieldReader& r, const json& obj, const char* key, int64_t lo, int64_t hi, int& field,
            const char* label) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number_integer() && !it->is_number_unsigned() &&
      it->get<int64_t>() == field)
    return r.Ok();
  return r.Number(key, lo, hi, field, label);
}
// A check box stored as 0/1.
bool Flag01(FieldReader& r, const char* key, int& field) {
  bool on = field != 0;
  if (!r.Flag(key, on)) return false;
  field = on ? 1 : 0;
  return true;
}
// A text field: NUL removed, capped.
bool Text(FieldReader& r, const char* key, std::string& field) {
  std::string s = field;
  if (!r.Text(key, s)) return false;
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  if (s.size() > kMaxText) s.resize(kMaxText);
  field = s;
  return true;
}

std::vector<std::string> SplitMasks(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    std::string item =
        text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!item.empty()) out.push_back(item);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}
// The list's items joined by ";" from its last item to its first; masks the
// parser refuses never reach the record.
std::string JoinMasks(const std::vector<std::string>& list) {
  std::vector<std::string> items;
  for (auto& i : list)
    if (ParseIpMask(i, nullptr)) items.push_back(i);
  std::sort(items.begin(), items.end());
  std::string out;
  for (auto it = items.rbegin(); it != items.rend(); ++it) out += (out.empty() ? "" : ";") + *it;
  return out;
}

struct Counter {
  const char* key;
  int bit;
  int32_t HistorySection::*field;
  const char* label;
};
const Counter kCounters[] = {
    {"filesUp", CM_FILES_UP, &HistorySection::m_FilesUploaded, "Uploads, Files"},
    {"filesDown", CM_FILES_DOWN, &HistorySection::m_FilesDownloaded, "Downloads, Files"},
    {"kbUp", CM_KB_UP, &HistorySection::m_KBUploaded, "Uploads, KBytes"},
    {"kbDown", CM_KB_DOWN, &HistorySection::m_KBDownloaded, "Downloads, KBytes"},
    {"failedUp", CM_FAILED_UP, &HistorySection::m_FailedUploads, "Uploads, Failed"},
    {"failedDown", CM_FAILED_DOWN, &HistorySection::m_FailedDownloads, "Downloads, Failed"},
    {"logins", CM_LOGINS, &HistorySection::m_Logins, "Logins"},
    {"failedSeq", CM_FAILED_SEQ, &HistorySection::m_FailedSequence, "Failed, Sequence"},
    {"failedTotal", CM_FAILED_TOTAL, &HistorySection::m_FailedTotal, "Failed, Total"},
};

json FlagsJson(const PathFlags& f) {
  return {{"read", f.m_Read},       {"write", f.m_Write},       {"delete", f.m_Delete},
          {"execute", f.m_Execute}, {"list", f.m_List},         {"create", f.m_Create},
          {"remove", f.m_Remove},   {"deny", f.m_Deny != 0},    {"root", f.m_Root != 0},
          {"home", f.m_Home != 0},  {"map", f.m_Map == TS_YES}, {"recursive", f.m_Recursive != 0}};
}
// ResolveAllUsers without committing the records the window has not
// stored yet (a new user stays invisible to logins until then).
void ResolveKeepingUncommitted() {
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
  if (special) return p;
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
  m_Kind = KindsOffered().front();
  std::string name = preselect;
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
  return m_Name.empty() ? nullptr : FindAccount(m_Name, m_Kind, true);
}

void CUGPropertiesDlg::Load(const std::string& name, std::string* message) {
  AccountGuard g(AccountLock());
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
  rec->BuildSummary();
  m_Copy->m_History.m_Summary = rec->m_History.m_Summary;
}

bool CUGPropertiesDlg::Store(std::string* message) {
  AccountGuard g(AccountLock());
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

FieldFault CUGPropertiesDlg::TakeValues(const json& v) {
  FieldFault fault;
  if (m_Name.empty()) return fault;
  FieldReader top(v, fault, "values");
  if (!top.Ok()) return fault;
  AccountGuard g(AccountLock());
  // Everything is read into copies first: a refused field changes nothing.
  CAccount& c = *m_Copy;
  int loginDisabled = c.m_LoginDisabled;
  SecuritySection x = c.m_Security;
  HistorySection h = c.m_History;
  PersonalSection personal = c.m_Personal;
  GreetingSection greeting = c.m_Greeting;
  BannedFilesSection banned = c.m_BannedFiles;
  AccessListSection access = c.m_AccessList;
  Number(top, v, "loginDisabled", 0, 2, loginDisabled, "Disable (deny login)");
  const json* sec = top.Object("security");
  if (sec) {
    FieldReader r(*sec, fault, "values.security");
    std::string group = x.m_GroupName, klass = x.m_ClassName;
    Text(r, "group", group);
    Text(r, "class", klass);
    if (c.m_Kind == UG_USER) x.m_GroupName = group;
    if (c.m_Kind != UG_CLASS) x.m_ClassName = klass;
    Flag01(r, "passwordDisabled", x.m_PasswordDisabled);
    Flag01(r, "useEmail", x.m_UseEmail);
    Flag01(r, "validateEmail", x.m_ValidateEmail);
    Number(r, *sec, "ratioMode", RATIO_NONE, RATIO_DEFAULT, x.m_RatioMode,
           "Up/Download Restrictions");
    Number(r, *sec, "ratioPut", 0, kMaxCount, x.m_RatioPut, "Put");
    Number(r, *sec, "ratioForEach", 0, kMaxCount, x.m_RatioForEach, "for each");
    Number(r, *sec, "ratioUnit", RATIO_FILES, RATIO_BYTES, x.m_RatioUnit, "Files or Bytes");
  }
  if (const json* hist = top.Object("history")) {
    FieldReader r(*hist, fault, "values.history");
    Number(r, *hist, "maxIdle", 0, kMaxCount, h.m_MaxIdle, "Max idle time in minutes");
    if (c.m_Kind != UG_DEFAULT)
      Number(r, *hist, "maxLogins", 0, kMaxCount, h.m_MaxLogins, "Max simultaneous logins");
    Number(r, *hist, "failLimitSequence", 0, kMaxCount, h.m_FailLimitSequence,
           "Fail limit, Sequence");
    Number(r, *hist, "failLimitTotal", 0, kMaxCount, h.m_FailLimitTotal, "Fail limit, Total");
    // Only the counters the operator typed into are taken, and marked.
    if (const json* t = r.Object("typed")) {
      FieldReader typed(*t, fault, "values.history.typed");
      for (const Counter& k : kCounters)
        if (typed.Has(k.key) && r.Ok()) {
          int n = h.*k.field;
          if (!typed.Number(k.key, 0, kMaxCount, n, k.label)) break;
          h.*k.field = n;
          h.m_ChangedMask |= k.bit;
        }
    }
  }
  if (const json* p = top.Object("personal")) {
    FieldReader r(*p, fault, "values.personal");
    Text(r, "fullName", personal.m_FullName);
    Text(r, "memo", personal.m_Memo);
  }
  if (const json* p = top.Object("greeting")) {
    FieldReader r(*p, fault, "values.greeting");
    Text(r, "greeting", greeting.m_Greeting);
    Flag01(r, "deleteWhenSent", greeting.m_DeleteWhenSent);
  }
  if (const json* p = top.Object("banned")) {
    FieldReader r(*p, fault, "values.banned");
    Text(r, "files", banned.m_BannedFiles);
    Number(r, *p, "denyOverwrite", 0, 2, banned.m_DenyOverwrite,
           "Deny upload of any existent file known by the server");
  }
  if (const json* p = top.Object("access")) {
    FieldReader r(*p, fault, "values.access");
    std::vector<std::string> allow, deny;
    if (r.Has("allow") && r.Texts("allow", allow)) access.m_AllowMasks = JoinMasks(allow);
    if (r.Has("deny") && r.Texts("deny", deny)) access.m_DenyMasks = JoinMasks(deny);
    int absolute = access.m_Absolute;
    Flag01(r, "absolute", absolute);
    if (c.m_Kind == UG_DEFAULT) access.m_Absolute = absolute;
  }
  if (fault) return fault;
  c.m_LoginDisabled = loginDisabled;
  c.m_Security = x;
  c.m_History = h;
  c.m_Personal = personal;
  c.m_Greeting = greeting;
  c.m_BannedFiles = banned;
  c.m_AccessList = access;
  if (sec) NormalizeSecurity(c);
  return fault;
}

PathEntry* CUGPropertiesDlg::FindPath(const std::string& path) const {
  CAccount* rec = Record();
  if (!rec) return nullptr;
  for (PathEntry& e : rec->Paths())
    if (!e.m_Flags.m_Inactive && SameName(e.m_Path, path)) return &e;
  return nullptr;
}

json CUGPropertiesDlg::PathsJson() const {
  json list = json::array();
  CAccount* rec = Record();
  if (!rec) return list;
  for (const PathEntry& e : rec->Paths()) {
    if (e.m_Flags.m_Inactive) continue;
    PathEnabling en = PathEnabled(&e);
    list.push_back({{"path", e.m_Path},
                    {"alias", e.m_Alias},
                    {"flags", FlagsJson(e.m_Flags)},
                    {"enable",
                     {{"files", en.files},
                      {"list", en.list},
                      {"createRemove", en.createRemove},
                      {"deny", en.deny},
                      {"root", en.root},
                      {"home", en.home},
                      {"map", en.map},
                      {"recursive", en.recursive},
                      {"alias", en.alias},
                      {"delete", en.del}}}});
  }
  return list;
}

json CUGPropertiesDlg::View() {
  AccountGuard g(AccountLock());
  json kinds = json::array();
  for (int k : KindsOffered()) kinds.push_back({{"kind", k}, {"name", KindName(k)}});
  json names = json::array();
  for (CAccount* a = FirstAccount(m_Kind); a; a = a->m_pNext) names.push_back(a->m_Name);
  json groups = json::array(), classes = json::array();
  for (CAccount* a = FirstAccount(UG_GROUP); a; a = a->m_pNext) groups.push_back(a->m_Name);
  if (m_Kind != UG_DEFAULT) classes.push_back(kUseDefaultClass);
  for (CAccount* a = FirstAccount(UG_CLASS); a; a = a->m_pNext) classes.push_back(a->m_Name);
  if (m_Kind == UG_CLASS) classes = json::array();

  CAccount* rec = Record();
  const CAccount& c = *m_Copy;
  bool shown = rec != nullptr;
  bool canDelete = shown && !rec->m_BuiltIn && rec->m_InUse == 0;
  bool user = m_Kind == UG_USER;
  json pages = json::array();
  if (m_Advanced) {
    pages = {"Security", "History", "File Access"};
    if (user) pages.push_back("Personal");
    pages.push_back("Greeting");
    pages.push_back("Banned Files");
    pages.push_back("Access List");
  } else {
    if (user) pages.push_back("Security");
    pages.push_back("File Access");
  }
  SecurityEnabling se = SecurityEnabled(m_Kind, c.m_Security);
  const SecuritySection& s = c.m_Security;
  const HistorySection& h = c.m_History;
  json counters = json::object();
  for (const Counter& k : kCounters) counters[k.key] = h.*k.field;
  json allow = SplitMasks(c.m_AccessList.m_AllowMasks),
       deny = SplitMasks(c.m_AccessList.m_DenyMasks);
  return {
      {"mode", m_Mode},
      {"advanced", m_Advanced},
      {"kinds", kinds},
      {"kind", m_Kind},
      {"kindName", KindName(m_Kind)},
      {"names", names},
      {"name", m_Name},
      {"title", shown ? fmt::sprintf("%s maintenance - %s", KindName(m_Kind), m_Name)
                      : std::string("User Maintainance")},
      {"shown", shown},
      {"builtIn", shown && rec->m_BuiltIn},
      {"inUse", shown && rec->m_InUse > 0},
      {"canAdd", m_Kind != UG_DEFAULT},
      {"canDelete", canDelete},
      {"pages", pages},
      {"groups", groups},
      {"classes", classes},
      {"classLabel", m_Kind == UG_DEFAULT ? "Default Class" : "Belong in Class"},
      {"vfs", IsVfsRunningForAccounts()},
      {"values",
       {{"loginDisabled", c.m_LoginDisabled},
        {"security",
         {{"group", s.m_GroupName},
          {"class", m_Kind == UG_CLASS ? "" : s.m_ClassName},
          {"passwordDisabled", s.m_PasswordDisabled},
          {"useEmail", s.m_UseEmail},
          {"validateEmail", s.m_ValidateEmail},
          {"ratioMode", s.m_RatioMode},
          {"ratioPut", s.m_RatioPut},
          {"ratioForEach", s.m_RatioForEach},
          {"ratioUnit", s.m_RatioUnit}}},
        {"history",
         {{"counters", counters},
          {"maxIdle", h.m_MaxIdle},
          {"maxLogins", h.m_MaxLogins},
          {"failLimitSequence", h.m_FailLimitSequence},
          {"failLimitTotal", h.m_FailLimitTotal},
          {"summary", h.m_Summary}}},
        {"personal",
         {{"caption", c.m_Personal.m_NameCaption},
          {"fullName", c.m_Personal.m_FullName},
          {"memo", c.m_Personal.m_Memo}}},
        {"greeting",
         {{"greeting", c.m_Greeting.m_Greeting},
          {"deleteWhenSent", c.m_Greeting.m_DeleteWhenSent}}},
        {"banned",
         {{"files", c.m_BannedFiles.m_BannedFiles},
          {"denyOverwrite", c.m_BannedFiles.m_DenyOverwrite}}},
        {"access", {{"allow", allow}, {"deny", deny}, {"absolute", c.m_AccessList.m_Absolute}}}}},
      {"enable",
       {{"group", se.group},
        {"disablePassword", se.disablePassword},
        {"changePassword", se.changePassword},
        {"useEmail", se.useEmail},
        {"validateEmail", se.validateEmail},
        {"ratioFields", se.ratioFields},
        {"useDefault", se.useDefault},
        {"maxLogins", m_Kind != UG_DEFAULT},
        {"absolute", m_Kind == UG_DEFAULT},
        {"pages", shown}}},
      {"paths", PathsJson()},
  };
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
  if (std::find(offered.begin(), offered.end(), kind) == offered.end()) return Reply();
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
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
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  Store(&message);
  CAccount* rec = CreateUser(name, m_Kind);
  if (!rec) return Reply("Failed to create.");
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
  if (SameName(name, m_Name)) return Reply();
  if (FindAccount(name, m_Kind, true)) return Reply("This name already exists.");
  if (std::string why = NameRefusal(name); !why.empty()) return Reply(why);
  if (FieldFault f = TakeValues(values)) return Refused(f);
  std::string message;
  if (!Store(&message)) return Reply(message);
  src = Record();
  CAccount* rec = CreateUser(name, m_Kind);
  if (!rec) return Reply("Failed to create.");
  // Everything moves, counters and password included.
  CAccount copy;
  copy.m_WorkingCopy = true;
  CopyAccountFrom(copy, *src);
  copy.m_WorkingCopy = false;
  copy.m_History.m_ChangedMask = CM_ALL;
  copy.m_Name = rec->m_Name;
  CopyAccountFrom(*rec, copy);
  rec->m_History.m_ChangedMask = 0;
  rec->m_FileStats = src->m_FileStats;
  rec->m_KBStats = src->m_KBStats;
  rec->m_Uncommitted = false;
  std::string old = src->m_Name;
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
  if (!confirmed) {
    AccountReply r = Reply();
    r.question = fmt::sprintf("Delete %s %s?", KindName(m_Kind), rec->m_Name);
    return r;
  }
  if (!DeleteAccount(rec->m_Name, m_Kind))
    return Reply("Can not delete users/groups while they are in use.");
  m_Name.clear();
  ResolveKeepingUncommitted();
  CAccount* first = FirstAccount(m_Kind);
  Load(first ? first->m_Name : "", nullptr);
  return Reply();
}

std::string CUGPropertiesDlg::CheckNewPassword(const std::string& pw, const std::string& verify) {
  if (pw != verify) return "Password mismatch. Please try again.";
  if (pw.empty() || pw[0] == ' ' || pw.size() > 16) return "Password not accepted.";
  return "";
}

AccountReply CUGPropertiesDlg::SetPasswordHash(const std::string& account, int kind,
                                               const std::string& hash) {
  AccountGuard g(AccountLock());
  CAccount* rec = FindAccount(account, kind, true);
  if (!rec || kind != UG_USER) return Reply(kUpdateFailed);
  bool shown = kind == m_Kind && SameName(account, m_Name);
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
  if (fault) return Refused(fault);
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
  bool wasHome = f.m_Home, wasRoot = f.m_Root;
  if (en.root) f.m_Root = root ? 1 : 0;
  if (en.home) f.m_Home = home ? 1 : 0;
  if (en.map) f.m_Map = map ? TS_YES : TS_NO;
  e->m_Flags = f;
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

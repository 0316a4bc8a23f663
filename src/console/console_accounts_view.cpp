// The account window's pages as JSON: the values it shows and takes (with
// their ranges and the stored value always taken back), the path list and
// the view of the whole window.
#include <fmt/printf.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "console/console_accounts.h"
#include "console/console_json.h"
#include "platform/text.h"

using nlohmann::json;

namespace {
constexpr size_t kMaxText = 8192;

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
    if (ParseAddressMask(i, nullptr)) items.push_back(i);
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
}  // namespace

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
  TlsSection tls = c.m_Tls;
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
  if (const json* p = top.Object("tls")) {
    FieldReader r(*p, fault, "values.tls");
    Number(r, *p, "requireTls", 0, 2, tls.m_RequireTls, "Require TLS");
    Number(r, *p, "requireProtectedData", 0, 2, tls.m_RequireProtectedData,
           "Require Protected Data");
  }
  if (fault) return fault;
  c.m_LoginDisabled = loginDisabled;
  c.m_Tls = tls;
  c.m_Security = x;
  c.m_History = h;
  c.m_Personal = personal;
  c.m_Greeting = greeting;
  c.m_BannedFiles = banned;
  c.m_AccessList = access;
  if (sec) NormalizeSecurity(c);
  return fault;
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
        {"access", {{"allow", allow}, {"deny", deny}, {"absolute", c.m_AccessList.m_Absolute}}},
        {"tls",
         {{"requireTls", c.m_Tls.m_RequireTls},
          {"requireProtectedData", c.m_Tls.m_RequireProtectedData}}}}},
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

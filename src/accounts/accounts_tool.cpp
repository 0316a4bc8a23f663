// Import, export and listing of account records as JSON. Import checks the
// whole file before it changes anything, then merges and saves once.
#include "accounts/accounts_tool.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "accounts/password.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/text.h"

using json = nlohmann::json;

namespace {
constexpr size_t kMaxImportBytes = 64 * 1024 * 1024;
const char* const kListKeys[kAccountKinds] = {"users", "groups", "classes", "defaults"};
const char* const kRatioModes[] = {"none", "session", "normal", "default"};
const char* const kRatioUnits[] = {"files", "bytes"};

json TriToJson(int v) {
  return v == TS_UNDEFINED ? json(nullptr) : json(v == TS_YES);
}

json ExportRecord(const CAccount& a) {
  json r;
  const bool user = a.m_Kind == UG_USER;
  r["name"] = a.m_Name;
  if (user) {
    r["group"] = a.m_Security.m_GroupName;
    r["passwordDisabled"] = a.m_Security.m_PasswordDisabled != 0;
    r["useEmail"] = a.m_Security.m_UseEmail != 0;
    r["validateEmail"] = a.m_Security.m_ValidateEmail != 0;
  }
  if (a.m_Kind != UG_CLASS) r["class"] = a.m_Security.m_ClassName;
  r["loginDisabled"] = TriToJson(a.m_LoginDisabled);
  const SecuritySection& s = a.m_Security;
  r["ratio"] = {{"mode", kRatioModes[std::clamp(s.m_RatioMode, 0, 3)]},
                {"put", s.m_RatioPut},
                {"forEach", s.m_RatioForEach},
                {"unit", kRatioUnits[s.m_RatioUnit == RATIO_BYTES ? 1 : 0]}};
  r["maxIdle"] = a.m_History.m_MaxIdle;
  if (a.m_Kind != UG_DEFAULT) r["maxLogins"] = a.m_History.m_MaxLogins;
  r["failLimitSequence"] = a.m_History.m_FailLimitSequence;
  r["failLimitTotal"] = a.m_History.m_FailLimitTotal;
  r["greeting"] = a.m_Greeting.m_Greeting;
  r["deleteWhenSent"] = a.m_Greeting.m_DeleteWhenSent != 0;
  r["allow"] = a.m_AccessList.m_AllowMasks;
  r["deny"] = a.m_AccessList.m_DenyMasks;
  if (a.m_Kind == UG_DEFAULT) r["absolute"] = a.m_AccessList.m_Absolute != 0;
  r["denyOverwrite"] = TriToJson(a.m_BannedFiles.m_DenyOverwrite);
  r["banned"] = a.m_BannedFiles.m_BannedFiles;
  r["requireTls"] = TriToJson(a.m_Tls.m_RequireTls);
  r["requireProtectedData"] = TriToJson(a.m_Tls.m_RequireProtectedData);
  r["fullName"] = a.m_Personal.m_FullName;
  r["memo"] = a.m_Personal.m_Memo;
  r["nameCaption"] = a.m_Personal.m_NameCaption;
  r["builtIn"] = a.m_BuiltIn;
  const HistorySection& h = a.m_History;
  r["history"] = {{"created", a.m_Created},
                  {"firstLogin", a.m_FirstLogin},
                  {"lastLogin", a.m_LastLogin},
                  {"logins", h.m_Logins},
                  {"failedSequence", h.m_FailedSequence},
                  {"failedTotal", h.m_FailedTotal},
                  {"filesDownloaded", h.m_FilesDownloaded},
                  {"filesUploaded", h.m_FilesUploaded},
                  {"kbDownloaded", h.m_KBDownloaded},
                  {"kbUploaded", h.m_KBUploaded},
                  {"failedDownloads", h.m_FailedDownloads},
                  {"failedUploads", h.m_FailedUploads},
                  {"summary", h.m_Summary}};
  json files = json::array(), kb = json::array();
  for (int i = 0; i < kStatSlots; ++i) {
    files.push_back({a.m_FileStats[i].down, a.m_FileStats[i].up});
    kb.push_back({a.m_KBStats[i].down, a.m_KBStats[i].up});
  }
  r["statistics"] = {{"files", files}, {"kbytes", kb}};
  json paths = json::array();
  for (const PathEntry& e : a.Paths()) {
    const PathFlags& f = e.m_Flags;
    paths.push_back({{"path", e.m_Path},
                     {"alias", e.m_Alias},
                     {"root", bool(f.m_Root)},
                     {"home", bool(f.m_Home)},
                     {"recursive", bool(f.m_Recursive)},
                     {"deny", bool(f.m_Deny)},
                     {"map", bool(f.m_Map)},
                     {"read", TriToJson(f.m_Read)},
                     {"write", TriToJson(f.m_Write)},
                     {"delete", TriToJson(f.m_Delete)},
                     {"execute", TriToJson(f.m_Execute)},
                     {"list", TriToJson(f.m_List)},
                     {"create", TriToJson(f.m_Create)},
                     {"remove", TriToJson(f.m_Remove)}});
  }
  r["paths"] = paths;
  return r;
}

// Reads one field's value; on a wrong value sets err (the field's problem).
struct Reader {
  std::string& err;
  bool Str(const json& v, std::string& out) {
    if (!v.is_string()) return Fail("expected a string");
    out = v.get<std::string>();
    return true;
  }
  bool Bool(const json& v, int32_t& out) {
    if (!v.is_boolean()) return Fail("expected true or false");
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  bool Tri(const json& v, uint32_t& out) {
    if (v.is_null())
      out = TS_UNDEFINED;
    else if (v.is_boolean())
      out = v.get<bool>() ? TS_YES : TS_NO;
    else
      return Fail("expected true, false or null (inherit)");
    return true;
  }
  bool Int(const json& v, int64_t lo, int64_t hi, int64_t& out) {
    if (!v.is_number_integer()) return Fail("expected an integer");
    if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(hi) : false)
      return Fail("out of range");
    out = v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    if (out < lo || out > hi) return Fail("out of range");
    return true;
  }
  bool I32(const json& v, int32_t& out) {
    int64_t x;
    if (!Int(v, INT32_MIN, INT32_MAX, x)) return false;
    out = int32_t(x);
    return true;
  }
  bool U32(const json& v, uint32_t& out) {
    int64_t x;
    if (!Int(v, 0, UINT32_MAX, x)) return false;
    out = uint32_t(x);
    return true;
  }
  bool Choice(const json& v, const char* const* names, int n, int32_t& out) {
    if (v.is_string())
      for (int i = 0; i < n; ++i)
        if (v.get<std::string>() == names[i]) {
          out = i;
          return true;
        }
    std::string text = "expected one of";
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : " ") + names[i];
    return Fail(text);
  }
  bool Masks(const json& v, std::string& out) {
    if (!Str(v, out)) return false;
    std::string bad = FirstInvalidMask(out);
    if (!bad.empty()) return Fail("invalid IP mask \"" + bad + "\"");
    return true;
  }
  bool Fail(const std::string& text) {
    err = text;
    return false;
  }
};

// Reads object o into rec (a scratch record when only checking). field names
// the failing field on false.
bool ReadPaths(const json& v, CAccount& rec, std::string& field, Reader& rd) {
  if (!v.is_array()) return rd.Fail("expected an array");
  PathList list;
  bool namesDefault = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const json& p = v[i];
    field = "paths[" + std::to_string(i) + "]";
    if (!p.is_object()) return rd.Fail("expected an object");
    PathEntry e;
    PathFlags& f = e.m_Flags;
    bool havePath = false;
    for (auto it = p.begin(); it != p.end(); ++it) {
      const std::string& k = it.key();
      field = "paths[" + std::to_string(i) + "]." + k;
      const json& x = it.value();
      int32_t b = 0;
      uint32_t t = 0;
      bool ok = true;
      if (k == "path") {
        ok = rd.Str(x, e.m_Path);
        havePath = true;
      } else if (k == "alias")
        ok = rd.Str(x, e.m_Alias);
      else if (k == "root")
        ok = rd.Bool(x, b), f.m_Root = b;
      else if (k == "home")
        ok = rd.Bool(x, b), f.m_Home = b;
      else if (k == "recursive")
        ok = rd.Bool(x, b), f.m_Recursive = b;
      else if (k == "deny")
        ok = rd.Bool(x, b), f.m_Deny = b;
      else if (k == "map")
        ok = rd.Bool(x, b), f.m_Map = b;
      else if (k == "read")
        ok = rd.Tri(x, t), f.m_Read = t;
      else if (k == "write")
        ok = rd.Tri(x, t), f.m_Write = t;
      else if (k == "delete")
        ok = rd.Tri(x, t), f.m_Delete = t;
      else if (k == "execute")
        ok = rd.Tri(x, t), f.m_Execute = t;
      else if (k == "list")
        ok = rd.Tri(x, t), f.m_List = t;
      else if (k == "create")
        ok = rd.Tri(x, t), f.m_Create = t;
      else if (k == "remove")
        ok = rd.Tri(x, t), f.m_Remove = t;
      else
        return rd.Fail("unknown field");
      if (!ok) return false;
    }
    field = "paths[" + std::to_string(i) + "].path";
    if (!havePath || e.m_Path.empty()) return rd.Fail("a path is required");
    if (e.m_Path[0] == '/') {
      std::string dos;
      if (!Drives().PosixToDos(e.m_Path, dos)) return rd.Fail("the path lies outside every drive");
      e.m_Path = dos;
    } else if (e.IsSpecial()) {
      if (e.m_Path != kDefaultPermissions) return rd.Fail("unknown special entry");
      namesDefault = true;
    } else if (e.m_Path != "\\" &&
               !(e.m_Path.size() >= 3 && e.m_Path[1] == ':' && e.m_Path[2] == '\\' &&
                 FoldChar(e.m_Path[0]) >= 'a' && FoldChar(e.m_Path[0]) <= 'z')) {
      return rd.Fail("expected a DOS path (c:\\dir), a POSIX path or \"\\\"");
    }
    InsertPathEntry(list, std::move(e), true);
  }
  if (!namesDefault) {
    // Keep the record's own base permissions (a new record gets undefined ones).
    bool kept = false;
    for (const PathEntry& e : rec.Paths())
      if (e.m_Path == kDefaultPermissions) {
        InsertPathEntry(list, e);
        kept = true;
        break;
      }
    if (!kept) {
      PathEntry e;
      e.m_Path = kDefaultPermissions;
      InsertPathEntry(list, e);
    }
  }
  rec.Paths() = std::move(list);
  return true;
}

bool ReadStatsField(const json& v, StatRing& ring, Reader& rd) {
  if (!v.is_array() || v.size() != kStatSlots)
    return rd.Fail("expected " + std::to_string(kStatSlots) + " [down, up] pairs");
  for (int i = 0; i < kStatSlots; ++i) {
    if (!v[i].is_array() || v[i].size() != 2) return rd.Fail("expected [down, up] pairs");
    if (!rd.U32(v[i][0], ring[i].down) || !rd.U32(v[i][1], ring[i].up)) return false;
  }
  return true;
}

// Applies the fields of o to rec. password receives a given password (it is
// hashed by the caller). False with field and err set on the first problem.
bool ReadRecord(const json& o, CAccount& rec, std::string* password, std::string& field,
                std::string& err) {
  Reader rd{err};
  const int kind = rec.m_Kind;
  const bool user = kind == UG_USER;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    field = k;
    SecuritySection& s = rec.m_Security;
    HistorySection& h = rec.m_History;
    uint32_t t = 0;
    bool ok = true;
    auto onlyFor = [&](bool allowed, const char* what) {
      return allowed || rd.Fail(std::string("only allowed for ") + what);
    };
    if (k == "name")
      ok = v.is_string() || rd.Fail("expected a string");
    else if (k == "password")
      ok = onlyFor(user, "users") && rd.Str(v, *password);
    else if (k == "group")
      ok = onlyFor(user, "users") && rd.Str(v, s.m_GroupName);
    else if (k == "class")
      ok = onlyFor(kind != UG_CLASS, "users, groups and defaults") && rd.Str(v, s.m_ClassName);
    else if (k == "loginDisabled")
      ok = rd.Tri(v, t), rec.m_LoginDisabled = int32_t(t);
    else if (k == "passwordDisabled")
      ok = onlyFor(user, "users") && rd.Bool(v, s.m_PasswordDisabled);
    else if (k == "useEmail")
      ok = onlyFor(user, "users") && rd.Bool(v, s.m_UseEmail);
    else if (k == "validateEmail")
      ok = onlyFor(user, "users") && rd.Bool(v, s.m_ValidateEmail);
    else if (k == "ratio") {
      if (!v.is_object()) ok = rd.Fail("expected an object");
      for (auto r = v.begin(); ok && r != v.end(); ++r) {
        field = "ratio." + r.key();
        if (r.key() == "mode")
          ok = rd.Choice(*r, kRatioModes, 4, s.m_RatioMode);
        else if (r.key() == "put")
          ok = rd.I32(*r, s.m_RatioPut);
        else if (r.key() == "forEach")
          ok = rd.I32(*r, s.m_RatioForEach);
        else if (r.key() == "unit")
          ok = rd.Choice(*r, kRatioUnits, 2, s.m_RatioUnit);
        else
          ok = rd.Fail("unknown field");
      }
    } else if (k == "maxIdle")
      ok = rd.I32(v, h.m_MaxIdle);
    else if (k == "maxLogins")
      ok = onlyFor(kind != UG_DEFAULT, "users, groups and classes") && rd.I32(v, h.m_MaxLogins);
    else if (k == "failLimitSequence")
      ok = rd.I32(v, h.m_FailLimitSequence);
    else if (k == "failLimitTotal")
      ok = rd.I32(v, h.m_FailLimitTotal);
    else if (k == "greeting")
      ok = rd.Str(v, rec.m_Greeting.m_Greeting);
    else if (k == "deleteWhenSent")
      ok = rd.Bool(v, rec.m_Greeting.m_DeleteWhenSent);
    else if (k == "allow")
      ok = rd.Masks(v, rec.m_AccessList.m_AllowMasks);
    else if (k == "deny")
      ok = rd.Masks(v, rec.m_AccessList.m_DenyMasks);
    else if (k == "absolute")
      ok = onlyFor(kind == UG_DEFAULT, "defaults") && rd.Bool(v, rec.m_AccessList.m_Absolute);
    else if (k == "denyOverwrite")
      ok = rd.Tri(v, t), rec.m_BannedFiles.m_DenyOverwrite = int32_t(t);
    else if (k == "banned")
      ok = rd.Str(v, rec.m_BannedFiles.m_BannedFiles);
    else if (k == "requireTls")
      ok = rd.Tri(v, t), rec.m_Tls.m_RequireTls = int32_t(t);
    else if (k == "requireProtectedData")
      ok = rd.Tri(v, t), rec.m_Tls.m_RequireProtectedData = int32_t(t);
    else if (k == "fullName")
      ok = rd.Str(v, rec.m_Personal.m_FullName);
    else if (k == "memo")
      ok = rd.Str(v, rec.m_Personal.m_Memo);
    else if (k == "nameCaption")
      ok = rd.Str(v, rec.m_Personal.m_NameCaption);
    else if (k == "builtIn") {
      int32_t b = 0;
      ok = rd.Bool(v, b);
      rec.m_BuiltIn = b != 0;
    } else if (k == "paths")
      ok = ReadPaths(v, rec, field, rd);
    else if (k == "history") {
      if (!v.is_object()) ok = rd.Fail("expected an object");
      for (auto r = v.begin(); ok && r != v.end(); ++r) {
        const std::string& hk = r.key();
        field = "history." + hk;
        if (hk == "created")
          ok = rd.U32(*r, rec.m_Created);
        else if (hk == "firstLogin")
          ok = rd.U32(*r, rec.m_FirstLogin);
        else if (hk == "lastLogin")
          ok = rd.U32(*r, rec.m_LastLogin);
        else if (hk == "logins")
          ok = rd.I32(*r, h.m_Logins);
        else if (hk == "failedSequence")
          ok = rd.I32(*r, h.m_FailedSequence);
        else if (hk == "failedTotal")
          ok = rd.I32(*r, h.m_FailedTotal);
        else if (hk == "filesDownloaded")
          ok = rd.I32(*r, h.m_FilesDownloaded);
        else if (hk == "filesUploaded")
          ok = rd.I32(*r, h.m_FilesUploaded);
        else if (hk == "kbDownloaded")
          ok = rd.I32(*r, h.m_KBDownloaded);
        else if (hk == "kbUploaded")
          ok = rd.I32(*r, h.m_KBUploaded);
        else if (hk == "failedDownloads")
          ok = rd.I32(*r, h.m_FailedDownloads);
        else if (hk == "failedUploads")
          ok = rd.I32(*r, h.m_FailedUploads);
        else if (hk == "summary")
          ok = rd.Str(*r, h.m_Summary);
        else
          ok = rd.Fail("unknown field");
      }
    } else if (k == "statistics") {
      if (!v.is_object()) ok = rd.Fail("expected an object");
      for (auto r = v.begin(); ok && r != v.end(); ++r) {
        field = "statistics." + r.key();
        if (r.key() == "files")
          ok = ReadStatsField(*r, rec.m_FileStats, rd);
        else if (r.key() == "kbytes")
          ok = ReadStatsField(*r, rec.m_KBStats, rd);
        else
          ok = rd.Fail("unknown field");
      }
    } else
      ok = rd.Fail("unknown field");
    if (!ok) return false;
  }
  return true;
}

// Copies the importable state of src into dst (a scratch record and its target).
void CopyInto(CAccount& dst, const CAccount& src) {
  dst.m_LoginDisabled = src.m_LoginDisabled;
  dst.m_Created = src.m_Created;
  dst.m_FirstLogin = src.m_FirstLogin;
  dst.m_LastLogin = src.m_LastLogin;
  dst.m_FileStats = src.m_FileStats;
  dst.m_KBStats = src.m_KBStats;
  dst.m_BuiltIn = src.m_BuiltIn;
  dst.m_History = src.m_History;
  dst.Paths() = src.Paths();
  std::string pw = dst.m_Security.m_Password;
  dst.m_Security = src.m_Security;
  dst.m_Security.m_Password = pw;
  dst.m_Greeting = src.m_Greeting;
  dst.m_Personal = src.m_Personal;
  dst.m_AccessList = src.m_AccessList;
  dst.m_BannedFiles = src.m_BannedFiles;
  dst.m_Tls = src.m_Tls;
}

void CopyForEdit(CAccount& dst, const CAccount& src) {
  CopyInto(dst, src);
  dst.m_Security.m_Password = src.m_Security.m_Password;
}

struct Planned {
  int kind;
  std::string name;
  std::unique_ptr<CAccount> rec;  // the merged result
  bool hasPassword = false;
  std::string password;
};

int Import(const std::string& file) {
  std::string text;
  if (!FsReadWholeFile(file, text)) {
    std::fprintf(stderr, "accounts import: cannot read %s\n", file.c_str());
    return 1;
  }
  if (text.size() > kMaxImportBytes) {
    std::fprintf(stderr, "accounts import: %s is larger than %zu bytes\n", file.c_str(),
                 kMaxImportBytes);
    return 1;
  }
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr,
                 "accounts import: %s is not a JSON object of the form "
                 "{\"users\":[...],\"groups\":[...],\"classes\":[...],\"defaults\":[...]}\n",
                 file.c_str());
    return 1;
  }
  std::string err;
  if (!LoadAccounts(&err, LoadOptions{false})) {
    std::fprintf(stderr, "accounts import: %s\n", err.c_str());
    return 1;
  }
  std::vector<Planned> plan;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    int kind = -1;
    for (int k = 0; k < kAccountKinds; ++k)
      if (it.key() == kListKeys[k]) kind = k;
    if (kind < 0) {
      std::fprintf(
          stderr,
          "accounts import: unknown kind \"%s\" (expected users, groups, classes, defaults)\n",
          it.key().c_str());
      return 1;
    }
    if (!it.value().is_array()) {
      std::fprintf(stderr, "accounts import: \"%s\" must be an array\n", it.key().c_str());
      return 1;
    }
    const json& arr = it.value();
    for (size_t i = 0; i < arr.size(); ++i) {
      const json& o = arr[i];
      std::string where = it.key() + "[" + std::to_string(i) + "]";
      auto fail = [&](const std::string& field, const std::string& why) {
        std::fprintf(stderr, "accounts import: %s: field \"%s\": %s\n", where.c_str(),
                     field.c_str(), why.c_str());
        return 1;
      };
      if (!o.is_object()) return fail("", "expected an object");
      auto n = o.find("name");
      if (n == o.end() || !n->is_string() || n->get<std::string>().empty())
        return fail("name", "a non-empty name is required");
      Planned p;
      p.kind = kind;
      p.name = n->get<std::string>();
      where += " \"" + p.name + "\"";
      // Start from the existing record (or an earlier entry of this file).
      const CAccount* base = FindAccount(p.name, kind, true);
      for (auto& q : plan)
        if (q.kind == kind && FoldEqual(q.name, p.name)) base = q.rec.get();
      p.rec = std::make_unique<CAccount>();
      p.rec->m_Kind = kind;
      p.rec->m_Name = p.name;
      if (base) {
        CopyForEdit(*p.rec, *base);
      } else {
        PathEntry e;
        e.m_Path = kDefaultPermissions;
        InsertPathEntry(p.rec->Paths(), e);
      }
      std::string field;
      if (!ReadRecord(o, *p.rec, &p.password, field, err)) return fail(field, err);
      p.hasPassword = o.contains("password");
      const SecuritySection& s = p.rec->m_Security;
      if (kind == UG_USER && !base && !p.hasPassword && !s.m_UseEmail && !s.m_PasswordDisabled)
        return fail("password", "a new user needs a password, useEmail or passwordDisabled");
      plan.push_back(std::move(p));
    }
  }
  // Everything is valid: merge.
  for (Planned& p : plan) {
    CAccount* rec = FindAccount(p.name, p.kind, true);
    if (!rec) {
      rec = CreateUser(p.name, p.kind);
      if (!rec) continue;
    }
    rec->m_Uncommitted = false;
    CopyInto(*rec, *p.rec);
    if (p.hasPassword) rec->SetPassword(p.password.empty() ? "" : HashPassword(p.password));
  }
  ResolveAllUsers();
  if (!SaveAccounts()) {
    std::fprintf(stderr, "accounts import: the database could not be saved\n");
    return 1;
  }
  std::fprintf(stderr, "accounts import: %zu records merged\n", plan.size());
  return 0;
}

int Export() {
  std::string err;
  if (!LoadAccounts(&err, LoadOptions{false})) {
    std::fprintf(stderr, "accounts export: %s\n", err.c_str());
    return 1;
  }
  json doc = json::object();
  AccountGuard g(AccountLock());
  for (int k = 0; k < kAccountKinds; ++k) {
    json arr = json::array();
    for (CAccount* a = FirstAccount(k); a; a = a->m_pNext) arr.push_back(ExportRecord(*a));
    doc[kListKeys[k]] = arr;
  }
  std::string out = doc.dump(2, ' ', false, json::error_handler_t::replace);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int List() {
  std::string err;
  if (!LoadAccounts(&err, LoadOptions{false})) {
    std::fprintf(stderr, "accounts list: %s\n", err.c_str());
    return 1;
  }
  AccountGuard g(AccountLock());
  for (int k = 0; k < kAccountKinds; ++k)
    for (CAccount* a = FirstAccount(k); a; a = a->m_pNext) {
      std::string line = std::string(KindName(k)) + "\t" + a->m_Name;
      if (k == UG_USER) {
        line += "\tgroup=" + a->m_Security.m_GroupName + " class=" + a->GetClassName();
        if (!a->CanLogin(false, false)) line += " disabled";
        if (a->IsAnonymous()) line += " anonymous";
      }
      std::printf("%s\n", line.c_str());
    }
  return 0;
}
}  // namespace

int RunAccountsTool(const std::vector<std::string>& args) {
  int rc;
  if (args.size() == 2 && args[0] == "import")
    rc = Import(args[1]);
  else if (args.size() == 1 && args[0] == "export")
    rc = Export();
  else if (args.size() == 1 && args[0] == "list")
    rc = List();
  else {
    std::fprintf(stderr,
                 "usage: vireo [--workdir DIR] accounts import FILE.json | export | list\n");
    rc = 1;
  }
  std::fflush(stdout);
  FreeAllAccounts();
  return rc;
}

// Shared fixture of the path tests: drive c: (and d:) inside a temporary
// site, the built-in records, a debug log that tests can read back, and
// helpers to build users with path entries and to resolve paths.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "log/log.h"
#include "platform/drives.h"
#include "core/settings.h"
#include "support/site_dir.h"
#include "vfs/vfs.h"
#include "core/ports.h"

// One path entry as a test writes it: flags by letters, "r" recursive,
// "R" root, "H" home, "M" mapped, "D" deny, "I" inactive; rights as
// "+read -write" words in perms (unnamed ones stay undefined).
struct EntrySpec {
  EntrySpec(std::string p, std::string f, std::string r, std::string a = "")
      : path(std::move(p)), flags(std::move(f)), perms(std::move(r)), alias(std::move(a)) {}
  std::string path;
  std::string flags;
  std::string perms;
  std::string alias;
};

inline PathEntry MakePathEntry(const EntrySpec& s) {
  PathEntry e;
  e.m_Path = s.path;
  e.m_Alias = s.alias;
  PathFlags& f = e.m_Flags;
  for (char c : s.flags) {
    if (c == 'r') f.m_Recursive = 1;
    if (c == 'R') f.m_Root = 1;
    if (c == 'H') f.m_Home = 1;
    if (c == 'M') f.m_Map = 1;
    if (c == 'D') f.m_Deny = 1;
    if (c == 'I') f.m_Inactive = 1;
  }
  size_t pos = 0;
  while (pos < s.perms.size()) {
    size_t end = s.perms.find(' ', pos);
    if (end == std::string::npos) end = s.perms.size();
    std::string w = s.perms.substr(pos, end - pos);
    pos = end + 1;
    if (w.size() < 2) continue;
    uint32_t v = w[0] == '+' ? TS_YES : TS_NO;
    std::string n = w.substr(1);
    if (n == "create") f.m_Create = v;
    if (n == "delete") f.m_Delete = v;
    if (n == "execute") f.m_Execute = v;
    if (n == "list") f.m_List = v;
    if (n == "read") f.m_Read = v;
    if (n == "remove") f.m_Remove = v;
    if (n == "write") f.m_Write = v;
    if (n == "all")
      f.m_Create = f.m_Delete = f.m_Execute = f.m_List = f.m_Read = f.m_Remove = f.m_Write = v;
  }
  return e;
}

// One GetPath case: argument, current directory, mode, and the expected
// outcome (empty real path: refused).
struct PathCase {
  const char* arg;
  const char* cwd;
  int mode;
  const char* real;    // expected real path, or "" for a refusal
  const char* client;  // expected client path (when accepted)
  const char* line;    // a log text expected on refusal (or null)
};

inline std::string ModeName(int mode) {
  switch (mode) {
    case FA_READ:
      return "READ";
    case FA_WRITE:
      return "WRITE";
    case FA_MKDIR:
      return "MKDIR";
    case FA_RMDIR:
      return "RMDIR";
    case FA_DELETE:
      return "DELETE";
    case FA_LIST:
      return "LIST";
    case FA_CHDIR:
      return "CHDIR";
  }
  return std::to_string(mode);
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    FreeAllAccounts();
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    InstallPathPorts();
    fs::create_directories(site.Path() + "/disk");
    fs::create_directories(site.Path() + "/disk2");
    UseDrives("c=" + site.Path() + "/disk;d=" + site.Path() + "/disk2");
    site.Write("RozEverar.ini", "[IS_LOG]\nLK_DEBUG=1\nLK_FILEACCESS=1\nLK_LOGLINES=500\n");
    ini = std::make_unique<CIniFile>("RozEverar.ini");
    log = std::make_unique<CSystemLog>(*ini);
    log->onWindowLine = [this](const std::string& l) { m_Logged += l + "\n"; };
    g_pLog = log.get();
    g_Options.vfsType = 0;
    g_Options.vfsMapSpace = 1;
  }
  void TearDown() override {
    StopVfSys(1);
    FreeAllAccounts();
    g_pLog = nullptr;
    log.reset();
    std::string err;
    Drives().Load("c=/", err);
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    SetVfsRunningForAccounts(false);
    g_Options.vfsType = 0;
  }

  static void UseDrives(const std::string& table) {
    std::string err;
    ASSERT_TRUE(Drives().Load(table, err)) << err;
  }
  // A file or directory (trailing "/") below drive c: or d: ("c/ftp/a.txt").
  void Disk(const std::string& rel, const std::string& content = "x") {
    std::string p = (rel[0] == 'd' ? "disk2" : "disk") + rel.substr(1);
    if (p.back() == '/')
      std::filesystem::create_directories(site.Path() + "/" + p);
    else
      site.Write(p, content);
  }
  std::string DiskPath(const std::string& rel) const {
    return site.Path() + "/" + (rel[0] == 'd' ? "disk2" : "disk") + rel.substr(1);
  }

  // A committed, resolved user of the group "ftp" with these entries.
  CAccount* User(const std::string& name, const std::vector<EntrySpec>& entries) {
    CAccount* u = CreateUser(name, UG_USER);
    EXPECT_NE(u, nullptr);
    u->m_Uncommitted = false;
    u->m_Security.m_GroupName = "ftp";
    for (const auto& s : entries) InsertPathEntry(u->Paths(), MakePathEntry(s));
    ResolveAccount(*u);
    return u;
  }
  // Replaces a record's entries and resolves every user.
  static void SetEntries(CAccount* rec, const std::vector<EntrySpec>& entries) {
    rec->Paths().clear();
    for (const auto& s : entries) InsertPathEntry(rec->Paths(), MakePathEntry(s));
    ResolveAllUsers();
  }

  // Everything logged since the last call.
  std::string Logged() {
    log->FlushLog();
    std::string fresh;
    fresh.swap(m_Logged);
    return fresh;
  }

  // Runs GetPath for each case and checks the outcome and, for refusals, the
  // log line.
  void Check(CAccount* u, const std::vector<PathCase>& cases) {
    for (const PathCase& c : cases) {
      SCOPED_TRACE(fmt::format("'{}' in '{}' for {}", c.arg, c.cwd, ModeName(c.mode)));
      Logged();
      GetPathResult r;
      bool ok = GetPath(u, c.arg, r, c.cwd, c.mode, false);
      std::string logged = Logged();
      if (*c.real) {
        EXPECT_TRUE(ok) << logged;
        if (!ok) continue;
        EXPECT_EQ(r.realPath, c.real);
        EXPECT_EQ(r.clientPath, c.client);
      } else {
        EXPECT_FALSE(ok) << r.realPath;
        if (c.line) {
          EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        }
      }
    }
  }

  TempSite site;
  std::unique_ptr<CIniFile> ini;
  std::unique_ptr<CSystemLog> log;
  std::string m_Logged;
};

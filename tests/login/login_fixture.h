// Shared fixture of the login and directory command tests: a served
// directory outside the site (the working directory is never reachable),
// accounts imported with the accounts tool before the server starts, and
// helpers to log in and to look at connections on the server's thread.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/accounts_tool.h"
#include "accounts/password.h"
#include "control/login.h"
#include "control/user_sock.h"
#include "core/server_state.h"
#include "support/protocol_fixture.h"

using Lines = std::vector<std::string>;

// A temporary directory outside the site, removed at the end.
class ServedDir {
 public:
  ServedDir() {
    char tmpl[] = "/tmp/vireo-served-XXXXXX";
    m_Path = mkdtemp(tmpl);
  }
  ~ServedDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  const std::string& Path() const { return m_Path; }
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(m_Path) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(m_Path) / rel);
  }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::path(m_Path) / rel);
  }

 private:
  std::string m_Path;
};

// A path entry giving the served directory as mapped root and home.
inline std::string RootEntry(const std::string& path, const std::string& extra = "") {
  return R"({"path": ")" + path +
         R"(", "root": true, "home": true, "map": true, "recursive": true, "read": true,
             "list": true)" +
         extra + "}";
}

class LoginFixture : public ProtocolTest {
 protected:
  // The accounts JSON to import (the "users" list and anything beside it).
  virtual std::string AccountsJson() = 0;
  // Settings written before the server starts (lines of RozEverar.ini).
  virtual std::string Settings() { return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n"; }
  virtual void WriteMore() {}

  void WriteSite() override {
    SetPasswordCostForTest({1, 8192});
    SetWrongPasswordDelayForTest(0);
    site.Write("RozEverar.ini", Settings());
    FreeAllAccounts();
    ASSERT_TRUE(LoadAccounts());
    FreeAllAccounts();
    site.Write("in.json", AccountsJson());
    ASSERT_EQ(RunAccountsTool({"import", "in.json"}), 0);
    FreeAllAccounts();
    WriteMore();
  }
  void TearDown() override {
    ProtocolTest::TearDown();
    SetPasswordCostForTest(PasswordCost{});
    SetWrongPasswordDelayForTest(-1);
  }

  // USER and PASS; the reply to the last one sent.
  Lines Login(FtpClient& c, const std::string& user, const std::string& pass) {
    Lines r = c.Command("USER " + user);
    if (r.empty() || r.back().rfind("331 ", 0) != 0) return r;
    return c.Command("PASS " + pass);
  }
  // Runs fn on the server's thread with the newest connection (or null).
  void OnNewest(const std::function<void(CUserSock*)>& fn) {
    server->Run([&] { fn(g_Server.firstUser); });
  }

  ServedDir served;
};

// SITE commands with real logins: the login switches they set, and SHUTDOWN
// of a separate server process with every connection told.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "core/settings.h"
#include "support/site_dir.h"
#include "transfer/transfer_fixture.h"
#include "vfs/vfs.h"

namespace {
// root is a complete JSON path entry, inserted unquoted into each user's list. The anon user has
// no password and no class; it is marked to log in with an e-mail address.
std::string Users(const std::string& root) {
  return R"({"users": [
      {"name": "boss", "password": "Boss", "class": "Sysadmin", "paths": [)" +
         root + R"(]},
      {"name": "joe", "password": "Secret", "class": "User", "paths": [)" +
         root + R"(]},
      {"name": "anon", "useEmail": true, "paths": [)" +
         root + R"(]}]})";
}

class SiteLoginTest : public LoginFixture {
 protected:
  std::string AccountsJson() override { return Users(RootEntry(served.Path())); }
};

TEST_F(SiteLoginTest, CloseLetsOnlyAdministratorsIn) {
  FtpClient admin, user;
  Open(admin);
  ASSERT_EQ(Login(admin, "boss", "Boss").back().substr(0, 4), "230 ");
  EXPECT_EQ(admin.Command("SITE CLOSE"), Lines{"200 System is closed."});
  Open(user);
  // The refused login also ends the connection, so the later attempt by joe needs a new client.
  EXPECT_EQ(Login(user, "joe", "Secret"),
            (Lines{"421- System is currently closed.", "421 Control connection closed."}));
  // A fresh login is needed here: the first administrator was already in before the system was
  // closed and proves nothing about new ones.
  FtpClient admin2;
  Open(admin2);
  EXPECT_EQ(Login(admin2, "boss", "Boss").back().substr(0, 4), "230 ");
  EXPECT_EQ(admin.Command("SITE OPEN"), Lines{"200 System is open for general access."});
  FtpClient again;
  Open(again);
  EXPECT_EQ(Login(again, "joe", "Secret").back().substr(0, 4), "230 ");
}

TEST_F(SiteLoginTest, AnonDenyRefusesAnonymousLogins) {
  FtpClient admin, a, b;
  Open(admin);
  ASSERT_EQ(Login(admin, "boss", "Boss").back().substr(0, 4), "230 ");
  Open(a);
  // This login shows that anonymous access works to begin with, so the refusal further down is the
  // effect of the command.
  EXPECT_EQ(Login(a, "anon", "me@example.org").back().substr(0, 4), "230 ");
  EXPECT_EQ(admin.Command("SITE ANON DENY"), Lines{"200 Anonymous access denied"});
  Open(b);
  EXPECT_EQ(Login(b, "anon", "me@example.org"),
            (Lines{"421- Anonymous access not allowed.", "421 Control connection closed."}));
  // The switch must also have reached the settings file. The default of -1 sets a missing key
  // apart from a stored 0.
  EXPECT_EQ(CIniFile(kSettingsFile).GetInt("IS_CONSOLE", "CK_NOANON", -1), 1);
}

TEST(SiteShutdown, EveryConnectionIsToldAndTheAccountsAreSaved) {
  TempSite site;
  ServedDir served;
  SetPasswordCostForTest({1, 8192});
  site.Write("in.json", Users(RootEntry(served.Path())));
  // The import has to come before the server starts, because the accounts tool refuses a directory
  // whose server is running.
  ASSERT_EQ(RunAccountsTool({"import", "in.json"}), 0);
  FreeAllAccounts();
  // Tests running beside this one pick free ports too: a server that could
  // not listen ends at once, and another port is tried.
  std::unique_ptr<VireoProcess> server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = FreeLoopbackPort();
    site.Write(
        "RozEverar.ini",
        fmt::format("[IS_CONSOLE]\r\nCK_PORT={}\r\nCK_NOANON=0\r\nCK_MAXUSERS=1000\r\n", port));
    server = std::make_unique<VireoProcess>(site.Path(), std::vector<std::string>{"--no-console"});
    // A listener on the port may belong to another process, so our own must also still be running
    // one second later, which Wait reports as -1. Otherwise the next of up to five attempts takes
    // a new port.
    if (!VireoProcess::WaitListening(port) || server->Wait(1000) != -1) server.reset();
  }
  ASSERT_TRUE(server);
  VireoProcess& p = *server;
  // 200 users in the middle of a download (they read nothing), 5 silent.
  served.Write("big.bin", std::string(4 << 20, 'b'));
  // The 205 clients and the administrator stay below the CK_MAXUSERS of 1000 set above. The file
  // of 4,194,304 bytes must not be sent in full to a client that reads nothing, since the failed
  // downloads are counted at the end.
  constexpr int kLoggedIn = 200, kSilent = 5;
  std::vector<std::unique_ptr<FtpClient>> clients;
  // The data connections are kept here until the end; closing one early would end its download
  // before the shutdown does.
  std::vector<std::unique_ptr<DataConn>> data;
  for (int i = 0; i < kLoggedIn + kSilent; ++i) {
    auto c = std::make_unique<FtpClient>();
    ASSERT_TRUE(c->Connect(port));
    c->ReadReply();
    if (i < kLoggedIn) {
      c->Command("USER joe");
      Lines r = c->Command("PASS Secret");
      ASSERT_FALSE(r.empty()) << i;
      ASSERT_EQ(r.back().substr(0, 4), "230 ") << i;
      data.push_back(std::make_unique<DataConn>());
      ASSERT_TRUE(data.back()->Passive(*c));
      c->SendLine("RETR big.bin");
      // Only the opening 150 is read. The transfer then hangs, so the next reply on this
      // connection is the 421 of the shutdown.
      r = c->ReadReply();
      ASSERT_FALSE(r.empty()) << i;
      ASSERT_EQ(r.front().substr(0, 4), "150 ") << i;
    }
    clients.push_back(std::move(c));
  }
  FtpClient admin;
  ASSERT_TRUE(admin.Connect(port));
  admin.ReadReply();
  admin.Command("USER boss");
  admin.Command("PASS Boss");
  admin.SendLine("SITE SHUTDOWN");
  const Lines told = {"421 Server is going offline. Control connection closed."};
  // The administrator gets no 200 for the command; like the others, this connection sees only the
  // 421 and the close.
  EXPECT_EQ(admin.ReadReply(), told);
  EXPECT_TRUE(admin.WaitClosed());
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadReply(), told);
    EXPECT_TRUE(c->WaitClosed());
  }
  // The process must have ended before the accounts are loaded, or the counters might be read
  // before they are saved.
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  ASSERT_TRUE(LoadAccounts());
  CAccount* joe = FindAccount("joe", UG_USER, false);
  ASSERT_NE(joe, nullptr);
  // Joe logged in once on each of the 200 connections; the 5 silent clients and boss add nothing
  // to this count.
  EXPECT_EQ(joe->m_History.m_Logins, kLoggedIn);
  EXPECT_EQ(joe->m_History.m_FailedDownloads, kLoggedIn);  // each aborted download is booked
  FreeAllAccounts();
  SetPasswordCostForTest(PasswordCost{});
  EXPECT_NE(site.Read("LogFile.txt").find("SITE SHUTDOWN command accepted."), std::string::npos);
}
}  // namespace

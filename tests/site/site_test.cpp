// The SITE commands seen from clients: authorisation by class, the replies
// and what each command changes.
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "commands/site_commands.h"
#include "core/console_model.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "site/site_fixture.h"
#include "vfs/vfs.h"

namespace {
class SiteCommandsTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    MakeUser("root", "Sysadmin");
    MakeUser("joe", "User");
    MakeUser("guest", "Guest");
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    server->Run(
        [&] { m.assign(Console().MessageLines().begin(), Console().MessageLines().end()); });
    return m;
  }
};

TEST_F(SiteCommandsTest, AuthorisationByClass) {
  server->Run([] {
    // A user whose chain names no class at all.
    DefaultAccount()->m_Security.m_ClassName = "";
    CAccount* a = CreateUser("nobody", UG_USER);
    PathEntry e;
    e.m_Path = kDefaultPermissions;
    InsertPathEntry(a->Paths(), e);
    ResolveAccount(*a);
  });
  FtpClient admin, user, guest, none;
  OpenAs(admin, "root");
  OpenAs(user, "joe");
  OpenAs(guest, "guest");
  OpenAs(none, "nobody");
  const std::string refused = "550 Restricted command. Permission denied.";
  const struct {
    FtpClient* client;
    const char* line;
    bool allowed;
  } cases[] = {
      {&user, "SITE WHO", true},         {&user, "SITE MSGU 99999 hi", true},
      {&user, "SITE KICK 99999", false}, {&user, "SITE CLOSE", false},
      {&user, "SITE MSG hello", true},   {&guest, "SITE MSG hello", true},
      {&guest, "SITE WHO", false},       {&none, "SITE MSG hello", false},
      {&none, "SITE WHO", false},        {&admin, "SITE KICK 99999", true},
      {&admin, "SITE HELP", false},      {&admin, "SITE ICON", false},
      {&user, "SITE HELP", false},       {&admin, "SITE ANON maybe", true},
  };
  for (const auto& c : cases) {
    Lines r = c.client->Command(c.line);
    ASSERT_FALSE(r.empty()) << c.line;
    EXPECT_EQ(r.back() == refused, !c.allowed) << c.line << ": " << r.back();
  }
  EXPECT_EQ(admin.Command("SITE LN a b"), Lines{"502 Command not implemented."});
}

TEST_F(SiteCommandsTest, IconHandlerAnswersWhenAClassListNamesIt) {
  // No list names ICON by default; with one, its handler runs.
  server->Run([] { g_SiteAuth.push_back({"ICON", "ICON", "Sysadmin"}); });
  FtpClient c;
  OpenAs(c, "root");
  EXPECT_EQ(c.Command("SITE ICON"), Lines{"200 A new icon is added to the system tray."});
  server->Run([] { g_SiteAuth = DefaultSiteAuth(); });
}

TEST_F(SiteCommandsTest, WhoListsNewestFirstWithTheRequesterMarked) {
  FtpClient a, b, pre;
  long ha = OpenAs(a, "root");
  long hb = OpenAs(b, "joe");
  Open(pre);
  Lines r = a.Command("SITE WHO");
  ASSERT_EQ(r.size(), 4u);
  auto row = [](char mark, long h, const std::string& name, const std::string& state) {
    return fmt::sprintf("200- %s%05ld \\d\\d:\\d\\d %-16s %-25s %-8s", mark == '*' ? "\\*" : " ", h,
                        name, "127.0.0.1", state);
  };
  EXPECT_TRUE(std::regex_match(r[0], std::regex(row(' ', hb + 1, "prelogin ", "PRELOGIN"))))
      << r[0];
  EXPECT_TRUE(std::regex_match(r[1], std::regex(row(' ', hb, "joe ", "Idle")))) << r[1];
  EXPECT_TRUE(std::regex_match(r[2], std::regex(row('*', ha, "root ", "Idle")))) << r[2];
  EXPECT_EQ(r[3], "200 ---end---");
}

TEST_F(SiteCommandsTest, WhoWidensTheAddressColumnToTheLongestAddress) {
  FtpClient a, b;
  long ha = OpenAs(a, "root");
  long hb = OpenAs(b, "joe");
  const std::string six = "2001:db8:85a3:1234:5678:8a2e:370:7334";  // 37 characters
  WithUser(hb, [&](CUserSock* u) { u->m_PeerAddr = six; });
  Lines r = a.Command("SITE WHO");
  ASSERT_EQ(r.size(), 3u);
  auto row = [](const char* mark, long h, const std::string& name, const std::string& addr) {
    return fmt::sprintf("200- %s%05ld \\d\\d:\\d\\d %-16s %-37s Idle    ", mark, h, name, addr);
  };
  EXPECT_TRUE(std::regex_match(r[0], std::regex(row(" ", hb, "joe ", six)))) << r[0];
  EXPECT_TRUE(std::regex_match(r[1], std::regex(row("\\*", ha, "root ", "127.0.0.1")))) << r[1];
  EXPECT_EQ(r[2], "200 ---end---");
}

TEST_F(SiteCommandsTest, WhoOfThousandsOfUsersIsDelivered) {
  // Long user names make each row about 160 bytes: the whole reply is well
  // past the output cap of a connection.
  constexpr int kClients = 2000;
  std::vector<std::unique_ptr<FtpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FtpClient>());
    ASSERT_FALSE(Open(*clients.back()).empty()) << i;
    clients.back()->SendLine(fmt::sprintf("USER %05d%s", i, std::string(100, 'u')));
  }
  for (auto& c : clients) ASSERT_EQ(c->ReadReply(), Lines{"331 User name okay, Need password."});
  FtpClient a;
  OpenAs(a, "joe");
  Lines r = a.Command("SITE WHO", 20000);
  ASSERT_EQ(r.size(), kClients + 2u);
  size_t bytes = 0;
  for (const std::string& line : r) bytes += line.size() + 2;
  EXPECT_GT(bytes, kOutputQueueCap);
  EXPECT_EQ(r.back(), "200 ---end---");
  EXPECT_EQ(a.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(SiteCommandsTest, MsguReachesTheTargetInOrderAndEscaped) {
  FtpClient from, to;
  long hf = OpenAs(from, "joe");
  long ht = OpenAs(to, "root");
  std::string target = fmt::sprintf("%05ld root ", ht);
  std::string sender = fmt::sprintf("%05ld joe ", hf);
  EXPECT_EQ(from.Command(fmt::sprintf("SITE MSGU %ld first", ht)),
            Lines{"200 Message forwarded to " + target});
  EXPECT_EQ(from.Command(fmt::sprintf("SITE MSGU %05ld:[sysmsg0.txt] costs [$user] $5", ht)),
            Lines{"200 Message forwarded to " + target});
  site.Write("sysmsg0.txt", "SECRET\n");
  EXPECT_EQ(to.Command("NOOP"), (Lines{
                                    "200- Message from: " + sender,
                                    "200- first",
                                    "200- Message from: " + sender,
                                    "200- [sysmsg0.txt] costs [$user] $5",
                                    "200 Command okay.",
                                }));
  EXPECT_EQ(to.Command("NOOP"), Lines{"200 Command okay."});
  // A message of 8,000 bytes arrives whole.
  std::string big(8000, 'x');
  EXPECT_EQ(from.Command(fmt::sprintf("SITE MSGU %ld %s", ht, big)).size(), 1u);
  Lines r = to.Command("NOOP");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[1] == "200- " + big);
}

TEST_F(SiteCommandsTest, MsguRefusals) {
  FtpClient c, gone;
  OpenAs(c, "joe");
  long hg = OpenAs(gone, "root");
  gone.Command("QUIT");
  const struct {
    std::string param;
    const char* reply;
  } cases[] = {
      {"hello", "501 Invalid parameter. Message is trashed"},
      {"12", "501 Invalid parameter. Message is trashed"},
      {"12 ", "501 Invalid parameter. Message is trashed"},
      {std::to_string(hg) + " hi", "501 Bad user handle. Message is trashed."},
      {"0 hi", "501 Bad user handle. Message is trashed."},
      {"12345678901234567890 hi", "501 Bad user handle. Message is trashed."},
      {"99999999999999999999999 hi", "501 Bad user handle. Message is trashed."},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.Command("SITE MSGU " + k.param), Lines{k.reply}) << k.param;
}

TEST_F(SiteCommandsTest, MsguToAUserWhoNeverReadsIsBounded) {
  FtpClient c, quiet;
  OpenAs(c, "joe");
  long hq = OpenAs(quiet, "root");
  std::string msg = fmt::sprintf("SITE MSGU %ld %s", hq, std::string(8000, 'm'));
  int forwarded = 0;
  for (int i = 0; i < 20; ++i)
    if (c.Command(msg).back().rfind("200 ", 0) == 0) ++forwarded;
  EXPECT_EQ(forwarded, 8);  // 8 x 8 KB fit below the 64 KB limit
  EXPECT_EQ(c.Command(msg),
            Lines{"550 The user has too many pending messages. Message is trashed."});
  EXPECT_EQ(quiet.Command("NOOP").size(), 8u * 2 + 1);
}

TEST_F(SiteCommandsTest, MsgGoesToTheConsoleAndTheLog) {
  FtpClient c;
  long h = OpenAs(c, "guest");
  std::string longText(100, 'a');
  EXPECT_EQ(c.Command("SITE MSG " + longText), Lines{"215 Message is sent to the system console."});
  std::string shown = "*" + std::string(81, 'a');
  EXPECT_EQ(Messages().front(), fmt::sprintf("%05ld guest  %s", h, shown));
  EXPECT_NE(Log().find("MSG: " + shown), std::string::npos);
}

TEST_F(SiteCommandsTest, KickAnotherAndOneself) {
  FtpClient admin, victim, user;
  long ha = OpenAs(admin, "root");
  long hv = OpenAs(victim, "joe");
  std::string victimName = fmt::sprintf("%05ld joe ", hv);
  EXPECT_EQ(admin.Command(fmt::sprintf("SITE KICK %ld", hv)),
            Lines{"200 User " + victimName + " is kicked off the system."});
  EXPECT_EQ(victim.ReadReply(),
            Lines{fmt::sprintf("421 You are logged off by %05ld root . Goodbye.", ha)});
  EXPECT_TRUE(victim.WaitClosed());
  EXPECT_EQ(admin.Command(fmt::sprintf("SITE KICK %ld", hv)), Lines{"501 Bad user handle."});
  EXPECT_EQ(admin.Command("SITE KICK x"), Lines{"501 Bad user handle."});
  EXPECT_NE(Log().find("User " + victimName + " is kicked off the system."), std::string::npos);
  std::string self = fmt::sprintf("%05ld root ", ha);
  admin.SendLine(fmt::sprintf("SITE KICK %ld", ha));
  EXPECT_EQ(admin.ReadReply(), Lines{"200 User " + self + " is kicked off the system."});
  EXPECT_EQ(admin.ReadReply(), Lines{"421 You are logged off by " + self + ". Goodbye."});
  EXPECT_TRUE(admin.WaitClosed());
}

TEST_F(SiteCommandsTest, DisableAndEnableAccounts) {
  FtpClient c;
  OpenAs(c, "root");
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"SITE DISABLE USER joe", "200 Account joe Disabled"},
      {"SITE DISABLE group \t  ftp", "200 Account ftp Disabled"},
      {"SITE ENABLE CLASS guest", "200 Account Guest Enabled"},
      {"SITE DISABLE USER", "501 Invalid parameter."},
      {"SITE DISABLE USER ", "501 Invalid parameter."},
      {"SITE DISABLE PERSON joe", "501 Invalid parameter."},
      {"SITE DISABLE USER nobody", "501 Target not found."},
      {"SITE DISABLE CLASS joe", "501 Target not found."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  server->Run([] {
    EXPECT_EQ(FindAccount("joe", UG_USER, false)->m_LoginDisabled, 1);
    EXPECT_EQ(FindAccount("ftp", UG_GROUP, false)->m_LoginDisabled, 1);
    EXPECT_EQ(FindAccount("Guest", UG_CLASS, false)->m_LoginDisabled, 0);
  });
  EXPECT_NE(Log().find("Account joe Disabled"), std::string::npos);
}

TEST_F(SiteCommandsTest, SwitchesAreShownAndWritten) {
  FtpClient c;
  OpenAs(c, "root");
  auto values = [&] {
    std::pair<int, int> v;
    server->Run([&] { v = {g_Console.noLogin, g_Console.noAnon}; });
    CIniFile ini(kSettingsFile);
    EXPECT_EQ(ini.GetInt("IS_CONSOLE", "CK_NOLOGIN", -1), v.first);
    EXPECT_EQ(ini.GetInt("IS_CONSOLE", "CK_NOANON", -1), v.second);
    return v;
  };
  EXPECT_EQ(c.Command("SITE CLOSE"), Lines{"200 System is closed."});
  EXPECT_EQ(values(), std::make_pair(1, 1));
  EXPECT_EQ(c.Command("SITE ANON allow"), Lines{"200 Anonymous access allowed"});
  EXPECT_EQ(values(), std::make_pair(1, 0));
  EXPECT_EQ(c.Command("SITE OPEN"), Lines{"200 System is open for general access."});
  EXPECT_EQ(c.Command("SITE ANON DENY"), Lines{"200 Anonymous access denied"});
  EXPECT_EQ(values(), std::make_pair(0, 1));
  EXPECT_EQ(c.Command("SITE ANON DENY "), Lines{"501 Bad parameter. Must be ALLOW or DENY."});
  EXPECT_NE(Log().find("Anonymous access allowed"), std::string::npos);
}

// The tree serves a directory outside the site.
class SiteTreeTest : public SiteCommandsTest {
 protected:
  void WriteSite() override {
    served = mkdtemp(tmpl);
    site.Write("RozEverar.ini",
               "[Options Tab]\r\nAutostart VfSys=1\r\nVfSys Path=c:" + served + "\r\n");
    for (const char* name : {"a.txt", "b[$user].txt", "c.bin"})
      std::ofstream(served + "/" + name) << name;
  }
  void TearDown() override {
    SiteCommandsTest::TearDown();
    std::filesystem::remove_all(served);
  }
  char tmpl[32] = "/tmp/vireo-tree-XXXXXX";
  std::string served;
};

TEST_F(SiteTreeTest, ChangesReportEachFileInFrontOfTheReply) {
  FtpClient admin;
  long h = OpenAs(admin, "root");
  std::string dir;
  WithUser(h, [&](CUserSock* u) {
    ASSERT_NE(g_pVfSys, nullptr);
    dir = u->m_CurDirServer = "";  // the served directory is the tree's root
  });
  EXPECT_EQ(admin.Command("SITE CHMOD 640 *.txt"),
            (Lines{"200- a.txt", "200- b[$user].txt", "200 OK"}));
  EXPECT_EQ(admin.Command("SITE CHOWN joe *.nothing"),
            (Lines{"500- File not found", "500 chown failed"}));
  EXPECT_EQ(
      admin.Command("SITE CHGRP User"),
      (Lines{"500- Usage: chgrp NewGroup pattern",
             "500- Please note that the FTP class is used as UNIX group", "500 chgrp failed"}));
  EXPECT_EQ(admin.Command("SITE CHOWN joe c.bin"), (Lines{"200- c.bin", "200 OK"}));
  server->Run([&] {
    VfSysEntry* a = g_pVfSys->FindEntry(dir + "\\a.txt");
    VfSysEntry* c = g_pVfSys->FindEntry(dir + "\\c.bin");
    ASSERT_TRUE(a && c) << dir;
    EXPECT_EQ(a->m_Mode & 0777, 0640u);
    EXPECT_NE(c->m_Mode & 0777, 0640u);
    ASSERT_NE(c->m_Owner, nullptr);
    EXPECT_EQ(*c->m_Owner, "joe");
  });
}
}  // namespace

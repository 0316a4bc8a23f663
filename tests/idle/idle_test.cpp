// Idle time-outs with a moved clock, and the operator's kick.
#include "control/idle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "core/settings.h"
#include "site/site_fixture.h"

namespace {
class IdleTest : public SiteTest {
 protected:
  // The idle rules on their own: no login deadline unless a case sets one.
  void SetUp() override {
    SiteTest::SetUp();
    SetLoginTimeout(0);
  }
  void TearDown() override {
    SetLoginTimeout(NetworkValues{}.loginTimeout);
    SiteTest::TearDown();
  }
  void SetLoginTimeout(int seconds) {
    if (server) server->Run([seconds] { g_Network.loginTimeout = seconds; });
  }
  // Moves the clock and runs one idle pass on the server thread.
  void After(long seconds) {
    server->Run([seconds] {
      AdvanceClockForTest(seconds);
      CheckIdleUsers();
    });
  }
  // Sets the system time by seconds (no time passes) and runs one idle pass.
  void JumpWallClock(long seconds) {
    server->Run([seconds] {
      JumpWallClockForTest(seconds);
      CheckIdleUsers();
    });
  }
  bool Connected(long handle) {
    bool found = false;
    WithUser(handle, [&](CUserSock* u) { found = u != nullptr; });
    return found;
  }
  long NewestHandle() {
    long h = 0;
    server->Run([&] { h = g_Server.firstUser ? g_Server.firstUser->m_Handle : 0; });
    return h;
  }
};

TEST_F(IdleTest, SilentConnectionGoesAfterFiveMinutes) {
  FtpClient c;
  Open(c);
  long h = NewestHandle();
  After(299);  // a second may pass in real time: still at most 300
  EXPECT_TRUE(Connected(h));
  After(2);
  EXPECT_FALSE(Connected(h));
  EXPECT_EQ(c.ReadReply(), Lines{"421 Login idletime limit of 5 minutes expired. Goodbye."});
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_NE(Log().find("Idle time expired. Logging user off."), std::string::npos);
}

TEST_F(IdleTest, ActivityRestartsTheCount) {
  FtpClient c;
  Open(c);
  long h = NewestHandle();
  After(200);
  c.SendRaw("NO");  // an incomplete line counts as activity too
  c.Command("OP");
  After(200);
  EXPECT_TRUE(Connected(h));
  After(101);
  EXPECT_FALSE(Connected(h));
}

TEST_F(IdleTest, SettingTheSystemClockDisconnectsNobody) {
  MakeUser("own", "User", 2);
  FtpClient pre, early, late;
  Open(pre);
  long hp = NewestHandle();
  long he = OpenAs(early, "own");
  JumpWallClock(2 * 3600);
  EXPECT_TRUE(Connected(hp));
  EXPECT_TRUE(Connected(he));
  // Set back a month, a login meanwhile, and the clock put right again.
  JumpWallClock(-30L * 24 * 3600);
  long hl = OpenAs(late, "own");
  JumpWallClock(30L * 24 * 3600 - 2 * 3600);
  for (long h : {hp, he, hl}) EXPECT_TRUE(Connected(h)) << h;
  EXPECT_EQ(late.Command("NOOP"), Lines{"200 Command okay."});
  // Real idle time still counts.
  After(12);
  After(121);
  EXPECT_FALSE(Connected(he));
  EXPECT_FALSE(Connected(hl));
  EXPECT_TRUE(Connected(hp));
}

TEST_F(IdleTest, LoginDeadlineIsNotExtendedByBytes) {
  MakeUser("member", "User");
  struct Case {
    int timeout;
    std::string reply;
  };
  for (const Case& k : {Case{60, "421 Login timed out."},
                        Case{300, "421 Login idletime limit of 5 minutes expired. Goodbye."}}) {
    SCOPED_TRACE(k.timeout);
    SetLoginTimeout(k.timeout);
    FtpClient pre, named, logged;
    Open(pre);
    long hp = NewestHandle();
    Open(named);
    long hn = NewestHandle();
    long hl = OpenAs(logged, "member");
    EXPECT_EQ(named.Command("USER nobody"), Lines{"331 User name okay, Need password."});
    for (int i = 0; i < 4; ++i) {  // a byte now and then
      After(k.timeout / 5);
      pre.SendRaw("N");
    }
    EXPECT_TRUE(Connected(hp));
    After(k.timeout / 5 + 1);
    EXPECT_FALSE(Connected(hp));
    EXPECT_FALSE(Connected(hn));
    EXPECT_EQ(pre.ReadReply(), Lines{k.reply});
    EXPECT_EQ(named.ReadReply(), Lines{k.reply});
    EXPECT_TRUE(pre.WaitClosed());
    EXPECT_TRUE(Connected(hl));
    EXPECT_EQ(logged.Command("NOOP"), Lines{"200 Command okay."});
  }
  EXPECT_NE(Log().find("Login time limit expired. Logging user off."), std::string::npos);
}

TEST_F(IdleTest, LimitsByInheritance) {
  MakeUser("own", "User", 2);     // own limit 2 minutes over the class's 30
  MakeUser("member", "User", 0);  // the class's 30 minutes
  MakeUser("unlimited", "User", 0);
  server->Run([] {
    // Every level of this user's chain says 0: no limit.
    CAccount* u = FindAccount("unlimited", UG_USER, false);
    u->m_Security.m_ClassName = "Guest";
    FindAccount("Guest", UG_CLASS, false)->m_History.m_MaxIdle = 0;
    DefaultAccount()->m_History.m_MaxIdle = 0;
    ResolveAccount(*u);
  });
  FtpClient a, b, n;
  long ha = OpenAs(a, "own"), hb = OpenAs(b, "member"), hn = OpenAs(n, "unlimited");
  After(121);
  EXPECT_FALSE(Connected(ha));
  EXPECT_EQ(a.ReadReply(), Lines{"421 Idletime of 2 minutes expired. Goodbye."});
  After(30 * 60 - 123);
  EXPECT_TRUE(Connected(hb));
  After(13);
  EXPECT_FALSE(Connected(hb));
  EXPECT_EQ(b.ReadReply(), Lines{"421 Idletime of 30 minutes expired. Goodbye."});
  After(30 * 24 * 3600);
  EXPECT_TRUE(Connected(hn));
  EXPECT_EQ(n.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(IdleTest, LoggedInConnectionsAreExaminedEveryElevenSeconds) {
  MakeUser("member", "User");
  FtpClient logged, silent;
  OpenAs(logged, "member");
  After(11);  // examines the logged-in connection
  Open(silent);
  long hs = NewestHandle();
  After(299);  // examined again; the silent one is not over its limit yet
  EXPECT_TRUE(Connected(hs));
  After(5);  // over its limit, but only 5 s after the last examination
  EXPECT_TRUE(Connected(hs));
  After(6);
  EXPECT_FALSE(Connected(hs));
  EXPECT_EQ(silent.ReadReply(), Lines{"421 Login idletime limit of 5 minutes expired. Goodbye."});
}

TEST_F(IdleTest, KickWithDenyAndDisableReachesTheDatabase) {
  MakeUser("pat", "User");
  FtpClient c, pre;
  long h = OpenAs(c, "pat");
  Open(pre);
  long hp = NewestHandle();
  bool kicked = false, gone = true;
  server->Run([&] {
    kicked = KickUser(h, true, true);
    gone = KickUser(h, false, false);
  });
  EXPECT_TRUE(kicked);
  EXPECT_FALSE(gone);
  EXPECT_EQ(c.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
  EXPECT_TRUE(c.WaitClosed());
  // A connection without account is only closed.
  server->Run([&] { kicked = KickUser(hp, true, true); });
  EXPECT_TRUE(kicked);
  EXPECT_EQ(pre.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
  server.reset();  // the exit saves the accounts
  ASSERT_TRUE(LoadAccounts(nullptr));
  CAccount* a = FindAccount("pat", UG_USER, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->m_AccessList.m_DenyMasks, "127.0.0.1");
  EXPECT_EQ(a->m_LoginDisabled, 1);
  EXPECT_FALSE(IsIpAllowed(*a, "127.0.0.1"));
  EXPECT_EQ(DefaultAccount()->m_AccessList.m_DenyMasks, "");
  FreeAllAccounts();
}

TEST_F(IdleTest, ThousandSilentConnectionsAllGoAndLeaveNothingBehind) {
  int socketsBefore = 0;
  server->Run([&] { socketsBefore = CSock::InUse(); });
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<FtpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FtpClient>());
    ASSERT_FALSE(Open(*clients.back()).empty()) << i;
  }
  int online = 0;
  server->Run([&] { online = g_Server.usersOnline; });
  EXPECT_EQ(online, kClients);
  After(301);
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadReply(), Lines{"421 Login idletime limit of 5 minutes expired. Goodbye."});
    EXPECT_TRUE(c->WaitClosed());
  }
  clients.clear();
  int sockets = -1, closing = -1;
  for (int i = 0; i < 300 && (sockets != socketsBefore || closing != 0); ++i) {
    server->Run([&] {
      online = g_Server.usersOnline;
      sockets = CSock::InUse();
      closing = CSock::ClosingInBackground();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(online, 0);
  EXPECT_EQ(sockets, socketsBefore);
  EXPECT_EQ(closing, 0);
}
}  // namespace

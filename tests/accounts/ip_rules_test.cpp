// IP masks, address checks, banned names and the login operations.
#include "accounts/ip_rules.h"

#include <gmock/gmock.h>

#include "accounts/account.h"
#include "accounts_fixture.h"

TEST(IpMask, ParseTable) {
  struct {
    const char* text;
    bool ok;
    IpMask pairs;
  } cases[] = {
      {"192.168.1.5", true, {{{192, 192}, {168, 168}, {1, 1}, {5, 5}}}},
      {"10.*.*.*", true, {{{10, 10}, {0, 255}, {0, 255}, {0, 255}}}},
      {"130.67.0-127.*", true, {{{130, 130}, {67, 67}, {0, 127}, {0, 255}}}},
      {" 1 . 2 . 3 . 4 ", true, {{{1, 1}, {2, 2}, {3, 3}, {4, 4}}}},
      {"1.2.9-3.4", true, {{{1, 1}, {2, 2}, {9, 3}, {4, 4}}}},
      {"0.0.0.0", true, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
      {"255.255.255.255", true, {{{255, 255}, {255, 255}, {255, 255}, {255, 255}}}},
  };
  for (const auto& c : cases) {
    IpMask m{};
    EXPECT_EQ(ParseIpMask(c.text, &m), c.ok) << c.text;
    EXPECT_EQ(m, c.pairs) << c.text;
  }
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.4.5",
                          "1*.2.3.4",
                          "*1.2.3.4",
                          "1.2.3-*.4",
                          "256.1.1.1",
                          "1.2.3.256",
                          "1.2.3.4-256",
                          "1..2.3",
                          ".1.2.3",
                          "1.2.3.",
                          "-5.1.1.1",
                          "1-2-3.1.1.1",
                          "a.b.c.d",
                          "1.2.3.4;",
                          "1.2.3.4-",
                          "**.1.1.1",
                          "1.2.*5.4",
                          "99999999999.1.1.1",
                          "1.2.3.4 5 6 7 . 1"}) {
    IpMask m{};
    EXPECT_FALSE(ParseIpMask(bad, &m)) << bad;
    EXPECT_EQ(m, IpMask{}) << bad;  // untouched
  }
}

TEST(IpMask, MatchTable) {
  struct {
    const char* addr;
    const char* list;
    bool match;
  } cases[] = {
      {"10.0.0.1", "10.*.*.*", true},
      {"10.255.255.255", "10.*.*.*", true},
      {"11.0.0.1", "10.*.*.*", false},
      {"130.67.127.9", "130.67.0-127.*", true},
      {"130.67.128.9", "130.67.0-127.*", false},
      {"1.2.3.4", "bad;1.2.3.4", true},  // a bad mask matches nothing, the rest applies
      {"1.2.5.4", "1.2.9-3.4", false},   // low above high matches nothing
      {"1.2.3.4", "", false},
      {"host.example", "0.0.0.0", true},  // not dotted decimal -> 0.0.0.0
      {"::ffff:1.2.3.4", "1.2.3.4", false},
      {"1.2.3.4", "5.5.5.5; 1.2.3.*", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchIpList(c.addr, c.list), c.match) << c.addr << " " << c.list;
  EXPECT_EQ(FirstInvalidMask("1.2.3.4;;10.*.*.*; "), "");
  EXPECT_EQ(FirstInvalidMask("1.2.3.4;1.2.3"), "1.2.3");
}

class LoginRulesTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    CreateBuiltinAccounts();
    def = FindAccount("System", UG_DEFAULT, true);
    grp = Make("staff", UG_GROUP);
    user = Make("joe", UG_USER);
    user->m_Security.m_GroupName = "staff";
    user->m_Security.m_ClassName = "User";
    ResolveAllUsers();
  }
  CAccount *def, *grp, *user;
};

TEST_F(LoginRulesTest, AbsoluteDefaultRefusesAtConnectionOnly) {
  def->m_AccessList.m_Absolute = 1;
  def->m_AccessList.m_DenyMasks = "10.*.*.*";
  def->m_AccessList.m_AllowMasks = "10.1.*.*";
  user->m_AccessList.m_AllowMasks = "10.2.*.*";
  EXPECT_FALSE(IsIpBanned("10.1.2.3"));
  EXPECT_TRUE(IsIpBanned("10.2.3.4"));
  EXPECT_FALSE(IsIpBanned("192.168.0.1"));
  // Absolute masks are not applied again at USER.
  EXPECT_TRUE(IsIpAllowed(*user, "10.2.3.4"));
  def->m_AccessList.m_Absolute = 0;
  EXPECT_FALSE(IsIpBanned("10.2.3.4"));
}

TEST_F(LoginRulesTest, AllowAtAnyLevelLiftsDenyAtAnyLevel) {
  grp->m_AccessList.m_DenyMasks = "10.*.*.*";
  user->m_AccessList.m_AllowMasks = "10.1.*.*";
  EXPECT_TRUE(IsIpAllowed(*user, "10.1.2.3"));
  EXPECT_FALSE(IsIpAllowed(*user, "10.2.3.4"));
  EXPECT_TRUE(IsIpAllowed(*user, "11.0.0.1"));
  AddDenyMask(*user, "11.0.0.1");
  AddDenyMask(*user, "12.0.0.1");
  EXPECT_EQ(user->m_AccessList.m_DenyMasks, "11.0.0.1;12.0.0.1");
  EXPECT_FALSE(IsIpAllowed(*user, "12.0.0.1"));
}

TEST_F(LoginRulesTest, NoDefaultRecordRefusesEverything) {
  ASSERT_TRUE(DeleteAccount("System", UG_DEFAULT));
  EXPECT_TRUE(IsIpBanned("1.2.3.4"));
  EXPECT_FALSE(IsIpAllowed(*user, "1.2.3.4"));
}

TEST(BannedFiles, PatternTable) {
  struct {
    const char* pat;
    const char* name;
    bool match;
  } cases[] = {
      {"*.exe", "setup.EXE", true},
      {"*.exe", "setup.exe.txt", false},
      {"*.exe", "my.setup.exe", false},
      {"core", "CORE", true},
      {"core", "core2", false},
      {"a*", "Abc", true},
      {"a*", "b", false},
      {"?x", "ax", true},
      {"?x", "x", false},
      {"*", "", true},
      {"a*c", "abc", true},
      {"a*c", "abd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchBannedPattern(c.pat, c.name), c.match) << c.pat << " " << c.name;
}

TEST_F(LoginRulesTest, BannedFilesAndDenyOverwriteAtAnyLevel) {
  def->m_BannedFiles.m_BannedFiles = "*.exe\r\n\r\ncore";
  grp->m_BannedFiles.m_BannedFiles = "secret\n";
  EXPECT_TRUE(IsBannedFile(*user, "SETUP.exe"));
  EXPECT_TRUE(IsBannedFile(*user, "core"));
  EXPECT_TRUE(IsBannedFile(*user, "Secret"));
  EXPECT_FALSE(IsBannedFile(*user, "readme.txt"));
  EXPECT_FALSE(DenyOverwrite(*user));
  FindAccount("User", UG_CLASS, true)->m_BannedFiles.m_DenyOverwrite = 1;
  EXPECT_TRUE(DenyOverwrite(*user));
}

TEST_F(LoginRulesTest, CheckMaxLoginsCountsOnlyTheUsersOwnUses) {
  grp->m_History.m_MaxLogins = 2;
  CAccount* other = Make("ann", UG_USER);
  other->m_Security.m_GroupName = "staff";
  ResolveAccount(*other);
  AddLock(*other);
  AddLock(*other);
  for (int i = 1; i <= 3; ++i) {
    AddLock(*user);
    EXPECT_EQ(user->CheckMaxLogins(), i <= 2) << i;
  }
  EXPECT_TRUE(other->CheckMaxLogins());
}

TEST_F(LoginRulesTest, CheckEmailPassword) {
  user->m_Security.m_UseEmail = 1;
  std::string t = "me@";
  EXPECT_TRUE(user->CheckEmailPassword(t, "1.2.3.4"));  // validation off
  EXPECT_EQ(t, "me@");
  user->m_Security.m_ValidateEmail = 1;
  EXPECT_TRUE(user->CheckEmailPassword(t, "1.2.3.4"));
  EXPECT_EQ(t, "me@1.2.3.4");
  for (const char* bad : {"", "@host", "nobody"}) {
    std::string b = bad;
    EXPECT_FALSE(user->CheckEmailPassword(b, "1.2.3.4")) << bad;
  }
  t = "a@b";
  EXPECT_TRUE(user->CheckEmailPassword(t, "1.2.3.4"));
  EXPECT_EQ(t, "a@b");
}

TEST_F(LoginRulesTest, GreetingsInOrderAndDeleteWhenSent) {
  CAccount* cls = FindAccount("User", UG_CLASS, true);
  def->m_Greeting.m_Greeting = "D";
  cls->m_Greeting.m_Greeting = "C";
  cls->m_Greeting.m_DeleteWhenSent = 1;
  user->m_Greeting.m_Greeting = "U";
  CAccount* other = Make("ann", UG_USER);
  other->m_Security.m_ClassName = "User";
  ResolveAccount(*other);
  std::string out;
  user->GetGreetings(out);
  EXPECT_EQ(out, "D\r\nC\r\nU\r\n");
  out.clear();
  other->GetGreetings(out);
  EXPECT_EQ(out, "D\r\n");  // the class greeting went with the first login
}

TEST_F(LoginRulesTest, LoginCountersAtEveryLevel) {
  user->RecordFailedLogin();
  user->RecordFailedLogin();
  EXPECT_EQ(user->GetFailedSequence(), 2);
  EXPECT_EQ(grp->m_History.m_FailedTotal, 2);
  EXPECT_EQ(def->m_History.m_FailedSequence, 2);
  EXPECT_EQ(user->RecordLogin(), 1);
  EXPECT_EQ(user->GetFailedSequence(), 0);
  EXPECT_EQ(user->GetFailedTotal(), 2);
  EXPECT_EQ(def->m_History.m_Logins, 1);
  EXPECT_NE(grp->m_FirstLogin, 0u);
  user->SetLoginDisabled(1);
  EXPECT_FALSE(user->CanLogin(false, false));
}

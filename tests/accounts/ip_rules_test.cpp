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
      {"host.example", "0.0.0.0", true},    // not dotted decimal -> 0.0.0.0
      {"::ffff:1.2.3.4", "1.2.3.4", true},  // an IPv4-mapped address is the IPv4 client
      {"1.2.3.4", "5.5.5.5; 1.2.3.*", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchIpList(c.addr, c.list), c.match) << c.addr << " " << c.list;
  EXPECT_EQ(FirstInvalidMask("1.2.3.4;;10.*.*.*; "), "");
  EXPECT_EQ(FirstInvalidMask("1.2.3.4;1.2.3"), "1.2.3");
}

TEST(IpMask, PrefixAndIpv6Table) {
  const struct {
    const char* mask;
    const char* addr;
    bool match;
  } cases[] = {
      // IPv4 prefixes, their edges and the bits below them.
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {" 192.168.1.0 / 24 ", "192.168.1.77", true},
      // IPv6 addresses and prefixes, whatever their spelling.
      {"::1", "::1", true},
      {"::1/128", "::1", true},
      {"::1", "::2", false},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"2001:DB8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::1/127", "2001:db8::", true},
      {"::/0", "2001:db8::1", true},
      {"fe80::/10", "fe80::1%eth0", true},
      {"fe80::1%eth0", "fe80::1%eth1", true},  // zones are ignored
      {"fe80::%eth0/64", "fe80::9", true},
      {" 2001:db8:: / 32 ", "2001:db8::1", true},
      // The families stay apart: mapped addresses are IPv4 clients.
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", false},
      {"127.*.*.*", "::1", false},
      {"0.0.0.0", "::1", false},
      {"0.0.0.0/1", "::1", false},
      {"1.2.3.0/24", "::ffff:1.2.3.9", true},
      {"1.2.3.*", "::ffff:1.2.3.9", true},
      {"::ffff:10.0.0.0/104", "10.20.30.40", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:1.2.3.4", "1.2.3.4", true},
      {"::ffff:0:0/95", "1.2.3.4", false},
      {"::ffff:0:0/95", "::fffe:0:1", true},
      // A mask of the whole IPv4 space still means everybody.
      {"*.*.*.*", "::1", true},
      {"0.0.0.0/0", "2001:db8::1", true},
      {"0-255.0-255.0-255.0-255", "2001:db8::1", true},
      {"0-255.0-255.0-255.0-254", "2001:db8::1", false},
      // A malformed mask matches nothing, the rest of its list still applies.
      {"bad;::1", "::1", true},
      {"2001:db8::/129;10.0.0.0/33", "2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchIpList(c.addr, c.mask), c.match) << c.mask << " / " << c.addr;

  AddressMask m;
  ASSERT_TRUE(ParseAddressMask("172.16.9.9/12", &m));
  EXPECT_EQ(m.family, 4);
  EXPECT_EQ(m.v4, (IpMask{{{172, 172}, {16, 31}, {0, 255}, {0, 255}}}));
  ASSERT_TRUE(ParseAddressMask("2001:db8:abcd::1/36", &m));
  EXPECT_EQ(m.family, 6);
  EXPECT_EQ(m.prefix, 36);
  EXPECT_EQ(m.v6, (std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0xa0}));
  ASSERT_TRUE(ParseAddressMask("130.67.0-127.*", &m));  // the dotted form as before
  EXPECT_EQ(m.v4, (IpMask{{{130, 130}, {67, 67}, {0, 127}, {0, 255}}}));

  for (const char* bad : {"10.0.0.0/33",
                          "10.0.0.0/",
                          "10.0.0.0/-1",
                          "10.0.0.0/+8",
                          "10.0.0.0/8/8",
                          "/8",
                          "10.0.0/8",
                          "10.*.0.0/8",
                          "10.0.0.0-5/8",
                          "10.0.0.0/0x8",
                          "1.2.3.4/0008",
                          "2001:db8::/129",
                          "2001:db8:::/32",
                          "1::2::3",
                          "12345::",
                          "::g",
                          ":1::",
                          "1::2:",
                          "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7",
                          "fe80::1%",
                          "fe80::/10%eth0",
                          "[::1]",
                          "[::1]/128",
                          "::/",
                          "::1.2.3.4.5",
                          "::1;",
                          "::*",
                          "::1-2",
                          "*::"}) {
    AddressMask untouched;
    untouched.prefix = 77;
    EXPECT_FALSE(ParseAddressMask(bad, &untouched)) << bad;
    EXPECT_EQ(untouched.prefix, 77) << bad;
    EXPECT_FALSE(MatchIpList("2001:db8::1", bad)) << bad;
    EXPECT_FALSE(MatchIpList("10.0.0.1", bad)) << bad;
  }
  // The dotted parser keeps its own form only.
  EXPECT_FALSE(ParseIpMask("10.0.0.0/8", nullptr));
  EXPECT_FALSE(ParseIpMask("::1", nullptr));
  EXPECT_EQ(FirstInvalidMask("10.0.0.0/8; 2001:db8::/32;::1"), "");
  EXPECT_EQ(FirstInvalidMask("::1;1.2.3.4/40"), "1.2.3.4/40");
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

TEST_F(LoginRulesTest, Ipv6ClientsMeetTheSameChecks) {
  // A default record that lets only the local network in keeps IPv6
  // strangers out as well.
  def->m_AccessList.m_Absolute = 1;
  def->m_AccessList.m_DenyMasks = "*.*.*.*";
  def->m_AccessList.m_AllowMasks = "192.168.*.*;::1;fd00::/8";
  EXPECT_FALSE(IsIpBanned("::1"));
  EXPECT_FALSE(IsIpBanned("fd12:3456::9"));
  EXPECT_TRUE(IsIpBanned("2001:db8::7"));
  EXPECT_TRUE(IsIpBanned("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsIpBanned("::ffff:192.168.3.4"));
  def->m_AccessList = {};
  grp->m_AccessList.m_DenyMasks = "2001:db8::/32";
  user->m_AccessList.m_AllowMasks = "2001:db8:1::/48";
  EXPECT_TRUE(IsIpAllowed(*user, "2001:db8:1::5"));
  EXPECT_FALSE(IsIpAllowed(*user, "2001:db8:2::5"));
  EXPECT_TRUE(IsIpAllowed(*user, "10.0.0.1"));
  // A kick that denies the address adds it as a mask of its own.
  EXPECT_TRUE(IsIpAllowed(*user, "2001:db9::9"));
  AddDenyMask(*user, "2001:db9::9");
  AddDenyMask(*user, "fe80::1%eth0");
  EXPECT_FALSE(IsIpAllowed(*user, "2001:db9::9"));
  EXPECT_FALSE(IsIpAllowed(*user, "fe80::1%eth0"));
  EXPECT_EQ(FirstInvalidMask(user->m_AccessList.m_DenyMasks), "");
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

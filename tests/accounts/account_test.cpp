// Account records: lists, lookup, built-ins, resolution and inheritance.
#include "accounts/account.h"

#include <gmock/gmock.h>

#include "accounts_fixture.h"

using ::testing::ElementsAre;

TEST_F(AccountsTest, ListsAreSortedCaseFoldedAndNamesUniquePerKind) {
  for (const char* n : {"bob", "Alice", "_x", "carol", "\\top"})
    ASSERT_NE(CreateUser(n, UG_USER), nullptr);
  EXPECT_THAT(Names(UG_USER), ElementsAre("\\top", "_x", "Alice", "bob", "carol"));
  EXPECT_EQ(CreateUser("BOB", UG_USER), nullptr);
  EXPECT_NE(CreateUser("bob", UG_CLASS), nullptr);  // another kind may hold the name
  EXPECT_EQ(CreateUser("x", 7), nullptr);
}

TEST_F(AccountsTest, FindHidesUncommittedUnlessAsked) {
  CAccount* a = CreateUser("Anonymous", UG_USER);
  EXPECT_EQ(FindAccount("ANONYMOUS", UG_USER, false), nullptr);
  EXPECT_EQ(FindAccount("ANONYMOUS", UG_USER, true), a);
  ResolveAccount(*a);
  EXPECT_EQ(FindAccount("anonymous", UG_USER, false), a);
  EXPECT_EQ(FindAccount("anonymous", UG_GROUP, true), nullptr);
}

TEST_F(AccountsTest, DeleteUnlinksHeadAndRefusesRecordsInUse) {
  Make("a", UG_USER);
  Make("b", UG_USER);
  EXPECT_TRUE(DeleteAccount("A", UG_USER));
  EXPECT_THAT(Names(UG_USER), ElementsAre("b"));
  AddLock(*FindAccount("b", UG_USER, true));
  EXPECT_FALSE(DeleteAccount("b", UG_USER));
  ReleaseLock(*FindAccount("b", UG_USER, true));
  EXPECT_TRUE(DeleteAccount("b", UG_USER));
  EXPECT_EQ(FirstAccount(UG_USER), nullptr);
  EXPECT_FALSE(DeleteAccount("nobody", UG_USER));
}

TEST_F(AccountsTest, NewDatabaseBuiltinsGiveFtpVisitorAndSlashHome) {
  CreateBuiltinAccounts();
  EXPECT_THAT(Names(UG_CLASS), ElementsAre("Guest", "Sysadmin", "User", "Visitor"));
  EXPECT_THAT(Names(UG_GROUP), ElementsAre("ftp"));
  CAccount* sys = FindAccount("System", UG_DEFAULT, true);
  ASSERT_NE(sys, nullptr);
  ASSERT_EQ(sys->Paths().size(), 3u);
  auto it = sys->Paths().begin();
  EXPECT_EQ(it->m_Path, kDefaultPermissions);
  EXPECT_EQ(it->m_Flags.m_Read, 1u);
  EXPECT_EQ(it->m_Flags.m_Write, 0u);
  ++it;
  EXPECT_EQ(it->m_Path, "\\");
  EXPECT_TRUE(it->m_Flags.m_Root && it->m_Flags.m_Home && it->m_Flags.m_Recursive);
  EXPECT_EQ(it->m_Flags.m_Read, 0u);
  EXPECT_EQ(it->m_Flags.m_List, 1u);
  ++it;  // the working directory, denied
  EXPECT_EQ(it->m_Path.substr(0, 3), "c:\\");
  EXPECT_TRUE(it->m_Flags.m_Deny && it->m_Flags.m_Recursive);

  CAccount* anon = FindAccount("anonymous", UG_USER, false);
  ASSERT_NE(anon, nullptr);
  EXPECT_TRUE(anon->m_BuiltIn);
  EXPECT_EQ(anon->m_pChain[1]->m_Name, "ftp");
  EXPECT_EQ(anon->GetClassName(), "Visitor");
  EXPECT_EQ(anon->GetHomePath(), "\\");
  EXPECT_EQ(anon->GetMaxIdleMinutes(), 5);
  EXPECT_FALSE(anon->CanLogin(false, false));  // starts disabled
  EXPECT_EQ(anon->m_Security.m_GroupName, "ftp");
}

// Group and class resolution through missing records.
TEST_F(AccountsTest, ClassResolvesThroughDeletedGroupAndClass) {
  CreateBuiltinAccounts();
  Make("staff", UG_GROUP)->m_Security.m_ClassName = "Gone";
  CAccount* u = Make("joe", UG_USER);
  u->m_Security.m_GroupName = "staff";
  u->m_Security.m_ClassName = "User";
  ResolveAllUsers();
  EXPECT_EQ(u->GetClassName(), "User");
  u->m_Security.m_ClassName = "Nope";  // through the group, whose class is gone too
  ResolveAccount(*u);
  EXPECT_EQ(u->m_Security.m_ClassName, kUseDefaultClass);
  EXPECT_EQ(FindAccount("staff", UG_GROUP, true)->m_Security.m_ClassName, kUseDefaultClass);
  EXPECT_EQ(u->GetClassName(), "Visitor");
  u->m_Security.m_ClassName = "User";
  FindAccount("staff", UG_GROUP, true)->m_Security.m_ClassName = "Guest";
  ResolveAccount(*u);
  ASSERT_EQ(u->GetClassName(), "User");
  ASSERT_TRUE(DeleteAccount("User", UG_CLASS));  // re-resolves joe at once
  EXPECT_EQ(u->m_Security.m_ClassName, kUseDefaultClass);
  EXPECT_EQ(u->GetClassName(), "Guest");  // from the group
  ASSERT_TRUE(DeleteAccount("staff", UG_GROUP));
  EXPECT_EQ(u->m_Security.m_GroupName, "ftp");
  EXPECT_EQ(u->GetClassName(), "Visitor");  // from the default record
}

TEST_F(AccountsTest, SecondDefaultRecordSortingFirstGoverns) {
  CreateBuiltinAccounts();
  CAccount* d = Make("Alpha", UG_DEFAULT);
  d->m_History.m_MaxIdle = 42;
  CAccount* u = Make("joe", UG_USER);
  ResolveAllUsers();
  EXPECT_EQ(u->m_pChain[3], d);
  EXPECT_EQ(u->GetMaxIdleMinutes(), 42);
  EXPECT_EQ(u->m_pRoot, nullptr);  // Alpha has no root entry
}

struct ChainSetting {
  int user, group, cls, def;
  int expect;
};

TEST_F(AccountsTest, InheritanceTables) {
  Make("Sysadmin", UG_CLASS);
  CAccount* c = Make("C", UG_CLASS);
  CAccount* g = Make("G", UG_GROUP);
  CAccount* d = Make("D", UG_DEFAULT);
  CAccount* u = Make("u", UG_USER);
  u->m_Security.m_GroupName = "G";
  g->m_Security.m_ClassName = "C";
  CAccount* lv[4] = {u, g, c, d};
  auto set = [&](int32_t HistorySection::*f, const ChainSetting& s) {
    int v[4] = {s.user, s.group, s.cls, s.def};
    for (int i = 0; i < 4; ++i) lv[i]->m_History.*f = v[i];
  };
  ResolveAccount(*u);
  ASSERT_EQ(u->m_pChain[2], c);

  const ChainSetting idle[] = {
      {0, 0, 30, 5, 30}, {0, 0, 0, 0, 0}, {10, 20, 30, 5, 10}, {-1, 0, 0, 7, 7}, {0, 0, 0, -3, -3}};
  for (const auto& s : idle) {
    set(&HistorySection::m_MaxIdle, s);
    EXPECT_EQ(u->GetMaxIdleMinutes(), s.expect) << s.user << s.group << s.cls << s.def;
  }
  const ChainSetting fail[] = {{0, 3, 5, 9, 3}, {-2, 3, 0, 0, 0}, {0, 0, 0, 0, 0}, {4, 0, 0, 1, 4}};
  for (const auto& s : fail) {
    set(&HistorySection::m_FailLimitSequence, s);
    set(&HistorySection::m_FailLimitTotal, s);
    EXPECT_EQ(u->GetFailLimitSequence(), s.expect);
    EXPECT_EQ(u->GetFailLimitTotal(), s.expect);
  }
  const ChainSetting login[] = {{2, 2, 2, 2, 1}, {2, 1, 0, 0, 0}, {0, 1, 1, 1, 1}, {2, 2, 2, 1, 0}};
  for (const auto& s : login) {
    int v[4] = {s.user, s.group, s.cls, s.def};
    for (int i = 0; i < 4; ++i) lv[i]->m_LoginDisabled = v[i];
    EXPECT_EQ(u->CanLogin(false, false), s.expect == 1);
  }
  // TLS requirements: the first defined level decides; none defined leaves
  // the decision to the server (TS_UNDEFINED).
  const ChainSetting tls[] = {{2, 2, 2, 2, 2}, {2, 2, 2, 1, 1}, {0, 2, 2, 1, 0},
                              {2, 1, 0, 0, 1}, {2, 2, 0, 1, 0}, {1, 0, 0, 0, 1}};
  for (const auto& s : tls) {
    int v[4] = {s.user, s.group, s.cls, s.def};
    for (int i = 0; i < 4; ++i) lv[i]->m_Tls = {v[i], TS_UNDEFINED};
    EXPECT_EQ(u->GetRequireTls(), s.expect) << s.user << s.group << s.cls << s.def;
    EXPECT_EQ(u->GetRequireProtectedData(), TS_UNDEFINED);
    for (int i = 0; i < 4; ++i) lv[i]->m_Tls = {TS_UNDEFINED, v[i]};
    EXPECT_EQ(u->GetRequireProtectedData(), s.expect) << s.user << s.group << s.cls << s.def;
    EXPECT_EQ(u->GetRequireTls(), TS_UNDEFINED);
  }
  // Server-wide switches: no login for non-administrators, no anonymous.
  for (CAccount* l : lv) l->m_LoginDisabled = TS_UNDEFINED;
  EXPECT_FALSE(u->CanLogin(false, true));
  u->m_Security.m_PasswordDisabled = 1;
  EXPECT_FALSE(u->CanLogin(true, false));
  EXPECT_TRUE(u->CanLogin(false, false));
}

TEST_F(AccountsTest, RatioComesFromFirstLevelThatDefinesIt) {
  CAccount* c = Make("C", UG_CLASS);
  CAccount* g = Make("G", UG_GROUP);
  CAccount* d = Make("D", UG_DEFAULT);
  CAccount* u = Make("u", UG_USER);
  u->m_Security.m_GroupName = "G";
  u->m_Security.m_ClassName = "C";
  g->m_Security.m_RatioMode = RATIO_NORMAL;
  g->m_Security.m_RatioPut = 1;
  g->m_Security.m_RatioForEach = 3;
  g->m_Security.m_RatioUnit = RATIO_BYTES;
  c->m_Security.m_RatioMode = RATIO_SESSION;
  d->m_Security.m_RatioMode = RATIO_NONE;
  d->m_Security.m_RatioUnit = RATIO_FILES;
  ResolveAccount(*u);
  EXPECT_EQ(u->GetRatioMode(), RATIO_NORMAL);
  EXPECT_EQ(u->GetRatioPut(), 1);
  EXPECT_EQ(u->GetRatioForEach(), 3);
  EXPECT_EQ(u->RatioCountsFiles(), 0);
  g->m_Security.m_RatioMode = c->m_Security.m_RatioMode = RATIO_DEFAULT;
  EXPECT_EQ(u->GetRatioMode(), RATIO_NONE);
  EXPECT_EQ(u->GetRatioPut(), 0);
  EXPECT_EQ(u->RatioCountsFiles(), 1);
  d->m_Security.m_RatioMode = RATIO_DEFAULT;  // no level supplies a mode
  EXPECT_EQ(u->GetRatioMode(), RATIO_NONE);
  EXPECT_EQ(u->RatioCountsFiles(), 255);
}

TEST_F(AccountsTest, SecurityNormalisation) {
  CreateBuiltinAccounts();
  CAccount* u = Make("u", UG_USER);
  u->m_Security.m_PasswordDisabled = 1;
  u->m_Security.m_UseEmail = 1;
  u->m_Security.m_ValidateEmail = 1;
  u->m_Security.m_GroupName = "nope";
  u->m_Security.m_ClassName = "nope";
  NormalizeSecurity(*u);
  EXPECT_EQ(u->m_Security.m_UseEmail, 0);
  EXPECT_EQ(u->m_Security.m_ValidateEmail, 0);
  EXPECT_EQ(u->m_Security.m_GroupName, "ftp");
  EXPECT_EQ(u->m_Security.m_ClassName, kUseDefaultClass);
  CAccount* g = FindAccount("ftp", UG_GROUP, true);
  g->m_Security.m_Password = "x";
  g->m_Security.m_PasswordDisabled = 1;
  NormalizeSecurity(*g);
  EXPECT_EQ(g->m_Security.m_Password, "");
  EXPECT_EQ(g->m_Security.m_PasswordDisabled, 0);
}

TEST_F(AccountsTest, HomeAndRootFromFirstLevelInPathOrder) {
  CreateBuiltinAccounts();
  CAccount* u = Make("u", UG_USER);
  PathEntry e;
  e.m_Path = "c:\\srv\\b";
  e.m_Flags.m_Home = 1;
  InsertPathEntry(u->Paths(), e);
  e.m_Path = "c:\\srv\\a";
  e.m_Flags.m_Inactive = 1;  // inactive entries never count
  InsertPathEntry(u->Paths(), e);
  ResolveAccount(*u);
  EXPECT_EQ(u->GetHomePath(), "c:\\srv\\b");
  EXPECT_EQ(u->m_pRoot->m_Path, "\\");  // from the default record
}

TEST_F(AccountsTest, CopyAccountFromHonoursChangedMaskAndSharesPaths) {
  CreateBuiltinAccounts();
  CAccount* u = Make("u", UG_USER);
  u->m_History.m_Logins = 5;
  u->m_History.m_FilesUploaded = 7;
  CAccount window;
  window.m_WorkingCopy = true;
  CopyAccountFrom(window, *u);
  EXPECT_EQ(window.m_History.m_Logins, 5);
  EXPECT_EQ(window.m_FileAccess.m_pPaths, u->m_FileAccess.m_pPaths);
  EXPECT_EQ(window.m_pChain[1], u->m_pChain[1]);
  // Meanwhile the server counts; the operator edits only the upload count.
  u->m_History.m_Logins = 6;
  window.m_History.m_FilesUploaded = 100;
  window.m_History.m_ChangedMask = CM_FILES_UP;
  window.m_Greeting.m_Greeting = "hi";
  window.m_Tls = {TS_YES, TS_NO};
  CopyAccountFrom(*u, window);
  EXPECT_EQ(u->m_Tls, (TlsSection{TS_YES, TS_NO}));
  EXPECT_EQ(u->m_History.m_Logins, 6);
  EXPECT_EQ(u->m_History.m_FilesUploaded, 100);
  EXPECT_EQ(u->m_Greeting.m_Greeting, "hi");
}

TEST_F(AccountsTest, PathFlagsWordLayout) {
  PathFlags f;
  EXPECT_EQ(f.Word(), 0x151540u);  // every tri-state 2, every bit 0
  f = PathFlags::FromWord(0);
  f.m_Root = 1;
  f.m_Deny = 1;
  f.m_Write = 1;
  EXPECT_EQ(f.Word(), 0x1u | 0x8u | (1u << 19));
  EXPECT_EQ(PathFlags::FromWord(f.Word()), f);
}

TEST_F(AccountsTest, PathEntriesInsertBeforeEqualOrGreater) {
  PathList l;
  for (const char* p : {"c:\\b", "\\", "c:\\A", kDefaultPermissions}) {
    PathEntry e;
    e.m_Path = p;
    InsertPathEntry(l, e);
  }
  std::vector<std::string> got;
  for (auto& e : l) got.push_back(e.m_Path);
  EXPECT_THAT(got, ElementsAre(kDefaultPermissions, "\\", "c:\\A", "c:\\b"));
}

// The account window's rules on the real account model: what reaches the
// records and the file when, the changed mask, uncommitted records, built-in
// protection, names, path entry rules, enabling tables and the messages.
#include "console/console_accounts.h"

#include <gtest/gtest.h>

#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "support/site_dir.h"

using nlohmann::json;

namespace {
class AccountWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeAllAccounts();
    CreateBuiltinAccounts();
    bob = Make("bob");
    Make("alice");
  }
  void TearDown() override { FreeAllAccounts(); }
  static CAccount* Make(const std::string& name) {
    CAccount* a = CreateUser(name, UG_USER);
    PathEntry e;
    e.m_Path = kDefaultPermissions;
    InsertPathEntry(a->Paths(), e);
    ResolveAccount(*a);
    return a;
  }
  static CAccount* User(const std::string& n) { return FindAccount(n, UG_USER, false); }

  TempSite site;
  CAccount* bob = nullptr;
};

TEST_F(AccountWindow, OnlyTypedCountersOverwriteWhatTheServerCounted) {
  bob->m_History.m_FilesUploaded = 5;
  bob->m_History.m_FilesDownloaded = 7;
  CUGPropertiesDlg dlg(0, "bob", true);
  // The server counts while the window is open.
  bob->m_History.m_FilesUploaded += 3;
  bob->m_History.m_FilesDownloaded += 2;
  bob->m_History.m_Logins = 9;
  bob->m_LastLogin = 12345;
  AccountReply r = dlg.Apply(
      {{"history", {{"typed", {{"filesDown", 100}}}}}, {"personal", {{"fullName", "Bob B."}}}});
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(bob->m_History.m_FilesDownloaded, 100);
  EXPECT_EQ(bob->m_History.m_FilesUploaded, 8);
  EXPECT_EQ(bob->m_History.m_Logins, 9);
  EXPECT_EQ(bob->m_LastLogin, 12345u);
  EXPECT_EQ(bob->m_Personal.m_FullName, "Bob B.");
  // Apply wrote the file.
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  ASSERT_NE(User("bob"), nullptr);
  EXPECT_EQ(User("bob")->m_History.m_FilesDownloaded, 100);
  EXPECT_EQ(User("bob")->m_Personal.m_FullName, "Bob B.");
}

TEST_F(AccountWindow, SwitchingStoresThePreviousAccountAndCancelKeepsIt) {
  {
    CUGPropertiesDlg dlg(0, "bob", true);
    AccountReply r = dlg.SelectName({{"greeting", {{"greeting", "hi bob"}}}}, "alice");
    EXPECT_EQ(r.view["title"], "User maintenance - alice");
  }  // Cancel: the window goes, bob's change stays in memory
  EXPECT_EQ(bob->m_Greeting.m_Greeting, "hi bob");
  EXPECT_FALSE(site.Exists(kAccountDbFile));
}

TEST_F(AccountWindow, NewUserIsInvisibleToLoginsUntilStored) {
  CUGPropertiesDlg dlg(0, "bob", true);
  AccountReply r = dlg.Add(json::object(), "carol");
  EXPECT_TRUE(r.needsPassword);
  EXPECT_EQ(r.view["name"], "carol");
  EXPECT_EQ(User("carol"), nullptr);
  ASSERT_NE(FindAccount("carol", UG_USER, true), nullptr);
  // Path edits of the new record resolve users but commit nothing.
  EXPECT_EQ(dlg.PathAdd("c:\\pub").message, "");
  EXPECT_EQ(User("carol"), nullptr);
  // Cancel of the password dialog makes it an e-mail account.
  dlg.SetPasswordHash("carol", UG_USER, "");
  EXPECT_EQ(FindAccount("carol", UG_USER, true)->m_Security.m_UseEmail, 1);
  dlg.Apply(json::object());
  ASSERT_NE(User("carol"), nullptr);
  EXPECT_EQ(User("carol")->Paths().size(), 2u);  // " [default permissions]" and c:\pub
}

TEST_F(AccountWindow, AddRefusesTakenAndUnusableNames) {
  CUGPropertiesDlg dlg(0, "bob", true);
  const std::string unusable =
      "A name has 1 to 31 characters, no blank at either end, no control character and none of "
      "; [ ] \\.";
  const struct {
    std::string name, message;
  } cases[] = {
      {"BOB", "This name already exists."},
      {std::string(32, 'x'), unusable},
      {"a;b", unusable},
      {"a[b", unusable},
      {"a\\b", unusable},
      {"a\x01"
       "b",
       unusable},
      {"", "Please enter a name."},
      {" lead", unusable},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dlg.Add(json::object(), c.name).message, c.message) << c.name;
    EXPECT_EQ(dlg.Copy(json::object(), c.name).message, c.message) << c.name;
  }
  EXPECT_EQ(dlg.Rename(json::object(), "").message, "Please enter a name.");
  EXPECT_EQ(dlg.Add(json::object(), std::string(31, 'y')).message, "");
  // A user may be named like a group.
  EXPECT_EQ(dlg.Add(json::object(), "Visitor").message, "");
}

TEST_F(AccountWindow, DeleteProtectsBuiltInAndInUseRecords) {
  CUGPropertiesDlg anon(0, "anonymous", true);
  EXPECT_FALSE(anon.View()["canDelete"]);
  anon.Delete(true);
  EXPECT_NE(User("anonymous"), nullptr);

  AddLock(*bob);
  CUGPropertiesDlg dlg(0, "bob", true);
  EXPECT_FALSE(dlg.View()["canDelete"]);
  EXPECT_EQ(dlg.Delete(true).message, "Can not delete users/groups while they are in use.");
  ReleaseLock(*bob);
  EXPECT_TRUE(dlg.View()["canDelete"]);
  AccountReply q = dlg.Delete(false);
  EXPECT_EQ(q.question, "Delete User bob?");
  EXPECT_NE(User("bob"), nullptr);
  AccountReply done = dlg.Delete(true);
  EXPECT_EQ(User("bob"), nullptr);
  EXPECT_EQ(done.view["name"], FirstAccount(UG_USER)->m_Name);
}

TEST_F(AccountWindow, ShownRecordDeletedElsewhereGivesTheMessages) {
  CUGPropertiesDlg dlg(0, "alice", true);
  ASSERT_TRUE(DeleteAccount("alice", UG_USER));
  EXPECT_EQ(dlg.Apply(json::object()).message,
            "Can't find the current user. Unable to update user data.");
  EXPECT_EQ(dlg.SelectName(json::object(), "bob").message,
            "Faild to find the current user in the internal list. Skipping update,");
  EXPECT_EQ(dlg.SelectName(json::object(), "gone").message,
            "Can't find the current user. Unable to refresh from the internal user table");
  EXPECT_EQ(dlg.Delete(true).message,
            "Can not find the current selected user in the internal list.");
}

TEST_F(AccountWindow, CopyAndRename) {
  CUGPropertiesDlg dlg(0, "bob", true);
  dlg.PathAdd("c:\\pub");
  bob->SetPassword("secret-hash");
  bob->m_History.m_Logins = 4;
  AccountReply c = dlg.Copy(json::object(), "bob2");
  EXPECT_TRUE(c.needsPassword);
  CAccount* b2 = FindAccount("bob2", UG_USER, true);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->Paths().size(), 2u);
  EXPECT_NE(&b2->Paths(), &bob->Paths());  // its own list
  EXPECT_EQ(b2->m_Security.m_Password, "");
  EXPECT_EQ(b2->m_History.m_Logins, 0);

  dlg.SelectName(json::object(), "bob");
  AccountReply r = dlg.Rename(json::object(), "robert");
  EXPECT_EQ(r.view["name"], "robert");
  EXPECT_EQ(FindAccount("bob", UG_USER, true), nullptr);
  CAccount* rob = User("robert");
  ASSERT_NE(rob, nullptr);
  EXPECT_EQ(rob->m_Security.m_Password, "secret-hash");
  EXPECT_EQ(rob->m_History.m_Logins, 4);
  EXPECT_EQ(rob->Paths().size(), 2u);
  // A renamed group takes its members along.
  CAccount* team = CreateUser("Team", UG_GROUP);
  team->m_Uncommitted = false;
  rob->m_Security.m_GroupName = "Team";
  ResolveAccount(*rob);
  CUGPropertiesDlg groups(1, "Team", true);
  EXPECT_EQ(groups.Rename(json::object(), "Crew").message, "");
  EXPECT_EQ(rob->m_Security.m_GroupName, "Crew");
  ASSERT_NE(rob->m_pChain[UG_GROUP], nullptr);
  EXPECT_EQ(rob->m_pChain[UG_GROUP]->m_Name, "Crew");
}

TEST_F(AccountWindow, AccessListsJoinFromLastToFirstAndDropBadMasks) {
  CUGPropertiesDlg dlg(0, "bob", true);
  dlg.Apply(
      {{"access",
        {{"allow", {"10.1.1.*", "192.168.0.1", "10.1.1", "1.2.3.4.5"}}, {"deny", json::array()}}}});
  EXPECT_EQ(bob->m_AccessList.m_AllowMasks, "192.168.0.1;10.1.1.*");
  EXPECT_EQ(dlg.View()["values"]["access"]["allow"], json({"10.1.1.*", "192.168.0.1"}));
  for (auto [mask, ok] : {std::pair{"10.1.1", false},
                          {"10.1.1.1.1", false},
                          {"10.1.1.*", true},
                          {"10.1.1.5-9", true}})
    EXPECT_EQ(ParseIpMask(mask, nullptr), ok) << mask;
}

TEST(AccountWindowRules, AliasProposals) {
  const std::pair<const char*, const char*> cases[] = {
      {"d:\\cdrom", "cdrom"}, {"c:\\", "c-DRIVE"},   {"C:\\", "C-DRIVE"},
      {"c:\\a", "c:\\a"},     {"c:\\pub\\x1", "x1"},
  };
  for (auto& [path, alias] : cases) EXPECT_EQ(ProposeAlias(path), alias) << path;
  for (const char* bad : {"", " x", "-x", ".", "..", "a*", "a\"", "a\\", "a+", "a(", "a)", "a{",
                          "a}", "a[", "a]", "a:", "a,", "a?"})
    EXPECT_FALSE(ValidAlias(bad)) << bad;
  EXPECT_TRUE(ValidAlias("pub-x.1"));
}

TEST(AccountWindowRules, SecurityEnablingTable) {
  struct Case {
    int kind, disabled, email, mode;
    SecurityEnabling want;
  };
  // group, disablePassword, changePassword, useEmail, validateEmail, ratioFields, useDefault
  const Case cases[] = {
      {UG_USER, 0, 0, RATIO_NONE, {true, true, true, true, false, false, true}},
      {UG_USER, 0, 1, RATIO_SESSION, {true, true, false, true, true, true, true}},
      {UG_USER, 1, 0, RATIO_NORMAL, {true, true, false, false, false, true, true}},
      {UG_GROUP, 0, 0, RATIO_DEFAULT, {false, false, false, false, false, false, true}},
      {UG_DEFAULT, 0, 0, RATIO_NONE, {false, false, false, false, false, false, false}},
  };
  for (auto& c : cases) {
    SecuritySection s;
    s.m_PasswordDisabled = c.disabled;
    s.m_UseEmail = c.email;
    s.m_RatioMode = c.mode;
    SecurityEnabling e = SecurityEnabled(c.kind, s);
    EXPECT_EQ(std::tie(e.group, e.disablePassword, e.changePassword, e.useEmail, e.validateEmail,
                       e.ratioFields, e.useDefault),
              std::tie(c.want.group, c.want.disablePassword, c.want.changePassword, c.want.useEmail,
                       c.want.validateEmail, c.want.ratioFields, c.want.useDefault))
        << c.kind << c.disabled << c.email << c.mode;
  }
}

TEST(AccountWindowRules, PathEnablingTable) {
  auto entry = [](const char* path, bool deny, bool recursive, bool map, bool root) {
    PathEntry e;
    e.m_Path = path;
    e.m_Flags.m_Deny = deny;
    e.m_Flags.m_Recursive = recursive;
    e.m_Flags.m_Map = map ? TS_YES : TS_NO;
    e.m_Flags.m_Root = root;
    return e;
  };
  // files, list, createRemove, deny, root, home, map, recursive, alias, del
  const struct {
    PathEntry e;
    std::array<bool, 10> want;
  } cases[] = {
      {entry(kDefaultPermissions, false, true, false, false),
       {true, true, true, false, false, false, false, false, false, false}},
      {entry("c:\\pub", false, false, false, false),
       {true, true, false, true, true, true, true, true, false, true}},
      {entry("c:\\pub", true, true, false, false),
       {false, false, false, true, false, false, false, true, false, true}},
      {entry("c:\\pub", false, true, true, false),
       {true, true, true, true, true, true, true, true, true, true}},
      {entry("c:\\pub", false, true, true, true),
       {true, true, true, true, true, true, true, true, false, true}},
      {entry("\\", false, false, false, false),
       {true, true, false, true, true, true, false, true, false, true}},
  };
  for (auto& c : cases) {
    PathEnabling p = PathEnabled(&c.e);
    std::array<bool, 10> got{p.files, p.list, p.createRemove, p.deny,  p.root,
                             p.home,  p.map,  p.recursive,    p.alias, p.del};
    EXPECT_EQ(got, c.want) << c.e.m_Path << " deny " << c.e.m_Flags.m_Deny;
  }
  PathEnabling none = PathEnabled(nullptr);
  EXPECT_FALSE(none.files || none.list || none.deny || none.del);
}

TEST_F(AccountWindow, PathEntryRulesActOnTheRecordAtOnce) {
  CUGPropertiesDlg dlg(0, "bob", true);
  EXPECT_EQ(dlg.PathAdd("c:\\pub").message, "");
  EXPECT_EQ(dlg.PathAdd("C:\\PUB").message, "This path already exist.");
  dlg.PathAdd("d:\\cdrom");
  dlg.PathAdd("\\");
  auto entry = [&](const std::string& p) -> PathEntry& {
    for (PathEntry& e : bob->Paths())
      if (e.m_Path == p) return e;
    static PathEntry none;
    return none;
  };
  dlg.PathSet("d:\\cdrom", {{"map", true}});
  EXPECT_EQ(entry("d:\\cdrom").m_Alias, "cdrom");
  dlg.PathSet("d:\\cdrom", {{"alias", "bad:name"}});
  EXPECT_EQ(entry("d:\\cdrom").m_Alias, "cdrom");
  dlg.PathSet("d:\\cdrom", {{"alias", "disc"}});
  EXPECT_EQ(entry("d:\\cdrom").m_Alias, "disc");
  dlg.PathSet("\\", {{"map", true}});
  EXPECT_EQ(entry("\\").m_Flags.m_Map, static_cast<uint32_t>(TS_NO));
  // Root sets Recursive and empties the alias; Home moves.
  dlg.PathSet("d:\\cdrom", {{"root", true}});
  EXPECT_TRUE(entry("d:\\cdrom").m_Flags.m_Recursive);
  EXPECT_EQ(entry("d:\\cdrom").m_Alias, "");
  dlg.PathSet("c:\\pub", {{"home", true}, {"read", 1}});
  dlg.PathSet("d:\\cdrom", {{"home", true}});
  EXPECT_FALSE(entry("c:\\pub").m_Flags.m_Home);
  EXPECT_TRUE(entry("d:\\cdrom").m_Flags.m_Home);
  EXPECT_EQ(entry("c:\\pub").m_Flags.m_Read, static_cast<uint32_t>(TS_YES));
  dlg.PathSet("c:\\pub", {{"root", true}});
  EXPECT_FALSE(entry("d:\\cdrom").m_Flags.m_Root);
  // DENY clears Root, Home and Mapping; boxes of a denied entry stay as they are.
  dlg.PathSet("c:\\pub", {{"deny", true}});
  dlg.PathSet("c:\\pub", {{"read", 0}});
  EXPECT_FALSE(entry("c:\\pub").m_Flags.m_Root);
  EXPECT_EQ(entry("c:\\pub").m_Flags.m_Read, static_cast<uint32_t>(TS_YES));
  // The default entry only takes permission boxes.
  dlg.PathSet(kDefaultPermissions, {{"deny", true}, {"write", 1}});
  EXPECT_FALSE(entry(kDefaultPermissions).m_Flags.m_Deny);
  EXPECT_EQ(entry(kDefaultPermissions).m_Flags.m_Write, static_cast<uint32_t>(TS_YES));
  EXPECT_EQ(dlg.PathDelete(kDefaultPermissions).message, "");
  EXPECT_EQ(entry(kDefaultPermissions).m_Path, kDefaultPermissions);
  EXPECT_EQ(dlg.PathSet("c:\\gone", {}).message,
            "Path not found in internal list. Skipping update.");
  EXPECT_EQ(dlg.PathDelete("c:\\gone").message,
            "Can't find the selected path in the internal list. Deteltion skipped.");
  // The user resolved at once: its home is there for the next login.
  ASSERT_NE(bob->m_pHome, nullptr);
  EXPECT_EQ(bob->m_pHome->m_Path, "d:\\cdrom");
}

TEST_F(AccountWindow, SecurityValuesAreNormalisedAndPasswordsChecked) {
  CUGPropertiesDlg dlg(0, "bob", true);
  json v = dlg.Take({{"security",
                      {{"passwordDisabled", 1},
                       {"useEmail", 1},
                       {"validateEmail", 1},
                       {"group", "nosuchgroup"}}}})
               .view;
  EXPECT_EQ(v["values"]["security"]["useEmail"], 0);
  EXPECT_EQ(v["values"]["security"]["validateEmail"], 0);
  EXPECT_EQ(v["values"]["security"]["group"], "ftp");
  EXPECT_FALSE(v["enable"]["changePassword"]);
  EXPECT_EQ(v.dump().find("assword\":\"$"), std::string::npos);
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"abc", "abd", "Password mismatch. Please try again."},
      {"", "", "Password not accepted."},
      {" abc", " abc", "Password not accepted."},
      {"abc", "abc", ""},
  };
  for (auto& [pw, verify, msg] : cases)
    EXPECT_EQ(CUGPropertiesDlg::CheckNewPassword(pw, verify), msg) << pw;
  dlg.SetPasswordHash("bob", UG_USER, "$argon2id$fake");
  EXPECT_EQ(bob->GetPassword(), "$argon2id$fake");
  EXPECT_EQ(bob->m_Security.m_UseEmail, 0);
}

TEST_F(AccountWindow, KindsAndPagesByMode) {
  CUGPropertiesDlg simple(4, "", false);
  json v = simple.View();
  EXPECT_EQ(v["kinds"].size(), 2u);
  EXPECT_EQ(v["kinds"][1]["name"], "Default");
  EXPECT_EQ(v["pages"], json({"Security", "File Access"}));
  AccountReply d = simple.SelectKind(json::object(), UG_DEFAULT);
  EXPECT_EQ(d.view["pages"], json({"File Access"}));
  EXPECT_FALSE(d.view["canAdd"]);
  CUGPropertiesDlg adv(0, "bob", true);
  EXPECT_EQ(adv.View()["pages"], json({"Security", "History", "File Access", "Personal", "Greeting",
                                       "Banned Files", "Access List"}));
  CUGPropertiesDlg groups(1, "", true);
  EXPECT_EQ(groups.View()["kindName"], "Group");
  EXPECT_EQ(groups.View()["pages"].size(), 6u);
}
}  // namespace

namespace {
// Page values the window refuses: the fault names the field and its range,
// and nothing of the command's values reaches the working copy or the record.
TEST_F(AccountWindow, NumbersOutOfRangeOrNotNumbersAreRefused) {
  bob->m_History.m_MaxLogins = 3;
  bob->m_History.m_Logins = 4;
  CUGPropertiesDlg dlg(0, "bob", true);
  const std::string logins =
      "Max simultaneous logins: Please enter an integer between 0 and 2147483647.";
  const struct {
    json values;
    int status;
    std::string text;
  } cases[] = {
      {{{"history", {{"maxLogins", 99999999999}}}}, 422, logins},
      {{{"history", {{"maxLogins", "99999999999"}}}}, 422, logins},
      {{{"history", {{"maxLogins", -5}}}}, 422, logins},
      {{{"history", {{"maxLogins", "abc"}}}}, 400, logins},
      {{{"history", {{"maxLogins", ""}}}}, 400, logins},
      {{{"history", {{"maxLogins", nullptr}}}}, 400, logins},
      {{{"history", {{"maxLogins", 1.5}}}}, 400, logins},
      {{{"history", {{"typed", {{"logins", -5}}}}}},
       422,
       "Logins: Please enter an integer between 0 and 2147483647."},
      {{{"history", {{"typed", {{"filesDown", nullptr}}}}}},
       400,
       "Downloads, Files: Please enter an integer between 0 and 2147483647."},
      {{{"history", {{"maxIdle", "12x"}}}},
       400,
       "Max idle time in minutes: Please enter an integer between 0 and 2147483647."},
      {{{"security", {{"ratioPut", -1}}}},
       422,
       "Put: Please enter an integer between 0 and 2147483647."},
      {{{"security", {{"ratioMode", 4}}}},
       422,
       "Up/Download Restrictions: Please enter an integer between 0 and 3."},
      {{{"loginDisabled", 3}},
       422,
       "Disable (deny login): Please enter an integer between 0 and 2."},
      {{{"tls", {{"requireTls", 3}}}},
       422,
       "Require TLS: Please enter an integer between 0 and 2."},
      {{{"history", "x"}}, 400, "\"values.history\" must be an object."},
      {{{"personal", {{"fullName", 5}}}}, 400, "\"values.personal.fullName\" must be a text."},
      {{{"access", {{"allow", {1}}}}}, 400, "\"values.access.allow\" must be a list of texts."},
  };
  for (auto& c : cases) {
    json v = c.values;
    v["personal"]["memo"] = "not stored";  // a good value beside the bad one
    if (c.values.contains("personal")) v["personal"] = c.values["personal"];
    for (AccountReply r : {dlg.Apply(v), dlg.Take(v), dlg.SelectName(v, "alice")}) {
      EXPECT_EQ(r.fault.status, c.status) << c.values;
      EXPECT_EQ(r.fault.text, c.text) << c.values;
      EXPECT_EQ(r.view["name"], "bob") << c.values;
    }
    EXPECT_EQ(bob->m_History.m_MaxLogins, 3) << c.values;
    EXPECT_EQ(bob->m_History.m_Logins, 4) << c.values;
    EXPECT_EQ(dlg.View()["values"]["personal"]["memo"], "") << c.values;
  }
  // Numbers in range, also as the text of an input field, are stored.
  EXPECT_FALSE(
      dlg.Apply({{"history", {{"maxLogins", " 2147483647 "}, {"typed", {{"logins", 0}}}}}}).fault);
  EXPECT_EQ(bob->m_History.m_MaxLogins, 2147483647);
  EXPECT_EQ(bob->m_History.m_Logins, 0);
  EXPECT_FALSE(dlg.Apply({{"tls", {{"requireTls", 1}, {"requireProtectedData", 0}}}}).fault);
  EXPECT_EQ(bob->m_Tls, (TlsSection{TS_YES, TS_NO}));
  EXPECT_EQ(dlg.View()["values"]["tls"], (json{{"requireTls", 1}, {"requireProtectedData", 0}}));
  // A stored value the page would refuse can be sent back unchanged.
  bob->m_History.m_MaxIdle = -1;
  CUGPropertiesDlg again(0, "bob", true);
  json shown = again.View()["values"];
  EXPECT_FALSE(again.Apply(shown).fault);
  EXPECT_EQ(bob->m_History.m_MaxIdle, -1);
}

TEST_F(AccountWindow, PathBoxesOfTheWrongTypeOrOutOfRangeChangeNothing) {
  CUGPropertiesDlg dlg(0, "bob", true);
  dlg.PathAdd("c:\\pub");
  const std::pair<json, int> cases[] = {
      {{{"read", 3}}, 422},  {{{"read", "x"}}, 400},     {{{"root", "yes"}}, 400},
      {{{"alias", 7}}, 400}, {{{"home", nullptr}}, 400},
  };
  for (auto& [flags, status] : cases) {
    json f = flags;
    f["write"] = 1;  // a good box beside the bad one
    EXPECT_EQ(dlg.PathSet("c:\\pub", f).fault.status, status) << flags;
    for (const PathEntry& e : bob->Paths()) {
      if (e.m_Path == "c:\\pub") {
        EXPECT_EQ(e.m_Flags.m_Write, static_cast<uint32_t>(TS_UNDEFINED));
      }
    }
  }
}
}  // namespace

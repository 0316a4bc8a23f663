// The accounts tool: import with validation, export, and their round trip.
#include "accounts/accounts_tool.h"

#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/password.h"
#include "accounts_fixture.h"

using json = nlohmann::json;

namespace {
class ToolTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    SetPasswordCostForTest({1, 8192});
    ASSERT_TRUE(LoadAccounts());  // a saved new database
    FreeAllAccounts();
  }
  void TearDown() override {
    SetPasswordCostForTest(PasswordCost{});
    AccountsTest::TearDown();
  }
  int Import(const std::string& content) {
    m_Site.Write("in.json", content);
    return RunAccountsTool({"import", "in.json"});
  }
  std::string Export() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunAccountsTool({"export"}), 0);
    return testing::internal::GetCapturedStdout();
  }
};

const char kSample[] = R"({
  "groups": [{"name": "staff", "class": "User", "maxLogins": 3, "deny": "10.*.*.*",
              "requireTls": true, "requireProtectedData": true}],
  "users": [
    {"name": "joe", "password": "Secret", "group": "staff", "maxIdle": 12,
     "ratio": {"mode": "normal", "put": 1, "forEach": 3, "unit": "bytes"},
     "greeting": "hi", "deleteWhenSent": true, "requireProtectedData": false, "allow": "10.1.*.*", "banned": "*.exe\r\ncore",
     "paths": [{"path": "/srv/pub", "alias": "pub", "root": true, "home": true, "map": true,
                "recursive": true, "read": true, "list": true, "write": false}]},
    {"name": "anonymous", "loginDisabled": false}
  ],
  "defaults": [{"name": "System", "absolute": true, "deny": "192.168.0.*"}]
})";
}  // namespace

TEST_F(ToolTest, ImportMergesAndSavesOnce) {
  ASSERT_EQ(Import(kSample), 0);
  ASSERT_TRUE(LoadAccounts());
  CAccount* joe = FindAccount("joe", UG_USER, false);
  ASSERT_NE(joe, nullptr);
  EXPECT_TRUE(IsPasswordHash(joe->GetPassword()));
  EXPECT_TRUE(VerifyStoredPassword(joe->GetPassword(), "secret"));
  EXPECT_EQ(joe->m_pChain[1]->m_Name, "staff");
  EXPECT_EQ(joe->GetClassName(), "User");
  EXPECT_EQ(joe->GetRatioMode(), RATIO_NORMAL);
  EXPECT_EQ(joe->RatioCountsFiles(), 0);
  ASSERT_EQ(joe->Paths().size(), 2u);  // the base entry was added
  EXPECT_EQ(joe->Paths().front().m_Path, kDefaultPermissions);
  EXPECT_EQ(joe->Paths().back().m_Path, "c:\\srv\\pub");
  EXPECT_EQ(joe->GetHomePath(), "c:\\srv\\pub");
  EXPECT_EQ(joe->m_pRoot->m_Flags.m_Map, 1u);
  EXPECT_EQ(joe->m_Tls, (TlsSection{TS_UNDEFINED, TS_NO}));
  EXPECT_EQ(joe->GetRequireTls(), TS_YES);  // from the group
  EXPECT_EQ(joe->GetRequireProtectedData(), TS_NO);
  CAccount* anon = FindAccount("anonymous", UG_USER, false);
  EXPECT_TRUE(anon->CanLogin(false, false));
  EXPECT_EQ(anon->m_Security.m_UseEmail, 1);  // untouched fields stay
  EXPECT_EQ(anon->Paths().size(), 1u);
  CAccount* sys = DefaultAccount();
  EXPECT_EQ(sys->m_AccessList.m_Absolute, 1);
  EXPECT_EQ(sys->Paths().size(), 3u);  // no "paths" given: list kept
}

TEST_F(ToolTest, ExportThenImportReproducesEveryRecordButPasswords) {
  ASSERT_EQ(Import(kSample), 0);
  std::string first = Export();
  json doc = json::parse(first);
  EXPECT_EQ(first.find("password\""), std::string::npos);
  EXPECT_EQ(first.find("$argon2"), std::string::npos);
  // A fresh site: import the export (users need a password or e-mail first).
  std::string saved = first;
  ASSERT_TRUE(m_Site.Exists(kAccountDbFile));
  std::remove(kAccountDbFile);
  std::remove((std::string(kAccountDbFile) + ".bak").c_str());
  for (json& u : doc["users"])
    if (!u["useEmail"].get<bool>() && !u["passwordDisabled"].get<bool>()) u["password"] = "x";
  ASSERT_EQ(Import(doc.dump()), 0);
  EXPECT_EQ(Export(), saved);
}

TEST_F(ToolTest, BadInputNamesRecordAndFieldAndChangesNothing) {
  std::string before;
  {
    std::ifstream in(kAccountDbFile, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"users":[{"name":"a","password":"x","colour":1}]})",
       "users[0] \"a\": field \"colour\": unknown field"},
      {R"({"users":[{"name":"a","password":"x","maxIdle":"5"}]})",
       "field \"maxIdle\": expected an integer"},
      {R"({"groups":[{"name":"g","deny":"1.2.3"}]})",
       "groups[0] \"g\": field \"deny\": invalid IP mask \"1.2.3\""},
      {R"({"people":[]})", "unknown kind \"people\""},
      {R"({"users":[{"name":"new"}]})", "field \"password\": a new user needs a password"},
      {R"({"users":[{"name":"a","password":"x","ratio":{"mode":"often"}}]})",
       "field \"ratio.mode\": expected one of"},
      {R"({"users":[{"name":"a","password":"x","paths":[{"path":"c:\\x","read":3}]}]})",
       "field \"paths[0].read\": expected true, false or null"},
      {R"({"groups":[{"name":"g","password":"x"}]})", "field \"password\": only allowed for users"},
      {R"({"groups":[{"name":"g","requireTls":1}]})",
       "groups[0] \"g\": field \"requireTls\": expected true, false or null"},
      {R"({"users":[{"name":"ok","password":"x"},{"name":"b","password":1}]})",
       "users[1] \"b\": field \"password\""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Import(c.json), 1) << c.json;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr(c.message)) << c.json;
  }
  std::string garbage(10 * 1024 * 1024, '\0');
  uint32_t x = 7;
  for (char& ch : garbage) ch = char((x = x * 1664525 + 1013904223) >> 24);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Import(garbage), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("is not a JSON object"));
  std::ifstream in(kAccountDbFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_EQ(RunAccountsTool({"frobnicate"}), 1);
}

TEST_F(ToolTest, ListShowsEveryRecord) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunAccountsTool({"list"}), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              testing::HasSubstr("User\tanonymous\tgroup=ftp class=Visitor disabled anonymous"));
  EXPECT_THAT(out, testing::HasSubstr("Default\tSystem"));
  EXPECT_THAT(out, testing::HasSubstr("Class\tSysadmin"));
}

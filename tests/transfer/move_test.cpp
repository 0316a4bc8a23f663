// RNFR/RNTO as a move between directories, and the directories that no
// client may move or remove because path entries are bound to them; each
// with the virtual file system off and on.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "transfer_fixture.h"
#include "vfs/vfs.h"

namespace {

class MoveTest : public TransferFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool Tree() const { return GetParam(); }
  // The served directory in DOS form.
  std::string Dos(const std::string& rel = "") const {
    std::string p = "c:" + served.Path() + (rel.empty() ? "" : "/" + rel);
    for (char& ch : p)
      if (ch == '/') ch = '\\';
    return p;
  }
  std::string Settings() override {
    std::string s = TransferFixture::Settings();
    if (Tree()) s += "[Options Tab]\r\nAutostart VfSys=1\r\nVfSys Path=" + Dos() + ",pub\r\n";
    return s;
  }
  std::string AccountsJson() override {
    const std::string all =
        R"("read": true, "list": true, "write": true, "delete": true, "create": true,
           "remove": true)";
    // carol: every right in incoming, a DENY on incoming/a/private, and two
    // entries of their own (drop, and later, which does not exist yet).
    return R"({"users": [
      {"name": "bob", "password": "pw", "paths": [)" +
           RootEntry(served.Path(), ", " + all) + R"(]},
      {"name": "carol", "password": "pw", "paths": [)" +
           RootEntry(served.Path()) + R"(,
        {"path": ")" +
           served.Path() + R"(/incoming", "recursive": true, )" + all + R"(},
        {"path": ")" +
           served.Path() + R"(/incoming/a/private", "recursive": true, "deny": true},
        {"path": ")" +
           served.Path() + R"(/incoming/drop", )" + all + R"(},
        {"path": ")" +
           served.Path() + R"(/incoming/later", )" + all + R"(}]}
    ]})";
  }
  void WriteMore() override {
    served.Write("a/x.txt", "x");
    served.Write("a/sub/deep.txt", "deep");
    served.Write("b/exists.txt", "e");
    served.Write("incoming/a/private/secret.txt", "secret");
    served.Write("incoming/a/open.txt", "open");
    served.Mkdir("incoming/drop");
    served.Mkdir("incoming/other");
    served.Mkdir("incoming/tmp");
  }
  // RNFR from, then RNTO to; both replies.
  Lines Rename(FtpClient& c, const std::string& from, const std::string& to) {
    Lines r = c.Command("RNFR " + from);
    Lines t = c.Command("RNTO " + to);
    r.insert(r.end(), t.begin(), t.end());
    return r;
  }
};

const char* const kPending = "350 Requested file action pending further information.";
const char* const kDone = "250 Requested file action okay, completed.";
const char* const kDenied = "550 Permission denied.";
const char* const kFailed = "450 File system error. Requested file action aborted.";

TEST_P(MoveTest, RntoIntoAnotherDirectoryMovesFilesAndDirectories) {
  FtpClient c;
  LoggedIn(c);
  const struct {
    const char *from, *to, *rnfr, *rnto;
  } cases[] = {
      {"a/x.txt", "b/y.txt", kPending, kDone},
      {"b/y.txt", "nowhere/y.txt", kPending, kDenied},  // no such directory
      {"b/y.txt", "b/EXISTS.TXT", kPending, kFailed},   // a name that exists, in any case
      {"b/y.txt", "a/.Index.txt", kPending, kDenied},   // a name the server keeps for itself
      {"a/sub", "b/sub2", kPending, kDone},
      {"b", "b/sub2/b", kPending, kFailed},  // a directory into itself
      {"/b/sub2/deep.txt", "/a/deep.txt", kPending, kDone},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Rename(c, k.from, k.to), (Lines{k.rnfr, k.rnto})) << k.from << " -> " << k.to;
  EXPECT_FALSE(served.Exists("a/x.txt"));
  EXPECT_EQ(ReadServed("b/y.txt"), "x");
  EXPECT_EQ(ReadServed("b/exists.txt"), "e");
  EXPECT_FALSE(served.Exists("a/sub"));
  EXPECT_TRUE(served.Exists("b/sub2"));
  EXPECT_EQ(ReadServed("a/deep.txt"), "deep");
  // What moved is found at its new place.
  EXPECT_EQ(c.Command("SIZE b/y.txt"), Lines{"213 1"});
  EXPECT_EQ(c.Command("CWD /b/sub2"), Lines{"250 \"/b/sub2\" is current directory."});
  EXPECT_EQ(Retr(c, "/a/deep.txt", true), "deep");
}

class TreeMoveTest : public MoveTest {};

TEST_P(TreeMoveTest, TheTreeEntryMovesWithItsData) {
  FtpClient c;
  LoggedIn(c);
  server->Run([] {
    VfSysEntry* e = g_pVfSys->FindEntry("\\pub\\a\\x.txt");
    ASSERT_NE(e, nullptr);
    e->m_Owner = g_pVfSys->InternName("bob");
    e->m_Class = g_pVfSys->InternName("staff");
    e->m_Mode = (e->m_Mode & ~0777u) | 0640;
    e->m_pFile->m_Comment = std::make_unique<std::string>("a comment");
    e->m_pFile->m_nDownloads = 7;
  });
  // A link moves in the tree only.
  server->Run([] {
    g_pVfSys->CreateLink(g_pVfSys->FindEntry("\\pub\\b\\exists.txt"),
                         g_pVfSys->FindEntry("\\pub\\a"), "ln.txt");
  });
  EXPECT_EQ(Rename(c, "a/ln.txt", "incoming/ln2.txt"), (Lines{kPending, kDone}));
  EXPECT_EQ(Rename(c, "a/x.txt", "b/y.txt"), (Lines{kPending, kDone}));
  EXPECT_EQ(Rename(c, "a", "b/a2"), (Lines{kPending, kDone}));
  server->Run([&] {
    EXPECT_EQ(g_pVfSys->FindEntry("\\pub\\a"), nullptr);
    VfSysEntry* link = g_pVfSys->FindEntry("\\pub\\incoming\\ln2.txt");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->IsLink());
    EXPECT_EQ(RealPathOf(link), Dos("b\\exists.txt"));
    VfSysEntry* e = g_pVfSys->FindEntry("\\pub\\b\\y.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e->m_Owner, "bob");
    EXPECT_EQ(*e->m_Class, "staff");
    EXPECT_EQ(e->m_Mode & 0777u, 0640u);
    EXPECT_EQ(*e->m_pFile->m_Comment, "a comment");
    EXPECT_EQ(e->m_pFile->m_nDownloads, 7);
    EXPECT_EQ(RealPathOf(e), Dos("b\\y.txt"));
    // The records below a moved directory follow it.
    VfSysEntry* deep = g_pVfSys->FindEntry("\\pub\\b\\a2\\sub\\deep.txt");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(RealPathOf(deep), Dos("b\\a2\\sub\\deep.txt"));
    EXPECT_EQ(g_pVfSys->FindByRealPath(Dos("b\\a2\\sub\\deep.txt")), deep);
    g_pVfSys->Flush();
  });
  // The new level's index file keeps the data for the next start.
  std::string index = ReadServed("b/.Index.txt");
  EXPECT_NE(index.find("y.txt"), std::string::npos) << index;
  EXPECT_NE(index.find("a comment"), std::string::npos) << index;
  EXPECT_NE(index.find("staff"), std::string::npos) << index;
  EXPECT_EQ(Retr(c, "/b/a2/sub/deep.txt", true), "deep");
  EXPECT_EQ(Retr(c, "/incoming/ln2.txt", true), "e");
  EXPECT_FALSE(served.Exists("a/ln.txt"));
  EXPECT_FALSE(served.Exists("incoming/ln2.txt"));
}

TEST_P(MoveTest, DirectoriesHoldingPathEntriesStayWhereTheyAre) {
  FtpClient c;
  LoggedIn(c, "carol");
  EXPECT_EQ(c.Command("CWD incoming"), Lines{"250 \"/incoming\" is current directory."});
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      // A parent of the DENY entry, as source and as target.
      {"RNFR a", kDenied},
      {"RNTO b", kDenied},
      {"RMD a/private", kDenied},
      // An entry's own directory.
      {"RNFR drop", kDenied},
      {"RMD drop", kDenied},
      // The place of an entry whose directory does not exist yet.
      {"RNFR tmp", kPending},
      {"RNTO later", kDenied},
      {"MKD later", "257 \"/incoming/later\" created."},
      {"RMD later", kDenied},
      {"STOR drop", kDenied},
      // Directories without entries are the client's.
      {"RNFR other", kPending},
      {"RNTO other2", kDone},
      {"RMD other2", "250 \"/incoming/other2\" deleted."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_TRUE(served.Exists("incoming/a/private/secret.txt"));
  EXPECT_TRUE(served.Exists("incoming/drop"));
  EXPECT_TRUE(served.Exists("incoming/tmp"));
  EXPECT_FALSE(served.Exists("incoming/other2"));
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  EXPECT_EQ(c.Command("RETR /incoming/b/private/secret.txt"), Lines{kDenied});
  EXPECT_EQ(Retr(c, "/incoming/a/open.txt", true), "open");
}

std::string TreeName(const ::testing::TestParamInfo<bool>& i) {
  return i.param ? "On" : "Off";
}
INSTANTIATE_TEST_SUITE_P(Tree, MoveTest, ::testing::Values(false, true), TreeName);
INSTANTIATE_TEST_SUITE_P(Tree, TreeMoveTest, ::testing::Values(true), TreeName);

}  // namespace

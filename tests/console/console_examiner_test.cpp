// The examiner's commands on a real small tree: icons, the values shown,
// bits and flags with the flush mark, comments, owner lists, links, and
// items whose entries clients removed.
#include "console/console_examiner.h"

#include <gtest/gtest.h>

#include "accounts/account.h"
#include "platform/drives.h"
#include "support/site_dir.h"
#include "vfs/vfs.h"
#include "core/ports.h"

namespace {
// Tests of CExaminer against a running virtual file system built over real temporary files,
// pub/a.txt and pub/sub/b.txt. Items are addressed by their path below the root, as a list of
// names, and an empty list means the root. Changes go through the examiner and are then checked in
// its JSON replies, in the live entries found through the tree, or on disk. The last test needs no
// tree and feeds hand-made entries to ExaminerIcon.
class Examiner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Drive c is mapped to the temporary site, so "c:\\pub" below means the site's pub directory.
    // The mapping has to be in place before StartVfSys.
    ASSERT_TRUE(Drives().Load("c=" + site.Path(), err)) << err;
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    site.Write("pub/a.txt", "a");
    site.Write("pub/sub/b.txt", "b");
    ASSERT_TRUE(StartVfSys("c:\\pub"));
    // A borrowed pointer to the global tree. It must not be used once TearDown has called
    // StopVfSys.
    tree = g_pVfSys;
    // The account list is global, so it is emptied first and every test starts with just the
    // built-in accounts.
    FreeAllAccounts();
    CreateBuiltinAccounts();
  }
  void TearDown() override {
    StopVfSys(1);
    FreeAllAccounts();
    std::string err;
    Drives().Load("c=/", err);
  }
  TempSite site;
  CvfSys* tree = nullptr;
  CExaminer ex;
};

TEST_F(Examiner, RootShowsDefaultsAndNothingToChange) {
  ExaminerReply r = ex.Select(tree, {});
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.data["owner"], "Root");
  EXPECT_EQ(r.data["class"], "Sysadmin");
  // The root allows neither bits nor flags to be changed, while a directory below it, checked at
  // the end, allows bits only.
  EXPECT_FALSE(r.data["enableBits"]);
  EXPECT_FALSE(r.data["enableFlags"]);
  ExaminerReply level = ex.Level(tree, {});
  ASSERT_EQ(level.data["items"].size(), 2u);
  // The directory is listed ahead of a.txt, so the order is not by name alone.
  EXPECT_EQ(level.data["items"][0]["name"], "sub");
  EXPECT_TRUE(level.data["items"][0]["children"]);
  EXPECT_FALSE(ex.Select(tree, {"sub"}).data["enableFlags"]);  // a directory
  EXPECT_TRUE(ex.Select(tree, {"sub"}).data["enableBits"]);
}

TEST_F(Examiner, BitsAndFlagsChangeTheLiveEntryAndMarkItsLevel) {
  VfSysEntry* a = tree->FindEntry("\\sub\\b.txt");
  ASSERT_NE(a, nullptr);
  // The nine permission bits are kept and read for others is added, for example 0640 | 04 = 0644.
  // The last argument is the free download flag.
  ExaminerReply r = ex.SetBits(tree, {"sub", "b.txt"}, (a->m_Mode & 0777) | 04, false, true);
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(a->m_Mode & 04);
  EXPECT_TRUE(a->m_pFile->m_Type & VFT_FREE_DOWNLOAD);
  EXPECT_EQ(ex.Select(tree, {"sub"}).data["flushNote"], "Marked for Flush.");
  EXPECT_TRUE(tree->IsDirty());
  // The mark belongs to the level that holds the changed entry: changing b.txt marks sub, and the
  // root stays unmarked until a.txt is changed.
  EXPECT_EQ(ex.Select(tree, {}).data["flushNote"], "");
  ex.SetBits(tree, {"a.txt"}, 0644, false, false);
  EXPECT_EQ(ex.Select(tree, {}).data["flushNote"], "Marked for Flush.");
  // A directory keeps its type bits.
  ex.SetBits(tree, {"sub"}, 0755, true, true);
  EXPECT_FALSE(tree->FindEntry("\\sub")->m_pFile->m_Type & VFT_DUPE_EXCEPTION);
  EXPECT_EQ(tree->FindEntry("\\sub")->m_Mode & 0777, 0755u);
}

TEST_F(Examiner, CommentIsCutCleanedAndReachesTheIndexFile) {
  // 4 + 2 + 5 + 200 = 211 characters. Dropping CR and LF leaves 209, and the cut to 125 keeps
  // "linebreak" and 116 x's.
  std::string text = "line\r\nbreak" + std::string(200, 'x');
  ExaminerReply r = ex.SetComment(tree, {"a.txt"}, text);
  std::string shown = r.data["comment"];
  EXPECT_EQ(shown.size(), 125u);
  EXPECT_EQ(shown.substr(0, 9), "linebreak");
  EXPECT_EQ(r.data["item"]["icon"], 11);  // a file with comment and write bits
  tree->Flush();
  EXPECT_NE(site.Read(".Index.root.txt").find(shown), std::string::npos);
  // An empty text removes the comment altogether: the pointer becomes null and does not point to
  // an empty string.
  ex.SetComment(tree, {"a.txt"}, "");
  EXPECT_EQ(tree->FindEntry("\\a.txt")->m_pFile->m_Comment, nullptr);
}

TEST_F(Examiner, OwnerAndClassTakeOnlyListedNames) {
  // The last argument chooses what is set: false the owner, true the class.
  ex.SetOwner(tree, {"a.txt"}, "anonymous", false);
  ex.SetOwner(tree, {"a.txt"}, "Sysadmin", true);
  // A name that is not listed changes nothing, so the reply still shows the owner and class set by
  // the two calls before.
  ExaminerReply r = ex.SetOwner(tree, {"a.txt"}, "typed-in", false);
  EXPECT_EQ(r.data["owner"], "anonymous");
  EXPECT_EQ(r.data["class"], "Sysadmin");
  EXPECT_NE(std::find(r.data["users"].begin(), r.data["users"].end(), "anonymous"),
            r.data["users"].end());
}

TEST_F(Examiner, LinksAndTheirRefusals) {
  // The first path is the source, the second the directory that receives the link.
  EXPECT_EQ(ex.CreateLink(tree, {"a.txt"}, {"sub", "b.txt"}).message,
            "You must link to a directory.");
  // The link takes its source's name, so it appears as sub\a.txt and a second attempt meets a name
  // clash.
  ExaminerReply made = ex.CreateLink(tree, {"a.txt"}, {"sub"});
  EXPECT_EQ(made.message, "");
  EXPECT_TRUE(made.data["item"]["link"]);
  EXPECT_EQ(ex.Select(tree, {"sub", "a.txt"}).data["linkNote"], "This is a link.");
  EXPECT_EQ(ex.CreateLink(tree, {"a.txt"}, {"sub"}).message,
            "An entry of that name already exists in this directory.");
  // The target here is the link just made. It stands for a file, so it is refused like b.txt.
  EXPECT_EQ(ex.CreateLink(tree, {"sub"}, {"sub", "a.txt"}).message,
            "You must link to a directory.");
  // The a.txt in the root is the original entry and not a link, so Unlink refuses it.
  EXPECT_EQ(ex.Unlink(tree, {"a.txt"}).message, "Unable to delete this link.");
  EXPECT_EQ(ex.Unlink(tree, {"sub", "a.txt"}).message, "");
  EXPECT_EQ(tree->FindEntry("\\sub\\a.txt"), nullptr);
  EXPECT_NE(tree->FindEntry("\\a.txt"), nullptr);
  EXPECT_TRUE(site.Exists("pub/a.txt"));
}

TEST_F(Examiner, ItemsOfRemovedEntriesDoNotResolve) {
  VfSysEntry* b = tree->FindEntry("\\sub\\b.txt");
  ASSERT_TRUE(VfsDelete(tree, nullptr, "\\sub\\b.txt", b));  // a client's DELE
  for (auto* r : {&ex}) {
    EXPECT_EQ(r->Select(tree, {"sub", "b.txt"}).message, "Internal Error. Failed to resolve item.");
    EXPECT_EQ(r->SetBits(tree, {"sub", "b.txt"}, 0, false, false).message,
              "Internal Error. Failed to resolve item.");
    EXPECT_EQ(r->SetComment(tree, {"sub", "b.txt"}, "x").message,
              "Internal Error. Failed to resolve item.");
  }
  // Wildcards in names are names, not patterns.
  EXPECT_EQ(ResolveItem(tree, {"*"}), nullptr);
  EXPECT_EQ(ex.Level(nullptr, {}).message, "Virtual file system is not running.");
}

TEST(ExaminerIcons, TwelveImagesByStateAndWriteBits) {
  VfSysFile dir, file;
  dir.m_Type = VFT_DIR;
  VfSysEntry d, f;
  d.m_pFile = &dir;
  f.m_pFile = &file;
  // A closed directory starts at 0, with 1 added for a comment and 4 for write bits, so both give
  // 5. A file starts at 8, with 1 added for a comment and 2 for write bits, so both give 11. An
  // expanded directory shows 2, or 3 with write bits.
  struct Case {
    VfSysEntry* e;
    bool write, comment, expanded;
    int icon;
  } cases[] = {
      {&d, false, false, true, 2},  {&d, true, false, true, 3},   {&d, false, false, false, 0},
      {&d, true, false, false, 4},  {&d, false, true, false, 1},  {&d, true, true, false, 5},
      {&f, false, false, false, 8}, {&f, true, false, false, 10}, {&f, false, true, false, 9},
      {&f, true, true, false, 11},
  };
  for (auto& c : cases) {
    // Group write alone is enough to count as writable; 0444 has no write bit for anyone.
    c.e->m_Mode = c.write ? 0020 : 0444;
    c.e->m_pFile->m_Comment = c.comment ? std::make_unique<std::string>("c") : nullptr;
    EXPECT_EQ(ExaminerIcon(c.e, c.expanded), c.icon)
        << (c.e == &d ? "dir" : "file") << c.write << c.comment << c.expanded;
  }
}
}  // namespace

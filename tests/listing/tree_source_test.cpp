// The tree-backed directory source over a real virtual file system tree:
// golden listings with the tree's metadata, the account's access check, the
// entry locks a listing holds and gives back, entries removed or a tree
// replaced while a listing holds them, and aliases.
#include "listing/tree_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "listing/ls_thread.h"
#include "listing_fixture.h"
#include "log/log.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "core/build_info.h"
#include "core/settings.h"
#include "support/site_dir.h"
#include "vfs/vfs.h"
#include "core/ports.h"

namespace {

// Fixture that starts a real tree over c:\pub, with drive c mapped to a temporary directory. Tests
// reach entries by tree paths such as \sub\deep.txt, which is pub/sub/deep.txt on disk.
class TreeSource : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    std::string err;
    ASSERT_TRUE(Drives().Load("c=" + site.Path(), err)) << err;
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    g_Options.vfsMapSpace = 1;
    site.Write("pub/a.txt", "12345");
    site.Write("pub/b.txt", "x");
    site.Write("pub/my file.txt", "");
    site.Write("pub/.dot", "");
    site.Write("pub/sub/deep.txt", "deep");
    site.Write("pub/Alpha/x", "");
    // The times are set after all files are written, because creating a file changes the
    // modification time of its directory. The stamp appears as "Mar  4 05:06" in the long
    // listings.
    for (const char* f : {"pub/a.txt", "pub/b.txt", "pub/my file.txt", "pub/.dot", "pub/sub",
                          "pub/sub/deep.txt", "pub/Alpha", "pub/Alpha/x"})
      SetTime(f, Utc(2026, 3, 4, 5, 6));
    ASSERT_TRUE(StartVfSys("c:\\pub"));
    tree = g_pVfSys;
    // The locks the tree holds before any listing; later checks compare with this number rather
    // than with zero.
    startLocks = tree->Locks();
  }
  // The drive map, the ports and the running tree are global, so they are put back for the tests
  // that follow.
  void TearDown() override {
    StopVfSys(1);
    std::string err;
    Drives().Load("c=/", err);
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    ListingTest::TearDown();
  }
  void SetTime(const std::string& rel, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, (site.Path() + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  VfSysEntry* Entry(const std::string& path) { return tree->FindEntry(path); }
  // Changes the metadata of one entry in the running tree. A null owner or class leaves the
  // present one. The ASSERT returns only from this helper, so after a wrong path the calling test
  // still goes on, already marked as failed.
  void Set(const std::string& path, uint32_t mode, const char* owner = nullptr,
           const char* cls = nullptr) {
    VfSysEntry* e = Entry(path);
    ASSERT_NE(e, nullptr) << path;
    // Replaces the nine permission bits and keeps the other bits of m_Mode.
    e->m_Mode = (e->m_Mode & ~0777u) | mode;
    if (owner) e->m_Owner = tree->InternName(owner);
    if (cls) e->m_Class = tree->InternName(cls);
  }
  // Adds up the locks of a sibling chain and of everything below it. Children are not followed
  // through a link, so no entry is counted by way of one.
  static int EntryLocks(const VfSysEntry* first) {
    int n = 0;
    for (const VfSysEntry* e = first; e; e = e->m_pNext)
      n += e->m_nLocks + (e->m_pChild && !e->IsLink() ? EntryLocks(e->m_pChild) : 0);
    return n;
  }
  // Runs a complete listing and returns its text. It also checks that the listing gave back its
  // tree and entry locks, so each test that calls it covers the lock accounting as well.
  std::string List(const std::string& text, VfsAccount account = {"bob", "User"},
                   std::string root = "\\", std::vector<MappedAlias> mapped = {}) {
    TreeDirectorySource source(tree, std::move(account), std::move(root), std::move(mapped));
    ListRequest r;
    r.requestText = text;
    r.lineEnd = "\n";
    r.settings.serverName = "Site";
    r.settings.disableIndex = true;
    ListDirectory(r, source);
    // The source is still alive here, so the locks must have been given back by the listing itself
    // and not by the destructor of the source.
    EXPECT_EQ(tree->Locks(), startLocks) << text;
    EXPECT_EQ(EntryLocks(tree->Root()), 0) << text;
    return r.result;
  }

  TempSite site;
  CvfSys* tree = nullptr;
  int startLocks = 0;
};

}  // namespace

// Directories come before files, and .dot shows only with the letter a. The link to-a shares the
// file record of a.txt, so both show the same owner, class and size and a link count of 2; with L
// the link is shown as a plain file.
TEST_F(TreeSource, GoldenListingsWithTheTreesMetadata) {
  Set("\\a.txt", 0644, "anna", "users");
  Set("\\b.txt", 0755);
  // The counter and the comment belong to the file record, not to the entry; the index below
  // prints them as "0007 the first file".
  VfSysFile* a = Entry("\\a.txt")->m_pFile;
  a->m_nDownloads = 7;
  a->m_Comment = std::make_unique<std::string>("the first file");
  tree->CreateLink(Entry("\\a.txt"), Entry("\\sub"), "to-a");
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"-l \\",
       "total 123\n"
       "drwxrwxrwx  1 root     sysadmin        0 Mar  4 05:06 Alpha\n"
       "drwxrwxrwx  1 root     sysadmin        0 Mar  4 05:06 sub\n"
       "-rw-r--r--  2 anna     users           5 Mar  4 05:06 a.txt\n"
       "-rwxr-xr-x  1 root     sysadmin        1 Mar  4 05:06 b.txt\n"
       "-rw-rw-rw-  1 root     sysadmin        0 Mar  4 05:06 my_file.txt\n"},
      {"-l \\sub",
       "total 123\n"
       "-rw-rw-rw-  1 root     sysadmin        4 Mar  4 05:06 deep.txt\n"
       "lrw-r--r--  2 anna     users           5 Mar  4 05:06 to-a -> /a.txt\n"},
      {"-lL \\sub\\to*", "total 123\n-rw-r--r--  2 anna     users           5 Mar  4 05:06 to-a\n"},
      {"-1F \\", "Alpha/\nsub/\na.txt\nb.txt*\nmy_file.txt\n"},
      {"-1a \\", ".\nAlpha\nsub\n.dot\na.txt\nb.txt\nmy_file.txt\n"},  // the top has no ".."
      {"-1A \\sub", ".\n..\ndeep.txt\nto-a\n"},
      {"-1R \\", "Alpha\nsub\na.txt\nb.txt\nmy_file.txt\n\nAlpha:\nx\n\nsub:\ndeep.txt\nto-a\n"},
      {"-1 \\*.txt", "a.txt\nb.txt\nmy_file.txt\n"},
      {"-lS \\A.TXT", "-rw-r--r--  2 anna     users           5 Mar  4 05:06 a.txt\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.text), c.expected) << c.text;
  EXPECT_EQ(List("-1I \\"), std::string(build_info::kProgramName) + " " + build_info::kVersion +
                                ": Index of \\ at Site\n\n"
                                "Alpha                    \n"
                                "sub                      \n"
                                "a.txt                     0007 the first file\n"
                                "b.txt                    \n"
                                "my_file.txt              \n");
  // "i": one number for a file record and all its links, another for others.
  std::string ids = List("-1iS \\a.txt") + List("-1iS \\sub\\to-a") + List("-1iS \\b.txt");
  unsigned long long ia = 0, il = 0, ib = 0;
  // Scanning the three lines together also proves the names and their order, since a mismatch
  // leaves fewer than three numbers read.
  ASSERT_EQ(sscanf(ids.c_str(), "%llu a.txt\n%llu to-a\n%llu b.txt", &ia, &il, &ib), 3) << ids;
  EXPECT_EQ(ia, il);
  EXPECT_NE(ia, ib);
  // The number must identify the record without being its address in memory.
  EXPECT_NE(ia, reinterpret_cast<uintptr_t>(a));
}

// An entry the account may not access is left out without an error. With mode 0770, bob sees sub
// as a member of staff but not as a User.
TEST_F(TreeSource, AccessOfTheAccount) {
  Set("\\Alpha", 0700, "anna");  // first entry of the top level, closed to others
  Set("\\sub", 0770, "anna", "staff");
  EXPECT_EQ(List("-1 \\", {"bob", "User"}), "a.txt\nb.txt\nmy_file.txt\n");
  EXPECT_EQ(List("-1 \\", {"anna", "User"}), "Alpha\nsub\na.txt\nb.txt\nmy_file.txt\n");
  EXPECT_EQ(List("-1 \\sub", {"bob", "staff"}), "deep.txt\n");
  // Reachable but not readable: the list shows no lines.
  Set("\\sub", 0711);
  // Mode 0711 leaves others only the execute bit. The name sub therefore still shows in its
  // parent, but its content does not, and the recursive listing has no "sub:" section either. The
  // Sysadmin account reads it all the same.
  EXPECT_EQ(List("-1 \\sub", {"bob", "User"}), "");
  EXPECT_EQ(List("-1R \\", {"bob", "User"}), "sub\na.txt\nb.txt\nmy_file.txt\n");
  EXPECT_EQ(List("-1 \\sub", {"root", "Sysadmin"}), "deep.txt\n");
}

// Each collected node keeps a lock on its entry until ReleaseNodes, and a delete in between is
// only carried out when the last lock goes.
TEST_F(TreeSource, NodesHoldTheirEntriesUntilReleased) {
  TreeDirectorySource source(tree, {"bob", "User"});
  ListArena listArena;
  CollectContext ctx{ParseListOptions("1AR", false), 0, true};
  ListNode* list = CollectEntries(source, "\\sub", "*", ctx, listArena);
  VfSysEntry* deep = Entry("\\sub\\deep.txt");
  EXPECT_EQ(deep->m_nLocks, 1);
  EXPECT_EQ(Entry("\\sub")->m_nLocks, 1);    // "."
  EXPECT_EQ(tree->Locks(), startLocks + 3);  // ".", "..", deep.txt
  // Removed while the listing holds it: gone once the listing lets go.
  VfsAccount admin{"root", "Sysadmin"};
  EXPECT_TRUE(VfsDelete(tree, &admin, "\\sub\\deep.txt", nullptr));
  // The delete was accepted, yet the same entry is still found and the file is still on disk.
  EXPECT_EQ(tree->FindEntry("\\sub\\deep.txt"), deep);
  EXPECT_TRUE(site.Exists("pub/sub/deep.txt"));
  ReleaseNodes(source, list);
  // From here on deep must not be dereferenced, as its entry is gone; the test looks it up again
  // by path.
  EXPECT_EQ(tree->FindEntry("\\sub\\deep.txt"), nullptr);
  EXPECT_FALSE(site.Exists("pub/sub/deep.txt"));
  EXPECT_EQ(tree->Locks(), startLocks);
}

TEST_F(TreeSource, ReplacedTreeLivesUntilTheListingIsDone) {
  // Without this lock StartVfSys below could end the old tree while the source and the nodes still
  // use it.
  tree->AddLock();  // the request's own lock
  TreeDirectorySource source(tree, {"bob", "User"});
  ListArena listArena;
  CollectContext ctx{ParseListOptions("1", false), 0, true};
  ListNode* list = CollectEntries(source, "\\", "*", ctx, listArena);
  ASSERT_TRUE(StartVfSys("c:\\pub\\sub"));  // replaces the tree
  ASSERT_NE(g_pVfSys, tree);
  ListingText text;
  // The text is made after the switch on purpose, so the nodes have to stay usable although their
  // tree is no longer the running one.
  FormatListing(text, "", list, ListFormat{ctx.options, "\n"});
  EXPECT_EQ(text.Take(), "Alpha\nsub\na.txt\nb.txt\nmy_file.txt\n");
  // The nodes go back before the last tree lock, because their entries belong to the tree that
  // Release then ends.
  ReleaseNodes(source, list);
  EXPECT_TRUE(tree->Release());  // the last lock ends the obsolete tree
  tree = g_pVfSys;
}

// Aliases are appended after the tree's own entries, and only in a listing of the account root.
// The alias "gone" points to a path the tree does not have and is skipped.
TEST_F(TreeSource, MappedAliasesAtTheAccountRoot) {
  std::vector<MappedAlias> mapped = {{"deep", "\\sub", "/sub"}, {"gone", "\\none", "/none"}};
  EXPECT_EQ(List("-1 \\", {"bob", "User"}, "\\", mapped),
            "Alpha\nsub\na.txt\nb.txt\nmy_file.txt\ndeep\n");
  EXPECT_EQ(List("-1 \\sub", {"bob", "User"}, "\\", mapped), "deep.txt\n");
  // The pattern applies to aliases too.
  EXPECT_EQ(List("-1 \\*.txt", {"bob", "User"}, "\\", mapped), "a.txt\nb.txt\nmy_file.txt\n");
  // No entry of the top level matches d*, so the single line comes from the alias.
  EXPECT_EQ(List("-1 \\d*", {"bob", "User"}, "\\", mapped), "deep\n");
}

// File operations: delete (also deferred), rename, add, counters, duplicates,
// CHMOD/CHOWN/CHGRP, real paths, shortcuts, and the same calls without a tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lnk_fixture.h"
#include "platform/shortcut.h"
#include "vfs_fixture.h"

namespace {

class Ops : public VfsSite {
 protected:
  void SetUp() override {
    VfsSite::SetUp();
    site.Write("pub/up/f.txt", "f");
    site.Write("pub/up/g.txt", "g");
    site.Write("pub/up/h.txt", "h");
    // Writing a file creates the directories above it; removing it again leaves up\empty behind as
    // a directory with nothing in it.
    site.Write("pub/up/empty/.keep.tmp", "");
    std::remove((site.Path() + "/pub/up/empty/.keep.tmp").c_str());
    site.Write("pub/up/full/inner.txt", "i");
    site.Write("pub/other/f.txt", "other");
    ASSERT_TRUE(StartVfSys("c:\\pub"));
    t = g_pVfSys;
  }
  CvfSys* t = nullptr;
  // joe is bound by the mode bits, while the Sysadmin class lets boss read a file with mode 0600
  // that joe may not.
  VfsAccount joe{"joe", "User"}, admin{"boss", "Sysadmin"};
};

TEST_F(Ops, DeleteFilesLinksAndDirectories) {
  VfSysEntry* f = t->FindEntry("\\up\\f.txt");
  t->CreateLink(f, t->FindEntry("\\other"), "lnk");
  // The link raises the reference count to 2, and a primary entry with other references is
  // refused. Removing the link brings the count back to 1 and leaves the disk alone, after which
  // the same call succeeds.
  EXPECT_FALSE(VfsDelete(t, &joe, "\\up\\f.txt", nullptr));  // a link still points to it
  EXPECT_TRUE(VfsDelete(t, &joe, "\\other\\lnk", nullptr));
  EXPECT_TRUE(site.Exists("pub/up/f.txt"));
  EXPECT_EQ(f->m_pFile->m_nRefs, 1);
  EXPECT_TRUE(VfsDelete(t, &joe, "\\up\\f.txt", nullptr));
  EXPECT_FALSE(site.Exists("pub/up/f.txt"));
  EXPECT_EQ(t->FindEntry("\\up\\f.txt"), nullptr);
  std::string text = Logged();
  EXPECT_NE(text.find("CvfSys::DeleteFile(): File c:\\pub\\up\\f.txt deleted"), std::string::npos);
  // First and last match are at the same position, so removing the link wrote no such line; the
  // file's own removal did.
  EXPECT_EQ(text.find("deleted"), text.rfind("deleted"));  // one line
  EXPECT_TRUE(VfsDelete(t, &joe, "\\up\\empty", nullptr));
  EXPECT_FALSE(site.Exists("pub/up/empty"));
  EXPECT_FALSE(VfsDelete(t, &joe, "\\up\\full", nullptr));
  EXPECT_FALSE(VfsDelete(t, &joe, "\\up\\nothing", nullptr));
  // A file open elsewhere cannot go: the failure is reported, the entry is gone.
  {
    CPlatformFile open;
    ASSERT_TRUE(open.Open("c:\\pub\\up\\h.txt", FsOpenMode::ReadDenyWrite));
    EXPECT_FALSE(VfsDelete(t, &joe, "\\up\\h.txt", nullptr));
  }
  EXPECT_TRUE(site.Exists("pub/up/h.txt"));
  EXPECT_EQ(t->FindEntry("\\up\\h.txt"), nullptr);
  // No write permission: refused, nothing changes.
  t->FindEntry("\\up\\g.txt")->m_Mode = 0444;
  // Mode 0444 has no write bit for owner, group or others.
  EXPECT_FALSE(VfsDelete(t, &joe, "\\up\\g.txt", nullptr));
  EXPECT_TRUE(site.Exists("pub/up/g.txt"));
  EXPECT_TRUE(t->IsDirty());
}

TEST_F(Ops, DeleteIsDeferredWhileASearchHoldsTheEntry) {
  FindData fd;
  VfSysEntry* e = nullptr;
  VfsFindHandle h = VfsFindFirst(t, &joe, "\\up\\*.txt", fd, &e);
  ASSERT_EQ(fd.cFileName, "f.txt");
  // The search still holds f.txt, so the call succeeds but just marks the entry. Freeing it now
  // would leave the search without the place from which it goes on.
  EXPECT_TRUE(VfsDelete(t, &joe, "\\up\\f.txt", nullptr));
  EXPECT_TRUE(site.Exists("pub/up/f.txt"));
  // The mark outranks the account's class: even a Sysadmin is refused.
  EXPECT_FALSE(CheckAccess(e, &admin, VFA_READ));  // invisible from now on
  // The step to g.txt gives up the hold on f.txt, and that release carries out the pending delete
  // on disk and in the tree.
  ASSERT_TRUE(VfsFindNext(t, &joe, h, fd, &e));
  EXPECT_EQ(fd.cFileName, "g.txt");
  EXPECT_FALSE(site.Exists("pub/up/f.txt"));
  EXPECT_EQ(t->FindEntry("\\up\\f.txt"), nullptr);
  VfsFindClose(t, h);
  // A flush writes no line for a pending entry; it goes when its search ends.
  h = VfsFindFirst(t, &joe, "\\up\\h.txt", fd, &e);
  // The entry is now held once, by the search. The flush must leave its line out, or a restart
  // would find settings for a file that is about to go.
  EXPECT_TRUE(VfsDelete(t, &joe, "\\up\\h.txt", nullptr));
  t->Flush();
  EXPECT_EQ(site.Read("pub/up/.Index.txt").find("h.txt"), std::string::npos);
  EXPECT_TRUE(site.Exists("pub/up/h.txt"));
  // A second hold on the same entry: closing the search drops the first, so the file stays until
  // ReleaseEntry drops the last one. ReleaseEntry returns the next sibling, which is null here
  // because h.txt is the last in up.
  LockEntry(t, e);  // a listing keeps the entry beyond the search
  VfsFindClose(t, h);
  EXPECT_TRUE(site.Exists("pub/up/h.txt"));
  EXPECT_EQ(ReleaseEntry(t, e), nullptr);  // no sibling after it
  EXPECT_FALSE(site.Exists("pub/up/h.txt"));
  // Each hold taken above has been given back; a count left over would keep a later delete
  // pending.
  EXPECT_EQ(t->Locks(), 0);
}

TEST_F(Ops, RenamePrimaryEntriesLinksAndDirectories) {
  VfSysEntry* f = t->FindEntry("\\up\\f.txt");
  t->CreateLink(f, t->FindEntry("\\other"), "lnk");
  // The entry object survives a rename, so f stays valid. The link shares its file data and
  // therefore reports the new real path without being touched itself.
  EXPECT_TRUE(VfsRename(t, &joe, "\\up\\f.txt", "new.txt"));
  EXPECT_TRUE(site.Exists("pub/up/new.txt"));
  EXPECT_FALSE(site.Exists("pub/up/f.txt"));
  EXPECT_EQ(f->Name(), "new.txt");
  EXPECT_EQ(t->FindByRealPath("c:\\pub\\up\\new.txt"), f);
  EXPECT_EQ(RealPathOf(t->FindEntry("\\other\\lnk")), "c:\\pub\\up\\new.txt");
  // Renaming a link changes its name in the tree and not the target's name on disk.
  EXPECT_TRUE(VfsRename(t, &joe, "\\other\\lnk", "renamed"));
  EXPECT_TRUE(site.Exists("pub/up/new.txt"));
  EXPECT_NE(t->FindEntry("\\other\\renamed"), nullptr);
  // G.TXT and h.txt clash with siblings, and case does not tell names apart. Backslash and colon
  // belong to paths, .Index.txt is the index file's own name, SOH is the field mark in index
  // lines, and the star is a wildcard.
  for (const char* bad : {"G.TXT", "h.txt", "a\\b", "c:x", ".Index.txt", "x\x01y", "*"})
    EXPECT_FALSE(VfsRename(t, &joe, "\\up\\new.txt", bad)) << bad;
  EXPECT_TRUE(site.Exists("pub/up/new.txt"));
  // A renamed directory carries the real paths below it along.
  EXPECT_TRUE(VfsRename(t, &admin, "\\up\\full", "moved"));
  EXPECT_TRUE(site.Exists("pub/up/moved/inner.txt"));
  VfSysEntry* inner = t->FindEntry("\\up\\moved\\inner.txt");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(RealPathOf(inner), "c:\\pub\\up\\moved\\inner.txt");
  // The lookup by real path has to follow the rename as well, not just the path built for the
  // entry.
  EXPECT_EQ(t->FindByRealPath("c:\\pub\\up\\moved\\inner.txt"), inner);
}

TEST_F(Ops, AddFileOwnershipAndRules) {
  site.Write("pub/up/anon.bin", "");
  VfsAccount anon{"anonymous", "Guest", true};
  ASSERT_TRUE(t->AddFile(&anon, "c:\\pub\\up\\anon.bin", 5000));
  VfSysEntry* e = t->FindEntry("\\up\\anon.bin");
  ASSERT_NE(e, nullptr);
  // Compared with the usual 0666 the group write bit is missing; the directory added below gets
  // 0757 instead of 0777 in the same way.
  EXPECT_EQ(e->m_Mode, 0646u);
  EXPECT_EQ(*e->m_Owner, "anonymous");
  EXPECT_EQ(*e->m_Class, "Guest");
  // The file on disk is empty, so the size passed in is kept. For j.txt below the disk holds 2
  // bytes, and these win over the 10 passed in.
  EXPECT_EQ(e->m_pFile->m_Size, 5000u);
  ASSERT_EQ(mkdir((site.Path() + "/pub/up/newdir").c_str(), 0755), 0);
  ASSERT_TRUE(t->AddFile(&anon, "c:\\pub\\up\\newdir", -1));
  EXPECT_EQ(t->FindEntry("\\up\\newdir")->m_Mode, 0757u);
  EXPECT_EQ(Names(t->FindEntry("\\up")->m_pChild), "empty full newdir anon.bin f.txt g.txt h.txt");
  site.Write("pub/up/j.txt", "jj");
  ASSERT_TRUE(t->AddFile(&joe, "c:\\pub\\up\\j.txt", 10));
  EXPECT_EQ(t->FindEntry("\\up\\j.txt")->m_Mode, 0666u);
  EXPECT_EQ(t->FindEntry("\\up\\j.txt")->m_pFile->m_Size, 2u);
  // The top level of a published directory, for Sysadmin uploads.
  site.Write("pub/top.txt", "t");
  EXPECT_TRUE(t->AddFile(&admin, "c:\\pub\\top.txt", 1));
  EXPECT_NE(t->FindEntry("\\top.txt"), nullptr);
  // A file the tree knows already keeps its one entry and its owner; the
  // size follows the disk (an appended or resumed upload).
  site.Write("pub/up/j.txt", "jjjj");
  ASSERT_TRUE(t->AddFile(&anon, "C:\\pub\\UP\\j.txt", 4));
  EXPECT_EQ(Names(t->FindEntry("\\up")->m_pChild),
            "empty full newdir anon.bin f.txt g.txt h.txt j.txt");
  EXPECT_EQ(*t->FindEntry("\\up\\j.txt")->m_Owner, "joe");
  EXPECT_EQ(t->FindEntry("\\up\\j.txt")->m_pFile->m_Size, 4u);
  site.Write("pub/up/a b.txt", "ab");
  ASSERT_TRUE(t->AddFile(&joe, "c:\\pub\\up\\a b.txt", 2));
  // The blank becomes an underscore in the tree while the disk name keeps it. The second call must
  // therefore find the entry by its real path; a search for the tree name a b.txt would miss it
  // and add a duplicate.
  ASSERT_TRUE(t->AddFile(&joe, "c:\\pub\\up\\a b.txt", 2));
  // The underscore (0x5F) sorts before n (0x6E), so a_b.txt precedes anon.bin. A comparison in
  // upper case would turn them round, as N is 0x4E.
  EXPECT_EQ(Names(t->FindEntry("\\up")->m_pChild),
            "empty full newdir a_b.txt anon.bin f.txt g.txt h.txt j.txt");
  // Refused in turn: a file that is not on disk, a path outside the tree, and a path with no name
  // after the last backslash.
  EXPECT_FALSE(t->AddFile(&joe, "c:\\pub\\up\\missing.txt", 1));
  EXPECT_FALSE(t->AddFile(&joe, "c:\\elsewhere\\x.txt", 1));
  EXPECT_FALSE(t->AddFile(&joe, "c:\\pub\\up\\", 1));
}

TEST_F(Ops, CountersDupesAndFreeDownloads) {
  t->Flush();
  t->CountDownload("C:\\PUB\\UP\\F.TXT");
  t->CountDownload("c:\\pub\\up\\f.txt");
  // An unknown path is ignored; the two calls before it reach the same file whatever their case,
  // hence the count of 2.
  t->CountDownload("c:\\pub\\up\\nothing");
  EXPECT_EQ(t->FindEntry("\\up\\f.txt")->m_pFile->m_nDownloads, 2);
  t->Flush();
  EXPECT_NE(site.Read("pub/up/.Index.txt")
                .find("\x01"
                      "f.txt\x01 0666 (null) (null) 0 2 "),
            std::string::npos);
  // The directory part is dropped and the bare name is looked for in the whole tree, ignoring
  // case; inner.txt is found two levels down.
  EXPECT_TRUE(t->IsDupe("c:\\anywhere\\F.txt"));
  EXPECT_TRUE(t->IsDupe("inner.TXT"));
  EXPECT_FALSE(t->IsDupe("c:\\x\\nothing.txt"));
  // up\f.txt still has the same name and no such flag, but one flagged file is enough to stop the
  // name from counting as a duplicate.
  t->FindEntry("\\other\\f.txt")->m_pFile->m_Type |= VFT_DUPE_EXCEPTION;
  EXPECT_FALSE(t->IsDupe("c:\\x\\f.txt"));
  EXPECT_FALSE(t->IsFreeDownload("\\up\\g.txt"));
  t->FindEntry("\\up\\g.txt")->m_pFile->m_Type |= VFT_FREE_DOWNLOAD;
  EXPECT_TRUE(t->IsFreeDownload("\\up\\g.txt"));
  FindData st;
  EXPECT_EQ(VfsStat(t, "\\up\\g.txt", st), 0);
  EXPECT_EQ(st.nFileSize, 1u);
  EXPECT_EQ(VfsStat(t, "\\up\\none", st), -1);
}

TEST_F(Ops, ChmodChownChgrpOutputs) {
  t->FindEntry("\\up\\h.txt")->m_Owner = t->InternName("ann");
  t->FindEntry("\\up\\h.txt")->m_Mode = 0644;
  for (const char* n : {"\\up\\f.txt", "\\up\\g.txt"})
    t->FindEntry(n)->m_Owner = t->InternName("joe");
  struct Case {
    int op;  // 0 chmod, 1 chown, 2 chgrp
    const char* arg;
    bool result;
    const char* output;
  } cases[] = {
      {0, "644 *.txt", true, "f.txt\ng.txt\nh.txt: Permission denied\n"},
      {0, "1777 f.txt", true, "f.txt\n"},
      {1, "bob", false, "Usage: chown NewOwner pattern"},
      {2, "", false,
       "Usage: chgrp NewGroup pattern\nPlease note that the FTP class is used as UNIX group"},
      {0, "777", false,
       "Usage: chmod mode pattern\nMode is an octal number. Other UNIX parameters are "
       "unsupported."},
      {1, "bob z*", false, "File not found"},
      {2, "Staff g.txt", true, "g.txt\n"},
  };
  // The rows run in order on one tree, so later rows see earlier changes. In the first, joe owns
  // f.txt and g.txt but not h.txt, and the call returns true although h.txt is refused. A lone
  // word counts as a missing pattern and gives the usage text.
  for (const auto& c : cases) {
    std::string out;
    bool r = c.op == 0   ? t->Chmod(&joe, "\\up", c.arg, out)
             : c.op == 1 ? t->Chown(&joe, "\\up", c.arg, out)
                         : t->Chgrp(&joe, "\\up", c.arg, out);
    EXPECT_EQ(r, c.result) << c.arg;
    EXPECT_EQ(out, c.output) << c.arg;
  }
  // 1777 is cut to the nine permission bits: 01777 & 0777 = 0777.
  EXPECT_EQ(t->FindEntry("\\up\\f.txt")->m_Mode, 0777u);
  EXPECT_EQ(t->FindEntry("\\up\\g.txt")->m_Mode, 0644u);
  EXPECT_EQ(*t->FindEntry("\\up\\g.txt")->m_Class, "Staff");
  EXPECT_EQ(t->FindEntry("\\up\\h.txt")->m_Mode, 0644u);
  std::string out;
  // The pattern may hold a directory part relative to the current directory; the output names the
  // bare file.
  EXPECT_TRUE(t->Chown(&admin, "\\", "bob up\\h*", out));
  EXPECT_EQ(out, "h.txt\n");
  EXPECT_EQ(*t->FindEntry("\\up\\h.txt")->m_Owner, "bob");
  EXPECT_TRUE(t->IsDirty());
}

TEST_F(Ops, RealPathsForClients) {
  std::string r, real;
  // An existing entry gives its own real path; for a new name the directory must exist, and its
  // real path is joined with the name. A missing directory or a path without a backslash gives an
  // empty string, and without a tree the path comes back unchanged.
  EXPECT_EQ(RealPathForNew(t, &joe, "\\up\\f.txt", r), "c:\\pub\\up\\f.txt");
  EXPECT_EQ(RealPathForNew(t, &joe, "\\up\\new.bin", r), "c:\\pub\\up\\new.bin");
  EXPECT_EQ(RealPathForNew(t, &joe, "\\nodir\\new.bin", r), "");
  EXPECT_EQ(RealPathForNew(t, &joe, "plain", r), "");
  EXPECT_EQ(RealPathForNew(nullptr, &joe, "c:\\x\\y", r), "c:\\x\\y");
  t->FindEntry("\\up\\g.txt")->m_Mode = 0600;
  EXPECT_FALSE(t->RealPathIfAllowed(&joe, "\\up\\g.txt", real));
  EXPECT_TRUE(t->RealPathIfAllowed(&admin, "\\up\\g.txt", real));
  EXPECT_EQ(real, "c:\\pub\\up\\g.txt");
}

TEST_F(Ops, ShortcutsBecomeLinksOnlyWhenTheirTargetIsInTheTree) {
  site.Write("pub/sc/good.lnk", BuildLnk("C:\\pub\\up\\g.txt"));
  site.Write("pub/sc/dir.lnk", BuildLnk("c:\\pub", "up", false, 0x10));
  site.Write("pub/sc/outside.lnk", BuildLnk("C:\\etc\\passwd"));
  site.Write("pub/sc/junk.lnk", "not a shortcut");
  // The tree from SetUp was built before these shortcuts existed, so it is started again and t is
  // fetched anew.
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  t = g_pVfSys;
  // Resolved shortcuts lose .lnk and sort by what they point to, so dir comes first; the other two
  // stay plain files under their full names.
  EXPECT_EQ(Names(t->FindEntry("\\sc")->m_pChild), "dir good junk.lnk outside.lnk");
  VfSysEntry* good = t->FindEntry("\\sc\\good");
  EXPECT_EQ(good->m_Mode, static_cast<uint32_t>(0666 | VFS_LINK | VFS_SHORTCUT));
  EXPECT_EQ(good->m_pFile, t->FindEntry("\\up\\g.txt")->m_pFile);
  EXPECT_NE(t->FindEntry("\\sc\\dir\\f.txt"), nullptr);  // through the link into up
  // Shortcut links are found again on disk at each start, so unlike links made in the tree they
  // need no index line and leave it clean.
  EXPECT_FALSE(t->IsDirty());
  // Deleting the shortcut link leaves the file and the shortcut on disk.
  EXPECT_TRUE(VfsDelete(t, &admin, "\\sc\\good", nullptr));
  EXPECT_TRUE(site.Exists("pub/sc/good.lnk"));
  EXPECT_TRUE(site.Exists("pub/up/g.txt"));
}

class NoTree : public VfsSite {};

// With a null tree the account is null too, so no permissions apply. The name rules still hold: a
// name taken in another case and the index file's name are refused.
TEST_F(NoTree, OperationsWorkOnTheDisk) {
  site.Write("pub/a.txt", "a");
  site.Write("pub/b.txt", "b");
  ASSERT_EQ(mkdir((site.Path() + "/pub/d").c_str(), 0755), 0);
  EXPECT_TRUE(VfsRename(nullptr, nullptr, "c:\\pub\\a.txt", "c.txt"));
  EXPECT_TRUE(site.Exists("pub/c.txt"));
  EXPECT_FALSE(VfsRename(nullptr, nullptr, "c:\\pub\\c.txt", "B.TXT"));  // exists in another case
  EXPECT_FALSE(VfsRename(nullptr, nullptr, "c:\\pub\\c.txt", ".index.txt"));
  EXPECT_FALSE(VfsRename(nullptr, nullptr, "nobackslash", "x"));
  FindData st;
  EXPECT_EQ(VfsStat(nullptr, "c:\\PUB\\C.TXT", st), 0);
  EXPECT_EQ(VfsStat(nullptr, "c:\\pub\\none", st), -1);
  EXPECT_TRUE(VfsDelete(nullptr, nullptr, "c:\\pub\\c.txt", nullptr));
  EXPECT_FALSE(site.Exists("pub/c.txt"));
  EXPECT_TRUE(VfsDelete(nullptr, nullptr, "c:\\pub\\d", nullptr));
  EXPECT_FALSE(VfsDelete(nullptr, nullptr, "c:\\pub\\none", nullptr));
  EXPECT_FALSE(RealDelete("c:\\pub\\none"));
  std::string out;
  // Without a tree there is nothing to record, so adding succeeds and counting does nothing, while
  // the duplicate, free download and mode calls answer false and write no output.
  EXPECT_TRUE(VfsAddFile(nullptr, nullptr, "c:\\pub\\b.txt", 1));
  VfsCountDownload(nullptr, "c:\\pub\\b.txt");
  EXPECT_FALSE(VfsIsDupe(nullptr, "b.txt"));
  EXPECT_FALSE(VfsIsFreeDownload(nullptr, "c:\\pub\\b.txt"));
  EXPECT_FALSE(VfsChmod(nullptr, nullptr, "c:\\pub", "644 *", out));
  EXPECT_EQ(out, "");
  std::string target;
  uint32_t attrs = 0;
  site.Write("pub/s.lnk", BuildLnk("c:\\pub\\b.txt"));
  EXPECT_EQ(ResolveShortcut("c:\\pub\\s.lnk", target, attrs), SC_OK);
  EXPECT_EQ(target, "c:\\pub\\b.txt");
}

}  // namespace

// The tree: scan order, aliases, space mapping, lookups, the access check,
// the directory search, and the life of current and obsolete trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/console_model.h"
#include "core/server_state.h"
#include "vfs/vfs.h"
#include "vfs_fixture.h"

namespace {

// Builds small directory trees on disk and checks how the virtual file system shows, looks up,
// guards, searches and replaces them. Tests that need a tree write files through the fixture's
// site, then call Start, which scans the listed paths and hands back g_pVfSys; entry pointers are
// taken from that tree and must not outlive it. Searches and AddLock put locks on a tree, and a
// restart leaves the old tree standing until its last lock is given back. The current tree, the
// ports and the user count are global: TearDown stops the tree and clears the ports, while a test
// that changes the user count resets it itself.
class Tree : public VfsSite {
 protected:
  // The names mix upper and lower case so that an order by plain byte value would give a different
  // listing: "Alpha" and "beta" as well as "apple.txt" and "Banana.txt" are placed right only when
  // case is ignored.
  void MakeSite() {
    site.Write("pub/b.txt", "bb");
    site.Write("pub/a.txt", "a");
    site.Write("pub/beta/q.txt", "q");
    site.Write("pub/Alpha/apple.txt", "x");
    site.Write("pub/Alpha/Banana.txt", "x");
    site.Write("pub/my file.txt", "m");
    site.Write("pub/.Index.txt.tmp", "");
    site.Write("in/x.txt", "x");
    ASSERT_EQ(symlink("b.txt", (site.Path() + "/pub/link").c_str()), 0);
  }
  CvfSys* Start(const std::string& paths = "c:\\pub;c:\\in,upload;ftp,nothing;c:\\missing") {
    EXPECT_TRUE(StartVfSys(paths));
    return g_pVfSys;
  }
};

TEST_F(Tree, ScanOrdersLevelsAndMapsAliasesAndBlanks) {
  MakeSite();
  CvfSys* t = Start();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Root()->Name(), "VfSys-->Root");
  EXPECT_EQ(t->Root()->m_Mode, 0555u);
  EXPECT_EQ(t->Root()->m_pFile->m_Type, 5u);
  // Directories first, then files, each by name without regard to case; the
  // symbolic link and the server's own temporary file are left out.
  EXPECT_EQ(Names(t->Root()->m_pChild), "Alpha beta upload a.txt b.txt my_file.txt");
  VfSysEntry* up = t->FindEntry("\\upload");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(RealPathOf(up), "c:\\in");
  EXPECT_EQ(up->m_Mode, 0777u);
  EXPECT_EQ(RealPathOf(up->m_pChild), "c:\\in\\x.txt");
  EXPECT_EQ(VirtualPathOf(up->m_pChild), "\\upload\\x.txt");
  VfSysEntry* my = t->FindEntry("\\my_file.txt");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(RealPathOf(my), "c:\\pub\\my file.txt");
  // A lookup by real path takes the name as it is on disk, with its blank and in any case, and
  // yields the entry that is shown as my_file.txt.
  EXPECT_EQ(t->FindByRealPath("C:\\PUB\\My File.txt"), my);
  EXPECT_EQ(t->FindByRealPath("\\"), t->Root());
  EXPECT_EQ(t->FindByRealPath("c:\\nowhere\\a.txt"), nullptr);
  EXPECT_EQ(t->FindEntry("\\b.txt")->m_pFile->m_Size, 2u);
  EXPECT_EQ(t->FindEntry("\\b.txt")->m_Mode, 0666u);
  // The root's virtual path is empty rather than "\", so a child's path comes out as "\" plus its
  // name without a doubled separator.
  EXPECT_EQ(VirtualPathOf(t->Root()), "");
  EXPECT_NE(Logged().find("Successfully started the Virtual File System."), std::string::npos);
}

TEST_F(Tree, PosixElementsWithAliasesAreTakenInDosForm) {
  MakeSite();
  // These are host paths. The fixture maps drive c: to the site directory, so the site's /in has
  // to come back as c:\in.
  CvfSys* t = Start(site.Path() + "/pub;" + site.Path() + "/in,upload");
  ASSERT_NE(t, nullptr);
  VfSysEntry* up = t->FindEntry("\\upload\\x.txt");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(RealPathOf(up), "c:\\in\\x.txt");
  EXPECT_NE(t->FindEntry("\\a.txt"), nullptr);
}

TEST_F(Tree, FindEntryWalksPatternsAndLinks) {
  MakeSite();
  CvfSys* t = Start();
  VfSysEntry* alpha = t->FindEntry("\\Alpha");
  t->CreateLink(alpha, t->FindEntry("\\upload"), "al");
  // A pattern yields the first match in tree order, so *.* in Alpha gives apple.txt before
  // Banana.txt. Doubled separators count as one, a file has nothing below it, and a path that
  // names no component finds nothing, not even the root.
  struct Case {
    const char* path;
    const char* want;  // virtual path of the result, or nullptr
  } cases[] = {
      {"\\Alpha\\*.*", "\\Alpha\\apple.txt"},
      {"\\alpha\\A*", "\\Alpha\\apple.txt"},
      {"\\Alpha\\b*", "\\Alpha\\Banana.txt"},
      {"\\\\Alpha\\\\apple.txt", "\\Alpha\\apple.txt"},
      {"\\upload\\al\\banana.TXT", "\\Alpha\\Banana.txt"},
      {"\\upload\\x.txt", "\\upload\\x.txt"},
      // A name shown with "_" for its blanks, in either form.
      {"\\my_file.txt", "\\my_file.txt"},
      {"\\MY FILE.txt", "\\my_file.txt"},
      {"\\my f*", "\\my_file.txt"},
      {"\\my?file.txt", "\\my_file.txt"},
      {"\\Alpha\\z*", nullptr},
      {"\\a.txt\\x", nullptr},
      {"\\", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    VfSysEntry* e = t->FindEntry(c.path);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.path;
    } else {
      ASSERT_NE(e, nullptr) << c.path;
      EXPECT_EQ(VirtualPathOf(e), c.want) << c.path;
    }
  }
}

TEST_F(Tree, ShownPathWritesRealNamesAsTheTreeShowsThem) {
  MakeSite();
  site.Write("pub/two words/inner file.txt", "x");
  site.Write("pub/a_b/x.txt", "x");  // shown as it is: nothing to map
  CvfSys* t = Start();
  VfSysEntry* alpha = t->FindEntry("\\Alpha");
  t->CreateLink(alpha, t->FindEntry("\\upload"), "al ias");
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"\\my file.txt", "\\my_file.txt"},
      {"\\My File.TXT", "\\my_file.txt"},
      {"\\my_file.txt", "\\my_file.txt"},
      {"\\two words\\inner file.txt", "\\two_words\\inner_file.txt"},
      {"\\two_words\\inner file.txt", "\\two_words\\inner_file.txt"},
      {"\\two words\\new file.txt", "\\two_words\\new file.txt"},  // not there yet
      {"\\missing dir\\inner file.txt", "\\missing dir\\inner file.txt"},
      {"\\my f*", "\\my f*"},                    // a pattern stays a pattern
      {"\\upload\\al ias", "\\upload\\al ias"},  // a link's name is its own
      {"\\a b\\x.txt", "\\a b\\x.txt"},          // a real "_" is no blank
      {"\\", "\\"},
  };
  // Each component is replaced only if it is found in the tree. In "\two words\new file.txt" the
  // directory becomes two_words and the unknown last part stays; after "missing dir" nothing more
  // can be looked up, so "inner file.txt" keeps its blank.
  for (const auto& c : cases) EXPECT_EQ(t->ShownPath(c.path), c.shown) << c.path;
  // TearDown calls StopVfSys(1) again, so stopping has to be harmless when no tree is left.
  StopVfSys(1);
  EXPECT_EQ(g_pVfSys, nullptr);
}

// A star ends at the first character equal to the one after it in the pattern, and that choice is
// final. With "*.txt", the star in "a.b.txt" stops at the first dot, then "b" fails against "t".
// In "abcbc" the star of "a*c" stops at the first c and leaves "bc" over. "aXbXc" fits "*X*c"
// because the second star may run over "bX".
TEST(Wildcard, MatchesWithoutBacktracking) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"x.txt", "*.txt", true},  {"a.b.txt", "*.txt", false},
      {"README", "read*", true}, {"abc", "a?c", true},
      {"ac", "a?c", false},      {"abc", "*", true},
      {"", "*", true},           {"", "", true},
      {"a", "", false},          {"abc", "abc", true},
      {"ABC", "abc", true},      {"abcd", "abc", false},
      {"abc", "a*c", true},      {"abcbc", "a*c", false},
      {"ab", "a*c", false},      {"x.txt", "*.*", true},
      {"a", "?", true},          {"", "?", false},
      {"aXbXc", "*X*c", true},   {"q.txt", "q.t?t", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST_F(Tree, EntryGrantsAndCheckAccess) {
  MakeSite();
  CvfSys* t = Start();
  VfSysEntry* beta = t->FindEntry("\\beta");
  VfSysEntry* q = t->FindEntry("\\beta\\q.txt");
  // 0640 gives the owner read and write, members of the entry's class read, and others nothing.
  // The accounts below cover each case: joe is the owner although his class differs, alice belongs
  // by class with "user" matching "User", and bob has neither.
  q->m_Mode = 0640;
  q->m_Owner = t->InternName("joe");
  q->m_Class = t->InternName("User");
  VfsAccount joe{"joe", "Guest"}, alice{"alice", "user"}, bob{"bob", "Guest"},
      admin{"root2", "Sysadmin"}, noclass{"carl", ""};
  // VFA_ANY asks for at least one right: alice holds read alone and gets it, bob holds none and
  // does not. A Sysadmin member passes even for rights the mode gives to nobody.
  struct Case {
    const VfsAccount* who;
    int request;
    bool entry;  // EntryGrants
  } cases[] = {
      {&joe, VFA_READ, true},
      {&joe, VFA_WRITE, true},
      {&joe, VFA_READ | VFA_WRITE, true},
      {&joe, VFA_EXEC, false},
      {&alice, VFA_READ, true},
      {&alice, VFA_WRITE, false},
      {&alice, VFA_ANY, true},
      {&bob, VFA_READ, false},
      {&bob, VFA_ANY, false},
      {&admin, VFA_WRITE | VFA_EXEC, true},
      {&noclass, VFA_READ, false},
      {nullptr, VFA_READ, false},
  };
  for (const auto& c : cases) {
    std::string who = c.who ? c.who->name : "(none)";
    EXPECT_EQ(EntryGrants(q, c.who, c.request), c.entry) << who << " " << c.request;
    // beta (0777) and the root (0555) let everyone through to the entry.
    EXPECT_EQ(CheckAccess(q, c.who, c.request), c.entry) << who << " " << c.request;
  }
  // Without execute on the directory nobody but Sysadmin members reaches it.
  beta->m_Mode = 0666;
  EXPECT_FALSE(CheckAccess(q, &joe, VFA_READ));
  EXPECT_TRUE(CheckAccess(q, &admin, VFA_READ));
  beta->m_Mode = 0777;
  // The top level is read only (root 0555) to all but Sysadmin members.
  VfSysEntry* a = t->FindEntry("\\a.txt");
  // Files start with mode 0666, so the entry itself would allow this. The refusal comes from the
  // parent: changing an entry also needs write on the directory that holds it, and the root's 0555
  // has none.
  EXPECT_FALSE(CheckAccess(a, &bob, VFA_WRITE));
  EXPECT_TRUE(CheckAccess(a, &bob, VFA_READ));
  EXPECT_TRUE(CheckAccess(a, &admin, VFA_WRITE));
  // A null entry is granted, so a true answer does not prove that the entry exists.
  EXPECT_TRUE(CheckAccess(nullptr, &bob, VFA_WRITE));
  // Writing inside a directory needs write on it and execute above it, not
  // write on its parent: a top-level directory takes uploads.
  EXPECT_FALSE(CheckAccess(beta, &bob, VFA_WRITE));
  EXPECT_TRUE(CheckWriteInside(beta, &bob));
  EXPECT_FALSE(CheckWriteInside(t->Root(), &bob));
  EXPECT_TRUE(CheckWriteInside(t->Root(), &admin));
  EXPECT_TRUE(CheckWriteInside(nullptr, &bob));
  beta->m_Mode = 0555;
  EXPECT_FALSE(CheckWriteInside(beta, &bob));
  beta->m_Mode = 0777;
  // Pending deletion: nothing for anyone, also below it.
  beta->m_Mode |= VFS_DELETE_PENDING;
  // The pending bit shares m_Mode with the permission bits and is tested ahead of the Sysadmin
  // exemption. It must be set and cleared by itself, as here, so that the permissions survive.
  EXPECT_FALSE(EntryGrants(beta, &admin, VFA_READ));
  EXPECT_FALSE(CheckAccess(q, &admin, VFA_READ));
  beta->m_Mode &= ~VFS_DELETE_PENDING;

  FindData fd;
  // The attributes depend on the account that asks: bob cannot write to the root, so it is marked
  // read only, while q.txt below carries no such mark for its owner joe. The root is reported as
  // "." and not by its internal name.
  FillFindData(t->Root(), &bob, fd);
  EXPECT_EQ(fd.cFileName, ".");
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  FillFindData(q, &joe, fd);
  EXPECT_EQ(fd.cFileName, "q.txt");
  EXPECT_EQ(fd.dwFileAttributes, 0u);
  EXPECT_EQ(fd.nFileSize, 1u);
  EXPECT_EQ(fd.ftCreationTime, q->m_pFile->m_Time);
  EXPECT_EQ(fd.ftLastWriteTime, 0u);
}

// Runs one whole search and joins the names found. While the search stands on an entry, that entry
// holds exactly one lock, so each step must give back the previous entry's lock before the final
// close gives back the last. A search that finds nothing returns no handle and is not closed.
std::string Search(CvfSys* t, const VfsAccount* a, const std::string& path) {
  FindData fd;
  VfSysEntry* e = nullptr;
  std::string r;
  VfsFindHandle h = VfsFindFirst(t, a, path, fd, &e);
  if (h == INVALID_VFS_FIND) return "(none)";
  do {
    r += (r.empty() ? "" : " ") + fd.cFileName;
    if (t) {
      EXPECT_EQ(e->m_nLocks, 1);
    }
  } while (VfsFindNext(t, a, h, fd, &e));
  VfsFindClose(t, h);
  return r;
}

TEST_F(Tree, SearchWithAndWithoutTree) {
  MakeSite();
  VfsAccount bob{"bob", "Guest"};
  // Without a tree: the real directory, sorted by name, with "." and "..".
  EXPECT_EQ(Search(nullptr, &bob, "c:\\pub\\*.*"),
            ". .. .Index.txt.tmp a.txt Alpha b.txt beta link my file.txt");
  // Without a tree, directories are not put first: "a.txt" precedes "Alpha" because the dot sorts
  // before "l".
  EXPECT_EQ(Search(nullptr, &bob, "c:\\pub\\A*"), "a.txt Alpha");
  EXPECT_EQ(Search(nullptr, &bob, "c:\\PUB\\B.TXT"), "b.txt");
  EXPECT_EQ(Search(nullptr, &bob, "c:\\pub\\none"), "(none)");
  CvfSys* t = Start();
  EXPECT_EQ(Search(t, &bob, "\\*"), "Alpha beta upload a.txt b.txt my_file.txt");
  EXPECT_EQ(Search(t, &bob, "\\*.*"), "Alpha beta upload a.txt b.txt my_file.txt");
  EXPECT_EQ(Search(t, &bob, "\\Alpha\\*.txt"), "apple.txt Banana.txt");
  // With nothing after the last separator the search yields the directory itself, not its
  // contents. For "\" that is the root, which FindEntry does not return for the same path.
  EXPECT_EQ(Search(t, &bob, "\\Alpha\\"), "Alpha");
  EXPECT_EQ(Search(t, &bob, "\\"), ".");
  EXPECT_EQ(Search(t, &bob, "\\nope\\*"), "(none)");
  // Entries the account cannot reach at all are skipped.
  t->FindEntry("\\Alpha\\Banana.txt")->m_Mode = 0600;
  EXPECT_EQ(Search(t, &bob, "\\Alpha\\*"), "apple.txt");
  // Every search above was closed or found nothing, so the count must be back at zero. A lock left
  // over would keep this tree alive after a restart.
  EXPECT_EQ(t->Locks(), 0);
}

TEST_F(Tree, RestartKeepsObsoleteTreeUntilItsSearchEnds) {
  MakeSite();
  CvfSys* old = Start();
  FindData fd;
  VfSysEntry* e = nullptr;
  VfsFindHandle h = VfsFindFirst(old, nullptr, "\\Alpha\\*", fd, &e);
  ASSERT_NE(h, INVALID_VFS_FIND);
  EXPECT_EQ(fd.cFileName, "apple.txt");
  // The open search still locks apple.txt in the old tree. That is the one lock named in the log,
  // and it keeps old and e usable after g_pVfSys has moved on.
  CvfSys* fresh = Start();
  EXPECT_NE(fresh, old);
  EXPECT_NE(Logged().find("CvfSys::StopVfSys(1): There are 1 lock(s). Final shutdown is pending"),
            std::string::npos);
  // The search goes on in its own tree although the caller passes the new one.
  ASSERT_TRUE(VfsFindNext(g_pVfSys, nullptr, h, fd, &e));
  EXPECT_EQ(fd.cFileName, "Banana.txt");
  EXPECT_EQ(Logged().find("Obsolete VfSys is now terminated."), std::string::npos);
  // Closing gives back the last lock and ends the old tree, so old and e must not be used from
  // here on. The current tree stays as it was.
  VfsFindClose(g_pVfSys, h);
  std::string text = Logged();
  EXPECT_NE(text.find("CvfSys::Release(): Obsolete VfSys is now terminated."), std::string::npos);
  EXPECT_NE(text.find("Virtual File System (session) is stopped."), std::string::npos);
  EXPECT_EQ(g_pVfSys, fresh);
}

TEST_F(Tree, StartAndStopRefusals) {
  MakeSite();
  std::vector<std::string> boxes;
  // The listener holds boxes by reference and has to be removed before the test returns.
  int id = Console().AddListener([&](ConsoleEvent ev, const ConsoleEventArg& arg) {
    if (ev == ConsoleEvent::MessageBox) boxes.push_back(arg.text);
  });
  g_Server.usersOnline = 1;
  EXPECT_FALSE(StartVfSys("c:\\pub"));
  EXPECT_EQ(g_pVfSys, nullptr);
  g_Server.usersOnline = 0;
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  EXPECT_TRUE(Console().VfSysButtons());
  g_Server.usersOnline = 1;
  // With 0 the stop heeds the users online and leaves the tree running. A restart stops the old
  // tree with 1, as its log line shows, which is why the next start gets through with a user still
  // online.
  StopVfSys(0);
  EXPECT_NE(g_pVfSys, nullptr);
  // A restart while users are online is allowed; an empty list stops the tree.
  EXPECT_FALSE(StartVfSys(""));
  EXPECT_EQ(g_pVfSys, nullptr);
  EXPECT_FALSE(Console().VfSysButtons());
  g_Server.usersOnline = 0;
  Console().RemoveListener(id);
  // One box each for the refused start, the refused stop and the empty path list. The count is
  // asserted first because the lines below index the list.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "The Virtual File System can not be started while there are users online.");
  EXPECT_EQ(boxes[1], "The Virtual File System can not be stopped while there are users online.");
  EXPECT_EQ(boxes[2],
            "The Virtual File System failed to start up. You must specify a path in the Options "
            "window.");
  EXPECT_NE(Logged().find("StartVfSys(): No path(s) or no memory."), std::string::npos);
}

TEST_F(Tree, PortsRunAtStartAndStop) {
  MakeSite();
  std::string calls;
  // Both hooks need a live tree: this one runs once g_pVfSys is set, the other before it is
  // cleared. They hold calls by reference, and TearDown stops a remaining tree before it clears
  // the hooks, so the test stops the tree itself.
  Ports().convertPathsToVfSys = [&] {
    calls += "to";
    EXPECT_NE(g_pVfSys, nullptr);
  };
  Ports().convertPathsFromVfSys = [&] {
    calls += " from";
    EXPECT_NE(g_pVfSys, nullptr);
  };
  Start("c:\\pub");
  StopVfSys(0);
  EXPECT_EQ(calls, "to from");
}

TEST_F(Tree, TimerFlushesAfter420DirtySeconds) {
  MakeSite();
  CvfSys* t = Start("c:\\pub");
  for (int i = 0; i < 500; ++i) VfsTimerTick();  // clean: nothing counted
  EXPECT_EQ(t->m_DirtySeconds, 0);
  // A counted download is enough to make the tree dirty, and only then do ticks add up. The test
  // calls the tick directly, so no real time passes: 419 ticks write nothing, the 420th writes the
  // index and sets the counter back to 0.
  t->CountDownload("c:\\pub\\a.txt");
  EXPECT_TRUE(VfsIsDirty());
  for (int i = 0; i < 419; ++i) VfsTimerTick();
  EXPECT_FALSE(site.Exists(".Index.root.txt"));
  VfsTimerTick();
  EXPECT_TRUE(site.Exists(".Index.root.txt"));
  EXPECT_FALSE(VfsIsDirty());
  EXPECT_EQ(t->m_DirtySeconds, 0);
}

TEST_F(Tree, LargeFlatDirectoryKeepsOrderAndIndex) {
  // 7919 and 3000 share no factor, so each number from 0 to 2999 comes up exactly once but out of
  // order: f0, f1919, f838 and so on. The sorted level therefore cannot come from the order of
  // creation.
  for (int i = 0; i < 3000; ++i) site.Write("big/f" + std::to_string((i * 7919) % 3000), "");
  CvfSys* t = Start("c:\\big");
  std::string prev;
  size_t n = 0;
  for (VfSysEntry* e = t->Root()->m_pChild; e; e = e->m_pNext, ++n) {
    // The order is by text, so f10 comes before f2. The empty prev lets the first name pass, and
    // the strict comparison also rules out duplicates.
    EXPECT_LT(prev, e->Name());
    prev = e->Name();
  }
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(t->FindByRealPath("c:\\big\\F1234")->Name(), "f1234");
}

}  // namespace

namespace {
// Listing requests take tree locks on the main thread and give them back on
// the listing worker; the count must come out even.
TEST_F(Tree, LocksTakenAndGivenBackOnTwoThreadsBalance) {
  MakeSite();
  CvfSys* t = Start();
  ASSERT_NE(t, nullptr);
  const int before = t->Locks();
  // Enough rounds for the two threads to overlap many times; a count changed without atomic steps
  // would be likely to lose an update and end off balance.
  constexpr int kRounds = 200000;
  std::atomic<int> taken{0};
  std::thread worker([&] {
    // Round i waits until more than i locks have been taken, so a release never runs ahead of its
    // AddLock and the count cannot fall below its starting value.
    for (int i = 0; i < kRounds; ++i) {
      while (taken.load() <= i) std::this_thread::yield();
      t->Release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The lock must come before ++taken, since the raised counter is what allows the worker to
    // release it.
    t->AddLock();
    ++taken;
  }
  // The count is final only after the worker has ended; read earlier, it could still include locks
  // waiting to be released.
  worker.join();
  EXPECT_EQ(t->Locks(), before);
}
}  // namespace

// Entry collection over a tree-backed source (a small fake tree) and over
// the real disk, end to end through ListDirectory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "listing/disk_source.h"
#include "listing/ls_thread.h"
#include "listing_fixture.h"
#include "platform/text.h"
#include "core/build_info.h"
#include "support/site_dir.h"

namespace {

// A tree of entries with lock counts, searched as the virtual file system is.
struct FakeEntry {
  std::string name;
  bool dir = false;
  uint32_t mode = 0644;
  std::string owner{};
  bool hidden = false;
  bool unreadable = false;  // the account may not read this directory
  int locks = 0;
  FakeEntry* parent = nullptr;
  std::vector<std::unique_ptr<FakeEntry>> children{};

  FakeEntry* Add(std::string n, bool isDir, uint32_t m = 0644) {
    auto e = std::make_unique<FakeEntry>();
    e->name = std::move(n);
    e->dir = isDir;
    e->mode = isDir ? 0755 : m;
    e->parent = this;
    children.push_back(std::move(e));
    return children.back().get();
  }
};

class FakeTree : public DirectorySource {
 public:
  FakeEntry root{"VfSys-->Root", true, 0555};
  int treeLocks = 0;       // locks held through entries (searches and nodes)
  int lockDepth = 0;       // tree lock nesting
  int nestedSearches = 0;  // searches started while the tree lock was held
  std::string accountRoot = "\\";
  std::vector<MappedAlias> mapped;

  bool HasTree() const override { return true; }

  std::unique_ptr<DirSearch> FindFirst(const std::string& searchPath) override {
    if (lockDepth > 0) ++nestedSearches;
    size_t slash = searchPath.rfind('\\');
    std::string pattern = slash == std::string::npos ? searchPath : searchPath.substr(slash + 1);
    FakeEntry* dir = Find(slash == std::string::npos ? "" : searchPath.substr(0, slash));
    if (!dir) return nullptr;
    return std::make_unique<Search>(*this, dir, pattern);
  }
  bool ParentOf(const void* entry, FoundItem& item) override {
    auto* e = static_cast<const FakeEntry*>(entry);
    if (!e->parent) return false;
    Fill(e->parent, item);
    return true;
  }
  void HoldEntry(const void* entry) override { Lock(entry, +1); }
  void ReleaseEntry(const void* entry) override { Lock(entry, -1); }
  void LockTree() override { ++lockDepth; }
  void UnlockTree() override { --lockDepth; }
  bool MayReadParent(const void* entry) override {
    auto* e = static_cast<const FakeEntry*>(entry);
    return !e->parent || !e->parent->unreadable;
  }
  std::string AccountRoot() override { return accountRoot; }
  std::vector<MappedAlias> MappedAliases() override { return mapped; }

  int EntryLocks(const FakeEntry& e) const {
    int n = e.locks;
    for (const auto& c : e.children) n += EntryLocks(*c);
    return n;
  }

 private:
  struct Search : DirSearch {
    Search(FakeTree& t, FakeEntry* d, std::string p) : tree(t), dir(d), pattern(std::move(p)) {}
    ~Search() override {
      if (current) tree.Lock(current, -1);
    }
    bool Next(FoundItem& item) override {
      if (current) tree.Lock(current, -1);
      current = nullptr;
      while (pos < dir->children.size()) {
        FakeEntry* e = dir->children[pos++].get();
        if (!tree.Match(e->name, pattern)) continue;
        current = e;
        tree.Lock(e, +1);
        tree.Fill(e, item);
        return true;
      }
      return false;
    }
    FakeTree& tree;
    FakeEntry* dir;
    std::string pattern;
    size_t pos = 0;
    FakeEntry* current = nullptr;
  };

  FakeEntry* Find(const std::string& path) {
    FakeEntry* e = &root;
    size_t i = 0;
    while (i < path.size()) {
      if (path[i] == '\\') {
        ++i;
        continue;
      }
      size_t end = path.find('\\', i);
      std::string comp = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
      FakeEntry* next = nullptr;
      for (auto& c : e->children)
        if (FoldEqual(c->name, comp)) next = c.get();
      if (!next) return nullptr;
      e = next;
      i = end == std::string::npos ? path.size() : end;
    }
    return e;
  }
  void Fill(const FakeEntry* e, FoundItem& item) {
    item = FoundItem{};
    item.name = e->parent ? e->name : ".";
    item.size = e->dir ? 0 : 100;
    item.time = Ft(2026, 6, 1, 12, 0);
    item.attributes = (e->dir ? uint32_t{LS_ATTR_DIRECTORY} : 0u) |
                      (e->hidden ? uint32_t{LS_ATTR_HIDDEN} : 0u);
    item.entry = e;
    item.hasTree = true;
    item.owner = e->owner;
    item.tree.mode = e->mode;
    item.tree.type = e->dir ? 1 : 0;
  }
  void Lock(const void* entry, int delta) {
    const_cast<FakeEntry*>(static_cast<const FakeEntry*>(entry))->locks += delta;
    treeLocks += delta;
  }
};

class TreeCollect : public ListingTest {
 protected:
  TreeCollect() {
    pub = tree.root.Add("pub", true);
    sub = pub->Add("sub", true);
    sub->Add("deep.txt", false);
    pub->Add(".profile", false);
    pub->Add("a.txt", false, 0600)->owner = "anna";
    pub->Add("run", false, 0755);
    pub->Add("secret.bin", false)->hidden = true;
    pub->Add("bad\x01name", false);
    pub->Add("back\\slash", false);
  }

  std::string List(const std::string& text, bool disableIndex = false) {
    ListRequest r;
    r.requestText = text;
    r.lineEnd = "\n";
    r.settings.disableIndex = disableIndex;
    r.settings.serverName = "Site";
    ListDirectory(r, tree);
    EXPECT_EQ(tree.treeLocks, 0) << text;
    EXPECT_EQ(tree.EntryLocks(tree.root), 0) << text;
    EXPECT_EQ(tree.lockDepth, 0);
    return r.result;
  }

  FakeTree tree;
  FakeEntry* pub;
  FakeEntry* sub;
};

}  // namespace

TEST_F(TreeCollect, DotEntriesGeneratedIndexesAndHiddenRules) {
  struct Case {
    const char* text;
    bool disableIndex;
    std::string expected;
  } cases[] = {
      {"-1 \\pub", false, ".Index.txt\n.SysIdx.txt\nsub\na.txt\nrun\n"},
      {"-1a \\pub", false, ".\n..\n.Index.txt\n.SysIdx.txt\nsub\n.profile\na.txt\nrun\n"},
      {"-1A \\pub", false, ".\n..\n.Index.txt\n.SysIdx.txt\nsub\na.txt\nrun\n"},
      {"-1a \\pub", true, ".\n..\nsub\n.profile\na.txt\nrun\n"},
      {"-1aI \\pub", false,
       "VIREO " + std::string(build_info::kVersion) +
           ": Index of \\pub at Site\n\n"
           "sub                      \n"
           ".profile                 \n"
           "a.txt                    \n"
           "run                      \n"},
      {"-1A \\", false, ".\n.Index.txt\n.SysIdx.txt\npub\n"},  // the top has no ".."
      {"-1a \\pub\\*.txt", false, "a.txt\n"},
      {"-1a \\pub\\r?n", false, "run\n"},
      {"-1 \\nowhere", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.text, c.disableIndex), c.expected) << c.text;
}

TEST_F(TreeCollect, LongFormatWithTreeData) {
  EXPECT_EQ(List("-l \\pub", true),
            "total 123\n"
            "drwxr-xr-x  1 root     sysadmin        0 Jun  1 12:00 sub\n"
            "-rw-------  1 anna     sysadmin      100 Jun  1 12:00 a.txt\n"
            "-rwxr-xr-x  1 root     sysadmin      100 Jun  1 12:00 run\n");
  EXPECT_EQ(List("-lS \\pub\\A.TXT", true),
            "-rw-------  1 anna     sysadmin      100 Jun  1 12:00 a.txt\n");
}

TEST_F(TreeCollect, RecursionRunsUnderTheTreeLockAndReleasesEveryNode) {
  EXPECT_EQ(List("-1R \\pub", true), "sub\na.txt\nrun\n\nsub:\ndeep.txt\n");
  EXPECT_EQ(tree.nestedSearches, 1);
  // While the formatted nodes exist every shown entry is held.
  ListArena listArena;
  CollectContext ctx{ParseListOptions("1R", false), 0, true};
  ListNode* list = CollectEntries(tree, "\\pub", "*", ctx, listArena);
  EXPECT_EQ(tree.EntryLocks(*pub), 4);  // sub, a.txt, run, deep.txt
  ReleaseNodes(tree, list);
  EXPECT_EQ(tree.treeLocks, 0);
}

TEST_F(TreeCollect, UnreadableDirectoryListsNothing) {
  pub->unreadable = true;
  EXPECT_EQ(List("-la \\pub", true), "");
  EXPECT_EQ(List("-1 \\", true), "pub\n");
}

TEST_F(TreeCollect, MappedAliasesAtTheAccountRoot) {
  tree.accountRoot = "\\PUB";
  tree.mapped = {{"up", "\\pub\\sub", "/pub/sub"},
                 {"gone", "\\missing", "/missing"},
                 {"self", "\\pub", "/pub"}};
  EXPECT_EQ(List("-l \\pub", true),
            "total 123\n"
            "drwxr-xr-x  1 root     sysadmin        0 Jun  1 12:00 sub\n"
            "-rw-------  1 anna     sysadmin      100 Jun  1 12:00 a.txt\n"
            "-rwxr-xr-x  1 root     sysadmin      100 Jun  1 12:00 run\n"
            "lrwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 up -> /pub/sub\n");
  EXPECT_EQ(List("-1 \\pub\\sub", true), "deep.txt\n");
}

namespace {

class DiskCollect : public ListingTest {
 protected:
  void TearDown() override {
    std::string err;
    Drives().Load("c=/", err);
    ListingTest::TearDown();
  }
  void SetUp() override {
    ListingTest::SetUp();
    std::string err;
    ASSERT_TRUE(Drives().Load("c=" + site.Path(), err)) << err;
    site.Write("ftp/a.txt", "12345");
    site.Write("ftp/B.txt", "x");
    site.Write("ftp/b.TXT", "clash");
    site.Write("ftp/x.y.txt", "");
    site.Write("ftp/.hidden", "");
    site.Write("ftp/.Index.txt", "index file");
    site.Write("ftp/bad\x01name", "");
    site.Write("ftp/sub/inner.txt", "in");
    site.Write("docs/manual.txt", "");
    symlink("a.txt", (site.Path() + "/ftp/link").c_str());
    symlink("sub", (site.Path() + "/ftp/to-sub").c_str());
    symlink("../docs/manual.txt", (site.Path() + "/ftp/to-doc").c_str());
    symlink("nowhere", (site.Path() + "/ftp/dangling").c_str());
    for (const char* f : {"ftp/a.txt", "ftp/B.txt", "ftp/b.TXT", "ftp/x.y.txt", "ftp/sub"})
      SetTime(f, Utc(2026, 3, 4, 5, 6));
    SetTime("ftp/sub/inner.txt", Utc(2020, 1, 2));
  }
  void SetTime(const std::string& rel, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, (site.Path() + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  std::string List(const std::string& text, int vfsType = 0, std::string root = "\\",
                   std::vector<MappedAlias> mapped = {}) {
    DiskDirectorySource source(root, mapped, linkCheck);
    ListRequest r;
    r.requestText = text;
    r.lineEnd = "\r\n";
    r.settings.vfsType = vfsType;
    ListDirectory(r, source);
    return r.result;
  }

  TempSite site;
  ListLinkCheck linkCheck;  // none: symbolic links are left out
};

}  // namespace

TEST_F(DiskCollect, NamesAndOrder) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"-1 c:\\ftp", "a.txt\r\nB.txt\r\nsub\r\nx.y.txt\r\n"},
      {"-1a c:\\ftp", ".\r\n..\r\n.hidden\r\na.txt\r\nB.txt\r\nsub\r\nx.y.txt\r\n"},
      {"-1A c:\\ftp", "a.txt\r\nB.txt\r\nsub\r\nx.y.txt\r\n"},  // dot names need a
      {"-1 c:\\ftp\\*.txt", "a.txt\r\nB.txt\r\nx.y.txt\r\n"},
      {"-1 c:\\ftp\\?.*", "a.txt\r\nB.txt\r\nx.y.txt\r\n"},
      {"-1R c:\\ftp", "a.txt\r\nB.txt\r\nsub\r\nx.y.txt\r\n\r\nsub:\r\ninner.txt\r\n"},
      {"-1aR c:\\ftp\\sub", ".\r\n..\r\ninner.txt\r\n"},  // "." and ".." are not walked
      {"-1 c:\\", "docs\r\nftp\r\n"},
      {"-1 c:\\nowhere", ""},
      {"-1 \\", "c\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.text), c.expected) << c.text;
  EXPECT_EQ(List("-1 \\", 1), "c:\\\r\n");
}

TEST_F(DiskCollect, LongListingOfDirectoryAndOfOneFile) {
  EXPECT_EQ(List("-l c:\\ftp"),
            "total 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             5 Mar  4 05:06 a.txt\r\n"
            "-rwxrwxrwx  1 ftp      ftp             1 Mar  4 05:06 B.txt\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Mar  4 05:06 sub\r\n"
            "-rwxrwxrwx  1 ftp      ftp             0 Mar  4 05:06 x.y.txt\r\n");
  EXPECT_EQ(List("-lS c:\\ftp\\A.TXT"),
            "-rwxrwxrwx  1 ftp      ftp             5 Mar  4 05:06 a.txt\r\n");
  EXPECT_EQ(List("-lS c:\\ftp\\link"), "");  // symbolic links are not listed
  EXPECT_EQ(List("-lR c:\\ftp\\sub"),
            "total 123\r\n-rwxrwxrwx  1 ftp      ftp             2 Jan  2  2020 inner.txt\r\n");
}

TEST_F(DiskCollect, MappedAliasAtTheAccountRoot) {
  std::vector<MappedAlias> mapped = {{"manuals", "c:\\docs", "/c/docs"},
                                     {"none", "c:\\missing", "/c/missing"}};
  EXPECT_EQ(List("-1 c:\\ftp\\sub", 0, "c:\\ftp\\sub", mapped), "inner.txt\r\nmanuals\r\n");
  EXPECT_EQ(List("-lF c:\\ftp\\sub", 0, "c:\\FTP\\SUB", mapped),
            "total 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             2 Jan  2  2020 inner.txt\r\n"
            "lrwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 manuals -> /c/docs@\r\n");
  EXPECT_EQ(List("-1 c:\\ftp\\sub", 0, "c:\\ftp", mapped), "inner.txt\r\n");
}

TEST_F(DiskCollect, SymbolicLinksOnlyWhereTheTargetIsAllowed) {
  std::vector<std::string> asked;
  // Everything under c:\ftp may be seen; c:\docs may not.
  linkCheck = [&](const std::string& target, bool isDir, std::string& display) {
    asked.push_back(target + (isDir ? "/" : ""));
    if (!FoldStartsWith(target, "c:\\ftp\\")) return false;
    display = "/c/ftp/" + target.substr(7);
    return true;
  };
  EXPECT_EQ(List("-l c:\\ftp"),
            "total 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             5 Mar  4 05:06 a.txt\r\n"
            "-rwxrwxrwx  1 ftp      ftp             1 Mar  4 05:06 B.txt\r\n"
            "lrwxrwxrwx  1 ftp      ftp             5 Mar  4 05:06 link -> /c/ftp/a.txt\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Mar  4 05:06 sub\r\n"
            "lrwxrwxrwx  1 ftp      ftp             0 Mar  4 05:06 to-sub -> /c/ftp/sub\r\n"
            "-rwxrwxrwx  1 ftp      ftp             0 Mar  4 05:06 x.y.txt\r\n");
  EXPECT_EQ(asked,
            (std::vector<std::string>{"c:\\ftp\\a.txt", "c:\\docs\\manual.txt", "c:\\ftp\\sub/"}));
  // A followed link is never walked by R.
  EXPECT_EQ(List("-1RF c:\\ftp"),
            "a.txt\r\nB.txt\r\nlink@\r\nsub/\r\nto-sub@\r\nx.y.txt\r\n\r\nsub:\r\ninner.txt\r\n");
}

namespace {

// Removes dirFd's entries and the directories below it, without paths.
void RemoveBelow(int dirFd) {
  DIR* d = fdopendir(dup(dirFd));
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    int sub = openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
      RemoveBelow(sub);
      close(sub);
      unlinkat(dirFd, n.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirFd, n.c_str(), 0);
    }
  }
}

}  // namespace

TEST_F(DiskCollect, RecursionWalksEachDirectoryFromItsParent) {
  // A chain of directories whose full path is longer than the system
  // resolves in one call: a walk that looked every directory up by its whole
  // path (each component again, at every level) could not reach the bottom.
  const std::string name(200, 'd');
  constexpr int kDepth = 24;
  int fd = open((site.Path() + "/ftp/sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string expected = name + "\r\ninner.txt\r\n";
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  close(openat(fd, "bottom.txt", O_CREAT | O_WRONLY, 0644));
  close(fd);
  std::string header = name;
  for (int i = 0; i < kDepth; ++i) {
    expected += "\r\n" + header + ":\r\n" + (i + 1 < kDepth ? name : "bottom.txt") + "\r\n";
    header += "/" + name;
  }
  const std::string listed = List("-1R c:\\ftp\\sub");
  EXPECT_TRUE(listed == expected) << "listed " << listed.size() << " bytes of " << expected.size()
                                  << "; bottom reached: "
                                  << (listed.find("bottom.txt") != std::string::npos);
  int sub = open((site.Path() + "/ftp/sub").c_str(), O_RDONLY | O_DIRECTORY);
  RemoveBelow(sub);
  close(sub);
}

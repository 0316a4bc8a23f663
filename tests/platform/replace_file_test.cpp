// Replacing the server's own files: the previous file survives every
// failure, no temporary file stays behind, the backup is a link of the
// previous file, the new content is exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/site_dir.h"

namespace {

class ReplaceFile : public ::testing::Test {
 protected:
  void TearDown() override { FsSetReplaceRenameForTest(nullptr); }
  ino_t Inode(const std::string& rel) {
    struct stat st;
    return ::lstat(rel.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Every name in the site directory but "." and "..", sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    FindData d;
    FindHandle h = FsFindFirstPosix(site.Path(), d);
    for (bool more = h != INVALID_FIND_HANDLE; more; more = FsFindNext(h, d))
      n.push_back(d.cFileName);
    FsFindClose(h);
    return n;
  }
  TempSite site;
};

TEST_F(ReplaceFile, WritesTheExactContentWithTheGivenModeAndNoBackupUnlessAsked) {
  site.Write("a.dat", "old");
  std::string content("line\r\n\0binary", 14);
  FsReplaceOptions opt;
  opt.perm = 0600;
  ASSERT_TRUE(FsReplaceFile("a.dat", content, opt));
  EXPECT_EQ(site.Read("a.dat"), content);
  struct stat st;
  ASSERT_EQ(::stat("a.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.dat"});
  // A new name, and a path with a directory.
  ASSERT_TRUE(FsReplaceFile(site.Path() + "/new.txt", "n"));
  EXPECT_EQ(site.Read("new.txt"), "n");
}

TEST_F(ReplaceFile, BackupIsAHardLinkOfThePreviousFile) {
  FsReplaceOptions opt;
  opt.backupSuffix = ".bak";
  ASSERT_TRUE(FsReplaceFile("db", "first", opt));
  EXPECT_FALSE(site.Exists("db.bak"));  // nothing to keep yet
  ino_t first = Inode("db");
  ASSERT_TRUE(FsReplaceFile("db", "second", opt));
  EXPECT_EQ(Inode("db.bak"), first);
  EXPECT_EQ(site.Read("db.bak"), "first");
  ino_t second = Inode("db");
  ASSERT_TRUE(FsReplaceFile("db", "third", opt));
  EXPECT_EQ(Inode("db.bak"), second);
  EXPECT_EQ(site.Read("db.bak"), "second");
  EXPECT_EQ(site.Read("db"), "third");
  EXPECT_EQ(Names(), (std::vector<std::string>{"db", "db.bak"}));
}

// Each failure leaves the previous file and backup as they were, removes the
// temporary file and says which step failed with which errno.
TEST_F(ReplaceFile, FailuresKeepThePreviousFileAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<bool(CPlatformFile&)> write;
    FsReplaceStep step;
    int err;
  } cases[] = {
      {"a directory holds the temporary name", [] { ::mkdir("db.tmp", 0700); },
       [](CPlatformFile& f) { return f.Write("new", 3); }, FsReplaceStep::kCreate, EEXIST},
      {"the writer gives up half way", nullptr,
       [](CPlatformFile& f) { return f.Write("ne", 2) && false; }, FsReplaceStep::kWrite, EIO},
      {"a write fails in the kernel", nullptr,
       [](CPlatformFile& f) { return f.Write(reinterpret_cast<const void*>(16), 4096); },
       FsReplaceStep::kWrite, EFAULT},
      {"the rename fails", [] { FsSetReplaceRenameForTest([](const char*, const char*) {
         errno = EXDEV;
         return -1;
       }); },
       [](CPlatformFile& f) { return f.Write("new", 3); }, FsReplaceStep::kRename, EXDEV},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.Write("db", "old");
    site.Write("db.bak", "older");
    ino_t before = Inode("db");
    if (c.arrange) c.arrange();
    FsReplaceOptions opt;
    opt.backupSuffix = ".bak";
    FsReplaceError error;
    EXPECT_FALSE(FsReplaceFile("db", opt, c.write, &error));
    EXPECT_EQ(error.step, c.step);
    EXPECT_EQ(error.err, c.err);
    EXPECT_EQ(FsLastErrno(), c.err);
    EXPECT_EQ(error.Text(), std::strerror(c.err));
    EXPECT_EQ(site.Read("db"), "old");
    EXPECT_EQ(Inode("db"), before);
    struct stat st;
    EXPECT_TRUE(::stat("db.tmp", &st) != 0 || S_ISDIR(st.st_mode));
    FsSetReplaceRenameForTest(nullptr);
    ::rmdir("db.tmp");
    EXPECT_EQ(Names(), (std::vector<std::string>{"db", "db.bak"}));
    // The backup was either untouched (failure before it) or is now the
    // previous file; the previous file's data is never lost.
    std::string bak = site.Read("db.bak");
    EXPECT_TRUE(bak == "older" || bak == "old") << bak;
  }
}

TEST_F(ReplaceFile, MissingDirectoryOrADirectoryAtTheTargetFails) {
  FsReplaceError error;
  EXPECT_FALSE(FsReplaceFile("no/such/file", "x", {}, &error));
  EXPECT_EQ(error.step, FsReplaceStep::kCreate);
  EXPECT_EQ(error.err, ENOENT);
  site.Write("d/inside", "kept");
  EXPECT_FALSE(FsReplaceFile("d", "x", {}, &error));
  EXPECT_EQ(error.step, FsReplaceStep::kRename);
  EXPECT_EQ(error.err, EISDIR);
  EXPECT_EQ(site.Read("d/inside"), "kept");
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
}

// A stale temporary file (a crash) or a link planted at its name is
// replaced, never written through.
TEST_F(ReplaceFile, StaleTemporaryNameIsReplacedNotFollowed) {
  site.Write("outside", "untouched");
  ASSERT_EQ(::symlink((site.Path() + "/outside").c_str(), "a.ini.tmp"), 0);
  ASSERT_TRUE(FsReplaceFile("a.ini", "[S]\r\n"));
  EXPECT_EQ(site.Read("outside"), "untouched");
  EXPECT_EQ(site.Read("a.ini"), "[S]\r\n");
  site.Write("a.ini.tmp", "a stale and longer temporary file");
  ASSERT_TRUE(FsReplaceFile("a.ini", "k=1\r\n"));
  EXPECT_EQ(site.Read("a.ini"), "k=1\r\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.ini", "outside"}));
}

// Saves of one path from several threads take turns: the file always ends
// as one complete save.
TEST_F(ReplaceFile, ConcurrentSavesOfOnePathNeverMix) {
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string content(256 * 1024, static_cast<char>('a' + t));
      for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(FsReplaceFile("shared", content));
    });
  for (auto& t : threads) t.join();
  std::string got = site.Read("shared");
  ASSERT_EQ(got.size(), 256u * 1024);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(Names(), std::vector<std::string>{"shared"});
}

TEST_F(ReplaceFile, WholeFileHelpers) {
  std::string content;
  EXPECT_FALSE(FsReadWholeFile("missing", content));
  EXPECT_EQ(FsLastErrno(), ENOENT);
  EXPECT_FALSE(FsExists("missing"));
  ASSERT_TRUE(FsWriteWholeFile("w.txt", "first, longer"));
  ASSERT_TRUE(FsWriteWholeFile("w.txt", "second"));  // truncates
  ASSERT_TRUE(FsReadWholeFile("w.txt", content));
  EXPECT_EQ(content, "second");
  ASSERT_EQ(::symlink("w.txt", "link"), 0);
  ASSERT_TRUE(FsReadWholeFile("link", content));  // the server's own files follow links
  EXPECT_EQ(content, "second");
  ::mkdir("dir", 0700);
  EXPECT_FALSE(FsReadWholeFile("dir", content));  // regular files only
  EXPECT_TRUE(FsRemoveFile("link"));
  EXPECT_FALSE(FsExists("link"));
  EXPECT_TRUE(FsExists("w.txt"));
  EXPECT_FALSE(FsRemoveFile("link"));
}

}  // namespace

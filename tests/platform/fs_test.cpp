// The platform file layer: search attributes and times, case rules, share
// modes, non-replacing renames, names clients may create, error tables.
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "drive_site.h"
#include "platform/clock.h"
#include "platform/drives.h"

namespace {

class Fs : public DriveSiteTest {};

TEST_F(Fs, SearchGivesAttributesSizesAndTimes) {
  site.Write("d/file.bin", "12345");
  site.Write("d/sub/x", "");
  site.Write("d/.Index.txt", "");
  site.Write("d/.index.ROOT.txt.tmp", "");
  site.Write(std::string("d/bad\x01name"), "");
  site.Write("d/back\\slash", "");
  ASSERT_EQ(symlink("file.bin", P("d/ln").c_str()), 0);
  ASSERT_EQ(mkfifo(P("d/fifo").c_str(), 0644), 0);
  int fd = open(P("d/big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);  // sparse: sizes are 64-bit
  close(fd);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("d/file.bin").c_str(), times, 0), 0);

  std::map<std::string, FindData> got;
  FindData data;
  FindHandle h = FsFindFirst("c:\\d\\*.*", data);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  do got[data.cFileName] = data;
  while (FsFindNext(h, data));
  FsFindClose(h);
  EXPECT_EQ(got.count(std::string("bad\x01name")), 0u);
  EXPECT_EQ(got.count("back\\slash"), 0u);
  ASSERT_EQ(got.size(), 9u);  // . .. .Index.txt .index.ROOT.txt.tmp big fifo file.bin ln sub
  EXPECT_EQ(got["sub"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(got["file.bin"].dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(got["file.bin"].nFileSize, 5u);
  EXPECT_EQ(got["file.bin"].ftCreationTime, UnixToFileTime(1000000000, 500));
  EXPECT_EQ(got["big"].nFileSize, 5000000000ULL);
  EXPECT_EQ(got["ln"].dwFileAttributes, FILE_ATTRIBUTE_SYSTEM);
  EXPECT_TRUE(got["ln"].isSymlink);
  EXPECT_EQ(got["fifo"].dwFileAttributes, FILE_ATTRIBUTE_SYSTEM);
  EXPECT_TRUE(got[".Index.txt"].dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(got[".index.ROOT.txt.tmp"].dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(got["."].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // A drive root has no "." and "..".
  h = FsFindFirst("c:\\*", data);
  ASSERT_NE(h, INVALID_FIND_HANDLE);
  EXPECT_EQ(data.cFileName, "d");
  FsFindClose(h);
  EXPECT_EQ(FsFindFirst("c:\\nodir\\*", data), INVALID_FIND_HANDLE);
  EXPECT_EQ(FsFindFirst("e:\\*", data), INVALID_FIND_HANDLE);
}

TEST_F(Fs, CaseClashesKeepTheByteWiseFirst) {
  site.Write("d/readme.txt", "lower");
  site.Write("d/README.txt", "upper");
  site.Write("d/Other", "");
  FindData data;
  std::vector<std::string> names;
  FindHandle h = FsFindFirst("c:\\d\\*", data);
  do names.push_back(data.cFileName);
  while (FsFindNext(h, data));
  FsFindClose(h);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Other", "README.txt"}));
  ASSERT_TRUE(FsStat("c:\\D\\ReadMe.TXT", data));
  EXPECT_EQ(data.cFileName, "README.txt");
  EXPECT_TRUE(FsCaseClash("c:\\d\\other"));
  EXPECT_FALSE(FsCaseClash("c:\\d\\Other"));
  EXPECT_FALSE(FsCaseClash("c:\\d\\new"));
  EXPECT_FALSE(FsCreateDirectory("c:\\d\\OTHER"));
  EXPECT_EQ(FsLastError(), 80u);
}

TEST_F(Fs, StatWalkResolvesCaseAndReportsLinksOnTheWay) {
  site.Write("d/Sub/file.bin", "12345");
  ASSERT_EQ(symlink("Sub", P("d/ln").c_str()), 0);
  FindData fd;
  bool linked = true;
  ASSERT_TRUE(FsStatWalk("c:\\D\\sub\\FILE.BIN", fd, linked));
  EXPECT_FALSE(linked);
  EXPECT_EQ(fd.cFileName, "file.bin");
  EXPECT_EQ(fd.nFileSize, 5u);
  ASSERT_TRUE(FsStatWalk("c:\\d\\ln\\file.bin", fd, linked));
  EXPECT_TRUE(linked);
  ASSERT_TRUE(FsStatWalk("c:\\d\\ln", fd, linked));
  EXPECT_TRUE(linked);
  EXPECT_TRUE(fd.isSymlink);
  ASSERT_TRUE(FsStatWalk("c:\\d", fd, linked));
  EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  for (const char* bad : {"c:\\d\\missing", "c:\\d\\..\\d", "x:\\d", "c:\\d\\sub\\file.bin\\x"})
    EXPECT_FALSE(FsStatWalk(bad, fd, linked)) << bad;
}

TEST_F(Fs, ShareModesGuardOpenFiles) {
  site.Write("f.txt", "data");
  {
    CPlatformFile r1, r2, w;
    ASSERT_TRUE(r1.Open("c:\\f.txt", FsOpenMode::ReadDenyWrite));
    EXPECT_TRUE(r2.Open("c:\\F.TXT", FsOpenMode::ReadDenyWrite));  // readers share
    EXPECT_FALSE(w.Open("c:\\f.txt", FsOpenMode::WriteAppend));    // no writer while read
    EXPECT_EQ(FsLastError(), 32u);
    EXPECT_FALSE(FsDeleteFile("c:\\f.txt"));
    EXPECT_FALSE(FsMoveFile("c:\\f.txt", "c:\\g.txt"));
    char buf[8];
    EXPECT_EQ(r1.Read(buf, sizeof buf), 4);
  }
  {
    CPlatformFile w, r, w2;
    ASSERT_TRUE(w.Open("c:\\f.txt", FsOpenMode::WriteCreate));
    EXPECT_FALSE(r.Open("c:\\f.txt", FsOpenMode::ReadDenyWrite));  // writer is exclusive
    EXPECT_FALSE(w2.Open("c:\\f.txt", FsOpenMode::WriteCreate));
    EXPECT_TRUE(w.Write("xy", 2));
    EXPECT_EQ(w.Size(), 2u);
  }
  EXPECT_TRUE(FsMoveFile("c:\\f.txt", "c:\\g.txt"));  // closed: free again
  EXPECT_TRUE(FsDeleteFile("c:\\g.txt"));
  CPlatformFile c;
  EXPECT_FALSE(c.Open("c:\\.Index.txt", FsOpenMode::WriteCreate));  // the server's own name
  EXPECT_FALSE(c.Open("c:\\missing", FsOpenMode::ReadDenyWrite));
  EXPECT_EQ(FsLastError(), 2u);
}

TEST_F(Fs, ReplacingWritesTakeTheFilesPlaceOnlyWhenCommitted) {
  auto names = [&] {
    std::vector<std::string> n;
    FindData d;
    FindHandle h = FsFindFirstPosix(site.Path(), d);
    for (bool more = h != INVALID_FIND_HANDLE; more; more = FsFindNext(h, d))
      n.push_back(d.cFileName + ((d.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) ? "(hidden)" : ""));
    FsFindClose(h);
    return n;
  };
  site.Write("f.txt", "original");
  ASSERT_EQ(::chmod(P("f.txt").c_str(), 0604), 0);
  for (bool commit : {false, true}) {
    CPlatformFile w, r;
    ASSERT_TRUE(w.Open("c:\\F.txt", FsOpenMode::WriteReplace));
    EXPECT_TRUE(w.Replacing());
    EXPECT_FALSE(r.Open("c:\\f.txt", FsOpenMode::ReadDenyWrite));  // the final name is taken
    EXPECT_FALSE(FsDeleteFile("c:\\f.txt"));
    EXPECT_TRUE(w.Write("new", 3));
    EXPECT_EQ(site.Read("f.txt"), "original");
    std::vector<std::string> during = names();
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].rfind(".~upload.", 0), 0u) << during[0];
    EXPECT_EQ(during[0].substr(during[0].size() - 12), ".tmp(hidden)");
    if (commit) {
      EXPECT_TRUE(w.Commit());
    }
    w.Close();
    EXPECT_EQ(site.Read("f.txt"), commit ? "new" : "original");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
  }
  struct stat st;
  ASSERT_EQ(::stat(P("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  // A new name is written in place.
  CPlatformFile n;
  ASSERT_TRUE(n.Open("c:\\g.txt", FsOpenMode::WriteReplace));
  EXPECT_FALSE(n.Replacing());
  EXPECT_TRUE(n.Write("g", 1));
  EXPECT_TRUE(n.Commit());
  EXPECT_EQ(site.Read("g.txt"), "g");
}

TEST_F(Fs, RenameNeverReplaces) {
  site.Write("a.txt", "a");
  site.Write("b.txt", "b");
  EXPECT_FALSE(FsMoveFile("c:\\a.txt", "c:\\b.txt"));
  EXPECT_EQ(FsLastError(), 80u);
  EXPECT_FALSE(FsMoveFile("c:\\a.txt", "c:\\B.TXT"));
  EXPECT_TRUE(FsMoveFile("c:\\a.txt", "c:\\A.txt"));  // a change of case only
  EXPECT_EQ(site.Read("A.txt"), "a");
  EXPECT_FALSE(site.Exists("a.txt"));
  EXPECT_FALSE(FsMoveFile("c:\\missing", "c:\\x"));
  EXPECT_EQ(FsLastError(), 2u);
  EXPECT_EQ(site.Read("b.txt"), "b");
}

TEST_F(Fs, SameFileSystemNeedsTheSameDriveAndDevice) {
  site.Write("c/a.txt", "a");
  site.Write("d/x", "");
  std::string err;
  ASSERT_TRUE(Drives().Load("c=" + P("c") + ";d=" + P("d"), err)) << err;
  EXPECT_TRUE(FsSameFileSystem("c:\\a.txt", "c:\\"));
  EXPECT_FALSE(FsSameFileSystem("c:\\a.txt", "d:\\"));  // one device, another drive
  EXPECT_FALSE(FsSameFileSystem("c:\\missing", "c:\\"));
  struct stat here, shm;
  if (::stat(P("c").c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev) {
    ASSERT_TRUE(Drives().Load("c=/", err));
    std::string file = "c:" + P("c/a.txt");
    for (char& ch : file)
      if (ch == '/') ch = '\\';
    EXPECT_TRUE(FsSameFileSystem(file, "c:\\tmp"));
    EXPECT_FALSE(FsSameFileSystem(file, "c:\\dev\\shm"));  // another device
  }
}

// Every DOS path is resolved below the drive root without following a
// link, with openat2 and with the openat walk of older kernels alike.
class FsBeneath : public Fs, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Fs::SetUp();
    FsUseOpenat2ForTest(GetParam());
  }
  void TearDown() override {
    FsUseOpenat2ForTest(true);
    Fs::TearDown();
  }
  // The content read through FsOpenFile, or the errno of its failure.
  std::string ReadVia(const std::string& dos) {
    int fd = FsOpenFile(dos, O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(FsLastErrno());
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_P(FsBeneath, LinksBelowTheDriveRootAreNeverFollowed) {
  site.Write("d/Sub/f.txt", "in");
  site.Write("out/f.txt", "out");
  ASSERT_EQ(symlink("Sub", P("d/ln").c_str()), 0);
  ASSERT_EQ(symlink(P("out").c_str(), P("d/esc").c_str()), 0);
  ASSERT_EQ(symlink("Sub/f.txt", P("d/flink").c_str()), 0);
  ASSERT_EQ(mkfifo(P("d/fifo").c_str(), 0644), 0);
  const std::string loop = "errno " + std::to_string(ELOOP);
  const std::string denied = "errno " + std::to_string(EACCES);
  const std::string missing = "errno " + std::to_string(ENOENT);
  const struct {
    const char* path;
    std::string result;
  } opens[] = {
      {"c:\\d\\Sub\\f.txt", "in"},      {"c:/D/sub/F.TXT", "in"},  // case and either separator
      {"c:\\d\\ln\\f.txt", loop},       {"c:\\d\\esc\\f.txt", loop},
      {"c:\\d\\flink", loop},           {"c:\\d\\fifo", denied},  // not waited for
      {"c:\\d\\Sub", denied},           {"c:\\d\\missing", missing},
      {"c:\\d\\nodir\\f.txt", missing}, {"c:\\d\\..\\out\\f.txt", missing},
  };
  for (const auto& o : opens) {
    EXPECT_EQ(ReadVia(o.path), o.result) << o.path;
    CPlatformFile f;
    EXPECT_EQ(f.Open(o.path, FsOpenMode::ReadDenyWrite), o.result == "in") << o.path;
    FindData data;
    bool linked = false;
    EXPECT_EQ(FsStatWalk(o.path, data, linked) && !linked && data.nFileSize == 2, o.result == "in")
        << o.path;
  }
  int fd = FsOpenDirectory("c:\\d\\SUB");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_LT(FsOpenDirectory("c:\\d\\ln"), 0);
  EXPECT_EQ(FsLastErrno(), ELOOP);

  // Nothing reaches the link's target, neither reading nor changing it.
  FindData data;
  CPlatformFile w;
  EXPECT_FALSE(FsStat("c:\\d\\esc\\f.txt", data));
  EXPECT_EQ(FsFindFirst("c:\\d\\esc\\*", data), INVALID_FIND_HANDLE);
  EXPECT_EQ(FsFindFirst("c:\\d\\esc\\f.txt", data), INVALID_FIND_HANDLE);
  EXPECT_FALSE(w.Open("c:\\d\\esc\\new.txt", FsOpenMode::WriteCreate));
  EXPECT_FALSE(w.Open("c:\\d\\esc\\f.txt", FsOpenMode::WriteAppend));
  EXPECT_FALSE(FsCreateDirectory("c:\\d\\esc\\nd"));
  EXPECT_FALSE(FsDeleteFile("c:\\d\\esc\\f.txt"));
  EXPECT_FALSE(FsRemoveDirectory("c:\\d\\esc\\x"));
  EXPECT_FALSE(FsMoveFile("c:\\d\\esc\\f.txt", "c:\\d\\g.txt"));
  EXPECT_FALSE(FsMoveFile("c:\\d\\Sub\\f.txt", "c:\\d\\esc\\g.txt"));
  EXPECT_EQ(site.Read("out/f.txt"), "out");
  EXPECT_FALSE(site.Exists("out/new.txt") || site.Exists("out/nd") || site.Exists("out/g.txt"));
  // A link itself is an item of its directory: its status, and its removal.
  ASSERT_TRUE(FsStat("c:\\d\\flink", data));
  EXPECT_TRUE(data.isSymlink);
  EXPECT_TRUE(FsDeleteFile("c:\\d\\flink"));
  EXPECT_EQ(site.Read("d/Sub/f.txt"), "in");

  // The drive root itself may be reached through a link.
  ASSERT_EQ(symlink(site.Path().c_str(), P("root").c_str()), 0);
  std::string err;
  ASSERT_TRUE(Drives().Load("c=" + P("root"), err));
  EXPECT_EQ(ReadVia("c:\\d\\Sub\\f.txt"), "in");
}

INSTANTIATE_TEST_SUITE_P(Resolution, FsBeneath, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Openat2" : "OpenatWalk"; });

TEST(FsNames, CreatableNamesAndErrorTables) {
  for (const char* ok : {"a.txt", "my file", ".hidden", "Index.txt", ".Index.txt.bak",
                         ".~upload.txt", "~upload.1.tmp"})
    EXPECT_TRUE(IsCreatableName(ok)) << ok;
  for (const char* bad :
       {"", ".", "..", "a\\b", "a/b", "tab\there", "del\x7f", ".Index.txt", ".INDEX.ROOT.TXT",
        ".Index.v.up.txt", ".Index.txt.tmp", ".~upload.12.3.tmp", ".~UPLOAD.x.TMP"})
    EXPECT_FALSE(IsCreatableName(bad)) << bad;
  struct Case {
    int err;
    uint32_t win;
    int cause;
  } cases[] = {{ENOENT, 2, 2},  {ENOTDIR, 3, 3},     {EACCES, 5, 5},
               {EMFILE, 4, 4},  {ENOSPC, 112, 13},   {EIO, 1117, 10},
               {EBUSY, 32, 11}, {ENOTEMPTY, 145, 1}, {EEXIST, 80, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(WinFileError(c.err), c.win) << c.err;
    EXPECT_EQ(FileCauseCode(c.err), c.cause) << c.err;
  }
  EXPECT_STREQ(FileCauseText(13), "The disk is full.");
  EXPECT_STREQ(FileCauseText(11), "SHARE.EXE was not loaded, or a shared region was locked.");
  EXPECT_STREQ(FileCauseText(15), "Unknown error");
  EXPECT_STREQ(FileCauseText(-1), "Unknown error");
}

}  // namespace

namespace {

TEST_F(Fs, StreamFileAppendsOrTruncatesAndReportsAFailedWrite) {
  site.Write("log.txt", "old\n");
  {
    CStreamFile f;
    ASSERT_TRUE(f.Open(P("log.txt"), CStreamFile::Mode::kAppend));
    f.Write("new\n");
    EXPECT_TRUE(f.Close());
  }
  EXPECT_EQ(site.Read("log.txt"), "old\nnew\n");
  {
    CStreamFile f;
    ASSERT_TRUE(f.Open(P("log.txt"), CStreamFile::Mode::kTruncate));
    f.Write("x");
    f.Flush();
    EXPECT_EQ(site.Read("log.txt"), "x");  // on disk before the close
  }
  EXPECT_EQ(site.Read("log.txt"), "x");

  // A buffered write fails only when the buffer reaches the device; the
  // close reports it.
  CStreamFile full;
  ASSERT_TRUE(full.Open("/dev/full", CStreamFile::Mode::kAppend));
  full.Write("line\n");
  EXPECT_FALSE(full.Close());
  EXPECT_EQ(FsLastErrno(), ENOSPC);
  EXPECT_TRUE(full.Close());  // nothing open any more

  CStreamFile none;
  EXPECT_FALSE(none.Open(P("nodir/x.txt"), CStreamFile::Mode::kAppend));
  EXPECT_EQ(FsLastErrno(), ENOENT);
  EXPECT_FALSE(none.IsOpen());
}

TEST_F(Fs, DirectoryListingTellsDirectoriesAndLinksAndKeepsEveryName) {
  site.Write("d/file", "");
  site.Write("d/sub/x", "");
  site.Write(std::string("d/bad\x01name"), "");
  ASSERT_EQ(symlink("sub", P("d/tosub").c_str()), 0);
  ASSERT_EQ(symlink("file", P("d/tofile").c_str()), 0);
  ASSERT_EQ(symlink("gone", P("d/dangling").c_str()), 0);
  std::map<std::string, std::pair<bool, bool>> seen;  // name -> directory, link
  ASSERT_TRUE(FsListDirectory(P("d"), [&](const FsDirItem& item) {
    seen[item.name] = {item.directory, item.link};
    return true;
  }));
  const std::map<std::string, std::pair<bool, bool>> want = {
      {"file", {false, false}}, {"sub", {true, false}},    {"bad\x01name", {false, false}},
      {"tosub", {true, true}},  {"tofile", {false, true}}, {"dangling", {false, true}},
  };
  EXPECT_EQ(seen, want);

  int visits = 0;
  EXPECT_TRUE(FsListDirectory(P("d"), [&](const FsDirItem&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
  EXPECT_FALSE(FsListDirectory(P("missing"), [](const FsDirItem&) { return true; }));
  EXPECT_EQ(FsLastErrno(), ENOENT);
}

TEST_F(Fs, StampDoesNotFollowALinkAndChangesWithTheFile) {
  site.Write("m.txt", "abc");
  ASSERT_EQ(symlink("m.txt", P("ln").c_str()), 0);
  FsFileStamp file, link, opened;
  ASSERT_TRUE(FsStampNoFollow(P("m.txt"), file));
  EXPECT_TRUE(file.regular);
  EXPECT_EQ(file.size, 3);
  ASSERT_TRUE(FsStampNoFollow(P("ln"), link));
  EXPECT_FALSE(link.regular);
  EXPECT_NE(link.inode, file.inode);

  int fd = FsOpenFile(P("m.txt"), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(FsStampOf(fd, opened));
  EXPECT_EQ(opened, file);
  char buf[8];
  EXPECT_EQ(FsReadUpTo(fd, buf, sizeof buf), 3u);
  FsCloseFile(fd);

  site.Write("m.txt", "abcd");
  ASSERT_TRUE(FsStampNoFollow(P("m.txt"), opened));
  EXPECT_NE(opened, file);
  EXPECT_FALSE(FsStampNoFollow(P("gone"), opened));
  EXPECT_EQ(FsLastErrno(), ENOENT);
}

}  // namespace

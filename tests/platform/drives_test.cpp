/*
 * Checks that a drive table loaded from text such as "c=/srv/a;d=/srv/b" turns DOS paths into
 * POSIX paths and back. Each test loads its table first, since the mappings depend on the loaded
 * roots. The case test needs a real directory, because names are matched against what is on disk.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include "support/site_dir.h"

TEST(DriveTable, RejectsBadAndOverlappingTables) {
  DriveTable t;
  std::string err;
  for (const char* bad : {"", "c", "c=rel", "1=/x", "c=/a;c=/b", "c=/srv;d=/srv/ftp", "c=/;d=/mnt"}) {
    EXPECT_FALSE(t.Load(bad, err)) << bad;
  }
  EXPECT_TRUE(t.Load("d=/srv/b; c=/srv/a/", err)) << err;
  ASSERT_EQ(t.Drives().size(), 2u);
  EXPECT_EQ(t.Drives()[0].letter, 'c');
  EXPECT_EQ(t.Drives()[0].root, "/srv/a");
  EXPECT_EQ(t.LogicalDrives(), (std::vector<std::string>{"c:\\", "d:\\"}));
}

TEST(DriveTable, MapsBothWays) {
  DriveTable t;
  std::string err, out;
  ASSERT_TRUE(t.Load("c=/srv/a;d=/srv/b", err));
  ASSERT_TRUE(t.DosToPosix("C:\\x\\y", out));
  EXPECT_EQ(out, "/srv/a/x/y");
  ASSERT_TRUE(t.DosToPosix("d:\\", out));
  EXPECT_EQ(out, "/srv/b");
  EXPECT_FALSE(t.DosToPosix("e:\\x", out));
  EXPECT_FALSE(t.DosToPosix("c:\\x\\..\\y", out));
  ASSERT_TRUE(t.PosixToDos("/srv/b/q", out));
  EXPECT_EQ(out, "d:\\q");
  ASSERT_TRUE(t.PosixToDos("/srv/a", out));
  EXPECT_EQ(out, "c:\\");
  // As text /srv/ab begins with the root /srv/a, but a root has to match whole path components.
  EXPECT_FALSE(t.PosixToDos("/srv/ab", out));
  EXPECT_FALSE(t.PosixToDos("/etc", out));
}

TEST(DriveTable, ResolvesCaseAndPrefersByteWiseFirst) {
  TempSite site;
  site.Write("Pub/ReadMe.txt", "1");
  site.Write("Pub/README.TXT", "2");
  DriveTable t;
  std::string err, out;
  ASSERT_TRUE(t.Load("c=" + site.Path(), err));
  // Neither file matches byte for byte, so the first in byte order wins: E (0x45) in README.TXT
  // sorts before e (0x65) in ReadMe.txt.
  ASSERT_TRUE(t.DosToPosix("c:\\PUB\\readme.txt", out));
  EXPECT_EQ(out, site.Path() + "/Pub/README.TXT");
  ASSERT_TRUE(t.DosToPosix("c:\\pub\\ReadMe.txt", out));
  EXPECT_EQ(out, site.Path() + "/Pub/ReadMe.txt");  // exact name first
  ASSERT_TRUE(t.DosToPosix("c:\\pub\\new\\file", out));
  EXPECT_EQ(out, site.Path() + "/Pub/new/file");
}

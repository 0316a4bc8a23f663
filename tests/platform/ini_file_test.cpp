/*
 * Checks how CIniFile looks up values, falls back to defaults and rewrites its file. Each test
 * creates its TempSite first, because relative names such as a.ini have to resolve inside that
 * directory. Writes go through a.ini.tmp, so the tests block that name with a directory to force a
 * failure and then compare the old file byte for byte. A batch holds writes back until its commit.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/site_dir.h"

TEST(IniFile, MissingFileGivesDefaults) {
  TempSite site;
  CIniFile ini("RozEverar.ini");
  EXPECT_EQ(ini.GetInt("IS_CONSOLE", "CK_PORT", 21), 21);
  EXPECT_EQ(ini.GetString("IS_LOG", "LK_LOGFILE", "LogFile.txt"), "LogFile.txt");
}

TEST(IniFile, CaseInsensitiveSectionsAndKeysWithExactTrailingBlank) {
  TempSite site;
  site.Write("a.ini", "[is_log]\nlk_debug=1\nLK_WARNINGS=1\r\n[Other]\nLK_DEBUG=7\n");
  CIniFile ini("a.ini");
  EXPECT_EQ(ini.GetInt("IS_LOG", "LK_DEBUG", 0), 1);
  // The key with its trailing blank is a different key.
  EXPECT_EQ(ini.GetInt("IS_LOG", "LK_WARNINGS ", 0), 0);
  EXPECT_EQ(ini.GetInt("IS_LOG", "LK_WARNINGS", 0), 1);
}

TEST(IniFile, IntegerParsing) {
  TempSite site;
  site.Write("a.ini", "[S]\na=42abc\nb=abc\nc=-7\nd= 12\n");
  CIniFile ini("a.ini");
  // The default 99 applies only to an absent key. A present value is read up to its first
  // non-digit, so 42abc gives 42 and abc gives 0; a leading blank is skipped.
  struct Case { const char* key; int want; } cases[] = {{"a", 42}, {"b", 0}, {"c", -7}, {"d", 12}};
  for (auto& c : cases) EXPECT_EQ(ini.GetInt("S", c.key, 99), c.want) << c.key;
}

TEST(IniFile, WriteKeepsOtherLinesAndUsesCrLf) {
  TempSite site;
  site.Write("a.ini", "; comment\n[One]\nx=1\n\n[Two]\ny=2\n");
  CIniFile ini("a.ini");
  ASSERT_TRUE(ini.WriteString("one", "X", "5"));
  ASSERT_TRUE(ini.WriteInt("One", "z", 3));
  ASSERT_TRUE(ini.WriteInt("Three", "w", -1));
  // X=5 replaces x=1 in place and takes the caller's spelling. The new key z goes after the last
  // entry of its section, before the blank line, and the new section Three goes to the end.
  EXPECT_EQ(site.Read("a.ini"),
            "; comment\r\n[One]\r\nX=5\r\nz=3\r\n\r\n[Two]\r\ny=2\r\n[Three]\r\nw=-1\r\n");
  EXPECT_EQ(ini.GetInt("Two", "y", 0), 2);
}

TEST(IniFile, ValuesAreCutAt260) {
  TempSite site;
  site.Write("a.ini", "[S]\nk=" + std::string(300, 'x') + "\n");
  EXPECT_EQ(CIniFile("a.ini").GetString("S", "k", "").size(), 260u);
}

TEST(IniFile, FailedWriteKeepsTheFileAndLeavesNoTemporaryFile) {
  TempSite site;
  site.Write("a.ini", "[S]\r\nk=1\r\n");
  ASSERT_EQ(::mkdir("a.ini.tmp", 0700), 0);  // the temporary name cannot be created
  CIniFile ini("a.ini");
  EXPECT_FALSE(ini.WriteString("S", "k", "2"));
  EXPECT_EQ(site.Read("a.ini"), "[S]\r\nk=1\r\n");
  ASSERT_EQ(::rmdir("a.ini.tmp"), 0);
  site.Write("a.ini.tmp", "stale");  // a crash's leftover is replaced
  EXPECT_TRUE(ini.WriteString("S", "k", "2"));
  EXPECT_EQ(site.Read("a.ini"), "[S]\r\nk=2\r\n");
  EXPECT_FALSE(site.Exists("a.ini.tmp"));
}

// A batch replaces the file once at its end; reads through the object see
// the collected writes meanwhile, and a failed commit keeps the whole old file.
TEST(IniFile, BatchWritesTheFileOnceAndAllOrNothing) {
  TempSite site;
  site.Write("a.ini", "[S]\r\nk=1\r\n");
  CIniFile ini("a.ini");
  {
    CIniFile::Batch batch(ini);
    ASSERT_TRUE(ini.WriteInt("S", "k", 2));
    ASSERT_TRUE(ini.WriteString("T", "n", "x"));
    {
      CIniFile::Batch inner(ini);  // nested: the outer one writes
      ASSERT_TRUE(ini.WriteInt("S", "m", 3));
      EXPECT_TRUE(inner.Commit());
    }
    EXPECT_EQ(site.Read("a.ini"), "[S]\r\nk=1\r\n");
    EXPECT_EQ(ini.GetInt("S", "k", 0), 2);
    EXPECT_TRUE(batch.Commit());
  }
  EXPECT_EQ(site.Read("a.ini"), "[S]\r\nk=2\r\nm=3\r\n[T]\r\nn=x\r\n");

  ASSERT_EQ(::mkdir("a.ini.tmp", 0700), 0);
  {
    CIniFile::Batch batch(ini);
    // Results are not checked here because these writes are only collected; the failure shows at
    // the commit.
    ini.WriteInt("S", "k", 9);
    ini.WriteInt("S", "m", 9);
    EXPECT_FALSE(batch.Commit());
  }
  EXPECT_EQ(site.Read("a.ini"), "[S]\r\nk=2\r\nm=3\r\n[T]\r\nn=x\r\n");
  EXPECT_EQ(ini.GetInt("S", "k", 0), 2);  // nothing is held after the batch
}

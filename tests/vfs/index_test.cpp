// Index files: the field scanner, exact written bytes, round trips through
// a restart, hostile files, and writing through a temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lnk_fixture.h"
#include "core/build_info.h"
#include "vfs/index_scan.h"
#include "vfs_fixture.h"

namespace {

// Checks the index format from the bottom up: single lines go through the scanners as plain
// strings, then whole files pass through a tree on disk. The tree tests share one course: files
// are put on disk, StartVfSys builds a tree from them and their index files, g_pVfSys gives access
// to it, and Flush writes changed levels back. A second StartVfSys stands for a restart, after
// which tree and entries are looked up again. Expected files begin with the line built here, which
// ends in the format number.
std::string Header() {
  return std::string("VIREO ") + build_info::kVersion + " 2\r\n";
}

TEST(IndexScan, EntryAndLinkLines) {
  struct Case {
    std::string line;
    std::string name, owner, cls, text;
    uint64_t mode, type, downloads;
  } cases[] = {
      {"\x01report.txt\x01 0640 joe User 8 12 \x01two words\x01", "report.txt", "joe", "User",
       "two words", 0640, 8, 12},
      {"\x01my file\x01 0777 (null) (null) 1 0 \x01(null)\x01\n", "my file", "(null)", "(null)",
       "(null)", 0777, 1, 0},
      // Octal digits 8 and 9 are taken as they come; a decimal mode is decimal.
      {"\x01n\x01 0999 a b 1 2 \x01\x01", "n", "a", "b", "", 657, 1, 2},
      {"\x01n\x01 640 a b 1 2 \x01\x01", "n", "a", "b", "", 640, 1, 2},
      // No SOH at all: the first literal consumes the line, everything stays empty.
      {"report.txt 0640 joe User 8 12 comment", "", "", "", "", 0, 0, 0},
      // A blank too many: the mode reads as 0 and the words shift.
      {"\x01n\x01  0640 joe User 8 12 \x01"
       "c\x01",
       "n", "0640", "joe", "c", 0, 0, 8},
      // Signs are not numbers.
      {"\x01n\x01 -1 a b -5 +3 \x01"
       "c\x01",
       "n", "a", "b", "c", 0, 0, 0},
      {"", "", "", "", "", 0, 0, 0},
  };
  // 0999 in numbers: the leading 0 selects base 8, and 9*64 + 9*8 + 9 = 657. In the row with two
  // blanks the mode word is empty, so 0640 becomes the owner, joe the class, User a type of 0 and
  // 8 the count; the 12 is passed over on the way to the next SOH.
  for (const auto& c : cases) {
    IndexLine l;
    ScanEntryLine(c.line, l);
    EXPECT_EQ(l.name, c.name) << c.line;
    EXPECT_EQ(l.owner, c.owner) << c.line;
    EXPECT_EQ(l.cls, c.cls) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
    EXPECT_EQ(l.mode, c.mode) << c.line;
    EXPECT_EQ(l.type, c.type) << c.line;
    EXPECT_EQ(l.downloads, c.downloads) << c.line;
  }
  IndexLine l;
  // A link line has no type and no counter, so the target path follows the class at once and lands
  // in text. The literal is split before c: because a hex escape takes in the hex digits after it,
  // and c is one.
  ScanLinkLine(
      "\x01rep\x01 0640 joe User \x01"
      "c:\\pub\\report.txt\x01",
      l);
  EXPECT_EQ(l.name, "rep");
  EXPECT_EQ(l.mode, 0640u);
  EXPECT_EQ(l.owner, "joe");
  EXPECT_EQ(l.cls, "User");
  EXPECT_EQ(l.text, "c:\\pub\\report.txt");
  // Fields are cut to their buffers; numbers of any length do not overflow.
  IndexLine big;
  ScanEntryLine("\x01" + std::string(300, 'n') + "\x01 0" + std::string(400, '7') + " " +
                    std::string(100, 'o') + " c " + std::string(300, '9') + " 1 \x01" +
                    std::string(400, 'c') + "\x01",
                big);
  // 300, 100 and 400 characters are cut to these sizes, yet the rest must still be consumed, or
  // the next field would start inside it. Downloads being 1 shows that the 300 nines were read as
  // one number, the type.
  EXPECT_EQ(big.name.size(), 259u);
  EXPECT_EQ(big.owner.size(), 63u);
  EXPECT_EQ(big.text.size(), 255u);
  EXPECT_EQ(big.downloads, 1u);
}

TEST(IndexScan, LinesAreCutAt2047Bytes) {
  std::vector<size_t> sizes;
  // The limit counts the newline: 2046 x and their newline make 2047 bytes, one line. 2047 y fill
  // the limit alone, so their newline comes as an empty line of its own, the 0 in the sizes.
  std::string bytes = "ab\r\n" + std::string(2046, 'x') + "\n" + std::string(2047, 'y') + "\nz";
  ForEachIndexLine(bytes, [&](std::string_view l) {
    sizes.push_back(l.size());
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2046, 2047, 0, 1}));
}

class Index : public VfsSite {
 protected:
  // Has to run before StartVfSys, which reads the disk. The shortcut sc.lnk points to a.txt, so
  // its entry sc shares the file data of a.txt.
  void MakeSite() {
    site.Write("pub/report.txt", "r");
    site.Write("pub/a.txt", "a");
    site.Write("pub/x", "x");
    site.Write("pub/sub/x.zip", "z");
    site.Write("pub/sc.lnk", BuildLnk("C:\\pub\\a.txt"));
  }
};

TEST_F(Index, WritesExactBytesAndReadsThemBack) {
  MakeSite();
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  CvfSys* t = g_pVfSys;
  EXPECT_EQ(Names(t->Root()->m_pChild), "sub a.txt report.txt sc x");
  VfSysEntry* report = t->FindEntry("\\report.txt");
  report->m_Mode = 0640;
  // Owner and class are pointers to interned strings; a null pointer is written as (null) and read
  // back as null.
  report->m_Owner = t->InternName("joe");
  report->m_Class = t->InternName("User");
  report->m_pFile->m_Comment = std::make_unique<std::string>("two  words here");
  report->m_pFile->m_Type |= VFT_FREE_DOWNLOAD;
  report->m_pFile->m_nDownloads = 12;
  VfSysEntry* sc = t->FindEntry("\\sc");
  ASSERT_EQ(sc->m_Mode, static_cast<uint32_t>(0666 | VFS_LINK | VFS_SHORTCUT));
  // Replaces the permission bits and keeps the link flags. The flags are not written to the index;
  // after a restart they come from the shortcut itself.
  sc->m_Mode = (sc->m_Mode & ~0777u) | 0604;
  // Plain field writes do not mark anything, so the level is marked here. One call covers sc too,
  // because both lie in the root level.
  t->MarkChanged(report);
  // The link takes mode, owner and class from its target, and its creation marks the level of sub
  // as changed.
  t->CreateLink(report, t->FindEntry("\\sub"), "rep");
  t->Flush();
  EXPECT_EQ(site.Read(".Index.root.txt"),
            Header() + "\x01sub\x01 0777 (null) (null) 1 0 \x01(null)\x01\r\n" +
                "\x01"
                "a.txt\x01 0666 (null) (null) 0 0 \x01(null)\x01\r\n" +
                "\x01report.txt\x01 0640 joe User 8 12 \x01two  words here\x01\r\n" +
                "\x01sc.lnk\x01 0604 (null) (null) 0 0 \x01(null)\x01\r\n" +
                "\x01x\x01 0666 (null) (null) 0 0 \x01(null)\x01\r\n");
  EXPECT_EQ(site.Read("pub/sub/.Index.txt"),
            Header() +
                "*\x01rep\x01 0640 joe User \x01"
                "c:\\pub\\report.txt\x01\r\n" +
                "\x01x.zip\x01 0666 (null) (null) 0 0 \x01(null)\x01\r\n");
  EXPECT_FALSE(site.Exists("pub/sub/.Index.txt.tmp"));

  ASSERT_TRUE(StartVfSys("c:\\pub"));
  t = g_pVfSys;
  report = t->FindEntry("\\report.txt");
  EXPECT_EQ(report->m_Mode, 0640u);
  EXPECT_EQ(*report->m_Owner, "joe");
  EXPECT_EQ(*report->m_Class, "User");
  EXPECT_EQ(*report->m_pFile->m_Comment, "two  words here");
  EXPECT_EQ(report->m_pFile->m_Type, static_cast<uint32_t>(VFT_FREE_DOWNLOAD));
  EXPECT_EQ(report->m_pFile->m_nDownloads, 12);
  EXPECT_TRUE(t->IsFreeDownload("\\report.txt"));
  EXPECT_EQ(t->FindEntry("\\a.txt")->m_Owner, nullptr);
  EXPECT_EQ(t->FindEntry("\\sc")->m_Mode & 0777, 0604u);
  // The index file itself is not an entry; the link is back.
  EXPECT_EQ(Names(t->FindEntry("\\sub")->m_pChild), "rep x.zip");
  VfSysEntry* rep = t->FindEntry("\\sub\\rep");
  // The restored link shares the target's file data again, which makes two references: the entry
  // itself and the link.
  EXPECT_EQ(rep->m_pFile, report->m_pFile);
  EXPECT_EQ(report->m_pFile->m_nRefs, 2);
  EXPECT_EQ(*rep->m_Owner, "joe");
}

TEST_F(Index, HandwrittenFilesAndWrongHeader) {
  MakeSite();
  // The words before the format number do not matter, a bare newline ends a line, and names match
  // in either case.
  site.Write(".Index.root.txt",
             "Some Thing 2\n"
             "\x01REPORT.TXT\x01 0640 joe User 8 12 \x01"
             "a comment\x01\n"
             "\x01x.lnk\x01 0600 eve (x) 0 0 \x01(NULL)\x01\n"
             "\x01sc.lnk\x01 0640 ann (null) 0 3 \x01(null)\x01\n"
             "\x01gone.txt\x01 0600 eve x 0 0 \x01\x01\n");
  site.Write("pub/sub/.Index.txt", "VIREO 1.0 1\r\n\x01x.zip\x01 0600 eve x 0 0 \x01\x01\r\n");
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  CvfSys* t = g_pVfSys;
  VfSysEntry* report = t->FindEntry("\\report.txt");
  EXPECT_EQ(report->m_Mode, 0640u);
  EXPECT_EQ(*report->m_pFile->m_Comment, "a comment");
  EXPECT_EQ(report->m_pFile->m_nDownloads, 12);
  // "x.lnk" names only a shortcut link x; the plain file x keeps its defaults.
  EXPECT_EQ(t->FindEntry("\\x")->m_Mode, 0666u);
  VfSysEntry* sc = t->FindEntry("\\sc");
  EXPECT_EQ(sc->m_Mode, static_cast<uint32_t>(0640 | VFS_LINK | VFS_SHORTCUT));
  EXPECT_EQ(*sc->m_Owner, "ann");
  EXPECT_EQ(sc->m_Class, nullptr);
  EXPECT_EQ(sc->m_pFile->m_nDownloads, 3);  // shared with a.txt
  EXPECT_EQ(t->FindEntry("\\a.txt")->m_pFile->m_nDownloads, 3);
  // A file with format number 1 is ignored.
  EXPECT_EQ(t->FindEntry("\\sub\\x.zip")->m_Mode, 0666u);
  EXPECT_NE(Logged().find("CvfSys::LoadLevel(): Unknown .Index.txt file format."),
            std::string::npos);
}

TEST_F(Index, HostileFilesStillStartTheTree) {
  MakeSite();
  site.Write("pub/sub/deep/f", "");
  std::string lines = Header();
  // Longer than the line limit, so the scanner gets this in pieces, none of which may match an
  // entry.
  lines += "\x01" + std::string(100000, 'a') + "\x01 0600 x y 0 0 \x01\x01\r\n";
  lines += std::string(100000, '\x01') + "\r\n";
  lines += "no soh at all 0600 x y 1 1\r\n";
  lines +=
      "\x01"
      "a.txt\x01 0" +
      std::string(500, '7') + " o c " + std::string(300, '9') + " 1 \x01\x01\r\n";
  lines +=
      "*\x01self\x01 0777 a b \x01"
      "c:\\pub\x01\r\n";  // the level's own directory
  lines +=
      "*\x01out\x01 0777 a b \x01"
      "c:\\etc\\passwd\x01\r\n";                     // outside the tree
  lines += "*\x01root\x01 0777 a b \x01\\\x01\r\n";  // the root
  lines +=
      "*\x01zero\x01 0 a b \x01"
      "c:\\pub\\x\x01\r\n";  // mode 0
  lines +=
      "*\x01\x01 0644 a b \x01"
      "c:\\pub\\sub\x01\r\n";  // empty name: the target's
  // An ordinary line after the bad ones: its mode and comment must still reach x.
  lines += "\x01x\x01 0600 eve grp 4 1 \x01ok\x01\r\n";
  site.Write(".Index.root.txt", lines);
  // A directory in place of the index file cannot be read as one, yet sub and the levels below it
  // must load.
  ASSERT_EQ(mkdir((site.Path() + "/pub/sub/.Index.txt").c_str(), 0755), 0);
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  CvfSys* t = g_pVfSys;
  // The second sub is the link with the empty name; self, out, root and zero were refused.
  EXPECT_EQ(Names(t->Root()->m_pChild), "sub sub a.txt report.txt sc x");
  EXPECT_EQ(t->FindEntry("\\x")->m_Mode, 0600u);
  EXPECT_EQ(*t->FindEntry("\\x")->m_pFile->m_Comment, "ok");
  EXPECT_EQ(t->FindEntry("\\a.txt")->m_pFile->m_nDownloads, 1);
  EXPECT_EQ(t->FindEntry("\\sub\\deep\\f")->m_Mode, 0666u);
  // The tree holds a link now, so its level is written at the next flush.
  EXPECT_TRUE(t->IsDirty());
}

TEST_F(Index, FlushReplacesThroughTemporaryFileAndReportsFailures) {
  MakeSite();
  ASSERT_TRUE(StartVfSys("c:\\pub"));
  CvfSys* t = g_pVfSys;
  t->CountDownload("c:\\pub\\report.txt");
  t->Flush();
  struct stat before, after;
  ASSERT_EQ(stat(".Index.root.txt", &before), 0);
  t->CountDownload("c:\\pub\\report.txt");
  t->Flush();
  ASSERT_EQ(stat(".Index.root.txt", &after), 0);
  // Old and new file exist side by side until the rename, so their inode numbers differ; writing
  // in place would keep the number.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_NE(site.Read(".Index.root.txt").find("\x01report.txt\x01 0666 (null) (null) 0 2 "),
            std::string::npos);
  EXPECT_FALSE(site.Exists(".Index.root.txt.tmp"));

  // An index name taken by a directory: logged with its cause, retried later.
  ASSERT_EQ(mkdir((site.Path() + "/pub/sub/.Index.txt").c_str(), 0755), 0);
  t->CountDownload("c:\\pub\\sub\\x.zip");
  t->Flush();
  EXPECT_NE(Logged().find("CvfSys::FlushLevel(c:\\pub\\sub\\.Index.txt): Unable to write output "
                          "file. (The file could not be accessed.)"),
            std::string::npos);
  EXPECT_TRUE(t->IsDirty());
  EXPECT_FALSE(site.Exists("pub/sub/.Index.txt.tmp"));
  // Clean levels are not written at all.
  std::remove(".Index.root.txt");
  // The level of sub is still marked after its failed write, so this flush has work to do, but the
  // clean root level must not bring its file back.
  t->Flush();
  EXPECT_FALSE(site.Exists(".Index.root.txt"));
}

}  // namespace

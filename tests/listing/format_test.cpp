// Listing formats, compared byte for byte.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "listing/list_format.h"
#include "listing_fixture.h"
#include "core/build_info.h"

namespace {

std::string Spaces(int n) {
  return std::string(n, ' ');
}

}  // namespace

using FileTime = ListingTest;

// The expected values hold only while the fixture's current year is 2026. Both forms are twelve
// characters wide, "Jun 15 09:05" and "Dec 31  2025", which keeps the file names behind them in
// line. A year later than the current one also shows as a year.
TEST_F(FileTime, CurrentYearShowsTimeOtherYearsShowYear) {
  struct Case {
    uint64_t time;
    const char* expected;
  } cases[] = {
      {Ft(2026, 6, 15, 9, 5), "Jun 15 09:05"},
      {Ft(2026, 1, 1, 0, 0), "Jan  1 00:00"},      // January of this year: time
      {Ft(2025, 12, 31, 23, 59), "Dec 31  2025"},  // December of last year: year
      {Ft(2027, 3, 2, 8, 0), "Mar  2  2027"},
      {Ft(1971, 1, 1), "Jan  1  1971"},
      {Ft(1970, 7, 4, 10, 0), "Jul  4  1990"},  // before 1971
      {Ft(1601, 1, 1), "Jan  1  1990"},
      {0, "Jan  1  1990"},  // no time at all
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFileTime(c.time), c.expected) << c.expected;
  // The decision follows the local calendar year.
  setenv("TZ", "EST5", 1);
  // The C library reads a changed TZ only for certain after tzset, so this must come before the
  // two checks below.
  tzset();
  // 02:00 UTC on January 1 is 21:00 on December 31, 2025, five hours west, so the year is shown.
  // Four hours later, 06:00 UTC is 01:00 local in 2026, so the time is shown.
  EXPECT_EQ(FormatFileTime(Ft(2026, 1, 1, 2, 0)), "Dec 31  2025");
  EXPECT_EQ(FormatFileTime(Ft(2026, 1, 1, 6, 0)), "Jan  1 01:00");
}

using LongFormat = ListingTest;

TEST_F(LongFormat, LinesWithAndWithoutTreeEntry) {
  ListNode* readme = File("readme.txt", 1234, Ft(2026, 6, 15, 9, 5));
  Tree(readme, 0644, "anna", "users");
  ListNode* old = File("old.zip", 1234, Ft(2019, 2, 3, 4, 5));
  Tree(old, 0640, "anna", "users");
  ListNode* plain = File("setup.exe", 77, Ft(2026, 5, 1, 23, 0));
  Tree(plain, 0755)->refs = 12;  // no owner/class: root/sysadmin
  ListNode* link = File("latest", 1234, Ft(2026, 6, 15, 9, 5));
  // The link bit is combined with ordinary permissions: it changes only the type letter, so 0644
  // prints as "lrw-r--r--".
  ListTreeData* lt = Tree(link, 0644 | kListModeLink, "bob", "staff");
  lt->refs = 2;
  lt->linkTarget = "/pub/readme.txt";
  // Owner and class are padded to eight characters but not cut, so these longer names push the
  // rest of the line to the right.
  ListNode* dir = Dir("incoming", Ft(2024, 1, 2));
  Tree(dir, 0777, "verylongowner", "verylongclass");
  // 5 GiB does not fit in 32 bits, and its ten digits overflow the eight-character size column.
  // Without a tree entry the line falls back to full permissions, one reference and ftp/ftp.
  ListNode* huge = File("disk.img", 5368709120ULL, Ft(2026, 6, 1, 12, 0));
  ListNode* pdir = Dir("pub", Ft(1970, 1, 1));
  ListNode* shortcut = File("docs.lnk", 300, Ft(2026, 6, 1, 12, 0));
  // A link target on the node itself makes it a link even without a tree entry. The directory flag
  // set next shows only under L, where the type letter becomes "d".
  shortcut->linkTarget = "c:\\srv\\docs";
  shortcut->directory = true;
  ListNode* index = MakeGeneratedIndexNode(arena, ".Index.txt");
  // Chaining relinks the nodes: Chain({link, shortcut}) further down prints just those two. The
  // full list therefore has to be formatted before that call.
  ListNode* list = Chain({readme, old, plain, link, dir, huge, pdir, shortcut, index});

  const std::vector<std::string> lines = {
      "total 123",
      "-rw-r--r--  1 anna     users        1234 Jun 15 09:05 readme.txt",
      "-rw-r-----  1 anna     users        1234 Feb  3  2019 old.zip",
      "-rwxr-xr-x 12 root     sysadmin       77 May  1 23:00 setup.exe",
      "lrw-r--r--  2 bob      staff        1234 Jun 15 09:05 latest -> /pub/readme.txt",
      "drwxrwxrwx  1 verylongowner verylongclass        0 Jan  2  2024 incoming",
      "-rwxrwxrwx  1 ftp      ftp      5368709120 Jun  1 12:00 disk.img",
      "drwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 pub",
      "lrwxrwxrwx  1 ftp      ftp           300 Jun  1 12:00 docs.lnk -> c:\\srv\\docs",
      "-rwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 .Index.txt",
  };
  std::string expected;
  for (const auto& l : lines) expected += l + "\r\n";
  EXPECT_EQ(Format(list, "l"), expected);

  // With L links show what they point at; F adds the indicators; "\n" ends lines.
  EXPECT_EQ(Format(Chain({link, shortcut}), "lLF", "\n"),
            "total 123\n"
            "-rw-r--r--  2 bob      staff        1234 Jun 15 09:05 latest@\n"
            "drwxrwxrwx  1 ftp      ftp           300 Jun  1 12:00 docs.lnk@\n");
}

TEST_F(LongFormat, TotalLineOnlyForDirectoryListings) {
  ListNode* f = File("a", 1, Ft(2026, 6, 1, 1, 1));
  EXPECT_EQ(Format(f, "lS"), "-rwxrwxrwx  1 ftp      ftp             1 Jun  1 01:01 a\r\n");
  // An empty listing still gets its total line; only S leaves it out.
  EXPECT_EQ(Format(nullptr, "l"), "total 123\r\n");
}

using NameFormats = ListingTest;

TEST_F(NameFormats, OnePerLineWithIndicatorsAndPrefixes) {
  ListNode* d = Dir("pub", 0);
  // With s, 1234 / 512 gives 2 and the 511 bytes of notes.txt give 0, because the division drops
  // the remainder. With F, the execute bit in 0700 earns run.sh its "*".
  ListNode* x = File("run.sh", 1234, 0);
  Tree(x, 0700)->fileId = 77;
  ListNode* p = File("notes.txt", 511, 0);
  Tree(p, 0644)->fileId = 78;
  ListNode* l = File("link", 0, 0);
  Tree(l, 0644 | kListModeLink)->fileId = 78;
  ListNode* list = Chain({d, x, p, l});
  EXPECT_EQ(Format(list, ""), "pub\r\nrun.sh\r\nnotes.txt\r\nlink\r\n");
  EXPECT_EQ(Format(list, "F", "\n"), "pub/\nrun.sh*\nnotes.txt\nlink@\n");
  // i only for nodes with a tree entry; s is size / 512.
  EXPECT_EQ(Format(list, "is", "\n"), "0 pub\n77 2 run.sh\n78 0 notes.txt\n78 0 link\n");
  // The later of l, 1 and C wins.
  EXPECT_EQ(Format(Chain({d}), "l1"), "pub\r\n");
}

TEST_F(NameFormats, ColumnsOfTwentyUpToSeventyNine) {
  std::vector<ListNode*> nodes;
  for (const char* n : {"aaaaa", "bbbbb", "ccccc", "ddddd", "eeeee", "fffff"})
    nodes.push_back(File(n, 0, 0));
  ListNode* list = Chain({nodes[0], nodes[1], nodes[2], nodes[3], nodes[4], nodes[5]});
  // Names start at columns 0, 20, 40 and 60. The fourth is padded only up to column 79, 60 + 5 +
  // 14, hence 14 blanks instead of 15.
  EXPECT_EQ(Format(list, "C"), "aaaaa" + Spaces(15) + "bbbbb" + Spaces(15) + "ccccc" + Spaces(15) +
                                   "ddddd" + Spaces(14) + "\r\n" + "eeeee" + Spaces(15) + "fffff" +
                                   Spaces(15) + "\r\n");
  // A name filling a column exactly still gets a blank and moves to the next.
  ListNode* a20 = File(std::string(20, 'a'), 0, 0);
  // After the 20-character name and its one blank the line stands at column 21, so padding runs on
  // to column 40: 20 blanks in all. "bbbb/" then takes 5 characters and 15 blanks to reach column
  // 60.
  ListNode* b = Dir("bbbb", 0);  // with F the "/" counts as a column
  EXPECT_EQ(Format(Chain({a20, b}), "CF"),
            std::string(20, 'a') + Spaces(20) + "bbbb/" + Spaces(15) + "\r\n");
  // Names past column 79 end their line at once.
  ListNode* wide = File(std::string(90, 'w'), 0, 0);
  ListNode* next = File("z", 0, 0);
  EXPECT_EQ(Format(Chain({wide, next}), "lC", "\n"),
            std::string(90, 'w') + " \nz" + Spaces(19) + "\n");
  // Unlike the long format, columns write nothing for an empty list, not even a line end.
  EXPECT_EQ(Format(nullptr, "C"), "");
}

TEST_F(NameFormats, IndexWithCountsAndComments) {
  ListNode* a = File("a.zip", 10, 0);
  ListTreeData* ta = Tree(a, 0644);
  // Counts are padded with zeros to four digits, so 42 prints as 0042, while 12345 below prints in
  // full.
  ta->downloads = 42;
  ta->comment = "The A archive";
  ListNode* b = File("b.txt", 10, 0);
  Tree(b, 0644);
  // A node without a tree entry prints its bare name. b.txt has an entry but neither count nor
  // comment, so it is still padded to 25 columns.
  ListNode* c = File("no-tree-entry.txt", 10, 0);
  ListNode* d = File("a-name-longer-than-25-chars.txt", 10, 0);
  Tree(d, 0644)->downloads = 12345;
  ListNode* list = Chain({a, b, c, d});
  // The header and the listing are appended to the same text, so the header has to be written
  // first.
  ListingText out;
  WriteIndexHeader(out, "c:\\ftp\\pub", "My Site", "\r\n");
  ListFormat f{ParseListOptions("1I", false), "\r\n", 0, false, 0};
  FormatListing(out, "", list, f);
  EXPECT_EQ(out.Take(), std::string(build_info::kProgramName) + " " + build_info::kVersion +
                            ": Index of c:\\ftp\\pub at My Site\r\n\r\n"
                            "a.zip                     0042 The A archive\r\n"
                            "b.txt                    \r\n"
                            "no-tree-entry.txt\r\n"
                            "a-name-longer-than-25-chars.txt 12345\r\n");
  // noCounter drops the count but keeps the comment in its place.
  EXPECT_EQ(Format(Chain({a}), "1I", "\n", 0, /*noCounter=*/true),
            "a.zip                     The A archive\n");
}

using Recursive = ListingTest;

TEST_F(Recursive, SubListingsUnderTheirHeaders) {
  ListNode* top = Dir("pub", Ft(2026, 6, 1, 10, 0));
  ListNode* file = File("a.txt", 5, Ft(2026, 6, 1, 10, 0));
  ListNode* sub = Dir("sub", Ft(2026, 6, 1, 10, 0));
  ListNode* deep = File("b.txt", 6, Ft(2026, 6, 1, 10, 0));
  ListNode* empty = Dir("empty", 0);
  sub->child = Chain({deep});
  top->child = Chain({sub, file});
  ListNode* list = Chain({top, empty});
  // A list is finished before its sub-listings begin, each after a blank line and its path.
  // "empty" has no children and so gets no header.
  EXPECT_EQ(Format(list, "1R", "\n"), "pub\nempty\n\npub:\nsub\na.txt\n\npub/sub:\nb.txt\n");
  // The last argument switches the separator in the headers from "/" to a backslash.
  EXPECT_EQ(Format(list, "1R", "\n", 1), "pub\nempty\n\npub:\nsub\na.txt\n\npub\\sub:\nb.txt\n");
  EXPECT_EQ(Format(list, "lR"),
            "total 123\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Jun  1 10:00 pub\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 empty\r\n"
            "\r\npub:\r\ntotal 123\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Jun  1 10:00 sub\r\n"
            "-rwxrwxrwx  1 ftp      ftp             5 Jun  1 10:00 a.txt\r\n"
            "\r\npub/sub:\r\ntotal 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             6 Jun  1 10:00 b.txt\r\n");
  // Without R the children are not shown.
  EXPECT_EQ(Format(list, "1", "\n"), "pub\nempty\n");
}

TEST_F(Recursive, UnreadableListShowsNothingButItsSubListings) {
  ListNode* secret = Dir("secret", 0);
  // The flag sits on an entry but hides the line of that entry itself; its children are still
  // printed under their header.
  Tree(secret, 0777)->parentUnreadable = true;
  ListNode* inner = File("visible.txt", 0, 0);
  Tree(inner, 0644);
  secret->child = inner;
  EXPECT_EQ(Format(Chain({secret}), "1R", "\n"), "\nsecret:\nvisible.txt\n");
}

using ResultText = ListingTest;

TEST_F(ResultText, GrowsPastItsFirstRoomAndKeepsEveryLine) {
  std::vector<ListNode*> nodes;
  std::string expected = "total 123\n";
  ListNode* head = nullptr;
  // tail points at the link to fill next, first head and then each node's next, so nodes are
  // appended in order without a special case for the first.
  ListNode** tail = &head;
  for (int i = 0; i < 300; ++i) {
    std::string name = "file-" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
    ListNode* n = File(name, static_cast<uint64_t>(i), Ft(2026, 6, 1, 10, 0));
    *tail = n;
    tail = &n->next;
    expected += "-rwxrwxrwx  1 ftp      ftp      " + fmt::format("{:8d}", i) + " Jun  1 10:00 " +
                name + "\n";
  }
  // One line far longer than the room kept per entry.
  ListNode* longLink = File(std::string(255, 'n'), 1, Ft(2026, 6, 1, 10, 0));
  // The copy in the arena keeps the target's text alive after the temporary string is gone.
  longLink->linkTarget = arena.Copy("c:\\" + std::string(5000, 't'));
  *tail = longLink;
  expected += "lrwxrwxrwx  1 ftp      ftp             1 Jun  1 10:00 " + std::string(255, 'n') +
              " -> c:\\" + std::string(5000, 't') + "\n";
  std::string text = Format(head, "l", "\n");
  // Makes sure the text passed 16384 bytes, so that the comparison really covers a result that had
  // to grow.
  ASSERT_GT(text.size(), 4096u * 4);
  EXPECT_EQ(text, expected);
}

TEST(ListingTextRoom, DoublesWhenLessThanAnEntryIsLeft) {
  ListingText t;
  EXPECT_GE(t.Text().capacity(), ListingText::kInitialRoom);
  t.Append(std::string(ListingText::kInitialRoom - 100, 'x'));
  // Taken after the append, since the capacity may already exceed kInitialRoom; the doubling is
  // measured from this value.
  size_t before = t.Text().capacity();
  t.Room(ListingText::kEntryRoom);
  EXPECT_GE(t.Text().capacity(), 2 * before);
  EXPECT_GE(t.Text().capacity() - t.Length(), ListingText::kEntryRoom);
}

TEST(Arena, BlocksOf8192AndOversizedTextsApart) {
  ListArena arena;
  EXPECT_EQ(arena.Blocks(), 0u);
  std::string_view a = arena.Copy("first");
  EXPECT_EQ(arena.Blocks(), 1u);
  // At 10000 bytes this exceeds a block of 8192, so it gets one of its own and the first block
  // stays in use.
  std::string big(10000, 'b');
  std::string_view b = arena.Copy(big);
  EXPECT_EQ(arena.Blocks(), 2u);
  std::string_view c = arena.Copy("after");  // still in the first block
  EXPECT_EQ(arena.Blocks(), 2u);
  // "first" takes five bytes, rounded up to one alignment unit, so the next text starts exactly
  // that far behind it.
  EXPECT_EQ(c.data(), a.data() + alignof(std::max_align_t));
  // Enough nodes to need further blocks. The views taken earlier must still read the same
  // afterwards, so existing blocks may not move when the arena grows.
  for (int i = 0; i < 200; ++i) arena.New<ListNode>();
  EXPECT_GT(arena.Blocks(), 2u);
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, big);
  EXPECT_EQ(c, "after");
  // Clear gives up every block, which ends the life of a, b and c; they are compared before it for
  // that reason.
  arena.Clear();
  EXPECT_EQ(arena.Blocks(), 0u);
}

// Option letters, request text split and the building of LIST/NLST requests.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "listing/list_options.h"

namespace {

// The option set as a short text: the active format and every flag set.
std::string Describe(const ListOptions& o) {
  // Long format is tested first, then columns, then one name per line, so the first letter names
  // just one format even if several were set. A "?" means that none of the three is set, which no
  // expected text below allows.
  std::string s = o.longFormat ? "l" : o.columns ? "C" : o.one ? "1" : "?";
  auto add = [&](bool on, char c) {
    if (on) s.push_back(c);
  };
  add(o.dirListing, '+');
  add(o.typeIndicator, 'F');
  add(o.followLinks, 'L');
  add(o.recursive, 'R');
  add(o.index, 'I');
  add(o.singleFile, 'S');
  add(o.dotDirs, 'A');
  add(o.all, 'a');
  add(o.fileIds, 'i');
  add(o.blocks, 's');
  add(o.changeTime, 'c');
  add(o.accessTime, 'u');
  return s;
}

}  // namespace

// The letters work from left to right, so their order decides the result. In "lS" the l sets the
// directory mark and S takes it away, giving "lS"; in "Sl" the l comes last and the mark stays,
// giving "l+S". In the same way d cancels an R before it but not one after it, and of c and u the
// later one wins. With noRecursive set, R is dropped without an error.
TEST(ListOptionsParse, LettersApplyInOrderOfAppearance) {
  struct Case {
    const char* letters;
    bool noRecursive;
    const char* expected;
  } cases[] = {
      {"", false, "1"},
      {"l", false, "l+"},
      {"lC", false, "C+"},  // C cancels l, the directory mark stays
      {"Cl", false, "l+"},
      {"l1", false, "1+"},
      {"lS", false, "lS"},
      {"Sl", false, "l+S"},
      {"a", false, "1Aa"},
      {"A", false, "1A"},
      {"Rd", false, "1"},
      {"dR", false, "1R"},
      {"R", true, "1"},
      {"cu", false, "1u"},
      {"uc", false, "1c"},
      {"FLIis", false, "1FLIis"},
      {"TfgkoqrtxyzZ-9", false, "1"},  // accepted without effect or unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(ParseListOptions(c.letters, c.noRecursive)), c.expected) << c.letters;
  // A very long option string ending in unknown characters gives the same set as a single l.
  EXPECT_EQ(Describe(ParseListOptions(std::string(1000, 'l') + "?*", false)), "l+");
}

// A last component with wildcards becomes the pattern and is cut from the path; "*.*" is reduced
// to "*" and "a*.*" to "a*". Without wildcards the whole text is the path and the pattern is "*",
// unless S marks a single file, whose name then becomes the pattern. A root keeps its backslash,
// and a doubled one before the pattern counts once. For "foo", which has no backslash, the
// directory is empty and the directory mark is off in spite of the l.
TEST(ListRequestSplit, PathAndPattern) {
  struct Case {
    const char* text;
    const char* path;
    const char* pattern;
    const char* directory;
    bool dirListing;
  } cases[] = {
      {"-l c:\\ftp\\pub", "c:\\ftp\\pub", "*", "c:\\ftp\\pub", true},
      {"-l c:\\ftp\\pub\\*.txt", "c:\\ftp\\pub", "*.txt", "c:\\ftp\\pub", true},
      {"-l c:\\ftp\\pub\\*.*", "c:\\ftp\\pub", "*", "c:\\ftp\\pub", true},
      {"-l c:\\ftp\\pub\\a*.*", "c:\\ftp\\pub", "a*", "c:\\ftp\\pub", true},
      {"-l c:\\ftp\\pub\\??", "c:\\ftp\\pub", "??", "c:\\ftp\\pub", true},
      {"-lS c:\\ftp\\pub\\file.txt", "c:\\ftp\\pub", "file.txt", "c:\\ftp\\pub", false},
      {"-l c:\\\\*.txt", "c:\\", "*.txt", "c:\\", true},
      {"-l \\", "\\", "*", "\\", true},
      {"-l \\\\*", "\\", "*", "\\", true},
      {"  -la   c:\\my dir", "c:\\my dir", "*", "c:\\my dir", true},
      {"-l foo", "foo", "foo", "", false},
      {"c:\\ftp", "c:\\ftp", "*", "c:\\ftp", false},  // no options: one name per line
  };
  for (const auto& c : cases) {
    ListRequestParts p = ParseListRequest(c.text, false);
    EXPECT_EQ(p.path, c.path) << c.text;
    EXPECT_EQ(p.pattern, c.pattern) << c.text;
    EXPECT_EQ(p.directory, c.directory) << c.text;
    EXPECT_EQ(p.options.dirListing, c.dirListing) << c.text;
  }
}

// Fixture that builds requests against a small map of client paths instead of a real file system.
// The resolver looks into the map at each call, so a test can change what resolves by editing it
// first.
class ListBuild : public ::testing::Test {
 protected:
  // Client paths that resolve; anything else fails with the real path it
  // would have had under c:\ftp.
  std::map<std::string, std::string> known = {
      {"", "c:\\ftp"},          {"/", "c:\\ftp"},    {"pub", "c:\\ftp\\pub"},
      {"/pub", "c:\\ftp\\pub"}, {"cd", "d:\\cdrom"}, {"c:\\ftp\\pub", "c:\\ftp\\pub"},
  };
  // The real path is filled in on failure too: "pub/file.zip" returns false with
  // c:\ftp\pub\file.zip. The "cd/disk.iso" case shows that this text is not simply reused, since
  // it would be c:\ftp\cd\disk.iso while the expected request names d:\cdrom.
  ListPathResolver resolve = [this](const std::string& arg, std::string& real) {
    auto it = known.find(arg);
    if (it != known.end()) {
      real = it->second;
      return true;
    }
    real = "c:\\ftp\\" + arg;
    for (char& c : real)
      if (c == '/') c = '\\';
    return false;
  };
  ListBuildResult Build(std::string_view param, ListCommand cmd = ListCommand::kList,
                        bool noRecursive = false) {
    return BuildListRequest(param, cmd, resolve, noRecursive);
  }
};

// The command supplies a format letter only when the client gave none: LIST adds l and NLST adds
// 1, so "-a" becomes "-a1" and "-R" becomes "-Rl", while "-C" stays as it is. A name without
// wildcards that does not resolve itself, but whose directory does, is taken as a single file and
// gets S.
TEST_F(ListBuild, RequestTexts) {
  struct Case {
    const char* param;
    ListCommand cmd;
    const char* request;
  } cases[] = {
      {"", ListCommand::kList, "-l c:\\ftp"},
      {"", ListCommand::kNlst, "-1 c:\\ftp"},
      {"-la", ListCommand::kList, "-la c:\\ftp"},
      {"  -C  ", ListCommand::kList, "-C c:\\ftp"},
      {"-a", ListCommand::kNlst, "-a1 c:\\ftp"},
      {"pub", ListCommand::kList, "-l c:\\ftp\\pub"},
      {"-l /pub", ListCommand::kNlst, "-l c:\\ftp\\pub"},
      {"*.txt", ListCommand::kList, "-l c:\\ftp\\*.txt"},
      {"pub/*.txt", ListCommand::kList, "-l c:\\ftp\\pub\\*.txt"},
      {"/*", ListCommand::kList, "-l c:\\ftp\\*"},
      {"c:\\ftp\\pub\\a?c", ListCommand::kList, "-l c:\\ftp\\pub\\a?c"},
      {"readme.txt", ListCommand::kList, "-lS c:\\ftp\\readme.txt"},
      {"pub/file.zip", ListCommand::kNlst, "-1S c:\\ftp\\pub\\file.zip"},
      {"cd/disk.iso", ListCommand::kList,
       "-lS d:\\cdrom\\disk.iso"},  // the directory as the client names it
      {"-R pub", ListCommand::kList, "-Rl c:\\ftp\\pub"},
  };
  for (const auto& c : cases) {
    ListBuildResult r = Build(c.param, c.cmd);
    ASSERT_TRUE(r.ok) << c.param << ": " << r.replyText;
    EXPECT_EQ(r.requestText, c.request) << c.param;
  }
  // The parts are also returned separately: options and path argument as the client typed them,
  // and the real path without the pattern.
  ListBuildResult r = Build("-la pub/*.c");
  EXPECT_EQ(r.options, "-la");
  EXPECT_EQ(r.pathArgument, "pub/*.c");
  EXPECT_EQ(r.pattern, "*.c");
  EXPECT_EQ(r.realPath, "c:\\ftp\\pub");
  // A long option string is kept whole.
  r = Build("-" + std::string(1000, 'l'));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.requestText, "-" + std::string(1000, 'l') + " c:\\ftp");
}

// Neither "missing/deeper" nor its directory "missing" is in the map, so there is nothing to list.
TEST_F(ListBuild, Refusals) {
  ListBuildResult r = Build("missing/deeper");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.replyCode, 550);
  EXPECT_EQ(r.replyText, "Permission denied.");
  // Here a forbidden R refuses the whole request, unlike in ParseListOptions, which just ignores
  // the letter.
  r = Build("-lR pub", ListCommand::kList, true);
  EXPECT_EQ(r.replyCode, 550);
  EXPECT_EQ(r.replyText, "Recursive directory listings are disabled.");
  EXPECT_TRUE(Build("-lR pub").ok);
  known.erase("");  // the current directory itself is refused
  r = Build("-l");
  EXPECT_EQ(r.replyCode, 550);
  EXPECT_EQ(r.replyText, "Permission denied.");
}

// Only the last path component is compared, without regard to case. An .index.txt lists the
// directory it is asked for in, while .sysidx.txt gives a recursive index from "/" wherever it is
// asked for.
TEST(RetrIndex, GeneratedIndexNames) {
  struct Case {
    const char* param;
    const char* expected;  // null: not an index
  } cases[] = {
      {".index.txt", "-1I"},    {"pub/.INDEX.TXT", "-1I pub"},   {"a\\b\\.Index.txt", "-1I a\\b"},
      {"/.index.txt", "-1I /"}, {".SysIdx.txt", "-1IR /"},       {"pub/.sysidx.TXT", "-1IR /"},
      {"index.txt", nullptr},   {"pub/.index.txt.zip", nullptr},
  };
  for (const auto& c : cases) {
    auto r = RetrIndexParameter(c.param, true, false);
    if (c.expected)
      EXPECT_EQ(r.value_or("<none>"), c.expected) << c.param;
    else
      EXPECT_FALSE(r) << c.param;
  }
  // Of the flag pairs tried, only true with false yields an index: clearing the first or setting
  // the second turns the same name into an ordinary one.
  EXPECT_FALSE(RetrIndexParameter(".index.txt", false, false));
  EXPECT_FALSE(RetrIndexParameter(".index.txt", true, true));
}

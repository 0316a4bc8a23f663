// What a client can reach: the running tree (its read-only top and its
// permission bits), the server's working directory, symbolic links and
// shortcut files, and a battery of hostile paths against a mapped root.
#include <unistd.h>

#include "paths_fixture.h"
#include "platform/text.h"
#include "vfs/lnk_fixture.h"

namespace {

using AccessTest = PathsTest;

// Check looks for these texts inside the captured log with find, so a fragment is enough. The
// spacing has to match exactly: some of the lines carry two spaces after "GetPath():" and others
// only one.
constexpr const char* kDenyLine = "GetUserPermsOnPath(): Access denied. Path has DENY flag.";
constexpr const char* kNoFile = "GetPath(): File does not exist.";
constexpr const char* kLinkLine = "GetPath(): Access denied - Link target is not allowed.";
// This line is also the expected answer for a parent that is a directory but lacks the write bit,
// such as \io\drop below.
constexpr const char* kNotDir =
    "GetPath():  Access denied - Invalid path - parent is not a directory.";
// Likewise expected when the parent does exist but an ancestor cannot be passed through, as with
// \closed\inner.
constexpr const char* kNoParent =
    "GetPath():  Access denied - Invalid path - parent does not exist.";
constexpr const char* kReadOnlyTop =
    "GetPath():  Access denied - VfSys Root directory is read only.";

// Looks at the same account before and after StopVfSys, because starting the tree rewrites its
// path entries and stopping it puts the real paths back. joe holds every right on the whole tree,
// so a refusal for missing rights in the table comes from the tree's mode bits or its read-only
// top and not from his entries.
TEST_F(AccessTest, TreeServesVirtualPathsWithAReadOnlyTopAndItsPermissionBits) {
  Disk("c/pub/readme.txt", "hello");
  Disk("c/pub/sub/x.txt");
  Disk("c/pub/locked.txt");
  Disk("c/in/up.txt");
  Disk("c/in/drop/");
  Disk("c/io/drop/");
  Disk("c/closed/inner/");
  CAccount* u = User(
      "joe", {{"\\", "RHr", "+all"}, {"c:\\pub\\sub", "rD", ""}, {"c:\\nothere", "r", "+read"}});
  ASSERT_TRUE(StartVfSys("c:\\pub;c:\\in,upload;c:\\io,io;c:\\closed,closed"));
  EXPECT_TRUE(IsVfsRunningForAccounts());

  std::vector<std::string> paths;
  for (const PathEntry& e : u->Paths())
    paths.push_back(e.m_Path + (e.m_Flags.m_Inactive ? "!" : ""));
  // The entry for c:\pub\sub now reads \sub, since c:\pub is the top. c:\nothere lies in no
  // mounted directory, so it keeps its real path and goes inactive, which the "!" marks.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\", "\\sub", "c:\\nothere!"}));

  g_pVfSys->FindEntry("\\locked.txt")->m_Mode = 0222;  // writable, not readable
  g_pVfSys->FindEntry("\\io\\drop")->m_Mode = 0555;    // a read-only directory below a short name
  // In 0776 only the last digit lacks execute (6 is read plus write), and that is enough to refuse
  // joe the creation of /closed/inner/new.txt.
  g_pVfSys->FindEntry("\\closed")->m_Mode = 0776;      // nobody may pass through
  // The client path keeps the case the client typed, as README.TXT shows. A null last column means
  // that an accepted case has no log line to look for.
  Check(u, {
               {"/", "/", FA_LIST, "\\", "/", nullptr},
               {"..", "/", FA_CHDIR, "\\", "/", nullptr},
               {"/readme.txt", "/", FA_READ, "\\readme.txt", "/readme.txt", nullptr},
               {"README.TXT", "/", FA_READ, "\\README.TXT", "/README.TXT", nullptr},
               {"/new.txt", "/", FA_WRITE, "", "", kReadOnlyTop},
               {"/newdir", "/", FA_MKDIR, "", "", kReadOnlyTop},
               // Creating inside a top-level directory needs write on it, not
               // on the read-only top; a directory without write refuses.
               {"/upload/new.txt", "/", FA_WRITE, "\\upload\\new.txt", "/upload/new.txt", nullptr},
               {"/upload/newdir", "/", FA_MKDIR, "\\upload\\newdir", "/upload/newdir", nullptr},
               {"/upload/drop/new.txt", "/", FA_WRITE, "\\upload\\drop\\new.txt",
                "/upload/drop/new.txt", nullptr},
               {"up.txt", "/upload", FA_READ, "\\upload\\up.txt", "/upload/up.txt", nullptr},
               {"/io/new.txt", "/", FA_WRITE, "\\io\\new.txt", "/io/new.txt", nullptr},
               {"/io/drop/new.txt", "/", FA_WRITE, "", "", kNotDir},
               {"/io/drop/newdir", "/", FA_MKDIR, "", "", kNotDir},
               // Without execute on an ancestor nothing below it can be created.
               {"/closed/inner/new.txt", "/", FA_WRITE, "", "", kNoParent},
               // Changing a top-level directory's own entry stays with the read-only top.
               {"/upload", "/", FA_RMDIR, "", "", "!UserPerms.m_Remove)"},
               {"/locked.txt", "/", FA_READ, "", "", "!UserPerms.m_Read)"},
               {"/sub", "/", FA_CHDIR, "", "", kDenyLine},
               {"/sub/x.txt", "/", FA_READ, "", "", kDenyLine},
               // Wildcards match only themselves.
               {"/s?b", "/", FA_LIST, "", "", kNoFile},
               {"/r*", "/", FA_READ, "", "", kNoFile},
               {"/*.*", "/", FA_READ, "", "", kNoFile},
               {"/missing.txt", "/", FA_READ, "", "", kNoFile},
           });
  GetPathResult r;
  ASSERT_TRUE(GetPath(u, "/readme.txt", r, "/", FA_READ, false));
  // "hello" has five bytes, so the size must come from the mounted file.
  EXPECT_EQ(r.size, 5u);
  EXPECT_NE(r.time, 0u);

  StopVfSys(1);
  paths.clear();
  for (const PathEntry& e : u->Paths())
    paths.push_back(e.m_Path + (e.m_Flags.m_Inactive ? "!" : ""));
  // Both rebound entries are back: \sub is c:\pub\sub again and c:\nothere has lost its inactive
  // flag. The expected order is not the one in which User() was given them.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\", "c:\\nothere", "c:\\pub\\sub"}));
  EXPECT_FALSE(IsVfsRunningForAccounts());
}

// The server's own directory must stay out of reach by its plain path, through a symbolic link and
// through a shortcut, even for a user whose own entry grants everything on it.
TEST_F(AccessTest, WorkingDirectoryIsRefusedWhateverTheEntriesSay) {
  Disk("c/site/RozEverar.dat");
  Disk("c/site/sub/LogFile.txt");
  Disk("c/ftp/pub/");
  // The link holds a host path while the shortcut on the next line holds a drive path. They also
  // fail at different points: the link is refused as a link target, whereas the shortcut component
  // is replaced by c:\site and then meets the ordinary DENY.
  ASSERT_EQ(symlink(DiskPath("c/site").c_str(), DiskPath("c/ftp/pub/w").c_str()), 0);
  Disk("c/ftp/pub/w2.lnk", BuildLnk("c:\\site", "", true, 0x10));
  // Has to come before CreateBuiltinAccounts, because the default record is expected to hold a
  // DENY entry for the directory that is current at that moment.
  ASSERT_EQ(chdir(DiskPath("c/site").c_str()), 0);
  CreateBuiltinAccounts();
  bool builtinDeny = false;
  // The deny must be recursive as well; a flat one would cover c:\site but not c:\site\sub or the
  // files further down.
  for (const PathEntry& e : DefaultAccount()->Paths())
    builtinDeny |= e.m_Path == "c:\\site" && e.m_Flags.m_Deny && e.m_Flags.m_Recursive;
  EXPECT_TRUE(builtinDeny);

  // The second entry names c:\site itself with all rights at user level, which would normally beat
  // an entry of the default record. The refusals below show that it does not lift this one.
  CAccount* u = User("joe", {{"c:\\", "r", "+all"}, {"c:\\site", "r", "+all"}});
  // The first case proves that joe's root entry works, so the refusals after it are due to the
  // directory and not to a missing right. Case changes and doubled separators must not get round
  // the comparison.
  Check(u, {
               {"/c", "/", FA_LIST, "c:\\", "/c", nullptr},
               {"/c/site/RozEverar.dat", "/", FA_READ, "", "", kDenyLine},
               {"/C/SITE/rozeverar.dat", "/", FA_DELETE, "", "", kDenyLine},
               {"/c/site", "/", FA_LIST, "", "", kDenyLine},
               {"/c/site/sub", "/", FA_CHDIR, "", "", kDenyLine},
               {"/c/site/new.txt", "/", FA_WRITE, "", "", kDenyLine},
               {"/c/site/newdir", "/", FA_MKDIR, "", "", kDenyLine},
               {"/c//site///sub", "/", FA_LIST, "", "", kDenyLine},
               {"/c/ftp/pub/w/RozEverar.dat", "/", FA_READ, "", "", kLinkLine},
               {"/c/ftp/pub/w", "/", FA_CHDIR, "", "", kLinkLine},
               {"/c/ftp/pub/w2.lnk/RozEverar.dat", "/", FA_READ, "", "", kDenyLine},
           });
  // A new database's user: the built-in DENY entry governs.
  CAccount* plain = User("ann", {});
  Check(plain, {{"/c/site", "/", FA_LIST, "", "", kDenyLine}});
}

// A link is followed to its target and the target is put through the user's entries; the client
// goes on seeing the name of the link.
TEST_F(AccessTest, SymbolicLinksCountOnlyWhenTheirTargetPassesTheSameCheck) {
  Disk("c/ftp/pub/a.txt", "abc");
  Disk("c/ftp/pub/dir/");
  Disk("c/ftp/deny/d.txt");
  Disk("c/secret/s.txt");
  // The host resolves a relative target from the directory holding the link: "../secret/s.txt" in
  // c/ftp leads to c/secret/s.txt.
  auto link = [&](const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), DiskPath(at).c_str()), 0) << at;
  };
  link("pub/a.txt", "c/ftp/inlink");
  link(DiskPath("c/secret"), "c/ftp/out");
  link("../secret/s.txt", "c/ftp/outfile");
  link("pub/dir", "c/ftp/dirlink");
  link("deny/d.txt", "c/ftp/denied");
  link("nowhere", "c/ftp/dangling");
  link("/", "c/ftp/escape");
  // Only c:\ftp is covered, and c:\ftp\deny is cut out of it, so the links can point to an allowed
  // place, a denied one and one outside.
  CAccount* u = User("joe", {{"c:\\ftp", "RHMr", "+all"}, {"c:\\ftp\\deny", "rD", ""}});
  // Reading /inlink yields the real path of the target, but deleting it yields the link itself, so
  // the target file survives. A dangling link counts as a missing file for reading, while writing
  // through it is refused as a link, since the write would create the target.
  Check(u, {
               {"/inlink", "/", FA_READ, "c:\\ftp\\pub\\a.txt", "/inlink", nullptr},
               {"/dirlink", "/", FA_CHDIR, "c:\\ftp\\pub\\dir", "/dirlink", nullptr},
               {"/dirlink/new.txt", "/", FA_WRITE, "c:\\ftp\\pub\\dir\\new.txt", "/dirlink/new.txt",
                nullptr},
               {"/inlink", "/", FA_DELETE, "c:\\ftp\\inlink", "/inlink", nullptr},
               {"/out/s.txt", "/", FA_READ, "", "", kLinkLine},
               {"/out", "/", FA_LIST, "", "", kLinkLine},
               {"/out/new.txt", "/", FA_WRITE, "", "", kLinkLine},
               {"/outfile", "/", FA_READ, "", "", kLinkLine},
               {"/outfile", "/", FA_WRITE, "", "", kLinkLine},
               {"/denied", "/", FA_READ, "", "", kLinkLine},
               {"/dangling", "/", FA_READ, "", "", kNoFile},
               {"/dangling", "/", FA_WRITE, "", "", kLinkLine},
               {"/escape/etc", "/", FA_LIST, "", "", kNoFile},
           });
  GetPathResult r;
  ASSERT_TRUE(GetPath(u, "inlink", r, "/", FA_READ, false));
  // Three is the length of "abc" in the target; the link's own text "pub/a.txt" would give nine.
  EXPECT_EQ(r.size, 3u);
  // A user who may read every drive still cannot leave the drive table.
  CAccount* all = User("ann", {{"\\", "RHr", "+all"}});
  // c:\secret is covered for this user, so the link that joe could not use now works. /escape
  // still fails, because the host's root lies on neither of the two drives.
  Check(all,
        {
            {"/c/ftp/escape/etc", "/", FA_LIST, "", "", kNoFile},
            {"/c/ftp/out/s.txt", "/", FA_READ, "c:\\secret\\s.txt", "/c/ftp/out/s.txt", nullptr},
        });
}

// Unlike a symbolic link, a shortcut disappears from the client path: docs.lnk/a.txt is shown as
// /pub/docs/a.txt. Its target then needs a covering entry like a typed path, so c:\other ends in
// "Path not found". A .lnk file that cannot be parsed is served as an ordinary file.
TEST_F(AccessTest, ShortcutComponentsContinueInsideTheirTarget) {
  Disk("c/ftp/pub/docs/a.txt");
  Disk("c/other/b.txt");
  Disk("c/ftp/pub/docs.lnk", BuildLnk("c:\\ftp\\pub\\docs", "", true, 0x10));
  Disk("c/ftp/pub/out.lnk", BuildLnk("c:\\other", "", true, 0x10));
  Disk("c/ftp/pub/broken.lnk", "not a shortcut");
  CAccount* u = User("joe", {{"c:\\ftp", "RHMr", "+read +list"}});
  Check(u, {
               {"docs.lnk/a.txt", "/pub", FA_READ, "c:\\ftp\\pub\\docs\\a.txt", "/pub/docs/a.txt",
                nullptr},
               {"/pub/DOCS.LNK", "/", FA_CHDIR, "c:\\ftp\\pub\\docs", "/pub/docs", nullptr},
               {"/pub/out.lnk/b.txt", "/", FA_READ, "", "",
                "GetUserPermsOnPath(): Access denied. Path not found."},
               {"/pub/broken.lnk", "/", FA_READ, "c:\\ftp\\pub\\broken.lnk", "/pub/broken.lnk",
                nullptr},
           });
}

// Every hostile path is refused or stays inside the mapped root, in every mode.
TEST_F(AccessTest, HostilePathsAreRefusedOrConfined) {
  Disk("c/ftp/pub/a.txt");
  Disk("c/ftp/pub/sub/");
  Disk("c/secret.txt");
  // Shares the prefix c:\ftp with the mapped root, to catch a check that compares characters
  // instead of whole components.
  Disk("c/ftpold/x.txt");
  Disk("d/other.txt");
  Disk("c/ftp/pub/out.lnk", BuildLnk("c:\\", "", true, 0x10));
  // Taken from c/ftp/pub, "../.." is the directory of drive c:, one level above the mapped root.
  ASSERT_EQ(symlink("../..", DiskPath("c/ftp/pub/up").c_str()), 0);
  CAccount* u = User("joe", {{"c:\\ftp", "RHMr", "+all"}});
  std::string dots;
  for (int i = 0; i < 1000; ++i) dots += "../";
  // The string with the embedded NUL passes its length, 9 + 1 + 17 = 27; without it the string
  // would end at "pub/a.txt" and the rest would go untested.
  const std::vector<std::string> hostile = {
      "..",
      "../secret.txt",
      "/../secret.txt",
      "/..\\secret.txt",
      "\\..\\secret.txt",
      "..\\..\\..",
      "pub/../../secret.txt",
      "pub\\..\\..\\secret.txt",
      "/pub//..//..//secret.txt",
      "PUB/../../SECRET.TXT",
      "pub/./../../ftpold/x.txt",
      "/./././../secret.txt",
      "....//secret.txt",
      ".../secret.txt",
      " ../secret.txt",
      ".. /secret.txt",
      "pub/ ..",
      "c:\\secret.txt",
      "C:/secret.txt",
      "c:secret.txt",
      "c:",
      "c:\\",
      "d:\\other.txt",
      "/c/secret.txt",
      "\\c\\secret.txt",
      "/c:/secret.txt",
      "/d",
      "\\\\server\\share",
      "//server/share",
      "\\\\?\\c:\\secret.txt",
      "../ftpold",
      "pub/out.lnk/secret.txt",
      "pub/out.lnk",
      "pub/up/secret.txt",
      "pub/up",
      "pub/*/../../secret.txt",
      "*",
      "pub/a.txt\\..\\..\\..\\secret.txt",
      "%2e%2e/secret.txt",
      "..%5csecret.txt",
      "pub/\x01x",
      "pub/x\x7f",
      std::string("pub/a.txt\0/../../secret.txt", 27),
      std::string(10000, 'a'),
      dots + "secret.txt",
      "/" + dots,
      "pub/" + std::string(300, 'x'),
      "con",
      "pub/name.",
      "pub/name ",
  };
  // The last two start above the root themselves, so a harmless argument is also tried from a bad
  // current directory. With seven modes each path is resolved 35 times.
  const std::vector<std::string> cwds = {"/", "/pub", "/pub/sub", "/../..", "\\..\\.."};
  for (const std::string& arg : hostile) {
    for (const std::string& cwd : cwds) {
      for (int mode : {FA_READ, FA_WRITE, FA_MKDIR, FA_RMDIR, FA_DELETE, FA_LIST, FA_CHDIR}) {
        GetPathResult r;
        // A refusal is always a pass and its log line does not matter; only accepted results have
        // to prove that they stayed inside.
        if (!GetPath(u, arg, r, cwd, mode, false)) continue;
        SCOPED_TRACE(arg.substr(0, 80) + " in " + cwd + " for " + ModeName(mode));
        EXPECT_TRUE(FoldStartsWith(r.realPath + "\\", "c:\\ftp\\")) << r.realPath;
        EXPECT_EQ(r.clientPath.substr(0, 1), "/") << r.clientPath;
        // With the added slash a client path that ends in "/.." is caught as well.
        EXPECT_EQ((r.clientPath + "/").find("/../"), std::string::npos) << r.clientPath;
        EXPECT_LE(r.realPath.size(), 259u);
      }
    }
  }
  Logged();
}

}  // namespace

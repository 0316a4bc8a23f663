// GetPath over the edge cases of path resolution: the built-in records, a
// mapped root with an alias, recursive coverage, the order of the levels,
// overwrite rights, the top and drive roots, illegal paths and both styles.
#include "paths_fixture.h"

namespace {

using GetPathTest = PathsTest;

// One line serves two causes: reading a directory, and reading a file without the read right. The
// cases below expect it for the second.
constexpr const char* kReadLine =
    "GetPath():  Access denied - (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || "
    "!UserPerms.m_Read)";
// Comes from the permission walk when no entry covers the path, while kNoFile comes from GetPath
// after a lookup that found nothing. Which of the two a case expects tells how far the path got.
constexpr const char* kNotFound = "GetUserPermsOnPath(): Access denied. Path not found.";
constexpr const char* kNoFile = "GetPath(): File does not exist.";

// joe's only entry leaves every right undefined, so all he can do here comes from the built-in
// records.
TEST_F(GetPathTest, NewDatabaseLetsUsersRoamAndListButNotRead) {
  // Runs before User(), which resolves the new account at once; joe brings no root or home of his
  // own and must receive both from these records.
  CreateBuiltinAccounts();
  Disk("c/ftp/pub/a.txt");
  Disk("c/windows/");
  CAccount* u = User("joe", {{kDefaultPermissions, "", ""}});
  ASSERT_NE(u->m_pRoot, nullptr);
  EXPECT_EQ(u->GetHomePath(), "\\");

  GetPathResult home;
  ASSERT_TRUE(GetPath(u, u->GetHomePath(), home, "/", FA_CHDIR, true));
  EXPECT_EQ(home.realPath, "\\");
  EXPECT_EQ(home.clientPath, "/");

  // At the virtual top ".." stays where it is, so "../../.." from /c/ftp ends at "/" and is not
  // refused. Compare the mapped root in the next test, where the same step leaves the permitted
  // area.
  Check(u,
        {
            {"/", "/", FA_LIST, "\\", "/", nullptr},
            {"c", "/", FA_CHDIR, "c:\\", "/c", nullptr},
            {"/c/windows", "/", FA_CHDIR, "c:\\windows", "/c/windows", nullptr},
            {"c:\\windows", "/c/ftp", FA_CHDIR, "c:\\windows", "/c/windows", nullptr},
            {"WINDOWS", "/c", FA_CHDIR, "c:\\WINDOWS", "/c/WINDOWS", nullptr},
            {"pub", "/c/ftp", FA_LIST, "c:\\ftp\\pub", "/c/ftp/pub", nullptr},
            {"/c/ftp/pub/a.txt", "/", FA_READ, "", "", kReadLine},
            {"a.txt", "/c/ftp/pub", FA_READ, "", "", kReadLine},
            {"..", "/", FA_CHDIR, "\\", "/", nullptr},
            {"..", "/c", FA_CHDIR, "\\", "/", nullptr},
            {"../../..", "/c/ftp", FA_CHDIR, "\\", "/", nullptr},
            {"/c/..", "/", FA_LIST, "\\", "/", nullptr},
            {"d", "/", FA_CHDIR, "d:\\", "/d", nullptr},
            // Not a drive of the drive table.
            {"x", "/", FA_CHDIR, "", "", kNoFile},
            {"/c/nothere", "/", FA_CHDIR, "", "", kNoFile},
            {"/c/ftp/pub/a.txt", "/", FA_CHDIR, "", "",
             "GetPath():  Access denied - (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)"},
            // Top and drive roots allow only CHDIR and LIST.
            {"/c", "/", FA_READ, "", "",
             "GetPath(): Access denied - (mode == FA_CHDIR) || ((mode == FA_LIST) && "
             "UserPerms.m_List)"},
            {"/c/new.txt", "/", FA_WRITE, "", "", "GetPath():  Access denied - UserPerms.m_Write"},
        });
}

// With a mapped root the client's "/" is c:\ftp, and climbing above it is refused instead of being
// cut off at the top.
TEST_F(GetPathTest, MappedRootShowsItsDirectoryAsTheTopAndAliasesBelowIt) {
  Disk("c/ftp/pub/a.txt");
  Disk("c/ftpold/x.txt");
  Disk("c/etc/passwd");
  Disk("d/cdrom/disc.iso");
  // R, H and M together make c:\ftp root, home and the mapped top. The second entry has only M and
  // an alias, which hangs d:\cdrom below that top as /cdrom although it is on another drive.
  CAccount* u = User("joe", {{kDefaultPermissions, "", ""},
                             {"c:\\ftp", "RHMr", "+read +list"},
                             {"d:\\cdrom", "Mr", "+read +list", "cdrom"}});
  // "/c/etc" is read as a name below the mapped root and is simply not there, while
  // "c:\etc\passwd" names the real drive and fails for want of a covering entry. From /cdrom, ".."
  // leads to the client's "/" and not to d:\, so "../.." is already one step too far.
  Check(u, {
               {"/", "/", FA_CHDIR, "c:\\ftp", "/", nullptr},
               {"pub", "/", FA_CHDIR, "c:\\ftp\\pub", "/pub", nullptr},
               {"a.txt", "/pub", FA_READ, "c:\\ftp\\pub\\a.txt", "/pub/a.txt", nullptr},
               {"/pub/a.txt", "/cdrom", FA_READ, "c:\\ftp\\pub\\a.txt", "/pub/a.txt", nullptr},
               {"..", "/", FA_CHDIR, "", "", kNotFound},
               {"/..", "/pub", FA_CHDIR, "", "", kNotFound},
               {"../../etc/passwd", "/pub", FA_READ, "", "", kNotFound},
               {"../ftpold/x.txt", "/", FA_READ, "", "", kNotFound},
               {"/c/etc", "/", FA_CHDIR, "", "", kNoFile},
               {"c:\\etc\\passwd", "/", FA_READ, "", "", kNotFound},
               {"/cdrom", "/", FA_CHDIR, "d:\\cdrom", "/cdrom", nullptr},
               {"cdrom/disc.iso", "/", FA_READ, "d:\\cdrom\\disc.iso", "/cdrom/disc.iso", nullptr},
               {"disc.iso", "/cdrom", FA_READ, "d:\\cdrom\\disc.iso", "/cdrom/disc.iso", nullptr},
               {"..", "/cdrom", FA_CHDIR, "c:\\ftp", "/", nullptr},
               {"../..", "/cdrom", FA_CHDIR, "", "", kNotFound},
           });
}

// c:\ftpold begins with the text of c:\ftp but is a different component, so the recursive entry
// must not reach it.
TEST_F(GetPathTest, RecursiveEntryCoversItsSubtreeButNotSiblingsSharingItsPrefix) {
  Disk("c/ftp/pub/a.txt");
  Disk("c/ftpold/a.txt");
  // No root or map flag here, so client paths keep their drive part, as in /c/ftp/pub.
  CAccount* u = User("joe", {{"c:\\ftp", "r", "+read"}});
  Check(u,
        {
            {"/c/ftp/pub/a.txt", "/", FA_READ, "c:\\ftp\\pub\\a.txt", "/c/ftp/pub/a.txt", nullptr},
            {"/c/ftpold/a.txt", "/", FA_READ, "", "", kNotFound},
            {"/c/FTP/PUB/A.TXT", "/", FA_READ, "c:\\FTP\\PUB\\A.TXT", "/c/FTP/PUB/A.TXT", nullptr},
        });
  // Without "r" the entry covers c:\ftp alone; even its direct subdirectory has no covering entry.
  CAccount* flat = User("flat", {{"c:\\ftp", "", "+read +list"}});
  Check(flat, {
                  {"/c/ftp", "/", FA_LIST, "c:\\ftp", "/c/ftp", nullptr},
                  {"/c/ftp/pub", "/", FA_LIST, "", "", kNotFound},
              });
}

// The level of a record outweighs the length of a path: a short entry of the user decides against
// a longer one of the default record.
TEST_F(GetPathTest, UserLevelBeatsDefaultLevelEvenAgainstALongerPath) {
  CreateBuiltinAccounts();
  Disk("c/ftp/pub/a.txt");
  SetEntries(DefaultAccount(), {{kDefaultPermissions, "", "+read +list"},
                                {"\\", "RHr", "-all +list"},
                                {"c:\\ftp\\pub", "r", "+read"}});
  CAccount* u = User("joe", {{"c:\\ftp", "r", "-read"}});
  CAccount* other = User("ann", {});
  // For joe his own c:\ftp comes after the default's c:\ftp\pub and its -read stands. ann has no
  // entries, so the default's +read reaches her and the same file opens.
  Check(u, {{"/c/ftp/pub/a.txt", "/", FA_READ, "", "", kReadLine}});
  Check(other,
        {{"/c/ftp/pub/a.txt", "/", FA_READ, "c:\\ftp\\pub\\a.txt", "/c/ftp/pub/a.txt", nullptr}});
}

// A right that no entry sets counts as refused, except that listing and entering the directory
// work. The null lines check just the refusal and leave the logged text open.
TEST_F(GetPathTest, UndefinedRightsAllowOnlyListing) {
  Disk("c/ftp/a.txt");
  CAccount* u = User("joe", {{"c:\\ftp", "r", ""}});
  Check(u, {
               {"/c/ftp", "/", FA_LIST, "c:\\ftp", "/c/ftp", nullptr},
               {"/c/ftp", "/", FA_CHDIR, "c:\\ftp", "/c/ftp", nullptr},
               {"/c/ftp/a.txt", "/", FA_READ, "", "", kReadLine},
               {"/c/ftp/a.txt", "/", FA_DELETE, "", "", nullptr},
               {"/c/ftp/b.txt", "/", FA_WRITE, "", "", nullptr},
               {"/c/ftp/sub", "/", FA_MKDIR, "", "", nullptr},
           });
}

TEST_F(GetPathTest, OverwritingNeedsDeleteAndNewNamesAWritableParent) {
  Disk("c/ftp/in/old.txt");
  // The two users differ in delete. Neither has the create right, so new.txt being accepted for
  // joe shows that writing a new file asks for write alone.
  CAccount* noDel = User("joe", {{"c:\\ftp", "r", "+write +read"}});
  CAccount* del = User("ann", {{"c:\\ftp", "r", "+write +delete"}});
  constexpr const char* kOverwrite =
      "GetPath():  Access denied - File exist. Missing DELETE perms to overwrite.";
  // The parent is looked at before the new name: it must exist and be a directory, so a path below
  // old.txt fails. A trailing slash leaves no file name to write, hence the refusal of /c/ftp/in/.
  Check(noDel, {
                   {"/c/ftp/in/old.txt", "/", FA_WRITE, "", "", kOverwrite},
                   {"/c/ftp/in/new.txt", "/", FA_WRITE, "c:\\ftp\\in\\new.txt", "/c/ftp/in/new.txt",
                    nullptr},
                   {"/c/ftp/none/new.txt", "/", FA_WRITE, "", "",
                    "GetPath():  Access denied - Invalid path - parent does not exist."},
                   {"/c/ftp/in/old.txt/x", "/", FA_WRITE, "", "",
                    "GetPath():  Access denied - Invalid path - parent is not a directory."},
                   {"/c/ftp/in/", "/", FA_WRITE, "", "", nullptr},
               });
  Check(del, {{"/c/ftp/in/old.txt", "/", FA_WRITE, "c:\\ftp\\in\\old.txt", "/c/ftp/in/old.txt",
               nullptr}});
}

// joe has all rights everywhere, so these refusals can come only from the form of the path.
TEST_F(GetPathTest, IllegalPathsAreRefusedWithTheirLine) {
  // Exists on disk, so the refusal below cannot be taken for a missing file.
  Disk("c/ftp/a .txt");
  CAccount* u = User("joe", {{"\\", "RHr", "+all"}});
  Check(u, {
               {"/c/ftp/a .txt", "/", FA_READ, "", "",
                "Illegal path: Space can not be followed by '.' or '\\'."},
               {"/c/ftp /x", "/", FA_READ, "", "",
                "Illegal path: Space can not be followed by '.' or '\\'."},
               {"/c/ftp/.../x", "/", FA_READ, "", "", "Illegal path: '...' is not allowed."},
               {"c:x", "/", FA_READ, "", "", nullptr},
               {"/c/ftp/\x01name", "/", FA_WRITE, "", "", "Control characters"},
           });
  GetPathResult r;
  // 7 + 260 = 267 characters, above the limit of 259 that the log line names.
  std::string longName = "/c/ftp/" + std::string(260, 'x');
  EXPECT_FALSE(GetPath(u, longName, r, "/", FA_WRITE, false));
  EXPECT_NE(Logged().find("Illegal path: Path is longer than 259 characters."), std::string::npos);
  // Called directly because PathCase holds a C string, which would end at the NUL. The length 10
  // counts "/c/ftp/a", the NUL and "b".
  std::string nul("/c/ftp/a\0b", 10);
  EXPECT_FALSE(GetPath(u, nul, r, "/", FA_WRITE, false));
  EXPECT_NE(Logged().find("Control characters"), std::string::npos);
}

// With vfsType 1 the client path is the real path with backslashes, and the current directory is
// handed in that form too; input with slashes is still understood.
TEST_F(GetPathTest, DosStyleShowsRealPaths) {
  // Global state that the path functions read; TearDown sets it back to 0 for the next test.
  g_Options.vfsType = 1;
  Disk("c/ftp/pub/");
  CAccount* u = User("joe", {{"\\", "RHr", "+list"}});
  Check(u, {
               {"c:\\ftp\\pub", "c:\\", FA_CHDIR, "c:\\ftp\\pub", "c:\\ftp\\pub", nullptr},
               {"pub", "c:\\ftp", FA_CHDIR, "c:\\ftp\\pub", "c:\\ftp\\pub", nullptr},
               {"..", "c:\\ftp", FA_CHDIR, "c:\\", "c:\\", nullptr},
               {"..", "c:\\", FA_CHDIR, "\\", "\\", nullptr},
               {"/c/ftp", "\\", FA_CHDIR, "c:\\ftp", "c:\\ftp", nullptr},
           });
  // A mapped root hides the drive in this style as well: the client sees \pub and not c:\ftp\pub.
  CAccount* m = User("ann", {{"c:\\ftp", "RHMr", "+list"}});
  Check(m, {
               {"pub", "\\", FA_CHDIR, "c:\\ftp\\pub", "\\pub", nullptr},
               {"\\", "\\pub", FA_CHDIR, "c:\\ftp", "\\", nullptr},
           });
}

// Separators must be collapsed before the permission walk. If "pub//secret" reached it unchanged,
// it would not match the DENY entry component by component and the wider c:\ftp entry would grant
// access.
TEST_F(GetPathTest, RepeatedSeparatorsCountAsOneBeforePermissions) {
  Disk("c/ftp/pub/secret/x.txt");
  CAccount* u =
      User("joe", {{"c:\\ftp", "RHMr", "+read +list"}, {"c:\\ftp\\pub\\secret", "rD", ""}});
  constexpr const char* kDeny = "GetUserPermsOnPath(): Access denied. Path has DENY flag.";
  Check(u, {
               {"/pub//secret/x.txt", "/", FA_READ, "", "", kDeny},
               {"pub\\\\secret", "/", FA_LIST, "", "", kDeny},
               {"//pub///secret//", "/", FA_CHDIR, "", "", kDeny},
               {"secret/x.txt", "/pub/", FA_READ, "", "", kDeny},
               {"//pub//", "//", FA_LIST, "c:\\ftp\\pub", "/pub", nullptr},
           });
}

TEST_F(GetPathTest, UploadNamesAndModesWithoutTheirRight) {
  Disk("c/ftp/in/");
  // Write without create: uploading a file works, making a directory does not.
  CAccount* u = User("joe", {{"c:\\ftp", "RHMr", "+write +list -create"}});
  // One pattern per line. It matches tool.EXE despite the case, and .Index.txt is refused with the
  // same text although the list does not name it.
  u->m_BannedFiles.m_BannedFiles = "*.exe\n";
  constexpr const char* kBanned = "is rejected. It is banned!";
  Check(u, {
               {"/in/tool.EXE", "/", FA_WRITE, "", "", kBanned},
               {"/in/.Index.txt", "/", FA_WRITE, "", "", kBanned},
               {"/in/ok.txt", "/", FA_WRITE, "c:\\ftp\\in\\ok.txt", "/in/ok.txt", nullptr},
               {"/in/sub", "/", FA_MKDIR, "", "", nullptr},
               {"/in", "/", 4, "", "", "*****GetPath()****** Called with unknown mode!"},
           });
  // Empties the capture, so that the search below sees the lines of this one MKDIR call only.
  Logged();
  GetPathResult r;
  EXPECT_FALSE(GetPath(u, "/in/sub", r, "/", FA_MKDIR, false));
  EXPECT_EQ(Logged().find("Access denied"), std::string::npos);  // refused without a line
}

}  // namespace

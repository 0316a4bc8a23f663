// The permission walk over the chain (merge rule, governing entry, the
// directory of a file), coverage of entries, aliases, path styles, the
// report summaries and the rebinding of entries to a running tree.
#include "paths_fixture.h"

namespace {

using PermsTest = PathsTest;

// Writes the rights as seven fixed positions, create delete execute list read remove write, with
// "-" for a right that is not TS_YES. "cd-l-mw" thus lacks execute and read; refused and undefined
// rights look the same.
std::string Rights(const UserPerms& p) {
  std::string r;
  const std::pair<uint32_t, char> f[] = {{p.m_Create, 'c'}, {p.m_Delete, 'd'}, {p.m_Execute, 'x'},
                                         {p.m_List, 'l'},   {p.m_Read, 'r'},   {p.m_Remove, 'm'},
                                         {p.m_Write, 'w'}};
  for (auto [v, c] : f) r += v == TS_YES ? c : '-';
  return r;
}

// Rights are merged over default record, class, group and user in that order. A later entry
// overwrites only the rights it defines, and the last one that covers the path also decides about
// DENY.
TEST_F(PermsTest, ChainIsWalkedFromTheDefaultRecordUpAndTheLastCoveringEntryGoverns) {
  CreateBuiltinAccounts();
  SetEntries(DefaultAccount(), {{kDefaultPermissions, "", "+read +list -write"},
                                {"\\", "RHr", "+list"},
                                {"c:\\ftp\\pub", "r", "+write"},
                                {"c:\\ftp\\pub\\deny", "rD", ""}});
  // Entries under kDefaultPermissions are tied to no directory, so this +delete shows up in every
  // expected string, as does joe's +remove.
  SetEntries(FindAccount("Visitor", UG_CLASS, true), {{kDefaultPermissions, "", "+delete"}});
  // The record has to be the one called "ftp", since User() puts each account into that group.
  SetEntries(FindAccount("ftp", UG_GROUP, true), {{"c:\\ftp", "r", "-read +create"}});
  CAccount* u = User("joe", {{kDefaultPermissions, "", "+remove"},
                             {"c:\\ftp\\pub\\up", "", "-list"},
                             {"c:\\ftp\\pub\\secret", "rD", ""}});
  struct Case {
    const char* path;
    int mode;
    bool ok;
    const char* rights;  // create delete execute list read remove write
  };
  // For c:\ftp\pub the default gives read, list and write, the class adds delete, the group adds
  // create and takes read away, and joe adds remove: "cd-l-mw". With FA_READ, c:\ftp is judged by
  // c:\, which the group's entry does not cover, so read remains and create is missing.
  const Case cases[] = {
      // The group's c:\ftp governs against the default record's longer
      // c:\ftp\pub; what it leaves undefined (write) keeps the value merged before.
      {"c:\\ftp\\pub", FA_LIST, true, "cd-l-mw"},
      {"c:\\ftp", FA_LIST, true, "cd-l-m-"},
      // A file is judged by its directory.
      {"c:\\ftp\\a.txt", FA_READ, true, "cd-l-m-"},
      {"c:\\ftp", FA_READ, true, "-d-lrm-"},
      // The user's own entry is not recursive: it covers only itself.
      {"c:\\ftp\\pub\\up", FA_LIST, true, "cd---mw"},
      {"c:\\ftp\\pub\\up\\x", FA_LIST, true, "cd-l-mw"},
      {"c:\\windows", FA_LIST, true, "-d-lrm-"},
      // A DENY of the default record yields to the group's covering entry ...
      {"c:\\ftp\\pub\\deny\\x", FA_LIST, true, "cd-l-mw"},
      // ... the user's own holds.
      {"c:\\ftp\\pub\\secret\\x", FA_LIST, false, nullptr},
      {"c:\\ftp\\pub\\secret\\x", FA_READ, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + ModeName(c.mode));
    UserPerms perms;
    std::string client;
    EXPECT_EQ(GetUserPermsOnPath(*u, c.path, perms, &client, c.mode), c.ok);
    if (c.rights) {
      EXPECT_EQ(Rights(perms), c.rights);
    }
    if (c.ok) {
      // joe's root is the unmapped \, so the client path comes back unchanged.
      EXPECT_EQ(client, c.path);
    }
  }
  // Drops the output of the loop, so the next search can match only the single walk that follows.
  Logged();
  UserPerms perms;
  // c:\ftp\x lies outside c:\ftp\pub, so Write is absent from the logged rights. A null client
  // pointer is accepted when that path is not wanted.
  GetUserPermsOnPath(*u, "c:\\ftp\\x", perms, nullptr, FA_LIST);
  EXPECT_NE(
      Logged().find("GetUserPermsOnPath(c:\\ftp\\x): Perms= Create Delete List Recursive Remove "),
      std::string::npos);
  GetUserPermsOnPath(*u, "c:\\ftp\\pub\\secret", perms, nullptr, FA_LIST);
  // The flag is filled in even though the call refuses, so a caller can tell DENY from a path that
  // no entry covers.
  EXPECT_TRUE(perms.m_Deny);
  EXPECT_NE(Logged().find("GetUserPermsOnPath(): Access denied. Path has DENY flag."),
            std::string::npos);
}

TEST_F(PermsTest, NoCoveringEntryRefusesAndInactiveEntriesCountForNothing) {
  // The inactive entry would cover c:\ftp\a and grant read if it counted; being skipped, it leaves
  // the path without any entry.
  CAccount* u = User("joe", {{"c:\\ftp", "rI", "+read"}, {"c:\\pub", "r", "+read"}});
  UserPerms perms;
  EXPECT_FALSE(GetUserPermsOnPath(*u, "c:\\ftp\\a", perms, nullptr, FA_LIST));
  EXPECT_NE(Logged().find("GetUserPermsOnPath(): Access denied. Path not found."),
            std::string::npos);
  EXPECT_TRUE(GetUserPermsOnPath(*u, "c:\\PUB\\a", perms, nullptr, FA_LIST));
}

// A real path is turned into what the client sees: below the root by cutting off c:\ftp, below an
// alias by putting the alias name in front of the rest, so d:\cdrom\x\y becomes \cdrom\x\y. A path
// in neither place is refused even when an entry grants read on it.
TEST_F(PermsTest, MappedEntriesGiveClientPathsBelowTheRoot) {
  CAccount* u = User("joe", {{"c:\\ftp", "RHMr", "+read"},
                             {"d:\\cdrom", "Mr", "+read", "cdrom"},
                             {"d:\\cdrom\\private", "rD", ""},
                             {"c:\\elsewhere", "r", "+read"}});
  struct Case {
    const char* path;
    bool ok;
    const char* client;
  };
  const Case cases[] = {
      {"c:\\ftp", true, "\\"},
      {"c:\\ftp\\pub\\a", true, "\\pub\\a"},
      {"d:\\cdrom", true, "c:\\ftp\\cdrom"},
      {"d:\\cdrom\\x\\y", true, "\\cdrom\\x\\y"},
      {"d:\\cdrom\\private\\z", false, nullptr},  // a DENY inside the alias holds
      {"c:\\elsewhere", false, nullptr},          // unmapped and outside the root
      {"c:\\", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UserPerms perms;
    std::string client;
    EXPECT_EQ(GetUserPermsOnPath(*u, c.path, perms, &client, FA_LIST), c.ok);
    if (c.ok && std::string(c.path) != "d:\\cdrom") {
      EXPECT_EQ(client, c.client);
    }
  }
  std::string client;
  UserPerms perms;
  ASSERT_TRUE(GetUserPermsOnPath(*u, "d:\\cdrom", perms, &client, FA_LIST));
  EXPECT_EQ(client, "\\cdrom");

  std::string real, shown;
  // Goes the other way: an alias name directly below the root, in any case, is replaced by its
  // directory, and the remaining components are carried over.
  EXPECT_TRUE(ResolveAliasPath(*u, "c:\\ftp\\CDROM\\disc", &real, &shown));
  EXPECT_EQ(real, "d:\\cdrom\\disc");
  EXPECT_EQ(shown, "/d/cdrom/disc");  // outside the root: GetPath's permission step shows /cdrom
  // The alias must match a whole component and sit below the user's root, so cdromx, the bare root
  // and c:\other\cdrom are all left alone.
  EXPECT_FALSE(ResolveAliasPath(*u, "c:\\ftp\\cdromx", &real, &shown));
  EXPECT_FALSE(ResolveAliasPath(*u, "c:\\ftp", &real, &shown));
  EXPECT_FALSE(ResolveAliasPath(*u, "c:\\other\\cdrom", &real, &shown));

  // The starting "x" proves that the list is appended to and not overwritten. Each alias adds its
  // name and its directory, both led by a semicolon.
  std::string aliases = "x";
  GetMappedAliases(*u, aliases);
  EXPECT_EQ(aliases, "x;cdrom;d:\\cdrom");
}

TEST_F(PermsTest, CoverageComparesWholeComponentsWithoutRegardToCase) {
  CAccount* u = User("joe", {});
  struct Case {
    const char* entry;
    const char* path;
    bool recursive;
    bool covers;
  };
  const Case cases[] = {
      {"c:\\ftp", "c:\\ftp", false, true},
      {"c:\\ftp", "C:\\FTP\\", false, true},
      {"c:\\ftp\\", "c:\\ftp", false, true},
      {"c:\\ftp", "c:\\ftp\\pub", false, false},
      {"c:\\ftp", "c:\\ftp\\pub", true, true},
      {"c:\\ftp", "c:\\ftpold", true, false},
      {"c:\\", "c:\\windows", true, true},
      {"c:\\", "d:\\windows", true, false},
      {"\\", "c:\\x", true, true},
      {"\\", "c:\\x", false, false},
      {"\\", "", false, true},
      {"c:\\ftp\\pub", "c:\\ftp", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.path);
    PathEntry e;
    e.m_Path = c.entry;
    // Recursion is passed as an argument and not set in the entry's flags, so both variants run on
    // the same kind of entry.
    EXPECT_EQ(IsPartOfPath(*u, e, c.path, c.recursive), c.covers);
  }
}

TEST_F(PermsTest, PathStylesConvertBothWays) {
  struct Case {
    const char* in;
    int style;
    int vfsType;
    const char* out;
  };
  const Case cases[] = {
      {"/c/ftp", PS_REAL, 0, "c:\\ftp"},
      {"/c", PS_REAL, 0, "c:"},
      {"/", PS_REAL, 0, "\\"},
      {"/cd/x", PS_REAL, 0, "\\cd\\x"},
      {"/c\\ftp", PS_REAL, 0, "c:\\ftp"},
      {"c:\\ftp\\pub", PS_CLIENT, 0, "/c/ftp/pub"},
      {"c:\\", PS_CLIENT, 0, "/c"},
      {"\\", PS_CLIENT, 0, "/"},
      {"\\pub\\", PS_CLIENT, 0, "/pub"},
      {"c:\\ftp\\pub", PS_CLIENT, 1, "c:\\ftp\\pub"},
      {"\\", PS_CLIENT, 1, "\\"},
      {"\\:..", PS_CLIENT, 0, "/:.."},
      {"/c/x", PS_CLIENT, 1, "c:\\x"},
  };
  for (const Case& c : cases) {
    // The style is a global setting, so it is set anew for every case and the client form can
    // change from row to row.
    g_Options.vfsType = c.vfsType;
    EXPECT_EQ(ConvertPathStyle(c.in, c.style), c.out) << c.in;
  }
}

TEST_F(PermsTest, SummaryListsEveryPathOnceWithTheGoverningLevel) {
  CreateBuiltinAccounts();
  SetEntries(DefaultAccount(), {{kDefaultPermissions, "", "+read +list"}, {"\\", "RHr", "+list"}});
  // joe's own default entry is empty, yet its line shows List and Read: the report prints the
  // merged rights, and the label names the level that holds the entry.
  CAccount* u = User("joe", {{kDefaultPermissions, "", ""},
                             {"c:\\ftp", "RHMr", "+read +write"},
                             {"c:\\ftp\\no", "rD", ""},
                             {"c:\\gone", "I", ""}});
  std::string out;
  GetPermissionSummary(*u, out);
  // Newest first; an equal path of a later level takes the item's place.
  EXPECT_EQ(out,
            "   [User   ] c:\\gone                                  : *** INACTIVE (Unresolved by "
            "VfSys)\r\n"
            "   [User   ] c:\\ftp\\no                                : All access denied + Applies "
            "for subdirs.\r\n"
            " RH[User   ] c:\\ftp                                   : List Read Write Maps to "
            "rootdir + Applies for subdirs.\r\n"
            "   [Default] \\                                        : List Read \r\n"
            "   [User   ]  [default permissions]                   : List Read \r\n");
  std::string all;
  ListPermissionSummaries(all, UG_USER);
  // Each account's block is its name, the same summary as above and an empty line.
  EXPECT_NE(all.find("joe\r\n" + out + "\r\n"), std::string::npos);
  // Position 0 means that the anonymous account opens the list.
  EXPECT_EQ(all.find("anonymous\r\n"), 0u);
}

}  // namespace

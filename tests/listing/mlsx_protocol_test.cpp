// MLSD, MLST and MFMT over real connections, with and without the virtual
// file system: the facts and their selection, names as they are on disk
// (blanks under "VfSys Map Space", bytes that are not UTF-8), the entries a
// listing never shows, the perm letters of a read-only and a writable
// account checked against what GetPath really allows, and the refusals.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "listing/list_protocol_fixture.h"
#include "support/shell.h"
#include "vfs/vfs.h"

namespace {

// One line of a machine-readable listing taken apart.
struct Fact {
  std::map<std::string, std::string> facts;
  std::string name;
};
std::vector<Fact> ParseMachine(const std::string& text) {
  std::vector<Fact> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    size_t sp = line.find(' ');
    Fact f;
    f.name = line.substr(sp + 1);
    for (size_t i = 0; i < sp;) {
      size_t semi = line.find(';', i);
      std::string fact = line.substr(i, semi - i);
      size_t eq = fact.find('=');
      f.facts[fact.substr(0, eq)] = fact.substr(eq + 1);
      i = semi + 1;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The unique fact of a file on disk.
std::string Unique(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  char buf[64];
  snprintf(buf, sizeof buf, "%lxU%lx", static_cast<unsigned long>(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  return buf;
}

class MlsxListing : public ListProtocol {
 protected:
  std::string AccountsJson() override {
    const std::string& s = served.Path();
    const std::string full = R"(, "write": true, "delete": true, "create": true, "remove": true)";
    return R"({"users": [
      {"name": "anna", "password": "pw", "paths": [)" +
           RootEntry(s + "/root") + R"(, {"path": ")" + s + R"(/other", "alias": "ext",
           "map": true, "recursive": true, "list": true, "read": true}]},
      {"name": "writer", "password": "pw", "paths": [)" +
           RootEntry(s + "/root", full) + R"(,
        {"path": ")" +
           s + R"(/root/sub", "recursive": true, "read": true, "list": true,
         "write": false, "delete": false, "create": false, "remove": false},
        {"path": ")" +
           s + R"(/root/locked", "recursive": true, "deny": true},
        {"path": ")" +
           s + R"(/root/empty/.keep", "read": true}]},
      {"name": "top", "password": "pw"}
    ]})";
  }
  void WriteMore() override {
    served.Write("root/my file.txt", "blank");
    served.Write("root/caf\xe9.txt", "latin");
    served.Write("root/locked/x.txt", "x");
    served.Write("root/empty/.keep", "");
    for (const char* f : {"root/my file.txt", "root/caf\xe9.txt", "root/locked/x.txt",
                          "root/locked", "root/empty/.keep", "root/empty"})
      SetOldTime(served.Path() + "/" + f);
    ListProtocol::WriteMore();
  }
  // A second client logged in as writer.
  void OpenWriter() {
    ASSERT_FALSE(Open(w).empty());
    ASSERT_EQ(Login(w, "writer", "pw").back().substr(0, 4), "230 ");
  }
  std::string Root(const std::string& rel) const { return served.Path() + "/root/" + rel; }

  // Every perm letter of an MLSD listing of dir (a client path) agrees
  // with what GetPath allows user for the command the letter stands for.
  void ExpectLettersMatchGetPath(const char* user, const std::string& dir,
                                 const std::string& listing) {
    for (const Fact& f : ParseMachine(listing)) {
      if (f.facts.at("type") == "pdir") continue;
      const std::string path =
          f.facts.at("type") == "cdir" ? dir : (dir == "/" ? "/" : dir + "/") + f.name;
      const bool isDir = f.facts.at("type") != "file";
      std::map<char, bool> allowed;
      server->Run([&] {
        CAccount* a = FindAccount(user, UG_USER, false);
        auto ok = [&](const std::string& p, int mode) {
          GetPathResult r;
          return GetPath(a, p, r, "/", mode, false);
        };
        if (isDir) {
          allowed['e'] = ok(path, FA_CHDIR);
          allowed['l'] = ok(path, FA_LIST);
          allowed['d'] = allowed['f'] = ok(path, FA_RMDIR);
          allowed['c'] = ok(path + "/new-file.txt", FA_WRITE);
          allowed['m'] = ok(path + "/new-dir", FA_MKDIR);
        } else {
          allowed['r'] = ok(path, FA_READ);
          allowed['a'] = allowed['w'] = ok(path, FA_WRITE);
          allowed['d'] = allowed['f'] = ok(path, FA_DELETE);
        }
      });
      const std::string& perm = f.facts.at("perm");
      for (const auto& [letter, yes] : allowed)
        EXPECT_EQ(perm.find(letter) != std::string::npos, yes)
            << user << " " << path << " perm=" << perm << " letter " << letter;
    }
  }

  FtpClient w;
};

}  // namespace

TEST_F(MlsxListing, FactsNamesAndHiddenEntriesWithoutTheTree) {
  const std::string t = "modify=20200102030400;";
  const std::string expected =
      "type=cdir;" + t + "perm=el;unique=" + Unique(Root("")) + "; .\r\n" + "type=file;size=0;" +
      t + "perm=r;unique=" + Unique(Root(".hidden")) + "; .hidden\r\n" + "type=file;size=5;" + t +
      "perm=r;unique=" + Unique(Root("a.txt")) + "; a.txt\r\n" + "type=file;size=1;" + t +
      "perm=r;unique=" + Unique(Root("b.TXT")) + "; b.TXT\r\n" + "type=file;size=5;" + t +
      "perm=r;unique=" + Unique(Root("caf\xe9.txt")) + "; caf\xe9.txt\r\n" + "type=dir;" + t +
      "perm=el;unique=" + Unique(Root("empty")) + "; empty\r\n" + "type=dir;" + t +
      "perm=el;unique=" + Unique(Root("locked")) + "; locked\r\n" + "type=file;size=5;" + t +
      "perm=r;unique=" + Unique(Root("my file.txt")) + "; my file.txt\r\n" + "type=dir;" + t +
      "perm=el;unique=" + Unique(Root("sub")) + "; sub\r\n" + "type=dir;" + t +
      "perm=el;unique=" + Unique(served.Path() + "/other") + "; ext\r\n";
  Lines replies;
  EXPECT_EQ(Listing("MLSD", &replies), expected);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "150 Opening ASCII NO-PRINT mode data connection for MLSD.");
  EXPECT_EQ(replies[1].substr(0, 4), "226 ");
  // Lines end in CR LF whatever the type; a subdirectory has its parent.
  EXPECT_EQ(c.Command("TYPE I").back().substr(0, 4), "200 ");
  EXPECT_EQ(Listing("MLSD sub", &replies),
            "type=cdir;" + t + "perm=el;unique=" + Unique(Root("sub")) + "; .\r\n" + "type=pdir;" +
                t + "perm=el;unique=" + Unique(Root("")) + "; ..\r\n" + "type=file;size=4;" + t +
                "perm=r;unique=" + Unique(Root("sub/deep.txt")) + "; deep.txt\r\n");
  EXPECT_EQ(replies[0], "150 Opening BINARY mode data connection for MLSD sub.");
  EXPECT_EQ(Listing("MLSD /sub/"), Listing("MLSD sub"));
  EXPECT_EQ(InUse("anna"), 1);
  // LIST keeps its own rules: no dot names, no change.
  EXPECT_EQ(Listing("NLST"), "a.txt\nb.TXT\ncaf\xe9.txt\nempty\nlocked\nmy file.txt\nsub\next\n");
}

TEST_F(MlsxListing, DrivesAtTheTopForAnAccountWithoutRoot) {
  FtpClient t;
  ASSERT_FALSE(Open(t).empty());
  ASSERT_EQ(Login(t, "top", "pw").back().substr(0, 4), "230 ");
  const std::string top = Listing(t, "MLSD");
  EXPECT_EQ(top, "type=cdir;perm=el; .\r\ntype=dir;perm=el; c\r\n");
  ExpectLettersMatchGetPath("top", "/", top);
}

// Python's ftplib reads the listing (its names as bytes, latin-1).
TEST_F(MlsxListing, FtplibReadsTheFacts) {
  site.Write("mlsd.py", R"(
import ftplib
f = ftplib.FTP(encoding='latin-1')
f.connect('127.0.0.1', )" + std::to_string(server->Port()) +
                            R"(, timeout=20)
f.login('anna', 'pw')
entries = dict(f.mlsd('/'))
assert entries['a.txt']['size'] == '5', entries['a.txt']
assert entries['a.txt']['modify'] == '20200102030400', entries['a.txt']
assert entries['sub']['type'] == 'dir', entries['sub']
assert entries['.']['type'] == 'cdir', entries
assert 'my file.txt' in entries and 'café.txt' in entries, sorted(entries)
assert '.Index.txt' not in entries, sorted(entries)
assert [n for n, _ in f.mlsd('sub', ['type'])] == ['.', '..', 'deep.txt']
f.quit()
print('OK')
)");
  std::string out;
  EXPECT_EQ(RunShell("timeout 60 python3 mlsd.py", out), 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST_F(MlsxListing, OnlyTheSelectedFactsAreSent) {
  const std::string unique = Unique(Root("a.txt"));
  const struct {
    const char* opts;
    std::string line;
  } cases[] = {
      {"OPTS MLST type;size;", "type=file;size=5; /a.txt"},
      {"OPTS MLST Modify;UNIQUE;", "modify=20200102030400;unique=" + unique + "; /a.txt"},
      {"OPTS MLST perm;UNIX.mode;UNIX.owner;", "perm=r; /a.txt"},  // no UNIX facts without tree
      {"OPTS MLST", " /a.txt"},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(c.Command(k.opts).back().substr(0, 4), "200 ") << k.opts;
    EXPECT_EQ(c.Command("MLST a.txt"), (Lines{"250- Listing /a.txt", " " + k.line, "250 End."}))
        << k.opts;
  }
  ASSERT_EQ(c.Command("OPTS MLST type;").back().substr(0, 4), "200 ");
  EXPECT_EQ(Listing("MLSD sub"), "type=cdir; .\r\ntype=pdir; ..\r\ntype=file; deep.txt\r\n");
}

TEST_F(MlsxListing, PermLettersShowWhatEachAccountMayDo) {
  OpenWriter();
  ASSERT_EQ(w.Command("OPTS MLST type;perm;").back().substr(0, 4), "200 ");
  const std::string root = Listing(w, "MLSD");
  // The root entry itself may not be removed, nor empty, which holds a
  // path entry; sub is read-only by its own entry; locked is denied
  // altogether and shows no letter.
  std::map<std::string, std::string> perms;
  for (const Fact& f : ParseMachine(root)) perms[f.name] = f.facts.at("perm");
  const std::map<std::string, std::string> expected = {
      {".", "celmp"},     {".hidden", "adfrw"},     {"a.txt", "adfrw"},
      {"b.TXT", "adfrw"}, {"caf\xe9.txt", "adfrw"}, {"empty", "celmp"},
      {"locked", ""},     {"my file.txt", "adfrw"}, {"sub", "el"}};
  EXPECT_EQ(perms, expected) << root;
  ExpectLettersMatchGetPath("writer", "/", root);
  ExpectLettersMatchGetPath("writer", "/sub", Listing(w, "MLSD sub"));
  const std::string empty = Listing(w, "MLSD empty");
  EXPECT_EQ(ParseMachine(empty).back().facts.at("perm"), "r") << empty;  // .keep is an entry
  ExpectLettersMatchGetPath("writer", "/empty", empty);
  ASSERT_EQ(c.Command("OPTS MLST type;perm;").back().substr(0, 4), "200 ");
  ExpectLettersMatchGetPath("anna", "/", Listing("MLSD"));
  ExpectLettersMatchGetPath("anna", "/ext", Listing("MLSD ext"));
}

TEST_F(MlsxListing, RefusalsAsListAndRetrGive) {
  OpenWriter();
  const struct {
    FtpClient* client;
    const char* line;
    const char* reply;
  } cases[] = {
      {&c, "MLSD a.txt", "501 a.txt: not a directory."},
      {&c, "MLSD missing", "550 Permission denied."},
      {&c, "MLSD /../..", "550 Permission denied."},
      {&c, "MLSD *", "550 Permission denied."},
      {&w, "MLSD locked", "550 Permission denied."},
      {&c, "MLST missing", "550 Permission denied."},
      {&c, "MLST /../..", "550 Permission denied."},
      {&w, "MLST locked/x.txt", "550 Permission denied."},
      {&w, "MLST locked", "550 Permission denied."},
      {&c, "MLST .index.txt", "550 Permission denied."},
  };
  for (const auto& k : cases) EXPECT_EQ(k.client->Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_EQ(InUse("anna"), 1);
  // The data connection is left for the next command.
  EXPECT_EQ(Listing("MLSD empty"),
            "type=cdir;modify=20200102030400;perm=el;unique=" + Unique(Root("empty")) + "; .\r\n" +
                "type=pdir;modify=20200102030400;perm=el;unique=" + Unique(Root("")) + "; ..\r\n" +
                "type=file;size=0;modify=20200102030400;perm=r;unique=" +
                Unique(Root("empty/.keep")) + "; .keep\r\n");
}

TEST_F(MlsxListing, MlstAnswersOnTheControlConnection) {
  ASSERT_EQ(c.Command("OPTS MLST type;size;perm;").back().substr(0, 4), "200 ");
  const struct {
    const char* line;
    Lines reply;
  } cases[] = {
      {"MLST a.txt", {"250- Listing /a.txt", " type=file;size=5;perm=r; /a.txt", "250 End."}},
      {"MLST", {"250- Listing /", " type=dir;perm=el; /", "250 End."}},
      {"MLST /sub/", {"250- Listing /sub", " type=dir;perm=el; /sub", "250 End."}},
      {"MLST my file.txt",
       {"250- Listing /my file.txt", " type=file;size=5;perm=r; /my file.txt", "250 End."}},
      {"MLST ext/x", {"250- Listing /ext/x", " type=file;size=0;perm=r; /ext/x", "250 End."}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
  ASSERT_EQ(c.Command("CWD sub").back().substr(0, 4), "250 ");
  EXPECT_EQ(c.Command("MLST"), (Lines{"250- Listing /sub", " type=dir;perm=el; /sub", "250 End."}));
}

TEST_F(MlsxListing, MfmtSetsTheTimeMdtmAndListingsShow) {
  OpenWriter();
  ASSERT_EQ(w.Command("MKD made").back().substr(0, 4), "257 ");
  const struct {
    FtpClient* client;
    const char* line;
    const char* reply;
  } cases[] = {
      {&w, "MFMT 20210304050607 a.txt", "213 Modify=20210304050607; a.txt"},
      {&w, "MFMT 20220101000000.5 my file.txt", "213 Modify=20220101000000.5; my file.txt"},
      {&w, "MFMT 2021030405060 a.txt", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 20211304050607 a.txt", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 20210230000000 a.txt", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 19691231235959 a.txt", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 20210304050607", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 2021030405060x a.txt", "501 Syntax error in parameters or arguments."},
      {&w, "MFMT 20210304050607 missing.txt", "550 File not found."},
      {&w, "MFMT 20210304050607 made", "550 made: not a plain file."},
      {&w, "MFMT 20210304050607 sub/deep.txt", "550 Permission denied."},  // read-only entry
      {&w, "MFMT 20210304050607 locked/x.txt", "550 Permission denied."},
      {&w, "MFMT 20210304050607 /../a.txt", "550 Permission denied."},
      {&c, "MFMT 20210304050607 b.TXT", "550 Permission denied."},  // anna may not write
  };
  for (const auto& k : cases) EXPECT_EQ(k.client->Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_EQ(w.Command("MDTM a.txt"), Lines{"213 20210304050607"});
  EXPECT_EQ(w.Command("MDTM my file.txt"), Lines{"213 20220101000000"});
  EXPECT_EQ(w.Command("MDTM b.TXT"), Lines{"213 20200102030400"});
  struct stat st {};
  ASSERT_EQ(stat(Root("my file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(c.Command("OPTS MLST modify;").back().substr(0, 4), "200 ");
  EXPECT_EQ(c.Command("MLST a.txt"),
            (Lines{"250- Listing /a.txt", " modify=20210304050607; /a.txt", "250 End."}));
  EXPECT_NE(Log().find("modification time set to 20210304050607."), std::string::npos);
}

namespace {

class MlsxTree : public MlsxListing {
 protected:
  MlsxTree() { extraSettings = "Autostart VfSys=1\r\n"; }
  std::string Settings() override { return MlsxListing::Settings() + TreePathSetting(); }
  // The mode of the tree entry at a virtual path, set on the server's thread.
  void Chmod(const std::string& virtualPath, uint32_t mode) {
    server->Run([&] {
      std::lock_guard<std::recursive_mutex> g(VfsTreeLock());
      VfSysEntry* e = g_pVfSys->FindEntry(virtualPath);
      ASSERT_NE(e, nullptr) << virtualPath;
      e->m_Mode = (e->m_Mode & ~0777u) | mode;
    });
  }
};

}  // namespace

TEST_F(MlsxTree, TreeFactsNamesOnDiskAndNoGeneratedIndexes) {
  ASSERT_EQ(
      c.Command("OPTS MLST type;size;perm;UNIX.mode;UNIX.owner;UNIX.group;").back().substr(0, 4),
      "200 ");
  const std::string u = "UNIX.owner=root;UNIX.group=sysadmin;";
  EXPECT_EQ(Listing("MLSD"), "type=cdir;perm=el;UNIX.mode=0777;" + u + " .\r\n" +
                                 "type=dir;perm=el;UNIX.mode=0777;" + u + " empty\r\n" +
                                 "type=dir;perm=el;UNIX.mode=0777;" + u + " locked\r\n" +
                                 "type=dir;perm=el;UNIX.mode=0777;" + u + " sub\r\n" +
                                 "type=file;size=0;perm=r;UNIX.mode=0666;" + u + " .hidden\r\n" +
                                 "type=file;size=5;perm=r;UNIX.mode=0666;" + u + " a.txt\r\n" +
                                 "type=file;size=1;perm=r;UNIX.mode=0666;" + u + " b.TXT\r\n" +
                                 "type=file;size=5;perm=r;UNIX.mode=0666;" + u +
                                 " caf\xe9.txt\r\n" + "type=file;size=5;perm=r;UNIX.mode=0666;" +
                                 u + " my file.txt\r\n");
  // LIST and NLST keep the mapped name and the generated indexes.
  EXPECT_EQ(Listing("NLST"),
            ".Index.txt\r\n.SysIdx.txt\r\nempty\r\nlocked\r\nsub\r\na.txt\r\nb.TXT\r\n"
            "caf\xe9.txt\r\nmy_file.txt\r\n");
  // Either form of the name reaches it; MLST shows it as it is on disk.
  const Lines mlst = {"250- Listing /my file.txt",
                      " type=file;size=5;perm=r;UNIX.mode=0666;" + u + " /my file.txt", "250 End."};
  EXPECT_EQ(c.Command("MLST my_file.txt"), mlst);
  EXPECT_EQ(c.Command("MLST my file.txt"), mlst);
  EXPECT_EQ(InUse("anna"), 1);
}

TEST_F(MlsxTree, PermLettersFollowTheTreeModesAndMfmtTheTreesTime) {
  OpenWriter();
  Chmod("\\pub\\a.txt", 0444);
  Chmod("\\pub\\empty", 0555);
  ASSERT_EQ(w.Command("OPTS MLST type;perm;unique;").back().substr(0, 4), "200 ");
  const std::string root = Listing(w, "MLSD");
  std::map<std::string, std::string> perms, unique;
  for (const Fact& f : ParseMachine(root)) {
    perms[f.name] = f.facts.at("perm");
    unique[f.name] = f.facts.count("unique") ? f.facts.at("unique") : "";
  }
  EXPECT_EQ(perms["a.txt"], "r");
  EXPECT_EQ(perms["b.TXT"], "adfrw");
  EXPECT_EQ(perms["empty"], "el");
  EXPECT_EQ(perms["sub"], "el");
  EXPECT_EQ(unique["a.txt"], Unique(Root("a.txt")));
  ExpectLettersMatchGetPath("writer", "/", root);
  EXPECT_EQ(w.Command("MLSD a.txt"), Lines{"501 a.txt: not a directory."});
  EXPECT_EQ(w.Command("MLSD locked"), Lines{"550 Permission denied."});
  EXPECT_EQ(w.Command("MLST locked/x.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(w.Command("MFMT 20210304050607 a.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(w.Command("MFMT 20210304050607 my_file.txt"),
            Lines{"213 Modify=20210304050607; my_file.txt"});
  EXPECT_EQ(w.Command("MDTM my file.txt"), Lines{"213 20210304050607"});
  struct stat st {};
  ASSERT_EQ(stat(Root("my file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  bool dirty = false;
  server->Run([&] { dirty = g_pVfSys->IsDirty(); });
  EXPECT_TRUE(dirty);
}

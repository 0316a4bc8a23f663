// Uploads, directories and names seen from a client while the virtual file
// system runs: writing inside the tree's top-level directories, names with
// blanks (shown with "_") in either spelling, re-uploads that keep one
// entry, and directories that hold only the server's own index file.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/settings.h"
#include "transfer_fixture.h"
#include "vfs/vfs.h"

namespace {

// Two accounts see the same served directory from different heights. Settings mounts it as the
// top-level directory "pub"; "ann" has it as her root, while "top" starts at the root of the tree.
// The file /z.txt of the one is therefore /pub/z.txt for the other, and EntriesNamed looks below
// "\pub" for both.
class TreeCommands : public TransferFixture {
 protected:
  std::string AccountsJson() override {
    // These rights begin with a comma because they are appended inside a path object that already
    // has fields. Both accounts get them, so a refusal in the tests comes from the deny entry or
    // from the tree, not from a missing right.
    const std::string all =
        R"(, "write": true, "delete": true, "create": true, "remove": true, "execute": true)";
    return R"({"users": [
      {"name": "ann", "password": "pw", "class": "User", "paths": [)" +
           RootEntry(served.Path(), all) + R"(, {"path": ")" + served.Path() +
           R"(/secret dir", "deny": true, "recursive": true}]},
      {"name": "top", "password": "pw", "class": "User", "paths": [{"path": "\\",
       "root": true, "home": true, "recursive": true, "read": true, "list": true)" +
           all + R"(}]}
    ]})";
  }
  // The VfSys Path value pairs the real directory with its name in the tree, separated by a comma,
  // and the real part has to be in the backslash form.
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_DEBUG=1\r\n[Options Tab]\r\n"
           "Autostart VfSys=1\r\nVfSys Path=" +
           Dos(served.Path()) + ",pub\r\n";
  }
  void WriteMore() override {
    served.Write("sub/s.txt", "s");
    served.Write("secret dir/f.txt", "secret");
    served.Write("kept/.Index.txt", "");
  }
  static std::string Dos(std::string posix) {
    // The server's paths have a drive and backslashes: /tmp/x becomes c:\tmp\x.
    std::replace(posix.begin(), posix.end(), '/', '\\');
    return "c:" + posix;
  }
  // A listing command over a fresh passive data connection; the text.
  std::string Listing(FtpClient& c, const std::string& command) {
    DataConn d;
    EXPECT_TRUE(d.Passive(c));
    c.SendLine(command);
    Lines first = c.ReadReply();
    // The marker keeps a refused listing apart from one that succeeded with no entries, which
    // returns an empty string.
    if (first.size() != 1 || first[0].rfind("150 ", 0) != 0) return "<refused>";
    std::string text = d.ReadAll();
    // The closing reply has to be read here, or the next command would take it for its own answer.
    EXPECT_EQ(c.ReadReply().size(), 1u);
    return text;
  }
  // Entries of the top-level directory "pub" whose display name is name.
  int EntriesNamed(const std::string& name) {
    int n = 0;
    server->Run([&] {
      VfSysEntry* pub = g_pVfSys ? g_pVfSys->FindEntry("\\pub") : nullptr;
      // Only direct children of "pub" are walked, and each match adds 1. Without a running tree or
      // without "pub" the loop does not start and the result is 0.
      for (VfSysEntry* e = pub ? pub->m_pChild : nullptr; e; e = e->m_pNext) n += e->Name() == name;
    });
    return n;
  }
  static int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
  void Flush() {
    server->Run([] {
      if (g_pVfSys) g_pVfSys->Flush();
    });
  }
  static constexpr const char* kStored =
      "226 Transfer finished successfully. Closing data connection.";
};

TEST_F(TreeCommands, UsersWriteInsideTopLevelDirectoriesButNotTheTopItself) {
  FtpClient c;
  LoggedIn(c, "ann");
  EXPECT_EQ(Store(c, "STOR x.txt", "x", true),
            (Lines{"150 Ready to receive \"/x.txt\". Mode STREAM Type ASCII NO-PRINT.", kStored}));
  EXPECT_EQ(Store(c, "STOR sub/y.txt", "y", true).back(), kStored);
  EXPECT_EQ(c.Command("MKD made"), Lines{"257 \"/made\" created."});
  // The rename takes two commands in this order: RNFR names the source and is answered with 350,
  // and RNTO then carries it out.
  EXPECT_EQ(c.Command("RNFR x.txt"),
            Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNTO z.txt"), Lines{"250 Requested file action okay, completed."});
  EXPECT_EQ(ReadServed("z.txt"), "x");
  EXPECT_EQ(ReadServed("sub/y.txt"), "y");
  EXPECT_TRUE(served.Exists("made"));
  // The tree must follow the rename as well as the disk, with one entry under the new name.
  EXPECT_EQ(EntriesNamed("z.txt"), 1);

  // A user who sees the whole tree writes inside "pub" but cannot change
  // the top level: neither create there nor rename or remove "pub" itself.
  FtpClient t;
  LoggedIn(t, "top");
  EXPECT_EQ(Store(t, "STOR /pub/w.txt", "w", true).back(), kStored);
  EXPECT_EQ(t.Command("MKD /pub/made2"), Lines{"257 \"/pub/made2\" created."});
  const struct {
    const char* line;
    const char* reply;
  } refused[] = {
      {"STOR /x.txt", "550 Permission denied."},
      {"MKD /newtop", "550 Permission denied."},
      {"RNFR /pub", "550 Permission denied."},
      {"RMD /pub", "550 Permission denied."},
  };
  // The STOR in this list needs no data connection, as it is refused before a 150 reply.
  for (const auto& k : refused) EXPECT_EQ(t.Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_TRUE(served.Exists("w.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(served.Path()));
}

TEST_F(TreeCommands, ReuploadingANameWithABlankKeepsOneEntry) {
  FtpClient c;
  LoggedIn(c, "ann");
  EXPECT_EQ(Store(c, "STOR a b.txt", "one", true).back(), kStored);
  EXPECT_EQ(Store(c, "STOR a b.txt", "two", true).back(), kStored);
  EXPECT_EQ(Store(c, "APPE a b.txt", "+", true).back(), kStored);
  EXPECT_EQ(c.Command("REST 4"), Lines{"350 REST supported. Ready to resume at byte offset 4."});
  // The file holds "two+" by now, 4 bytes, so the offset of 4 puts "!" at its end. The upload uses
  // the shown spelling and must reach the existing file with the blank, not create a second one.
  EXPECT_EQ(Store(c, "STOR a_b.txt", "!", true).back(), kStored);
  EXPECT_EQ(ReadServed("a b.txt"), "two+!");
  EXPECT_FALSE(served.Exists("a_b.txt"));
  EXPECT_EQ(EntriesNamed("a_b.txt"), 1);
  EXPECT_EQ(Occurrences(Listing(c, "NLST"), "a_b.txt\r\n"), 1);
  EXPECT_EQ(c.Command("SIZE a b.txt"), Lines{"213 5"});

  // The index file holds one line for it, and a restart shows one entry.
  Flush();
  std::string index = ReadServed(".Index.txt");
  // The separator is a string of its own because a hex escape takes in every hex digit that
  // follows: "\x01a_b.txt" would swallow the "a". With separators on both sides only a complete
  // field matches, not a part of a longer name.
  const std::string field = std::string(1, '\x01') + "a_b.txt" + '\x01';
  EXPECT_EQ(Occurrences(index, field), 1) << index;
  bool restarted = false;
  // The tree is started again on the same directory, where both the file and its index line now
  // exist. They must come out as one entry.
  server->Run([&] { restarted = StartVfSys(g_Options.vfsPath); });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(EntriesNamed("a_b.txt"), 1);
  FtpClient d;
  LoggedIn(d, "ann");
  EXPECT_EQ(Occurrences(Listing(d, "NLST"), "a_b.txt\r\n"), 1);
}

TEST_F(TreeCommands, NamesWithBlanksWorkInTheirRealAndTheirShownForm) {
  FtpClient c;
  LoggedIn(c, "ann");
  // MKD answers with the name as it was typed, while CWD on the next line already answers with the
  // shown form.
  EXPECT_EQ(c.Command("MKD a b"), Lines{"257 \"/a b\" created."});
  EXPECT_EQ(c.Command("CWD a b"), Lines{"250 \"/a_b\" is current directory."});
  EXPECT_EQ(Store(c, "STOR Read Me.md", "hello", true).back(), kStored);
  EXPECT_EQ(c.Command("CWD /"), Lines{"250 \"/\" is current directory."});
  EXPECT_EQ(c.Command("CWD /a_b"), Lines{"250 \"/a_b\" is current directory."});
  EXPECT_EQ(c.Command("CDUP"), Lines{"250 \"/\" is current directory."});
  // The directory was entered by its typed name and the file stored with blanks; on disk both keep
  // their blanks.
  EXPECT_TRUE(served.Exists("a b/Read Me.md"));
  for (const char* name : {"a b/Read Me.md", "a_b/Read_Me.md", "a b/Read_Me.md", "/a_b/Read Me.md"})
    EXPECT_EQ(c.Command(std::string("SIZE ") + name), Lines{"213 5"}) << name;
  EXPECT_EQ(c.Command("MDTM a b/Read Me.md").front().substr(0, 4), "213 ");
  EXPECT_EQ(c.Command("SIZE a b"), Lines{"550 a b: not a plain file."});
  EXPECT_EQ(Retr(c, "a b/Read Me.md", true), "hello");
  // Listings show the shown form, whichever form names the directory.
  EXPECT_EQ(Listing(c, "NLST a b"), ".Index.txt\r\n.SysIdx.txt\r\nRead_Me.md\r\n");
  EXPECT_EQ(Listing(c, "NLST a_b"), ".Index.txt\r\n.SysIdx.txt\r\nRead_Me.md\r\n");
  EXPECT_NE(Listing(c, "LIST a b").find(" Read_Me.md\r\n"), std::string::npos);
  EXPECT_EQ(c.Command("DELE a b/Read Me.md"), Lines{"250 \"/a_b/Read_Me.md\" deleted."});
  EXPECT_FALSE(served.Exists("a b/Read Me.md"));
  EXPECT_EQ(c.Command("RMD a b"), Lines{"250 \"/a_b\" deleted."});
  EXPECT_FALSE(served.Exists("a b"));
  EXPECT_EQ(EntriesNamed("a_b"), 0);

  // A path entry holds for both spellings of its directory.
  for (const char* line : {"CWD secret dir", "CWD secret_dir", "SIZE secret dir/f.txt",
                           "RETR secret dir/f.txt", "DELE secret dir/f.txt", "RMD secret dir"})
    EXPECT_EQ(c.Command(line), Lines{"550 Permission denied."}) << line;
  // The DELE in the list above must have been refused before it touched the disk.
  EXPECT_EQ(ReadServed("secret dir/f.txt"), "secret");
}

TEST_F(TreeCommands, RemovingADirectoryTakesTheServersOwnFilesAlong) {
  FtpClient c;
  LoggedIn(c, "ann");
  EXPECT_EQ(c.Command("MKD t"), Lines{"257 \"/t\" created."});
  EXPECT_EQ(Store(c, "STOR t/f.txt", "f", true).back(), kStored);
  // The flush writes the index file into "t", so the RMD below meets a directory that is not empty
  // on disk, although the listing shows nothing in it.
  Flush();
  ASSERT_TRUE(served.Exists("t/.Index.txt"));
  EXPECT_EQ(c.Command("DELE t/f.txt"), Lines{"250 \"/t/f.txt\" deleted."});
  EXPECT_EQ(Listing(c, "NLST t"), "");
  EXPECT_EQ(c.Command("RMD t"), Lines{"250 \"/t\" deleted."});
  EXPECT_FALSE(served.Exists("t"));
  // Anything else beside the index file keeps the directory and its index.
  served.Write("kept/late.txt", "not in the tree");
  EXPECT_EQ(Listing(c, "NLST kept"), "");
  // late.txt was written behind the server's back, so the listing does not show it, but it must
  // still stop the removal.
  EXPECT_EQ(c.Command("RMD kept"), Lines{"550 Failed to remove directory.\"/kept\""});
  // A failed RMD must change nothing: the index file may not be deleted on the way to finding out
  // that the directory cannot go.
  EXPECT_TRUE(served.Exists("kept/.Index.txt"));
  EXPECT_TRUE(served.Exists("kept/late.txt"));
}

}  // namespace

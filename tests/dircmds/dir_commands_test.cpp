// CWD, CDUP, PWD, MKD and RMD seen from a client: replies, directory
// message files, shortened paths, and the changes on disk and in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../login/login_fixture.h"
#include "accounts/paths.h"
#include "core/settings.h"
#include "vfs/vfs.h"

namespace {

// Tests the directory commands as the user joe, who may use the whole served directory but has the
// rights to create and remove only below incoming. The fixture supplies the account, the settings
// and a small tree of files; Enter logs in, and RunSteps sends a list of commands over one
// connection. The tests then compare the replies with the disk, the log and, in the last one, the
// virtual tree.
class DirTest : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    // The account names the real path on disk, while clients see the same directory as /incoming.
    std::string in = served.Path() + "/incoming";
    return R"({"users": [
      {"name": "joe", "passwordDisabled": true, "paths": [)" +
           RootEntry(served.Path()) + R"(, {"path": ")" + in +
           R"(", "recursive": true, "read": true, "list": true, "write": true, "delete": true,
              "create": true, "remove": true}]}
    ]})";
  }
  std::string Settings() override {
    // optionsLines goes last so that whatever a derived fixture puts there falls under [Options
    // Tab].
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_WARNINGS =1\r\nLK_DEBUG=1\r\n"
           "[Options Tab]\r\n" +
           optionsLines;
  }
  void WriteMore() override {
    // pub and incoming come into being as parents of the directories made here.
    served.Mkdir("pub/deep");
    served.Write("pub/readme.txt", "hello");
    served.Mkdir("incoming/full");
    served.Write("incoming/full/a.txt", "x");
    site.Write("sysmsg1.txt", "");
  }
  // Logs joe in on c.
  void Enter(FtpClient& c) {
    Open(c);
    // In a helper, ASSERT returns from Enter alone; the test that called it runs on with the
    // failure recorded.
    ASSERT_EQ(c.Command("USER joe").back(), "230 User logged in, proceed.");
  }
  struct Step {
    const char* line;
    Lines reply;
  };
  // Logs joe in and sends each line, expecting its reply.
  void RunSteps(const std::vector<Step>& steps) {
    // All steps share one login, so the current directory carries over from one to the next and
    // their order matters.
    FtpClient c;
    Enter(c);
    for (const auto& s : steps) EXPECT_EQ(c.Command(s.line), s.reply) << s.line;
  }
  std::string optionsLines;
};

TEST_F(DirTest, ChangeAndShowTheCurrentDirectory) {
  // A refused CWD leaves the current directory alone: after the attempt to climb above the root
  // from /pub/deep, XCUP still leads to /pub. Backslashes and doubled slashes are accepted as
  // separators. XPWD takes a parameter and ignores it.
  RunSteps({
      {"PWD", {"257 \"/\" is current directory."}},
      {"CWD pub", {"250 \"/pub\" is current directory."}},
      {"XCWD deep", {"250 \"/pub/deep\" is current directory."}},
      {"XPWD ignored", {"257 \"/pub/deep\" is current directory."}},
      {"CDUP", {"250 \"/pub\" is current directory."}},
      {"CWD readme.txt", {"550 Permission denied."}},  // a file
      {"CWD missing", {"550 Permission denied."}},
      {"CWD /pub//deep", {"250 \"/pub/deep\" is current directory."}},
      {"CWD \\pub\\..\\..\\..", {"550 Permission denied."}},  // above the mapped root
      {"XCUP", {"250 \"/pub\" is current directory."}},
      {"CDUP", {"250 \"/\" is current directory."}},
      {"CDUP", {"550 Permission denied."}},  // as CWD .. would be
      {"CWD ..", {"550 Permission denied."}},
      {"PWD", {"257 \"/\" is current directory."}},
  });
}

TEST_F(DirTest, DirectoryMessageFileAndItsDefault) {
  // Holds a variable and a file reference, to show that the first is replaced by joe while the
  // second yields no text.
  served.Write("pub/.message.ftp.txt", "About pub, [$user].\n[sysmsg7.txt]");
  site.Write(".message.ftp.txt", "Default message.\n");
  site.Write("sysmsg7.txt", "from the site");
  FtpClient c;
  Enter(c);
  // The directory's own file; its file references are not followed.
  EXPECT_EQ(c.Command("CWD pub"),
            (Lines{"250- About pub, joe.", "250 \"/pub\" is current directory."}));
  // Without one: the default of the working directory.
  EXPECT_EQ(c.Command("CWD deep"),
            (Lines{"250- Default message.", "250 \"/pub/deep\" is current directory."}));
  // The default is the operator's own file: its references are followed.
  site.Write(".message.ftp.txt", "[sysmsg7.txt]\n");
  EXPECT_EQ(c.Command("CWD /incoming"),
            (Lines{"250- from the site", "250 \"/incoming\" is current directory."}));
  // With neither file present the reply shrinks to its single closing line.
  std::filesystem::remove(site.Path() + "/.message.ftp.txt");
  EXPECT_EQ(c.Command("CWD /incoming/full"), Lines{"250 \"/incoming/full\" is current directory."});
}

class NoDirMessageTest : public DirTest {
 protected:
  void WriteMore() override {
    DirTest::WriteMore();
    // Both message files exist, so a reply without their text can be put down to the empty
    // setting.
    served.Write("pub/.message.ftp.txt", "About pub.\n");
    site.Write(".message.ftp.txt", "Default message.\n");
  }
  std::string Settings() override {
    // Must be set before the base method runs, since that one copies optionsLines into its result.
    optionsLines = "Dir message filename=\r\n";
    return DirTest::Settings();
  }
};

TEST_F(NoDirMessageTest, EmptySettingLooksForNoFile) {
  FtpClient c;
  Enter(c);
  EXPECT_EQ(c.Command("CWD pub"), Lines{"250 \"/pub\" is current directory."});
  EXPECT_EQ(c.Command("CWD /"), Lines{"250 \"/\" is current directory."});
}

TEST_F(DirTest, MakeAndRemoveDirectories) {
  // Failures come in two kinds: "Permission denied" for a missing right, parent or directory, a
  // file or a reserved name, and "Failed to" where the operation itself did not work. NEW clashes
  // with new because names differing in case alone count as the same.
  RunSteps({
      {"MKD incoming/new", {"257 \"/incoming/new\" created."}},
      {"XMKD /incoming/new", {"550 Failed to create directory.\"/incoming/new\""}},
      {"MKD incoming/NEW", {"550 Failed to create directory.\"/incoming/NEW\""}},  // case clash
      {"MKD pub/new", {"550 Permission denied."}},
      {"MKD incoming/missing/new", {"550 Permission denied."}},
      {"MKD incoming/.Index.txt", {"550 Permission denied."}},  // the server's own name
      {"RMD incoming/full", {"550 Failed to remove directory.\"/incoming/full\""}},
      {"RMD incoming/full/a.txt", {"550 Permission denied."}},  // a file
      {"RMD pub/deep", {"550 Permission denied."}},
      {"RMD incoming/absent", {"550 Permission denied."}},
      {"XRMD incoming/new", {"250 \"/incoming/new\" deleted."}},
  });
  EXPECT_FALSE(served.Exists("incoming/new"));
  EXPECT_FALSE(served.Exists("pub/new"));
  EXPECT_FALSE(served.Exists("incoming/.Index.txt"));
  // Neither refused RMD may have touched the content of the directory.
  EXPECT_TRUE(served.Exists("incoming/full/a.txt"));
  std::string log = Log();
  // The log names the DOS path where the client sees the virtual one. A directory served from
  // /tmp/x would appear there as c:\tmp\x.
  std::string dos = "c:" + served.Path();
  std::replace(dos.begin(), dos.end(), '/', '\\');
  EXPECT_NE(log.find("cntr \"" + dos + "\\incoming\\new\" created."), std::string::npos) << log;
  EXPECT_NE(log.find("cntr \"" + dos + "\\incoming\\new\" deleted."), std::string::npos);
  EXPECT_NE(log.find("Failed to remove directory.\"" + dos + "\\incoming\\full\""),
            std::string::npos);
}

TEST_F(DirTest, RemovingADirectoryTakesTheServersOwnFilesAlong) {
  // Index files left by an earlier run of the tree, which no listing shows.
  served.Write("incoming/indexed/.Index.txt", "");
  served.Write("incoming/indexed/.Index.txt.tmp", "");
  served.Write("incoming/mixed/.Index.txt", "");
  served.Write("incoming/mixed/.other", "");
  RunSteps({
      {"RMD incoming/indexed", {"250 \"/incoming/indexed\" deleted."}},
      {"RMD incoming/mixed", {"550 Failed to remove directory.\"/incoming/mixed\""}},
  });
  EXPECT_FALSE(served.Exists("incoming/indexed"));
  // The index file must survive the refused RMD too, not just the foreign file.
  EXPECT_TRUE(served.Exists("incoming/mixed/.Index.txt"));
  EXPECT_TRUE(served.Exists("incoming/mixed/.other"));
  // The log puts an error number before the text, which the client's reply leaves out.
  EXPECT_NE(Log().find("(145) Failed to remove directory."), std::string::npos);
}

TEST_F(DirTest, LongClientPathsAreShortenedExceptInPwd) {
  FtpClient c;
  Enter(c);
  std::string a(60, 'a'), b(60, 'b'), d(20, 'd');
  std::string full = "/incoming/" + a + "/" + b + "/" + d;  // 152 characters
  // Keeps the last 128 characters behind a star, so s must have at least that many. From the 152
  // of full the first 24 go, "/incoming/" and 14 of the a's, and the result is 129 long.
  auto shortened = [](const std::string& s) { return "*" + s.substr(s.size() - 128); };
  EXPECT_EQ(c.Command("MKD incoming/" + a).size(), 1u);
  EXPECT_EQ(c.Command("MKD incoming/" + a + "/" + b).size(), 1u);
  EXPECT_EQ(c.Command("MKD " + full), Lines{"257 \"" + shortened(full) + "\" created."});
  EXPECT_EQ(c.Command("CWD " + full),
            Lines{"250 \"" + shortened(full) + "\" is current directory."});
  EXPECT_EQ(c.Command("PWD"), Lines{"257 \"" + full + "\" is current directory."});
  // Moves up to the directory of b's, so that the RMD below can name its target relatively and
  // still report the full path, shortened.
  EXPECT_EQ(c.Command("CDUP").size(), 1u);
  EXPECT_EQ(c.Command("RMD " + d), Lines{"250 \"" + shortened(full) + "\" deleted."});
}

TEST_F(DirTest, BracketsInDirectoryNamesStayText) {
  served.Mkdir("pub/[sysmsg7.txt]");
  // If the name were expanded as a file reference, this text would turn up in the replies.
  site.Write("sysmsg7.txt", "secret");
  FtpClient c;
  Enter(c);
  EXPECT_EQ(c.Command("CWD pub/[sysmsg7.txt]"),
            Lines{"250 \"/pub/[sysmsg7.txt]\" is current directory."});
  EXPECT_EQ(c.Command("PWD"), Lines{"257 \"/pub/[sysmsg7.txt]\" is current directory."});
  // Expanding the variable would give a directory called joe; the check on disk confirms the
  // literal name.
  EXPECT_EQ(c.Command("MKD /incoming/[$user]"), Lines{"257 \"/incoming/[$user]\" created."});
  EXPECT_TRUE(served.Exists("incoming/[$user]"));
}

TEST_F(DirTest, TreeFollowsMakeAndRemove) {
  std::string dos = "c:" + served.Path();
  std::replace(dos.begin(), dos.end(), '/', '\\');
  bool started = false;
  // The tree is started and the paths translated through server->Run before joe logs in. The
  // result leaves by a captured variable because an ASSERT inside the lambda would end just the
  // lambda.
  server->Run([&] {
    started = StartVfSys(dos + ",srv");
    ConvertPathsToVfSys();  // a no-op where the start already translated the entries
  });
  ASSERT_TRUE(started);
  FtpClient c;
  Enter(c);
  // The replies are the same as without the tree, although the directory is known there as
  // \srv\incoming\viatree.
  EXPECT_EQ(c.Command("MKD incoming/viatree"), Lines{"257 \"/incoming/viatree\" created."});
  bool inTree = false;
  // With no tree running this yields false and does not dereference a null pointer.
  server->Run([&] { inTree = g_pVfSys && g_pVfSys->FindEntry("\\srv\\incoming\\viatree"); });
  EXPECT_TRUE(inTree);
  EXPECT_TRUE(served.Exists("incoming/viatree"));
  EXPECT_EQ(c.Command("RMD incoming/viatree"), Lines{"250 \"/incoming/viatree\" deleted."});
  server->Run([&] { inTree = g_pVfSys && g_pVfSys->FindEntry("\\srv\\incoming\\viatree"); });
  EXPECT_FALSE(inTree);
  EXPECT_FALSE(served.Exists("incoming/viatree"));
  server->Run([] {
    // The paths are turned back while the tree still exists, and it is stopped afterwards.
    ConvertPathsFromVfSys();
    StopVfSys(1);
  });
}

}  // namespace

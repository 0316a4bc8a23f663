// The server's working directory and its ancestors: no client moves,
// removes or replaces them; a move by anyone else is noticed and nothing is
// saved over it; a working directory that an account's entries reach is
// named at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/accounts_tool.h"
#include "accounts/password.h"
#include "control/login.h"
#include "log/log.h"
#include "platform/ini_file.h"
#include "core/settings.h"
#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {
using Lines = std::vector<std::string>;

// The site's T/a/site is the working directory; bob has every right in T
// (its mapped root), carol only in T/other.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = site.Path() + "/a/site";
    fs::create_directories(work);
    fs::create_directories(site.Path() + "/b");
    fs::create_directories(site.Path() + "/other");
    // The settings file, in.json and the server's files are opened by relative names, so the
    // working directory has to be set before any of them is touched.
    fs::current_path(work);
    // This and the delay below are process-wide settings that would carry over into later tests;
    // TearDown puts them back.
    SetPasswordCostForTest({1, 8192});
    SetWrongPasswordDelayForTest(0);
    std::ofstream("RozEverar.ini") << "[IS_CONSOLE]\r\nCK_NOANON=0\r\n";
    FreeAllAccounts();
    ASSERT_TRUE(LoadAccounts());
    FreeAllAccounts();
    // Both users get the same rights, so the path of their entry is the only thing that tells bob
    // from carol in the start-up warning.
    const std::string all = R"("root": true, "home": true, "map": true, "recursive": true,
        "read": true, "list": true, "write": true, "delete": true, "create": true,
        "remove": true)";
    std::ofstream("in.json") << R"({"users": [
      {"name": "bob", "password": "pw", "paths": [{"path": ")" +
                                    site.Path() + R"(", )" + all + R"(}]},
      {"name": "carol", "password": "pw", "paths": [{"path": ")" +
                                    site.Path() + R"(/other", )" + all + R"(}]}]})";
    ASSERT_EQ(RunAccountsTool({"import", "in.json"}), 0);
    // The imported accounts are dropped from memory, so that TestServer starts with none loaded
    // and depends on what the import stored.
    FreeAllAccounts();
    server = std::make_unique<TestServer>();
    ASSERT_TRUE(server->Started());
  }
  void TearDown() override {
    // The server goes first, while its directory is still current and the test settings still
    // hold. The last step then leaves the nested directory for the site's root.
    server.reset();
    SetPasswordCostForTest(PasswordCost{});
    SetWrongPasswordDelayForTest(-1);
    fs::current_path(site.Path());
  }
  // A failing ASSERT in here leaves only this helper; the calling test carries on with a
  // connection that is not logged in.
  void LoggedIn(FtpClient& c, const std::string& user = "bob") {
    ASSERT_TRUE(c.Connect(server->Port()));
    c.ReadReply();
    c.Command("USER " + user);
    ASSERT_EQ(c.Command("PASS pw").back().substr(0, 4), "230 ");
  }
  // The log window's lines that contain text.
  size_t WindowLinesWith(const std::string& text) {
    size_t n = 0;
    // The log is read on the server thread, with pending lines flushed first. A line counts once
    // however often it contains the text, and with no log the result is 0.
    server->Run([&] {
      if (!g_pLog) return;
      g_pLog->FlushLog();
      for (const std::string& l : g_pLog->WindowLines()) n += l.find(text) != std::string::npos;
    });
    return n;
  }
  // Turns a POSIX path into the form the server's messages use: "/tmp/x/a" becomes "c:\tmp\x\a",
  // with the file system's root taken as drive c.
  std::string DosPath(const std::string& posix) {
    std::string p = "c:" + posix;
    for (char& ch : p)
      if (ch == '/') ch = '\\';
    return p;
  }

  TempSite site;
  std::string work;
  std::unique_ptr<TestServer> server;
};

TEST_F(WorkDirTest, NoClientMovesRemovesOrReplacesTheWorkingDirectoryOrItsAncestors) {
  FtpClient c;
  LoggedIn(c);
  // The lines run in order on one connection and depend on each other. A refused RNFR leaves
  // nothing to rename, so the RNTO after it is refused too, and /b is named afresh after the
  // failed RNTO /a.
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"RNFR /a", "550 Permission denied."},
      {"RNTO a_old", "550 Permission denied."},
      {"RNFR a/site", "550 Permission denied."},
      {"RMD /a", "550 Permission denied."},
      {"DELE /a", "550 Permission denied."},
      {"STOR /a", "550 Permission denied."},
      // Another directory may move, but not onto the working directory's path.
      {"RNFR /b", "350 Requested file action pending further information."},
      {"RNTO /a", "550 Permission denied."},
      {"RNFR /b", "350 Requested file action pending further information."},
      {"RNTO b_old", "250 Requested file action okay, completed."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_TRUE(fs::exists(work + "/RozEverar.dat"));
  EXPECT_FALSE(fs::exists(site.Path() + "/a_old"));
  // The plain rename went through, so the refusals above come from the protected path and not from
  // missing rights of bob.
  EXPECT_TRUE(fs::exists(site.Path() + "/b_old"));
}

TEST_F(WorkDirTest, AMoveByAnotherProcessIsNoticedAndNothingIsSavedOverIt) {
  EXPECT_EQ(WindowLinesWith("has been moved or replaced"), 0u);
  // A local process moves the working directory away and puts another in its place.
  fs::rename(site.Path() + "/a", site.Path() + "/a_old");
  // The old path exists again, so a check for mere existence would see nothing wrong. The server
  // has to tell the new directory from the one it started in.
  fs::create_directories(work);
  bool noticed = false;
  // Polls for up to 50 x 100 ms, 5 seconds, because the server notices the move by itself and not
  // in answer to a client.
  for (int i = 0; i < 50 && !noticed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    noticed = WindowLinesWith("CheckWorkDir(): The working directory " + work +
                              " has been moved or replaced.") == 1;
  }
  EXPECT_TRUE(noticed);
  // A process's current directory follows the directory itself and not its name, so the log now
  // lies under a_old/site, while the old absolute path leads to the empty replacement.
  const std::string movedLog = site.Path() + "/a_old/site/LogFile.txt";
  const auto logSize = fs::file_size(movedLog);
  // Both start as true, so the checks for false hold only if the two calls were made and refused.
  bool saved = true, settings = true;
  server->Run([&] {
    saved = SaveAccounts();
    settings = CIniFile(kSettingsFile).WriteInt("IS_CONSOLE", "CK_MAXUSERS", 3);
  });
  EXPECT_FALSE(saved);
  EXPECT_FALSE(settings);
  EXPECT_EQ(WindowLinesWith("SaveAccounts(): The working directory has been moved or replaced."),
            1u);
  // Nothing may reach either place: the replacement stays empty and the moved log keeps its size,
  // although the refusal itself appeared in the log window.
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(fs::file_size(movedLog), logSize);
  // Put back, the directory is the server's again.
  fs::remove(work);
  // Removing the replacement leaves T/a behind as an empty directory, which POSIX rename may
  // replace with the one moved back.
  fs::rename(site.Path() + "/a_old", site.Path() + "/a");
  // The same two calls now succeed in the running server, so the refusal lasts only as long as the
  // directory is away.
  server->Run([&] {
    saved = SaveAccounts();
    settings = CIniFile(kSettingsFile).WriteInt("IS_CONSOLE", "CK_MAXUSERS", 3);
  });
  EXPECT_TRUE(saved);
  EXPECT_TRUE(settings);
}

TEST_F(WorkDirTest, AWorkingDirectoryThatEntriesReachIsNamedAtStart) {
  std::string root = DosPath(site.Path());
  EXPECT_EQ(
      WindowLinesWith("Warning: The working directory " + DosPath(work) +
                      " is reached by user bob through the path entry '" + root + "' of User bob."),
      1u);
  // Carol has the same rights, but her entry starts at T/other, which does not contain T/a/site,
  // so she is not named.
  EXPECT_EQ(WindowLinesWith("is reached by user carol"), 0u);
}

}  // namespace

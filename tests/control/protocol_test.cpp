// The control connection and the dispatcher seen from a client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "control/commands.h"
#include "control/user_sock.h"
#include "server/build_info.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "support/protocol_fixture.h"

namespace {
using Lines = std::vector<std::string>;

class ControlTest : public ProtocolTest {
 protected:
  void WriteSite() override { site.Write("sysmsg2.txt", "See you [$origin]\n"); }
  // Moves the only connection to the logged-in state (no login code here).
  void PretendLoggedIn() {
    server->Run([] {
      for (CUserSock* u = g_Server.firstUser; u; u = u->m_pNext) u->m_State = US_IDLE;
    });
  }
};

TEST_F(ControlTest, HelpListsTheVerbsOnFiveLines) {
  FtpClient c;
  Open(c);
  Lines expected = {
      "214- The following commands are recognized (* == unimplemented)",
      "214-  HELP   NOOP   QUIT   USER   PASS  *ACCT   CWD    XCWD   CDUP  ",
      "214-  XCUP  *SMNT  *REIN   PORT   PASV   TYPE   STRU   MODE   RETR  ",
      "214-  STOR   STOU   APPE  *ALLO   REST   RNFR   RNTO   ABOR   DELE  ",
      "214-  RMD    XRMD   MKD    XMKD   PWD    XPWD   LIST   NLST   SITE  ",
      "214-  SYST  *STAT   SIZE   MDTM  ",
      "214- ",
      std::string("214 Direct any comments about VIREO to ") + build_info::kContact + " ",
  };
  EXPECT_EQ(c.Command("HELP"), expected);
  EXPECT_EQ(c.Command("HELP RETR"), expected);
  site.Write("sysmsg7.txt", "Read the manual.\n");
  expected.back() = std::string("214 Direct any comments about VIREO to ") + build_info::kContact +
                    " Read the manual.";
  EXPECT_EQ(c.Command("help"), expected);
}

TEST_F(ControlTest, HelpSiteListsTheAuthorisationEntries) {
  FtpClient c;
  Open(c);
  Lines expected = {"214- Supported SITE commands. Some commands are restricted.", "214- "};
  for (const auto& e : DefaultSiteAuth()) {
    size_t cr = e.help.find("\r\n");
    expected.push_back("214- " + e.help.substr(0, cr));
    expected.push_back("214- " + e.help.substr(cr + 2));
    expected.push_back("214- ");
  }
  expected.back() = "214 ";
  EXPECT_EQ(c.Command("HELP site"), expected);
}

TEST_F(ControlTest, EveryRefusalBeforeLogin) {
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"CWD x", "530 Please log in before issuing this command."},
      {"XPWD x", "530 Please log in before issuing this command."},
      {"RNTO x", "530 Please log in before issuing this command."},
      {"SITE WHO", "530 Please log in before issuing this command."},
      {"ACCT x", "502 Command not implemented."},
      {"SMNT x", "502 Command not implemented."},
      {"REIN", "502 Command not implemented."},
      {"REIN x", "502 Command not implemented."},
      {"ALLO 5", "502 Command not implemented."},
      {"STAT", "502 Command not implemented."},
      {"SITE LN a b", "502 Command not implemented."},
      {"PWD x", "501 This command does not take parameters."},
      {"CDUP x", "501 This command does not take parameters."},
      {"SITE", "501 This command require a paremeter."},
      {"SITE XYZ", "500 Syntax error, Command not recognized."},
      {"SITE 9x", "500 Syntax error."},
      {"SITE HELP", "550 Restricted command. Permission denied."},
      {"SITE MSG hello", "550 Restricted command. Permission denied."},
      {"XYZ", "500 Syntax error, Command not recognized."},
      {"", "500 Syntax error, Command not recognized."},
      {"ABCDEFGHIJ", "500 Syntax error."},
      {"NOOP1", "500 Syntax error."},
      {"noop", "200 Command okay."},
  };
  FtpClient c;
  Open(c);
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
}

TEST_F(ControlTest, LevelAndSequenceChecksAfterLogin) {
  FtpClient c;
  Open(c);
  PretendLoggedIn();
  EXPECT_EQ(c.Command("PWD x"), Lines{"501 This command does not take parameters."});
  EXPECT_EQ(c.Command("RNTO a"), Lines{"503 Bad sequence of commands."});
  // A refused RNFR still counts as the command before RNTO.
  EXPECT_EQ(c.Command("RNFR a"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("RNTO b"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("RNFR a"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  EXPECT_EQ(c.Command("RNTO b"), Lines{"503 Bad sequence of commands."});
  EXPECT_EQ(c.Command("SITE KICK 1"), Lines{"550 Restricted command. Permission denied."});
}

bool TestUserHandler(CUserSock& u) {
  return u.SendCtrlMsg(331, "Got [" + u.m_Param + "]");
}

TEST_F(ControlTest, RegisteredHandlerRunsWithItsParameter) {
  CommandHandler installed = FindCommandHandler(CMD_USER);
  RegisterCommandHandler(CMD_USER, TestUserHandler);
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER  x y"), Lines{"331 Got "});  // "[ x y]" is a file reference
  RegisterCommandHandler(CMD_USER, nullptr);
  EXPECT_EQ(c.Command("USER x"), Lines{"502 Command not implemented."});
  RegisterCommandHandler(CMD_USER, installed);
}

TEST_F(ControlTest, QuitSendsTheGoodbyeFileAndCloses) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("QUIT"),
            (Lines{"221- See you 127.0.0.1", "221 Goodbye. Control connection closed."}));
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ControlTest, PipelinedLinesRunInOrderAndSplitLinesJoin) {
  FtpClient c;
  Open(c);
  c.SendRaw("NOOP\r\nXYZ\r\nNOOP x\r\nNO");
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error, Command not recognized."});
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  EXPECT_TRUE(c.ReadReply(300).empty());  // "NO" waits for its CR LF
  c.SendRaw("OP\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  c.SendRaw("NOOP\n");
  EXPECT_TRUE(c.ReadReply(300).empty());  // LF alone does not end a line
  c.SendRaw("\r\nQUIT\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  EXPECT_EQ(c.ReadReply().back(), "221 Goodbye. Control connection closed.");
}

TEST_F(ControlTest, OverlongBinaryAndNulInput) {
  FtpClient c;
  Open(c);
  // 8188 bytes without CR LF are dropped; the next line runs on its own.
  c.SendRaw(std::string(8188, 'A'));
  EXPECT_TRUE(c.ReadReply(300).empty());
  c.SendRaw("NOOP\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  c.SendRaw(std::string(8000, 'A') + "\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error."});
  c.SendRaw(std::string("NOOP\0junk\r\n", 11));
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  c.SendRaw(std::string("\0\xff\r\n", 4));
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error, Command not recognized."});
  c.SendRaw("\xff\xfe\x01\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error."});
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(ControlTest, ClientsThatCloseAtOnceLeaveNothingBehind) {
  for (int i = 0; i < 50; ++i) {
    FtpClient q;
    ASSERT_TRUE(q.Connect(server->Port()));
  }
  FtpClient c;
  EXPECT_EQ(Open(c).back(), "220 Please enter your user name.");
  int users = -1;
  for (int i = 0; i < 200 && users != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->Run([&] { users = g_Server.usersOnline; });
  }
  EXPECT_EQ(users, 1);
}

TEST_F(ControlTest, ClientThatNeverReadsIsClosed) {
  FtpClient c;
  int small = 4096;
  ASSERT_TRUE(c.Connect(server->Port()));
  setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 40000; ++i) many += "HELP\r\n";
  c.SendRaw(many);
  int users = -1;
  for (int i = 0; i < 500 && users != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->Run([&] { users = g_Server.usersOnline; });
  }
  EXPECT_EQ(users, 0);
  std::string log = Log();
  EXPECT_NE(log.find("cntr SendMsg(): Output queue limit exceeded."), std::string::npos) << log;
  FtpClient other;
  EXPECT_EQ(Open(other).back(), "220 Please enter your user name.");
}

TEST_F(ControlTest, LogLinesOfASession) {
  FtpClient c;
  Open(c);
  c.Command("QUIT");
  c.WaitClosed();
  std::string log = Log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\n\[L \d{4} \d\d \d\d \d\d:\d\d\] \d{5} prelogin  cntr User from )"
                      R"(127\.0\.0\.1 logged out\n)")))
      << log;
}
}  // namespace

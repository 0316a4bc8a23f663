// The control connection and the dispatcher seen from a client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "control/commands.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "support/protocol_fixture.h"

namespace {
using Lines = std::vector<std::string>;

class ControlTest : public ProtocolTest {
 protected:
  void WriteSite() override { site.Write("sysmsg2.txt", "See you [$origin]\n"); }
  // Moves the only connection to the logged-in state (no login code here).
  void PretendLoggedIn() {
    server->Run([] {
      for (CUserSock* u = g_Server.firstUser; u; u = u->m_pNext) u->SetState(US_IDLE);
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

// The extension table: FEAT lists only verbs with a handler, OPTS sets the
// per-connection options, and an extension verb without a handler is an
// unknown verb.
TEST_F(ControlTest, FeatAndOptsBeforeLogin) {
  CommandHandler mlst = FindCommandHandler(CMD_MLST);
  CommandHandler hash = FindCommandHandler(CMD_HASH);
  CommandHandler epsv = FindCommandHandler(CMD_EPSV);
  RegisterCommandHandler(CMD_MLST, [](CUserSock& u) { return u.SendCtrlMsg(250, "x"); });
  RegisterCommandHandler(CMD_HASH, [](CUserSock& u) { return u.SendCtrlMsg(213, "x"); });
  RegisterCommandHandler(CMD_EPSV, nullptr);
  FtpClient c;
  Open(c);
  Lines feat = c.Command("FEAT");
  ASSERT_GE(feat.size(), 3u);
  EXPECT_EQ(feat.front(), "211- Features:");
  EXPECT_EQ(feat.back(), "211 End");
  Lines inner(feat.begin() + 1, feat.end() - 1);
  EXPECT_EQ(std::count(inner.begin(), inner.end(), " EPSV"), 0);
  EXPECT_EQ(std::count(inner.begin(), inner.end(), " UTF8"), 1);
  EXPECT_EQ(std::count(inner.begin(), inner.end(),
                       " MLST type*;size*;modify*;perm*;unique*;UNIX.mode*;UNIX.owner*;"
                       "UNIX.group*;"),
            1);
  EXPECT_EQ(std::count(inner.begin(), inner.end(), " HASH SHA-256*;SHA-1;MD5"), 1);
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"OPTS UTF8 ON", "200 UTF8 set to on."},
      {"opts utf8 off", "200 UTF8 set to off."},
      {"OPTS UTF8", "501 Option not understood."},
      {"OPTS UTF8 MAYBE", "501 Option not understood."},
      {"OPTS MLST size;Modify;bogus;", "200 MLST OPTS size;modify;"},
      {"OPTS HASH", "200 SHA-256"},
      {"OPTS HASH md5", "200 MD5"},
      {"OPTS HASH CRC32", "501 Option not understood."},
      {"OPTS MODE Z", "501 Option not understood."},
      {"OPTS", "501 This command require a paremeter."},
      {"FEAT x", "501 This command does not take parameters."},
      {"EPSV", "500 Syntax error, Command not recognized."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  feat = c.Command("FEAT");
  EXPECT_EQ(std::count(feat.begin(), feat.end(),
                       " MLST type;size*;modify*;perm;unique;UNIX.mode;UNIX.owner;UNIX.group;"),
            1);
  EXPECT_EQ(std::count(feat.begin(), feat.end(), " HASH SHA-256;SHA-1;MD5*"), 1);
  RegisterCommandHandler(CMD_MLST, mlst);
  RegisterCommandHandler(CMD_HASH, hash);
  RegisterCommandHandler(CMD_EPSV, epsv);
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

TEST_F(ControlTest, AnIpv6ClientGetsItsAddressAndTheFileOfItsServerAddress) {
  site.Write("sysmsg2@--1.txt", "Bye [$origin]\n");
  FtpClient c;
  Open(c);
  server->Run([] {
    g_Server.firstUser->m_PeerAddr = "2001:db8:85a3:1234:5678:8a2e:370:7334";
    g_Server.firstUser->m_LocalAddr = "::1";
  });
  EXPECT_EQ(c.Command("QUIT"), (Lines{"221- Bye 2001:db8:85a3:1234:5678:8a2e:370:7334",
                                      "221 Goodbye. Control connection closed."}));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_NE(Log().find(" User from 2001:db8:85a3:1234:5678:8a2e:370:7334 logged out\n"),
            std::string::npos);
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

TEST_F(ControlTest, OverlongLineIsDroppedUpToItsCrLf) {
  // Each case: pieces sent one after another (with a pause between them, so
  // that they arrive in separate reads), and the replies to them.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Lines replies;
  };
  const std::string full(8188, 'a');
  const Case cases[] = {
      // The tail of an over-long line is not a command of its own.
      {"tail in the same send",
       {"RETR " + std::string(8183, 'a') + "NOOP\r\nNOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
      {"tail in a later read",
       {full, "NOOP\r\n", "NOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
      {"many reads",
       {full, std::string(20000, 'b'), std::string(9000, 'c'), "QUIT\r\nNOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
      {"CR and LF in separate reads",
       {full + "\r", "\nNOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
      {"LF alone does not end it",
       {full + "\n", "NOOP\n\r", "QUIT\r\nNOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
      // The longest line kept: 8188 bytes with its CR LF.
      {"longest line runs",
       {"NOOP " + std::string(8181, 'x') + "\r\nNOOP\r\n"},
       {"200 Command okay.", "200 Command okay."}},
      {"one byte more",
       {"NOOP " + std::string(8182, 'x') + "\r\nNOOP\r\n"},
       {"500 Syntax error.", "200 Command okay."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FtpClient c;
    Open(c);
    for (const std::string& piece : k.pieces) {
      c.SendRaw(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const std::string& reply : k.replies) EXPECT_EQ(c.ReadReply(), Lines{reply});
    EXPECT_TRUE(c.ReadReply(100).empty());
  }
}

TEST_F(ControlTest, TelnetCommandsAreStrippedFromLines) {
  const std::string abort = "226 ABORT OK. 0 file transfer(s) or idle data connection(s) closed.";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"Synch: IAC IP, IAC DM",
       "\xff\xf4\xff\xf2"
       "ABOR\r\n",
       abort},
      {"negotiations", "\xff\xfb\x01\xff\xfc\x03N\xff\xfd\x18O\xff\xfe\x01OP\r\n",
       "200 Command okay."},
      {"IAC IAC is one 0xFF byte", "NOOP \xff\xff\r\n", "200 Command okay."},
      {"IAC before a plain byte goes alone", "\xffNOOP\r\n", "200 Command okay."},
      {"only Telnet commands", "\xff\xfe\x01\r\n", "500 Syntax error, Command not recognized."},
  };
  FtpClient c;
  Open(c);
  PretendLoggedIn();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.SendRaw(k.bytes);
    EXPECT_EQ(c.ReadReply(), Lines{k.reply});
  }
  // A sequence cut between reads, and the DM sent as urgent data as BSD
  // clients send it.
  c.SendRaw("\xff");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.SendRaw("\xf4\xff");
  ASSERT_EQ(send(c.Fd(), "\xf2", 1, MSG_OOB), 1);
  c.SendRaw("ABOR\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{abort});
}

TEST_F(ControlTest, BinaryAndNulInput) {
  FtpClient c;
  Open(c);
  c.SendRaw(std::string(8000, 'A') + "\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error."});
  c.SendRaw(std::string("NOOP\0junk\r\n", 11));
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  c.SendRaw(std::string("\0\xff\r\n", 4));
  EXPECT_EQ(c.ReadReply(), Lines{"500 Syntax error, Command not recognized."});
  c.SendRaw("\xfe\x01\r\n");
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

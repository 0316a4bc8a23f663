// Closing a control connection: the last reply, what may still touch the
// connection until it is destroyed, and closes that meet a transfer, a
// listing or going offline.
#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/server.h"
#include "control/idle.h"
#include "log/log.h"
#include "transfer/transfer_fixture.h"

namespace {
class CloseTest : public TransferFixture {
 protected:
  std::string AccountsJson() override { return AccountsWithSysadmin(); }
  long NewestHandle() {
    long h = 0;
    OnNewest([&](CUserSock* u) { h = u ? u->m_Handle : 0; });
    return h;
  }
  // Shrinks the server's send buffers of connection h and of its accepted
  // data connections, so that output waits in the server; false until a
  // passive data connection has been accepted.
  bool ShrinkSendBuffers(long h) {
    bool accepted = false;
    server->Run([&] {
      CUserSock* u = FindUser(h);
      if (!u) return;
      int small = 4096;
      setsockopt(u->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      for (auto& ds : u->m_DataSocks)
        if (ds->Handle() >= 0)
          setsockopt(ds->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      accepted = !u->m_pPassive;
    });
    return accepted;
  }
  // A listing for a new logged-in client, delivered as usual; its text.
  std::string ListingOfNewClient(const std::string& command) {
    FtpClient c;
    LoggedIn(c);
    DataConn d;
    EXPECT_TRUE(d.Passive(c));
    c.SendLine(command);
    EXPECT_EQ(c.ReadReply().size(), 1u);
    std::string text = d.ReadAll();
    Lines done = c.ReadReply();
    EXPECT_EQ(done.empty() ? "" : done[0].substr(0, 4), "226 ");
    EXPECT_EQ(c.Command("QUIT"), Lines{"221 Goodbye. Control connection closed."});
    return text;
  }
  // How often text occurs in the log.
  size_t CountInLog(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  // Reads until the server closes; true when nothing came before an orderly
  // close (no reset).
  static bool ClosedCleanly(FtpClient& c) {
    std::string rest;
    return c.WaitClosed(5000, &rest) && rest.empty() && !c.WasReset();
  }
};

// A handler that closes its connection may go on using it until it returns:
// it logs, a later reply and a second close are dropped, and the connection
// is already out of the lookups. The one reply arrives, then the close.
TEST_F(CloseTest, ClosedConnectionStaysUsableUntilItsHandlerReturns) {
  FtpClient c;
  LoggedIn(c);
  long h = NewestHandle();
  int online = -1;
  server->Run([&] {
    CUserSock* u = FindUser(h);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->CloseAfterReply(421, "First close."));
    EXPECT_TRUE(u->Closing());
    u->LogMsg(LOG_INOUT, "Still usable after the close.");
    EXPECT_FALSE(u->SendCtrlMsg(200, "Too late."));
    EXPECT_FALSE(u->CloseAfterReply(421, "Second close."));
    u->CloseLater();
    EXPECT_EQ(FindUser(h), nullptr);
    EXPECT_EQ(g_Server.firstUser, nullptr);
    EXPECT_FALSE(KickUser(h, false, false));
    CheckIdleUsers();  // passes over the users do not see it
    online = g_Server.usersOnline;
  });
  EXPECT_EQ(online, 1);  // counted until its end
  EXPECT_EQ(c.ReadReply(), Lines{"421 First close."});
  EXPECT_TRUE(ClosedCleanly(c));
  server->Run([&] { online = g_Server.usersOnline; });
  EXPECT_EQ(online, 0);
  std::string log = Log();
  size_t still = log.find("cntr Still usable after the close.");
  size_t out = log.find("logged out");
  ASSERT_NE(still, std::string::npos) << log;
  EXPECT_LT(still, out) << log;
  EXPECT_EQ(CountInLog("logged out"), 1u);
}

// Lines that arrive in one piece with a command that closes the connection
// do not run: its reply is the last thing the client gets.
TEST_F(CloseTest, LinesBehindAClosingCommandDoNotRun) {
  const struct {
    const char* name;
    const char* command;
    const char* last;  // %n: the display name
  } cases[] = {
      {"QUIT", "QUIT", "221 Goodbye. Control connection closed."},
      {"kick of oneself", "SITE KICK %h", "421 You are logged off by %n. Goodbye."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FtpClient c;
    LoggedIn(c, "boss");
    long h = NewestHandle();
    std::string command = k.command, last = k.last;
    if (size_t p = command.find("%h"); p != std::string::npos)
      command.replace(p, 2, std::to_string(h));
    if (size_t p = last.find("%n"); p != std::string::npos)
      last.replace(p, 2, fmt::sprintf("%05ld boss ", h));
    c.SendRaw(command + "\r\nSITE MSG after the close\r\nNOOP\r\n");
    Lines r;
    for (int i = 0; i < 4; ++i) {
      r = c.ReadReply();
      if (r.empty() || r.back() == last) break;
    }
    EXPECT_EQ(r.empty() ? "" : r.back(), last);
    EXPECT_TRUE(ClosedCleanly(c));
  }
  EXPECT_EQ(CountInLog("MSG: after the close"), 0u);
}

// Replies still queued when the close comes (a client that reads slowly)
// all arrive, then the closing reply, then an orderly close.
TEST_F(CloseTest, QueuedRepliesAndThenTheClosingReplyArriveBeforeTheClose) {
  FtpClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  int small = 4096;
  setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.ReadReply();
  constexpr int kHelps = 150;  // far beyond the socket buffers, well below the output cap
  std::string helps;
  for (int i = 0; i < kHelps; ++i) helps += "HELP\r\n";
  long h = NewestHandle();
  ShrinkSendBuffers(h);
  c.SendRaw(helps + "NOOP\r\n");
  size_t queued = 0;
  for (int i = 0; i < 500 && queued == 0; ++i) {
    server->Run([&] {
      CUserSock* u = FindUser(h);
      if (u && u->m_CommandName == "NOOP")  // every line has run
        queued = u->m_OutBuf.size() + (u->m_SendChunk.size() - u->m_SendOff);
    });
    if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(queued, 0u);
  bool kicked = false;
  server->Run([&] { kicked = KickUser(h, false, false); });
  ASSERT_TRUE(kicked);
  for (int i = 0; i < kHelps; ++i) {
    Lines r = c.ReadReply();
    ASSERT_FALSE(r.empty()) << i;
    ASSERT_EQ(r.back().substr(0, 4), "214 ") << i;
  }
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  EXPECT_EQ(c.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
  EXPECT_TRUE(ClosedCleanly(c));
}

// A close while the text of a listing is still being sent ends the data
// connection with it; the next client lists as usual.
TEST_F(CloseTest, CloseWhileAListingIsSentEndsItsDataConnection) {
  for (int i = 0; i < 3000; ++i) served.Write(fmt::sprintf("d/file-with-a-long-name-%05d", i), "x");
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  int small = 4096;
  setsockopt(d.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  long h = NewestHandle();
  bool accepted = false;
  for (int i = 0; i < 500 && !accepted; ++i) {
    accepted = ShrinkSendBuffers(h);
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(accepted);
  c.SendLine("LIST d");
  Lines r = c.ReadReply();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].substr(0, 4), "150 ");
  int transfers = -1;
  server->Run([&] {
    transfers = g_Server.fileTransfers;
    KickUser(h, false, false);
  });
  EXPECT_EQ(transfers, 1);  // the listing was still being sent
  EXPECT_EQ(c.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
  EXPECT_TRUE(ClosedCleanly(c));
  d.ReadAll();  // ends: the server closed it
  server->Run([&] { transfers = g_Server.fileTransfers; });
  EXPECT_EQ(transfers, 0);
  EXPECT_NE(ListingOfNewClient("LIST d").find("file-with-a-long-name-02999"), std::string::npos);
}

// A close asked for while the listing is still being made (pipelined with
// the LIST, on the worker) or while its data connection waits: the closing
// reply comes last and the connection goes once.
TEST_F(CloseTest, CloseWhileAListingIsMadeOrAwaited) {
  for (int i = 0; i < 500; ++i) served.Write(fmt::sprintf("d/f%04d", i), "x");
  for (const char* lines : {"LIST d\r\nQUIT\r\n", "NLST d\r\nQUIT\r\n"}) {
    SCOPED_TRACE(lines);
    FtpClient c;
    LoggedIn(c);
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    c.SendRaw(lines);
    Lines r;
    for (int i = 0; i < 4; ++i) {
      r = c.ReadReply();
      if (r.empty() || r.back().substr(0, 4) == "221 ") break;
    }
    EXPECT_EQ(r, Lines{"221 Goodbye. Control connection closed."});
    EXPECT_TRUE(ClosedCleanly(c));
  }
  for (int round = 0; round < 10; ++round) {
    FtpClient c;
    LoggedIn(c);
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    long h = NewestHandle();
    c.SendLine("LIST d");
    server->Run([&] { KickUser(h, false, false); });  // before or after the answer
    Lines r;
    for (int i = 0; i < 4; ++i) {
      r = c.ReadReply();
      if (r.empty() || r.back().substr(0, 4) == "421 ") break;
    }
    EXPECT_EQ(r, Lines{"421 You are logged off by the system admin. Goodbye."}) << round;
    EXPECT_TRUE(ClosedCleanly(c)) << round;
  }
  // One more listing, made after every one asked for above, delivers as
  // usual (and leaves none on the worker at the exit).
  EXPECT_NE(ListingOfNewClient("NLST d").find("f0499"), std::string::npos);
  int online = -1, transfers = -1;
  server->Run([&] {
    online = g_Server.usersOnline;
    transfers = g_Server.fileTransfers;
  });
  EXPECT_EQ(online, 0);
  EXPECT_EQ(transfers, 0);
}

// Going offline destroys every connection before it returns, those already
// closing included; each gets one closing reply.
TEST_F(CloseTest, GoingOfflineFinishesConnectionsAlreadyClosing) {
  FtpClient closing, open;
  LoggedIn(closing);
  long h = NewestHandle();
  LoggedIn(open);
  int online = -1;
  server->Run([&] {
    FindUser(h)->CloseAfterReply(421, "Closing first.");
    GoOffline(true);
    online = g_Server.usersOnline;
  });
  EXPECT_EQ(online, 0);
  EXPECT_EQ(closing.ReadReply(), Lines{"421 Closing first."});
  EXPECT_TRUE(ClosedCleanly(closing));
  EXPECT_EQ(open.ReadReply(), Lines{"421 Server is going offline. Control connection closed."});
  EXPECT_TRUE(ClosedCleanly(open));
  EXPECT_EQ(CountInLog("logged out"), 2u);
}
}  // namespace

// The client's view of a transfer's end is the same with or without I/O
// threads: a command or close that comes after the client saw the data
// connection end meets the completed transfer, and the reply to an ended
// upload comes after its temporary file is gone. The last event of a job
// is held back on its I/O thread to open the window between the two.
#include <gtest/gtest.h>

#include <atomic>

#include "core/metrics.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/io_threads.h"
#include "transfer/io_job.h"
#include "transfer_fixture.h"

namespace {

std::atomic<bool> g_Entered{false}, g_Open{true};

void HoldEnd() {
  g_Entered = true;
  for (int i = 0; i < 500 && !g_Open; ++i) usleep(10000);
}

class TransferEndTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    server->Run([&] { m_Pool = IoThreadCount() > 0; });
    g_JobEndHook = &HoldEnd;
  }
  void TearDown() override {
    g_Open = true;
    g_JobEndHook = nullptr;
    TransferFixture::TearDown();
    ResetClockForTest();
  }
  // The next job's end will be held on its thread until g_Open.
  void CloseGate() {
    g_Entered = false;
    g_Open = false;
  }
  // With I/O threads: waits until the job's end is held on its thread.
  bool EndHeld() {
    for (int i = 0; i < 500 && m_Pool && !g_Entered; ++i) usleep(10000);
    return !m_Pool || g_Entered;
  }
  // Waits until the main thread has met what the client sent last.
  bool Met(const std::function<bool(CUserSock*)>& met) {
    for (int i = 0; i < 500; ++i) {
      bool done = false;
      OnNewest([&](CUserSock* u) { done = met(u); });
      if (done) return true;
      usleep(10000);
    }
    return false;
  }
  // Logs c in, opens a passive data connection d and starts command there.
  void Started(FtpClient& c, DataConn& d, const std::string& command) {
    LoggedIn(c);
    ASSERT_TRUE(d.Passive(c));
    c.SendLine(command);
    ASSERT_EQ(c.ReadReply().size(), 1u);
  }
  bool m_Pool = false;
};

// ABOR, QUIT or the control connection's close after the client read a
// download to its end: the transfer counts as complete and is answered first.
TEST_F(TransferEndTest, AfterTheEndTheTransferIsAnsweredFirst) {
  const std::string file = Pattern(64 << 10);
  served.Write("small.bin", file);
  const Lines sent{"226 Transfer finished successfully. Data connection closed."};
  struct Case {
    const char* line;  // nullptr: the client closes the control connection
    Lines then;
  };
  for (const Case& k :
       {Case{"ABOR", {"226 ABORT OK. 0 file transfer(s) or idle data connection(s) closed."}},
        Case{"QUIT", {"221 Goodbye. Control connection closed."}}, Case{nullptr, {}}}) {
    SCOPED_TRACE(k.line ? k.line : "close");
    CloseGate();
    ServerCounters before;
    server->Run([&] { before = g_Counters; });
    FtpClient c;
    DataConn d;
    ASSERT_NO_FATAL_FAILURE(Started(c, d, "RETR small.bin"));
    EXPECT_EQ(d.ReadAll(), file);
    ASSERT_TRUE(EndHeld());
    if (k.line)
      c.SendLine(k.line);
    else
      c.Close();
    // Run (the transfer gone), or waiting for the transfer's end.
    ASSERT_TRUE(Met([](CUserSock* u) {
      return !u || u->m_DataSocks.empty() || u->m_Lines.Pending() > 0 || u->m_CloseWaiting;
    }));
    g_Open = true;
    if (k.line) {
      EXPECT_EQ(c.ReadReply(), sent);
      EXPECT_EQ(c.ReadReply(), k.then);
    }
    if (!k.line) {
      ASSERT_TRUE(Met([](CUserSock* u) { return !u && JobsRunning() == 0; }));
    }
    server->Run([&] {
      EXPECT_EQ(g_Counters.filesOut, before.filesOut + 1);
      EXPECT_EQ(g_Counters.transfersAborted, before.transfersAborted);
    });
  }
}

// A replacing upload ended by ABOR or by the data time-out: when the reply
// comes, the original is whole and the temporary file is gone.
TEST_F(TransferEndTest, AnEndedUploadIsGoneWhenTheReplyComes) {
  const std::string original = Pattern(100000, 7);
  struct Case {
    bool timeout;
    Lines reply;
  };
  for (const Case& k :
       {Case{false, {"226 ABORT OK. 1 file transfer(s) or idle data connection(s) closed."}},
        Case{true, {"426 Data-connection unexpectally closed. Transfer aborted"}}}) {
    SCOPED_TRACE(k.timeout ? "time-out" : "ABOR");
    CloseGate();
    served.Write("keep.bin", original);
    FtpClient c;
    DataConn d;
    ASSERT_NO_FATAL_FAILURE(Started(c, d, "STOR keep.bin"));
    ASSERT_TRUE(d.WriteAll(Pattern(50000, 8), true));
    ASSERT_TRUE(Met([](CUserSock* u) {
      return u && !u->m_DataSocks.empty() &&
             static_cast<CDataSock*>(u->m_DataSocks.front().get())->Transferred() >= 50000;
    }));
    ASSERT_EQ(ServedNames().size(), 2u);
    if (k.timeout)
      server->Run([] {
        g_Network.dataTimeout = 30;
        AdvanceClockForTest(31);
        CheckIdleTransfers();
        g_Network = NetworkValues{};
      });
    else
      c.SendLine("ABOR");
    ASSERT_TRUE(Met([](CUserSock* u) { return u && u->m_DataSocks.empty(); }));
    if (m_Pool) {
      // The file is still on the I/O thread: no reply yet.
      ASSERT_TRUE(EndHeld());
      EXPECT_EQ(c.ReadReply(50), Lines{});
      g_Open = true;
    }
    EXPECT_EQ(c.ReadReply(), k.reply);
    EXPECT_EQ(ServedNames(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(ReadServed("keep.bin"), original);
    EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  }
}

}  // namespace

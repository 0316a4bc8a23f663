// Transfers on the I/O threads: aborts that reach a running transfer there,
// many transfers at once, the data time-out of a client that stops
// reading, and the replies of small downloads.
#include <gtest/gtest.h>

#include <thread>

#include "control/idle.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/io_threads.h"
#include "transfer/data_sock.h"
#include "transfer/io_job.h"
#include "transfer/transfer_fixture.h"

namespace {
class IoThreadsTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return TransferFixture::Settings() + "[Network]\r\nIO Threads=3\r\n";
  }
  void TearDown() override {
    TransferFixture::TearDown();
    ResetClockForTest();
  }
  // Waits until every job has ended and its last event was handled.
  bool JobsDone() {
    for (int i = 0; i < 500; ++i) {
      int running = 1;
      server->Run([&] { running = JobsRunning() + g_Server.fileTransfers; });
      if (running == 0) return true;
      usleep(10000);
    }
    return false;
  }
};

// A download held back by its reader or an upload in progress, ended by
// ABOR or by a kick while its bytes move on an I/O thread.
TEST_F(IoThreadsTest, AborAndKickEndARunningTransfer) {
  struct Case {
    bool upload, kick;
  };
  const std::string original = Pattern(100000, 7);
  for (Case k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(k.upload ? "upload" : "download") + (k.kick ? " kicked" : " ABOR"));
    served.Write("big.bin", Pattern(64 << 20));
    served.Write("keep.bin", original);
    uint64_t abortedBefore = 0;
    server->Run([&] { abortedBefore = g_Counters.transfersAborted; });
    FtpClient c;
    LoggedIn(c);
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    c.SendLine(k.upload ? "STOR keep.bin" : "RETR big.bin");
    ASSERT_EQ(c.ReadReply().size(), 1u);
    if (k.upload) {
      ASSERT_TRUE(d.WriteAll(std::string(50000, 'p'), true));
    }
    ASSERT_TRUE(OnIoThread());
    if (k.kick) {
      long handle = 0;
      OnNewest([&](CUserSock* u) { handle = u->m_Handle; });
      server->Run([&] { KickUser(handle, false, false); });
      EXPECT_EQ(c.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
    } else {
      EXPECT_EQ(c.Command("ABOR"),
                Lines{"226 ABORT OK. 1 file transfer(s) or idle data connection(s) closed."});
      OnNewest([&](CUserSock* u) {
        const auto& h = u->m_pAccount->m_History;
        EXPECT_EQ(k.upload ? h.m_FailedUploads : h.m_FailedDownloads, 1);
        EXPECT_TRUE(u->m_DataSocks.empty());
      });
    }
    // The I/O thread has closed the connection: the client reads to its end.
    d.ReadAll(5000);
    ASSERT_TRUE(JobsDone());
    server->Run([&] { EXPECT_EQ(g_Counters.transfersAborted, abortedBefore + 1); });
    // A replacing upload that did not finish leaves the old file whole and
    // no temporary file beside it.
    EXPECT_EQ(ReadServed("keep.bin"), original);
    EXPECT_EQ(ServedNames(), (std::vector<std::string>{"big.bin", "keep.bin"}));
  }
}

TEST_F(IoThreadsTest, ParallelTransfersAreByteExact) {
  constexpr int kClients = 12;
  for (int i = 0; i < kClients; ++i)
    served.Write("down" + std::to_string(i) + ".bin", Pattern((3 << 20) + i * 4099, i + 1));
  ServerCounters before;
  server->Run([&] { before = g_Counters; });
  std::vector<std::string> down(kClients);
  std::vector<int> stored(kClients);  // not vector<bool>: each thread writes its own element
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      FtpClient c;
      if (!c.Connect(server->Port())) return;
      c.ReadReply();
      if (Login(c, "bob", "pw").back().substr(0, 4) != "230 ") return;
      down[i] = Retr(c, "down" + std::to_string(i) + ".bin", i % 2 == 0);
      DataConn d;
      if (!d.Open(c, i % 2 == 0 ? DataConn::kPort : DataConn::kPasv)) return;
      c.SendLine("STOR up" + std::to_string(i) + ".bin");
      if (c.ReadReply().size() != 1) return;
      d.WriteAll(Pattern((2 << 20) + i * 131, 100 + i));
      stored[i] =
          c.ReadReply() == Lines{"226 Transfer finished successfully. Closing data connection."};
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(down[i] == Pattern((3 << 20) + i * 4099, i + 1)) << i;
    EXPECT_TRUE(stored[i]) << i;
    EXPECT_TRUE(ReadServed("up" + std::to_string(i) + ".bin") ==
                Pattern((2 << 20) + i * 131, 100 + i))
        << i;
  }
  ASSERT_TRUE(JobsDone());
  uint64_t out = 0, in = 0;
  for (int i = 0; i < kClients; ++i) {
    out += (3 << 20) + i * 4099;
    in += (2 << 20) + i * 131;
  }
  server->Run([&] {
    // Every byte counted once, by the main thread, from the I/O threads' figures.
    EXPECT_EQ(g_Counters.bytesOut - before.bytesOut, out);
    EXPECT_EQ(g_Counters.bytesIn - before.bytesIn, in);
    EXPECT_EQ(g_Counters.transfersAborted, before.transfersAborted);
    EXPECT_EQ(g_Counters.filesOut - before.filesOut, uint64_t{kClients});
    EXPECT_EQ(g_Counters.filesIn - before.filesIn, uint64_t{kClients});
  });
}

TEST_F(IoThreadsTest, ReaderThatStopsIsEndedByTheDataTimeout) {
  server->Run([] { g_Network.dataTimeout = 30; });
  served.Write("big.bin", Pattern(64 << 20));
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  c.SendLine("RETR big.bin");
  ASSERT_EQ(c.ReadReply().size(), 1u);
  ASSERT_TRUE(OnIoThread());
  // The socket buffers fill; then nothing moves.
  usleep(300000);
  int64_t before = 0;
  OnNewest([&](CUserSock* u) {
    before = static_cast<CDataSock*>(u->m_DataSocks.front().get())->Transferred();
  });
  EXPECT_GT(before, 0);
  server->Run([] {
    AdvanceClockForTest(31);
    CheckIdleTransfers();
  });
  EXPECT_EQ(c.ReadReply(), Lines{"426 Data-connection unexpectally closed. Transfer aborted"});
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  ASSERT_TRUE(JobsDone());
  EXPECT_NE(Log().find("No data moved for 30 seconds. Transfer aborted."), std::string::npos);
  server->Run([] { g_Network = NetworkValues{}; });
}

// A small download's 150 and 226 leave in one write; a client that reads
// the data only once it has the 150 gets the file all the same.
TEST_F(IoThreadsTest, SmallDownloadRepliesLeaveTogether) {
  if (!IoThreadsBesideMain()) GTEST_SKIP() << "one core: small downloads stay on the main loop";
  served.Write("small.bin", Pattern(4096, 3));
  served.Write("edge.bin", Pattern(16 * 1024, 4));
  FtpClient c;
  LoggedIn(c);
  {
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    // The connection accepted before the command (a RETR that comes first
    // sends its 150 at once and waits for the connection).
    ASSERT_TRUE(UntilNewestData([](const CDataSock& ds) { return ds.m_pListener == nullptr; }));
    c.SendLine("RETR small.bin");
    pollfd p{c.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[4096];
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string first(buf, static_cast<size_t>(n));
    EXPECT_EQ(first.rfind("150 ", 0), 0u) << first;
    EXPECT_NE(first.find("\r\n226 "), std::string::npos) << first;
    EXPECT_EQ(d.ReadAll(), Pattern(4096, 3));
  }
  // The largest small download to a reader with a tiny window that waits
  // for the 150 before it reads.
  Lines pasv = c.Command("PASV");
  ASSERT_EQ(pasv.size(), 1u);
  int fd = ConnectPassive(pasv[0], 1024);
  ASSERT_GE(fd, 0);
  c.SendLine("RETR edge.bin");
  Lines r = c.ReadReply();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("150 ", 0), 0u) << r[0];
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(data == Pattern(16 * 1024, 4));
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}
}  // namespace

// What one control connection may hold: one running transfer and one
// prepared data connection, whatever the client opens and abandons; and the
// data time-out that ends a transfer which stopped moving.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "accounts/account.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "app/server.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "transfer/data_sock.h"
#include "transfer_fixture.h"

namespace {

// Open descriptors of this process (client and server sides alike).
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class DataLimitsTest : public TransferFixture {
 protected:
  void TearDown() override {
    server->Run([] { g_Network = NetworkValues{}; });
    TransferFixture::TearDown();
    ResetClockForTest();
  }
};

TEST_F(DataLimitsTest, AbandonedUploadsLeaveABoundedNumberOfDescriptors) {
  FtpClient c;
  LoggedIn(c);
  constexpr int kRounds = 300;
  // Every round connects and starts an upload that never sends a byte; the
  // client keeps all its sockets open.
  std::vector<std::unique_ptr<DataConn>> conns;
  int before = OpenDescriptors();
  int socketsBefore = 0;
  server->Run([&] { socketsBefore = CSock::InUse(); });
  for (int i = 0; i < kRounds; ++i) {
    conns.push_back(std::make_unique<DataConn>());
    ASSERT_TRUE(conns.back()->Passive(c)) << i;
    std::string name = "f" + std::to_string(i) + ".bin";
    c.SendLine("STOR " + name);
    Lines r = c.ReadReply();
    ASSERT_EQ(r, Lines{"150 Ready to receive \"/" + name + "\". Mode STREAM Type ASCII NO-PRINT."});
    if (i > 0) {
      ASSERT_EQ(c.ReadReply(), Lines{"425 Can't open data connection."}) << i;
    }
  }
  // The client holds kRounds sockets; the server the first upload (socket
  // and file), one prepared connection and a few more at most.
  EXPECT_LE(OpenDescriptors() - before - kRounds, 4);
  server->Run([&] {
    EXPECT_LE(CSock::InUse() - socketsBefore, 2);
    EXPECT_LE(g_Server.fileTransfers, 2);
  });
  // The first upload is still the running one and completes.
  ASSERT_TRUE(conns.front()->WriteAll("first"));
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Closing data connection."});
  EXPECT_EQ(ReadServed("f0.bin"), "first");
  EXPECT_EQ(ReadServed("f1.bin"), "<missing>");
}

// One case of the data time-out: the setting, the seconds that pass without
// a byte moving, and whether the transfer is ended.
struct TimeoutCase {
  int setting;
  long idle;
  bool aborted;
};

TEST_F(DataLimitsTest, StalledTransfersEndAfterTheDataTimeout) {
  // The default record's idle limit of 5 minutes applies when it is shorter.
  const TimeoutCase cases[] = {
      {300, 290, false}, {300, 301, true}, {60, 50, false},
      {60, 61, true},    {0, 301, true},   {900, 301, true},
  };
  served.Write("big.bin", Pattern(32 << 20));
  for (const TimeoutCase& tc : cases) {
    for (bool upload : {true, false}) {
      SCOPED_TRACE(std::to_string(tc.setting) + " s, idle " + std::to_string(tc.idle) +
                   (upload ? " s, upload" : " s, download"));
      server->Run([&] {
        g_Network.dataTimeout = tc.setting;
        ResetClockForTest();
      });
      FtpClient c;
      LoggedIn(c);
      DataConn d;
      ASSERT_TRUE(d.Passive(c));
      c.SendLine(upload ? "STOR up.bin" : "RETR big.bin");
      ASSERT_EQ(c.ReadReply().size(), 1u);
      // The client sends nothing (upload) or reads nothing (download).
      usleep(100000);
      server->Run([&] {
        AdvanceClockForTest(tc.idle);
        CheckIdleTransfers();
      });
      if (tc.aborted) {
        EXPECT_EQ(c.ReadReply(),
                  Lines{"426 Data-connection unexpectally closed. Transfer aborted"});
        server->Run([&] {
          EXPECT_EQ(g_Server.firstUser->m_DataSocks.size(), 0u);
          const auto& h = g_Server.firstUser->m_pAccount->m_History;
          EXPECT_EQ(upload ? h.m_FailedUploads : h.m_FailedDownloads, 1);
          // The counters belong to the account; the next case starts from 0.
          g_Server.firstUser->m_pAccount->m_History.m_FailedUploads = 0;
          g_Server.firstUser->m_pAccount->m_History.m_FailedDownloads = 0;
        });
      } else {
        EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
        if (upload) {
          ASSERT_TRUE(d.WriteAll("late"));
          EXPECT_EQ(c.ReadReply(),
                    Lines{"226 Transfer finished successfully. Closing data connection."});
          EXPECT_EQ(ReadServed("up.bin"), "late");
        } else {
          EXPECT_EQ(d.ReadAll().size(), size_t{32} << 20);
          EXPECT_EQ(c.ReadReply(),
                    Lines{"226 Transfer finished successfully. Data connection closed."});
        }
      }
      c.Command("QUIT");
      ASSERT_TRUE(c.WaitClosed());
    }
  }
}

TEST_F(DataLimitsTest, TheTimerEndsAStalledTransferOfAnActiveUser) {
  server->Run([] { g_Network.dataTimeout = 30; });
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Active(c));
  c.SendLine("STOR up.bin");
  ASSERT_EQ(c.ReadReply().size(), 1u);
  ASSERT_TRUE(d.Accept());
  // The server has seen its connect complete before the time passes.
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    OnNewest([&](CUserSock* u) {
      connected = !u->m_DataSocks.empty() &&
                  static_cast<CDataSock*>(u->m_DataSocks.front().get())->m_CanSend;
    });
    if (!connected) usleep(10000);
  }
  ASSERT_TRUE(connected);
  server->Run([] { AdvanceClockForTest(31); });
  // The user keeps talking on the control connection; the upload is over all the same.
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  server->Run([] { RunIdleChecks(); });
  EXPECT_EQ(c.ReadReply(), Lines{"426 Data-connection unexpectally closed. Transfer aborted"});
  EXPECT_NE(Log().find("No data moved for 30 seconds. Transfer aborted."), std::string::npos);
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}

}  // namespace

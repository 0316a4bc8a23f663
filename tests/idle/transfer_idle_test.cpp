// Idle checks and kicks of users with a running transfer.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "control/idle.h"
#include "platform/clock.h"
#include "transfer/transfer_fixture.h"

namespace {
constexpr size_t kFileSize = 48 << 20, kStep = 8 << 20;

class BusyUserTest : public TransferFixture {
 protected:
  std::string AccountsJson() override { return AccountsWithSysadmin(); }
  void TearDown() override {
    TransferFixture::TearDown();
    ResetClockForTest();
  }
  // Reads up to n bytes of d (bounded wait).
  size_t ReadSome(DataConn& d, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < n && std::chrono::steady_clock::now() < end) {
      pollfd p{d.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::read(d.Fd(), buf.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  // Waits until the newest connection's last activity is at least Now() - 1.
  bool ActiveNow() {
    for (int i = 0; i < 200; ++i) {
      bool now = false;
      OnNewest([&](CUserSock* u) { now = u && u->m_LastActivity >= Now() - 1; });
      if (now) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void StartDownload(FtpClient& c, DataConn& d) {
    served.Write("big.bin", std::string(kFileSize, 'b'));
    LoggedIn(c);
    ASSERT_TRUE(d.Passive(c));
    c.SendLine("RETR big.bin");
    ASSERT_EQ(c.ReadReply().size(), 1u);
  }
};

TEST_F(BusyUserTest, RunningTransferKeepsItsUser) {
  FtpClient c;
  DataConn d;
  StartDownload(c, d);  // the default record's 5 minutes apply
  // Each step moves the clock by 200 s and frees more than the socket
  // buffers hold, so the server must write (and count activity) again.
  for (int step = 0; step < 3; ++step) {
    server->Run([] { AdvanceClockForTest(200); });
    ASSERT_EQ(ReadSome(d, kStep), kStep);
    ASSERT_TRUE(ActiveNow());
    server->Run([] { CheckIdleUsers(); });
  }
  EXPECT_EQ(d.ReadAll().size(), kFileSize - 3 * kStep);
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
  server->Run([] {
    AdvanceClockForTest(5 * 60 + 12);
    CheckIdleUsers();
  });
  EXPECT_EQ(c.ReadReply(), Lines{"421 Idletime of 5 minutes expired. Goodbye."});
}

TEST_F(BusyUserTest, KickInTheMiddleOfATransferAbortsAndCountsIt) {
  FtpClient c, admin;
  DataConn d;
  StartDownload(c, d);
  ASSERT_GT(ReadSome(d, 4096), 0u);
  long victim = 0;
  OnNewest([&](CUserSock* u) { victim = u->m_Handle; });
  Open(admin);
  Login(admin, "boss", "pw");
  Lines r = admin.Command("SITE KICK " + std::to_string(victim));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, 4), "200 ");
  EXPECT_EQ(c.ReadReply().back().substr(0, 4), "421 ");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_LT(d.ReadAll().size(), kFileSize);
  server->Run([] {
    EXPECT_EQ(g_Server.fileTransfers, 0);
    EXPECT_EQ(FindAccount("bob", UG_USER, false)->m_History.m_FailedDownloads, 1);
  });
}
}  // namespace

// The figures of /metrics through a real session: logins, connection
// states, bytes and files both ways, running and aborted transfers,
// listings and log lines, as the console's metrics call reads them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "console/console_core.h"
#include "console/console_metrics.h"
#include "transfer_fixture.h"

namespace {

class MetricsTest : public TransferFixture {
 protected:
  MetricsSnapshot Snapshot() {
    MetricsSnapshot m;
    server->Run([&] { m = DirectCore().metrics(); });
    return m;
  }
};

TEST_F(MetricsTest, CountersFollowLoginsTransfersAndStates) {
  served.Write("a.bin", Pattern(300000));
  const MetricsSnapshot before = Snapshot();
  const ServerCounters& b = before.counters;
  FtpClient bob, wrong, ghost, waiting;
  LoggedIn(bob);
  Open(wrong);
  EXPECT_EQ(Login(wrong, "reader", "bad"), Lines{"530 Password not accepted."});
  Open(ghost);
  EXPECT_EQ(Login(ghost, "ghost", "x"),
            Lines{"421 Password not accepted. Closing control connection."});
  EXPECT_TRUE(ghost.WaitClosed());
  Open(waiting);

  EXPECT_EQ(Retr(bob, "a.bin", true).size(), 300000u);
  EXPECT_EQ(Store(bob, "STOR up.bin", std::string(1000, 'u'), false).back().substr(0, 4), "226 ");
  // An upload that runs, then is aborted.
  DataConn d;
  ASSERT_TRUE(d.Passive(bob));
  bob.SendLine("STOR part.bin");
  EXPECT_EQ(bob.ReadReply().size(), 1u);
  ASSERT_TRUE(d.WriteAll(std::string(10000, 'p'), true));
  for (int i = 0; i < 200 && ReadServed("part.bin").size() < 10000; ++i) usleep(10000);
  const MetricsSnapshot running = Snapshot();
  EXPECT_EQ(running.counters.transfersActive, b.transfersActive + 1);
  EXPECT_EQ(running.counters.usersByState[US_UPLOAD], b.usersByState[US_UPLOAD] + 1);
  EXPECT_EQ(bob.Command("ABOR").front().substr(0, 4), "226 ");
  {
    DataConn l;
    ASSERT_TRUE(l.Passive(bob));
    bob.SendLine("LIST");
    EXPECT_EQ(bob.ReadReply().size(), 1u);
    l.ReadAll();
    EXPECT_EQ(bob.ReadReply().front().substr(0, 4), "226 ");
  }

  const MetricsSnapshot after = Snapshot();
  const ServerCounters& a = after.counters;
  EXPECT_TRUE(after.online);
  EXPECT_EQ(a.loginsSucceeded, b.loginsSucceeded + 1);
  EXPECT_EQ(a.loginsFailed, b.loginsFailed + 2);
  EXPECT_EQ(a.bytesOut, b.bytesOut + 300000);
  EXPECT_EQ(a.bytesIn, b.bytesIn + 11000);
  EXPECT_EQ(a.filesOut, b.filesOut + 1);
  EXPECT_EQ(a.filesIn, b.filesIn + 1);
  EXPECT_EQ(a.transfersActive, b.transfersActive);
  EXPECT_EQ(a.transfersAborted, b.transfersAborted + 1);
  // bob idle, the refused password back before login, one waiting for USER.
  EXPECT_EQ(a.usersByState[US_IDLE], b.usersByState[US_IDLE] + 1);
  EXPECT_EQ(a.usersByState[US_PRELOGIN], b.usersByState[US_PRELOGIN] + 2);
  EXPECT_EQ(a.usersByState[US_UPLOAD], b.usersByState[US_UPLOAD]);
  EXPECT_EQ(after.listingsDone, before.listingsDone + 1);
  EXPECT_GT(after.listingSeconds, before.listingSeconds);
  EXPECT_GT(after.logLines[4], before.logLines[4]);  // security: the refused logins

  // The page shows the same figures.
  const std::string page = MetricsText(after);
  for (const std::string& line :
       {std::string("vireo_online 1"),
        fmt::format("vireo_users_online{{state=\"idle\"}} {}", a.usersByState[2]),
        fmt::format("vireo_logins_total{{result=\"failed\"}} {}", a.loginsFailed),
        fmt::format("vireo_transfer_bytes_total{{direction=\"out\"}} {}", a.bytesOut),
        fmt::format("vireo_transfers_aborted_total {}", a.transfersAborted),
        fmt::format("vireo_listing_seconds_count {}", after.listingsDone),
        std::string("# TYPE vireo_listing_seconds summary"), std::string("vireo_bans_active 0")})
    EXPECT_NE(page.find("\n" + line + "\n"), std::string::npos) << line << "\n" << page;

  // Every connection that leaves gives its state back.
  for (FtpClient* c : {&bob, &wrong, &waiting}) c->Close();
  MetricsSnapshot gone;
  for (int i = 0; i < 200; ++i) {
    gone = Snapshot();
    if (gone.counters.usersByState == b.usersByState) break;
    usleep(10000);
  }
  EXPECT_EQ(gone.counters.usersByState, b.usersByState);
}

}  // namespace

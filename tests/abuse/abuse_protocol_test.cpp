// Abuse control seen from clients on loopback addresses of their own: a
// guessing client banned while another address keeps working, bulk refusals
// and over-long lines, loopback spared unless "Ban Loopback" is 1, the
// per-address limits, and the ban file across a restart, a lift and damage.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../login/login_fixture.h"
#include "control/abuse_control.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "platform/clock.h"

namespace {

const Lines kBanned = {"421 Your address is banned for a while. Try again later."};

class AbuseTest : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    std::string root = RootEntry(served.Path());
    return R"({"users": [{"name": "joe", "password": "Secret", "paths": [)" + root +
           R"(]}, {"name": "ann", "password": "Other", "paths": [)" + root + "]}]}";
  }
  // Scores ban at 3 within 10 minutes for 15 minutes; loopback may be banned.
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Network]\r\nBan Threshold=3\r\nBan Loopback=1\r\n";
  }
  void WriteMore() override { site.Write("sysmsg0.txt", "Greeting file.\n"); }
  void TearDown() override {
    LoginFixture::TearDown();
    ResetClockForTest();
  }

  // Connects from the loopback address from; the first reply.
  Lines Open(FtpClient& c, const std::string& from) {
    EXPECT_TRUE(c.Connect(server->Port(), "127.0.0.1", from)) << from;
    return c.ReadReply();
  }
  static bool Greeted(const Lines& reply) {
    return !reply.empty() && reply.back() == "220 Please enter your user name.";
  }
  // One refused connection: exactly the reply given, then the close.
  void ExpectRefused(const std::string& from, const Lines& reply) {
    FtpClient c;
    std::string rest;
    EXPECT_EQ(Open(c, from), reply) << from;
    EXPECT_TRUE(c.WaitClosed(5000, &rest)) << from;
    EXPECT_EQ(rest, "") << from;
  }
  // n wrong passwords for joe on one connection from; the replies to PASS.
  std::vector<Lines> Guess(const std::string& from, int n) {
    FtpClient c;
    EXPECT_TRUE(Greeted(Open(c, from)));
    std::vector<Lines> replies;
    for (int i = 0; i < n; ++i) replies.push_back(Login(c, "joe", "wrong"));
    return replies;
  }
  void Set(const std::function<void(NetworkValues&)>& change) {
    server->Run([&] { change(g_Network); });
  }
};

const Lines kWrong = {"530 Password not accepted."};

TEST_F(AbuseTest, GuessingClientIsBannedWhileAnotherAddressKeepsWorking) {
  EXPECT_EQ(Guess("127.0.0.3", 3), (std::vector<Lines>{kWrong, kWrong, kBanned}));
  ExpectRefused("127.0.0.3", kBanned);  // one line: no greeting, no greeting file

  FtpClient other;
  EXPECT_TRUE(Greeted(Open(other, "127.0.0.2")));
  EXPECT_EQ(Login(other, "ann", "Other").back(), "230 User logged in, proceed.");
  FtpClient joe;  // the account itself is not locked: only the address is
  EXPECT_TRUE(Greeted(Open(joe, "127.0.0.2")));
  EXPECT_EQ(Login(joe, "joe", "Secret").back(), "230 User logged in, proceed.");

  std::vector<BanEntry> bans;
  int64_t gauge = 0;
  server->Run([&] {
    bans = ListBans();
    gauge = g_Counters.bansActive;
  });
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].address, "127.0.0.3");
  EXPECT_EQ(bans[0].score, 3);
  EXPECT_EQ(bans[0].count, 1);
  EXPECT_GT(bans[0].seconds, 890);
  EXPECT_LE(bans[0].seconds, 900);
  EXPECT_EQ(gauge, 1);
  std::string log = Log();
  EXPECT_NE(log.find("NoteAbuse(): 127.0.0.3 banned for 900 seconds (ban 1): score 3 within 600 "
                     "seconds, the last one a failed login."),
            std::string::npos);
  EXPECT_NE(log.find("AdmitConnection(): 127.0.0.3 is banned. Connection refused."),
            std::string::npos);
}

TEST_F(AbuseTest, RefusedCommandsInBulkAndProtocolViolationsScore) {
  const std::string unknown = "500 Syntax error, Command not recognized.";
  const std::string overlong(9000, 'A');
  const struct {
    const char* from;
    std::string line;
    std::string refusal;
    int allowed;  // lines answered before the one that bans
  } cases[] = {
      {"127.0.0.4", "XYZZY", unknown, kFreeRefusals + 2},
      {"127.0.0.5", "LIST", "530 Please log in before issuing this command.", kFreeRefusals + 2},
      {"127.0.0.6", overlong, "500 Syntax error.", 2},
      {"127.0.0.7", "\x16\x03\x01", "500 Syntax error.", 2},  // a TLS hello on the plain port
  };
  for (const auto& c : cases) {
    FtpClient client;
    ASSERT_TRUE(Greeted(Open(client, c.from)));
    for (int i = 0; i < c.allowed; ++i)
      EXPECT_EQ(client.Command(c.line), Lines{c.refusal}) << c.from;
    EXPECT_EQ(client.Command(c.line), kBanned) << c.from;
    EXPECT_TRUE(client.WaitClosed()) << c.from;
    ExpectRefused(c.from, kBanned);
  }
}

TEST_F(AbuseTest, LoopbackIsBannedOnlyWithBanLoopback) {
  Set([](NetworkValues& n) { n.banLoopback = 0; });
  EXPECT_EQ(Guess("127.0.0.8", 4), (std::vector<Lines>(4, kWrong)));
  FtpClient again;
  EXPECT_TRUE(Greeted(Open(again, "127.0.0.8")));
  Set([](NetworkValues& n) { n.banLoopback = 1; });  // at once, scoring from nothing
  EXPECT_EQ(Guess("127.0.0.8", 3), (std::vector<Lines>{kWrong, kWrong, kBanned}));
  // A ban in force is not applied to loopback while the setting is 0.
  Set([](NetworkValues& n) { n.banLoopback = 0; });
  EXPECT_TRUE(Greeted(Open(again, "127.0.0.8")));
}

TEST_F(AbuseTest, PerAddressLimitsRefuseTheNextConnection) {
  Set([](NetworkValues& n) { n.maxConnectionsPerIp = 2; });
  FtpClient a1, a2;
  EXPECT_TRUE(Greeted(Open(a1, "127.0.0.11")));
  EXPECT_TRUE(Greeted(Open(a2, "127.0.0.11")));
  ExpectRefused("127.0.0.11", {"421 Too many connections from your address."});
  FtpClient b;
  EXPECT_TRUE(Greeted(Open(b, "127.0.0.12")));
  // A connection that ends gives its place back.
  a1.Close();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    FtpClient c;
    admitted = Greeted(Open(c, "127.0.0.11"));
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(admitted);
  EXPECT_NE(Log().find("AdmitConnection(): 127.0.0.11 has 2 connections open (Max Connections "
                       "Per IP). Connection refused."),
            std::string::npos);

  Set([](NetworkValues& n) {
    n.maxConnectionsPerIp = 0;
    n.maxConnectionsPerIpPerMinute = 3;
  });
  for (int i = 0; i < 3; ++i) {
    FtpClient c;
    EXPECT_TRUE(Greeted(Open(c, "127.0.0.13"))) << i;
  }
  ExpectRefused("127.0.0.13", {"421 Too many connections from your address in the last minute."});
  server->Run([] { AdvanceClockForTest(61); });
  FtpClient later;
  EXPECT_TRUE(Greeted(Open(later, "127.0.0.13")));
}

TEST_F(AbuseTest, BansSurviveARestartAndALiftedBanIsGoneFromTheFile) {
  Guess("127.0.0.14", 3);
  server.reset();  // the orderly exit writes the ban file
  EXPECT_NE(site.Read(kBanFile).find("\n127.0.0.14 "), std::string::npos);
  server = std::make_unique<TestServer>();
  ASSERT_TRUE(server->Started());
  ExpectRefused("127.0.0.14", kBanned);
  bool lifted = false;
  server->Run([&] { lifted = LiftBan("127.0.0.14"); });
  EXPECT_TRUE(lifted);
  FtpClient c;
  EXPECT_TRUE(Greeted(Open(c, "127.0.0.14")));
  // The file follows at the next tick.
  for (int i = 0; i < 60 && site.Read(kBanFile).find("127.0.0.14") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(site.Read(kBanFile).find("127.0.0.14"), std::string::npos);
  EXPECT_NE(Log().find("LiftBan(): The ban of 127.0.0.14 was lifted in the console."),
            std::string::npos);
}

class DamagedBanFile : public AbuseTest {
 protected:
  void WriteMore() override {
    AbuseTest::WriteMore();
    std::string end = std::to_string(Now() + 600);
    site.Write(kBanFile, "127.0.0.20 " + end + " 1 3\ngarbage\n\x01\x02\x03\n127.0.0.21 " +
                             std::to_string(Now() - 5) + " 1 3\n");
  }
};

TEST_F(DamagedBanFile, IsLoggedAndReplacedAndItsGoodBansStay) {
  ExpectRefused("127.0.0.20", kBanned);
  FtpClient ended;
  EXPECT_TRUE(Greeted(Open(ended, "127.0.0.21")));
  EXPECT_NE(Log().find("LoadBans(): bans.txt is damaged: 2 line(s) could not be read and were "
                       "dropped. It is written anew."),
            std::string::npos);
  for (int i = 0; i < 60 && site.Read(kBanFile).find("garbage") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string file = site.Read(kBanFile);
  EXPECT_EQ(file.find("garbage"), std::string::npos);
  EXPECT_EQ(file.find("127.0.0.21"), std::string::npos);
  EXPECT_NE(file.find("\n127.0.0.20 "), std::string::npos);
}

}  // namespace

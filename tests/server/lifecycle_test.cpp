// Start-up, greeting, going offline and the process lifecycle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "console/console_feed.h"
#include "core/console_model.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "app/server.h"
#include "support/protocol_fixture.h"

namespace {
using Lines = std::vector<std::string>;

// The line is built from the same build constants the program uses, so a new version or notice
// needs no edit in the expected greetings.
std::string NameLine() {
  return std::string("220- ") + build_info::kProgramName + " " + build_info::kVersion + " " +
         build_info::kNotice;
}

class GreetingTest : public ProtocolTest {
 protected:
  void WriteSite() override {
    // The text ends in a line break, and the greeting then carries one more, empty "220- " line
    // before the closing 220. The address variant below has no final line break and gets no such
    // line.
    site.Write("sysmsg0.txt", "Welcome to [$systemname].\r\nBe nice.\r\n");
  }
};

TEST_F(GreetingTest, GreetingCarriesTheWelcomeFile) {
  FtpClient c;
  Lines expected = {NameLine(),
                    std::string("220- Welcome to ") + build_info::kDefaultServerName + ".",
                    "220- Be nice.", "220- ", "220 Please enter your user name."};
  EXPECT_EQ(Open(c), expected);
}

TEST_F(GreetingTest, AddressVariantReplacesTheWelcomeFile) {
  site.Write("sysmsg0@127.0.0.1.txt", "Local users only.");
  FtpClient c;
  EXPECT_EQ(Open(c),
            (Lines{NameLine(), "220- Local users only.", "220 Please enter your user name."}));
}

TEST_F(GreetingTest, GoOfflineSends421ToEveryConnection) {
  FtpClient a, b, c;
  Open(a);
  Open(b);
  Open(c);
  b.SendRaw("NOOP");  // unread, incomplete input does not keep the reply from arriving
  bool ok = false;
  std::string status;
  // The results are assigned by reference inside the callable and checked after Run returns, which
  // relies on Run finishing the callable before it comes back.
  server->Run([&] {
    ok = GoOffline(true);
    status = Console().StatusWord();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, "OFFLINE");
  for (FtpClient* x : {&a, &b, &c}) {
    EXPECT_EQ(x->ReadReply(), Lines{"421 Server is going offline. Control connection closed."});
    // Reading the 421 is not enough: the server must also close its end, and the reply must get
    // out before that close.
    EXPECT_TRUE(x->WaitClosed());
  }
  EXPECT_NE(Log().find("] Going offline. Any connections will be closed.\n"), std::string::npos);
}

TEST_F(GreetingTest, GoOnlineRefusesPortZeroAndAPortInUse) {
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialisation leaves sin_port at zero, so bind lets the kernel choose a free port, and
  // getsockname reads that choice back for the busy port below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding to all local addresses makes the port clash with the server's bind whichever IPv4
  // address that one uses.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin_port);

  // The flags start as the opposite of what is expected, so the checks pass only if GoOnline
  // really returned false.
  bool again = true, zero = true, inUse = true;
  std::string s1, s2;
  server->Run([&] {
    // The order matters. The first call must fail because the server is already online, even on
    // its own port. GoOffline then clears that state, so the next two calls fail on account of the
    // port they are given.
    again = GoOnline(server->Port());
    GoOffline(true);
    zero = GoOnline(0);
    // The status word is read directly after each failed attempt, before the next call can replace
    // it.
    s1 = Console().StatusWord();
    inUse = GoOnline(busy);
    s2 = Console().StatusWord();
  });
  ::close(other);
  EXPECT_FALSE(again);
  EXPECT_FALSE(zero);
  EXPECT_FALSE(inUse);
  EXPECT_EQ(s1, "ERROR");
  EXPECT_EQ(s2, "ERROR");
  std::string log = Log();
  // Errors are logged under their Winsock names although the sockets are POSIX ones; port 0 is
  // reported as an invalid argument.
  EXPECT_NE(log.find("] GoOnline(): Create(0) failed.: WSAEINVAL   Generic error message."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[E "), std::string::npos);
  EXPECT_NE(log.find("] Some other service is already using the specified port.\n"),
            std::string::npos);
}

TEST_F(GreetingTest, GoOfflineWhenReadyActsOnTheFirstTickWithoutUsers) {
  FtpClient c;
  Open(c);
  server->Run([] { Console().SetGoOfflineWhenReady(true); });
  // The wait has to outlast a tick of the server. Without it, finding the server still online
  // would prove nothing, since the flag might not have been looked at yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  bool online = false;
  server->Run([&] { online = g_Server.online; });
  EXPECT_TRUE(online);  // a connection that has not logged in counts as a user
  c.Command("QUIT");
  // After QUIT no connection is left and a coming tick takes the server offline. The loop polls
  // for up to 300 x 10 ms, about 3 seconds, and ends as soon as that is seen.
  for (int i = 0; i < 300 && online; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->Run([&] { online = g_Server.online; });
  }
  EXPECT_FALSE(online);
}

class UnwritableLogTest : public ProtocolTest {
 protected:
  // On Linux /dev/full can be opened like a normal file but fails each write with "no space left",
  // so the log opens and its lines are then lost.
  void WriteSite() override { site.Write("RozEverar.ini", "[IS_LOG]\r\nLK_LOGFILE=/dev/full\r\n"); }
};

TEST_F(UnwritableLogTest, LostLinesAreCountedInTheConsoleDisplays) {
  FtpClient c;
  Open(c);
  c.Command("QUIT");
  std::string shown, fed;
  for (int i = 0; i < 300 && shown.empty(); ++i) {  // the next tick flushes
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->Run([&] {
      // Both displays are read within one Run, so no further line can be lost between them and the
      // two counts can be compared for equality.
      shown = Console().LostLogText();
      fed = ConsoleFeed(Console()).FullState()["displays"]["lostLog"];
    });
  }
  // The pattern wants a first digit from 1 to 9, so a display of "0 log lines lost" would fail.
  EXPECT_TRUE(std::regex_match(shown, std::regex("[1-9][0-9]* log lines lost"))) << shown;
  EXPECT_EQ(fed, shown);
}

// ---- the vireo binary ----

class ProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and a port that was free a moment ago. The settings file must
  // be in place before a VireoProcess is started on the directory.
  void SetUp() override {
    port = FreeLoopbackPort();
    site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) + "\r\n");
  }
  TempSite site;
  int port = 0;
};

TEST_F(ProcessTest, SecondInstanceIsRefusedAndSigtermSends421AndExitsZero) {
  VireoProcess first(site.Path(), {"--no-console"});
  ASSERT_TRUE(VireoProcess::WaitListening(port));
  FtpClient a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  // Taking the greeting off both connections here makes the 421 the next reply each of them reads
  // after the signal.
  EXPECT_EQ(a.ReadReply().back(), "220 Please enter your user name.");
  EXPECT_EQ(b.ReadReply().back(), "220 Please enter your user name.");

  // The second process shares the first one's directory and port. It must end by itself with
  // status 1 while the first goes on serving its two clients.
  VireoProcess second(site.Path(), {"--no-console"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(),
            "The server is already running. Install to a new directory with another port to run "
            "multiple servers.\n");
  // The accounts tool is refused in the same way, so it cannot work on the account data of a
  // directory whose server is running.
  VireoProcess tool(site.Path(), {"accounts", "list"});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("running in this directory"), std::string::npos);

  first.Signal(SIGTERM);
  for (FtpClient* x : {&a, &b}) {
    EXPECT_EQ(x->ReadReply(), Lines{"421 Server is going offline. Control connection closed."});
    EXPECT_TRUE(x->WaitClosed());
  }
  EXPECT_EQ(first.Wait(), 0);
  std::string log = site.Read("LogFile.txt");
  EXPECT_NE(log.find("] Going offline. Any connections will be closed.\n"), std::string::npos);
  EXPECT_NE(log.find(std::string("[S ")), std::string::npos);
}

TEST_F(ProcessTest, KilledInstanceLeavesNoStaleLock) {
  {
    VireoProcess first(site.Path(), {"--no-console"});
    ASSERT_TRUE(VireoProcess::WaitListening(port));
    // SIGKILL cannot be caught, so the process runs no cleanup of its own. The second start shows
    // that whatever marks the directory as in use ends with the process.
    first.Signal(SIGKILL);
    // Waiting makes sure the killed process is gone before the next one starts. Its exit status is
    // of no interest here.
    first.Wait();
  }
  VireoProcess again(site.Path(), {"--no-console"});
  EXPECT_TRUE(VireoProcess::WaitListening(port));
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(ProcessTest, OutOfDescriptorsPausesAcceptingAndLogsOnce) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own (it probes memory
  // through a pipe) and reports false errors once none are left.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // This replaces the file written by SetUp, so the port has to be given again beside the log
  // setting.
  site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) +
                                  "\r\n[IS_LOG]\r\nLK_WARNINGS =1\r\n");
  // The limit of 32 is well below the 60 connections opened next, so the server runs out of
  // descriptors while clients are still queued in the kernel.
  VireoProcess p(site.Path(), {"--no-console"}, 32);
  ASSERT_TRUE(VireoProcess::WaitListening(port));
  std::vector<std::unique_ptr<FtpClient>> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back(std::make_unique<FtpClient>());
    ASSERT_TRUE(many.back()->Connect(port));  // the kernel queues what is not accepted
  }
  // The shortage is held for 2.5 seconds, which gives the server time to meet the failure
  // repeatedly; the check at the end still allows a single log line.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Closing the clients lets the server release their descriptors. The greeting of the next client
  // then proves that accepting has resumed.
  many.clear();
  FtpClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ(c.ReadReply(8000).back(), "220 Please enter your user name.");
  c.Command("QUIT");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string log = site.Read("LogFile.txt");
  std::string line =
      "OnAccept(): Accept() failed.: WSAEMFILE   No more file descriptors are available.";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // The second search starts one character past the first hit, so it finds only a repeat. If the
  // first search failed, npos + 1 wraps to 0 and this check simply finds nothing again.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(ProcessTest, BadDriveTableStopsTheStart) {
  // The two drives overlap, since /srv/a lies inside /srv. The start must end with status 1 and
  // name the drive table on stderr.
  site.Write("RozEverar.ini", "[Platform]\r\nDrives=c=/srv;d=/srv/a\r\n");
  VireoProcess p(site.Path(), {"--no-console"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("drive table"), std::string::npos);
}
}  // namespace

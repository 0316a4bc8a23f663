// Hostile clients against the server process on the demo-like site:
// injection into replies, paths out of the served tree, a PORT to another
// address, and floods of bytes and connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client_site.h"
#include "support/ftp_client.h"

namespace {

// Talks FTP line by line through FtpClient and checks both the replies and that the server goes on
// working. Joined() flattens a reply of several lines so that one search covers it all, and
// Login() gives a test a control connection that is ready for commands. The tests send PASV or
// PORT themselves where they need a data connection, and the suite has a single instance.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

class SecurityTest : public ClientSite {
 protected:
  // Greeted and logged in as demo.
  void Login(FtpClient& c) {
    ASSERT_TRUE(c.Connect(Port()));
    // The greeting has to be read first, or each later command would be paired with the reply
    // before its own.
    c.ReadReply();
    c.Command("USER demo");
    ASSERT_EQ(c.Command("PASS demo").back().substr(0, 4), "230 ");
  }
};

TEST_P(SecurityTest, ClientTextNeverPullsInFilesOrMacros) {
  FtpClient c;
  ASSERT_TRUE(c.Connect(Port()));
  std::string greeting = Joined(c.ReadReply());
  // The text must appear here, otherwise its absence from the later replies would prove nothing.
  ASSERT_NE(greeting.find("Test site for real clients."), std::string::npos);
  // The order counts: the first two lines probe the login itself, then demo logs in so that the
  // rest run in a session.
  for (const std::string line :
       {"USER [sysmsg0.txt]", "PASS [RozEverar.ini]", "USER demo", "PASS demo",
        "CWD /pub/[sysmsg0.txt]", "MKD [$user][sysmsg0.txt]", "SITE [sysmsg0.txt]",
        "RETR [../work/sysmsg0.txt]", "SIZE [$password]"}) {
    std::string reply = Joined(c.Command(line));
    EXPECT_EQ(reply.find("Test site for real clients."), std::string::npos) << line << "\n"
                                                                            << reply;
    EXPECT_EQ(reply.find("CK_PORT"), std::string::npos) << line << "\n" << reply;
  }
}

TEST_P(SecurityTest, PathsOutsideTheServedTreeAreRefused) {
  FtpClient c;
  Login(c);
  const std::string work = Work();
  for (const std::string& path : std::vector<std::string>{
           "../work/RozEverar.dat", "/../work/RozEverar.dat", "//..//work//RozEverar.ini",
           "/pub/../../work/LogFile.txt", "..\\work\\RozEverar.dat", "/c" + work + "/RozEverar.dat",
           "c:" + work + "/RozEverar.dat"}) {
    // A fresh passive port for each path, so that RETR is not turned down merely for want of a
    // data connection.
    c.Command("PASV");
    std::string reply = Joined(c.Command("RETR " + path));
    EXPECT_NE(reply.substr(0, 4), "150 ") << path << "\n" << reply;
    // Cuts the file name: /pub/../../work/LogFile.txt gives /pub/../../work. A path without a
    // slash makes rfind return npos, and substr then keeps it whole.
    reply = Joined(c.Command("CWD " + path.substr(0, path.rfind('/'))));
    EXPECT_EQ(reply.find(work), std::string::npos) << path << "\n" << reply;
  }
}

TEST_P(SecurityTest, PortToAnotherAddressOpensNoConnection) {
  FtpClient c;
  Login(c);
  // A victim on another loopback address than the client's 127.0.0.1.
  int victim = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(bind(victim, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(victim, 4), 0);
  socklen_t len = sizeof a;
  // The port was left 0, so bind chose a free one, which is read back here.
  getsockname(victim, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  // PORT carries the port as two bytes: 40000 is sent as 156,64.
  c.Command("PORT 127,0,0,2," + std::to_string(p / 256) + "," + std::to_string(p % 256));
  std::vector<std::string> reply = c.Command("RETR /pub/README.txt", 15000);
  // A 150 is only preliminary; the result follows as a second reply.
  if (!reply.empty() && reply.back().substr(0, 4) == "150 ") reply = c.ReadReply(15000);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), "425 Failed to open data connection");
  pollfd pf{victim, POLLIN, 0};
  // A waiting connection would make the listening socket readable; 0 means none came within 200
  // ms.
  EXPECT_EQ(poll(&pf, 1, 200), 0) << "the server connected to the other address";
  close(victim);
}

TEST_P(SecurityTest, FloodsOfBytesAndConnectionsLeaveItServing) {
  {
    FtpClient flood;
    ASSERT_TRUE(flood.Connect(Port()));
    flood.ReadReply();
    flood.SendRaw(std::string(1 << 20, 'A'));  // one megabyte without a line end
    flood.SendRaw("\r\nNOOP\r\n");
    // Holds all 300 connections open together until the block ends.
    std::vector<std::unique_ptr<FtpClient>> many;
    for (int i = 0; i < 300; ++i) {
      many.push_back(std::make_unique<FtpClient>());
      ASSERT_TRUE(many.back()->Connect(Port()));
    }
  }
  FtpClient c;
  Login(c);
  EXPECT_EQ(c.Command("NOOP").back().substr(0, 4), "200 ");
}

INSTANTIATE_TEST_SUITE_P(Passive, SecurityTest, ::testing::Values(true), ModeName);

}  // namespace

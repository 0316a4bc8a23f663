// EPSV and EPRT over IPv4 and IPv6 (::1): the replies, EPSV ALL, bad EPRT
// input that changes nothing, transfers and listings over both set-ups,
// the passive peer check, PASV and PORT from an IPv6 client, and the IPv6
// listener with its setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "app/server.h"
#include "transfer_fixture.h"

namespace {

constexpr const char* kSent = "226 Transfer finished successfully. Data connection closed.";
constexpr const char* kAfterAll = "501 Only EPSV may open data connections after EPSV ALL.";
constexpr const char* kSyntax = "501 Syntax error in parameters or arguments.";
constexpr const char* kGreeted = "220 Please enter your user name.";
constexpr const char* kNotClient = "501 Data connections go only to the client's own address.";

bool IsV6(const std::string& host) {
  return host.find(':') != std::string::npos;
}

class ExtendedDataTest : public TransferFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (IsV6(host()) && !Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
    TransferFixture::SetUp();
    bool v6 = false;
    server->Run([&] { v6 = g_Server.listener6 != nullptr; });
    ASSERT_TRUE(v6);
  }
  void WriteMore() override {
    setenv("TZ", "UTC", 1);
    tzset();
    served.Write("f.txt", "hello");
    struct tm tm {};
    tm.tm_year = 120;
    tm.tm_mday = 2;
    time_t t = timegm(&tm);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, (served.Path() + "/f.txt").c_str(), ts, 0);
  }
  std::string host() const { return GetParam(); }
  // The protocol numbers of this family and of the other.
  std::string Own() const { return IsV6(host()) ? "2" : "1"; }
  std::string Other() const { return IsV6(host()) ? "1" : "2"; }
};

INSTANTIATE_TEST_SUITE_P(Families, ExtendedDataTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& p) {
                           return std::string(IsV6(p.param) ? "Ipv6" : "Ipv4");
                         });

TEST_P(ExtendedDataTest, RetrAndListOverEpsvAndEprt) {
  FtpClient c;
  LoggedIn(c, "bob", host());
  OnNewest([&](CUserSock* u) {
    EXPECT_EQ(u->m_PeerAddr, host());
    EXPECT_EQ(u->m_LocalAddr, host());
  });
  for (auto mode : {DataConn::kEpsv, DataConn::kEprt}) {
    Lines r;
    EXPECT_EQ(Fetch(c, "RETR f.txt", mode, host(), &r), "hello");
    EXPECT_EQ(r,
              (Lines{"150 Sending \"/f.txt\" (5 bytes). Mode STREAM Type ASCII NO-PRINT.", kSent}));
    EXPECT_EQ(Fetch(c, "LIST", mode, host(), &r),
              "total 123\r\n"
              "-rwxrwxrwx  1 ftp      ftp             5 Jan  2  2020 f.txt\r\n");
    EXPECT_EQ(r, (Lines{"150 Opening ASCII NO-PRINT mode data connection for ls -l.", kSent}));
  }
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 2);
    EXPECT_EQ(std::count(u->m_History.begin(), u->m_History.end(), '\n'), 2);
    EXPECT_TRUE(u->m_DataSocks.empty());
  });
  // An upload takes the same way.
  DataConn d;
  ASSERT_TRUE(d.ExtendedActive(c, host()));
  c.SendLine("STOR up.txt");
  EXPECT_EQ(c.ReadReply(),
            Lines{"150 Ready to receive \"/up.txt\". Mode STREAM Type ASCII NO-PRINT."});
  EXPECT_TRUE(d.WriteAll("uploaded"));
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Closing data connection."});
  EXPECT_EQ(ReadServed("up.txt"), "uploaded");
}

TEST_P(ExtendedDataTest, EpsvArgumentsAndEpsvAll) {
  FtpClient c;
  LoggedIn(c, "bob", host());
  const std::regex epsv(R"(229 Entering Extended Passive Mode \(\|\|\|\d+\|\))");
  for (const std::string& line : {std::string("EPSV"), "EPSV " + Own()}) {
    Lines r = c.Command(line);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(std::regex_match(r[0], epsv)) << line << ": " << r[0];
  }
  const struct {
    std::string line, reply;
  } refused[] = {
      {"EPSV " + Other(), "522 Network protocol not supported, use (" + Own() + ")."},
      {"EPSV 3", "522 Network protocol not supported, use (1,2)."},
      {"EPSV x", kSyntax},
      {"EPSV -1", kSyntax},
  };
  for (const auto& k : refused) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  EXPECT_EQ(c.Command("EPSV all"), Lines{"200 EPSV ALL command successful."});
  for (const char* line : {"PORT 127,0,0,1,4,1", "PASV", "EPRT |1|127.0.0.1|1025|"})
    EXPECT_EQ(c.Command(line), Lines{kAfterAll}) << line;
  EXPECT_EQ(Fetch(c, "RETR f.txt", DataConn::kEpsv, host()), "hello");
}

TEST_P(ExtendedDataTest, BadEprtIsRefusedAndChangesNothing) {
  FtpClient c;
  LoggedIn(c, "bob", host());
  const bool v6 = IsV6(host());
  const std::string self = "|" + Own() + "|" + host() + "|5000|";
  const std::string wrongFamily = "522 Network protocol not supported, use (" + Own() + ").";
  const struct {
    std::string arg, v4, v6;
  } cases[] = {
      {"|3|" + host() + "|5000|", "522 Network protocol not supported, use (1,2).",
       "522 Network protocol not supported, use (1,2)."},
      {"|" + Own() + "|" + host() + "|0|", kSyntax, kSyntax},
      {"|" + Own() + "|" + host() + "|65536|", kSyntax, kSyntax},
      {"|" + Own() + "|" + host() + "|", kSyntax, kSyntax},
      {self.substr(0, self.size() - 1), kSyntax, kSyntax},
      {"#" + self.substr(1), kSyntax, kSyntax},
      {" " + self, kSyntax, kSyntax},
      {"|a|" + host() + "|5000|", kSyntax, kSyntax},
      {"||" + host() + "|5000|", kSyntax, kSyntax},
      {"|1|127.0.0.300|5000|", kSyntax, kSyntax},
      {"|1|::1|5000|", kSyntax, kSyntax},
      {"|2|127.0.0.1|5000|", kSyntax, kSyntax},
      {"|2|::1%lo|5000|", kSyntax, kSyntax},
      {"|1|127.0.0.1|+5000|", kSyntax, kSyntax},
      {"|1|127.0.0.2|5000|", kNotClient, wrongFamily},
      {"|1|10.1.2.3|5000|", kNotClient, wrongFamily},
      {"|2|::2|5000|", wrongFamily, kNotClient},
  };
  ASSERT_EQ(c.Command("EPSV").size(), 1u);
  for (const auto& k : cases)
    EXPECT_EQ(c.Command("EPRT " + k.arg), Lines{v6 ? k.v6 : k.v4}) << k.arg;
  EXPECT_EQ(c.Command("EPRT"), Lines{"501 This command require a paremeter."});
  // Still in passive mode, the listener and its data connection waiting.
  OnNewest([](CUserSock* u) {
    EXPECT_TRUE(u->m_Passive);
    EXPECT_TRUE(u->m_PortParam.empty());
    EXPECT_NE(u->m_pPassive, nullptr);
    EXPECT_EQ(u->m_DataSocks.size(), 1u);
  });
  EXPECT_NE(Log().find("EPRT to " + std::string(v6 ? "::2" : "10.1.2.3") +
                       " refused: not the client's address " + host() + "."),
            std::string::npos);
}

TEST_P(ExtendedDataTest, EprtTakesAnyDelimiterAndAnySpellingOfTheAddress) {
  FtpClient c;
  LoggedIn(c, "bob", host());
  const std::string spelled = IsV6(host()) ? "0:0:0:0:0:0:0:1" : host();
  for (char delim : {'|', '!', '~', '#', ','}) {
    int port = 0;
    int fd = ListenTcp(host(), &port);
    ASSERT_GE(fd, 0);
    std::string arg =
        std::string(1, delim) + Own() + delim + spelled + delim + std::to_string(port) + delim;
    EXPECT_EQ(c.Command("EPRT " + arg), Lines{"200 EPRT command okay."}) << arg;
    c.SendLine("RETR f.txt");
    EXPECT_EQ(c.ReadReply().size(), 1u);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << arg;
    int data = ::accept(fd, nullptr, nullptr);
    char buf[16];
    EXPECT_EQ(::recv(data, buf, sizeof buf, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(c.ReadReply(), Lines{kSent});
    ::close(data);
    ::close(fd);
  }
}

class ExtendedRuleTest : public TransferFixture {};

TEST_F(ExtendedRuleTest, PasvAndPortFromAnIpv6Client) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
  served.Write("f.txt", "f");
  FtpClient c;
  LoggedIn(c, "bob", "::1");
  EXPECT_EQ(c.Command("PASV"), Lines{"522 Network protocol not supported, use EPSV."});
  // PORT can only name an IPv4 address, which is never this client's.
  EXPECT_EQ(c.Command("PORT 127,0,0,1,4,1"), Lines{"200 Port command okay."});
  c.SendLine("RETR f.txt");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  EXPECT_EQ(c.ReadReply(), Lines{"425 Failed to open data connection"});
  OnNewest([](CUserSock* u) { EXPECT_TRUE(u->m_DataSocks.empty()); });
}

class Ipv6ListenerTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_WARNINGS =1\r\n";
  }
};

// The IPv6 listener opens and closes with the IPv4 one; without IPv6 on its
// port the server serves IPv4 with one warning.
TEST_F(Ipv6ListenerTest, FollowsGoingOnlineAndOffline) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
  const int port = server->Port();
  bool v6 = false;
  server->Run([&] {
    GoOffline(true);
    v6 = g_Server.listener6 != nullptr;
  });
  EXPECT_FALSE(v6);
  FtpClient c;
  EXPECT_FALSE(c.Connect(port, "::1"));
  // [::]:port held by someone else.
  int held = port;
  int taken = ListenTcp("::", &held);
  ASSERT_GE(taken, 0);
  bool online = false;
  server->Run([&] {
    online = GoOnline(port);
    v6 = g_Server.listener6 != nullptr;
  });
  EXPECT_TRUE(online);
  EXPECT_FALSE(v6);
  EXPECT_EQ(Open(c).back(), kGreeted);
  std::string log = Log();
  const std::string warning =
      "GoOnline(): Create() of the IPv6 listener on [::]:" + std::to_string(port) +
      " failed (WSAEADDRINUSE";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find("IPv6 listener"), log.rfind("IPv6 listener"));  // one warning
  ::close(taken);
  server->Run([&] {
    GoOffline(true);
    online = GoOnline(port);
    v6 = g_Server.listener6 != nullptr;
  });
  EXPECT_TRUE(online);
  EXPECT_TRUE(v6);
  FtpClient c6;
  EXPECT_EQ(Open(c6, "::1").back(), kGreeted);
}

class Ipv6OffTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Network]\r\nIPv6=0\r\n";
  }
};

TEST_F(Ipv6OffTest, SettingTurnsTheIpv6ListenerOff) {
  bool v6 = true;
  server->Run([&] { v6 = g_Server.listener6 != nullptr; });
  EXPECT_FALSE(v6);
  FtpClient c;
  EXPECT_FALSE(c.Connect(server->Port(), "::1"));
  EXPECT_EQ(Open(c).back(), kGreeted);
}
}  // namespace

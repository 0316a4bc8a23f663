// The PROXY protocol seen from clients: 127.0.0.2 is the trusted proxy,
// every other loopback address a client of its own. The addresses the
// headers carry (192.0.2.x, 203.0.113.9) are only text for the server; no
// socket ever goes there.
#include <gtest/gtest.h>

#include <thread>

#include "control/proxy_header.h"
#include "platform/clock.h"
#include "transfer_fixture.h"

namespace {
const char* kProxy = "127.0.0.2";
const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

std::string V1(const std::string& client, const std::string& server = "203.0.113.9") {
  return "PROXY TCP4 " + client + " " + server + " 40000 21\r\n";
}

// A version 2 header: command (0 LOCAL, 1 PROXY) and family/protocol byte,
// for 192.0.2.<last> -> 203.0.113.9.
std::string V2(int command, int famProto = 0x11, int last = 7) {
  std::string h = kV2Sig;
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(famProto);
  h += std::string("\0\x0c", 2);
  for (int b : {192, 0, 2, last, 203, 0, 113, 9, 0x9c, 0x40, 0, 21}) h += static_cast<char>(b);
  return h;
}

class ProxyProtocolTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Network]\r\nProxy Protocol From=" +
           std::string(kProxy) + "\r\n";
  }
  void WriteMore() override {
    site.Write("sysmsg0.txt", "Hello [$origin]\r\n");
    // The file of the server address the client connected to, preferred.
    site.Write("sysmsg0@203.0.113.9.txt", "Hello [$origin] at 203.0.113.9\r\n");
  }
  // Connects c from the proxy and sends bytes.
  void FromProxy(FtpClient& c, const std::string& bytes) {
    ASSERT_TRUE(c.Connect(server->Port(), "127.0.0.1", kProxy));
    c.SendRaw(bytes);
  }
  bool HasLog(const std::string& text) { return Log().find(text) != std::string::npos; }
};

// How the header travels.
enum class Send { kV1, kV2, kV1ByteByByte };

class ProxyHeaderTaken : public ProxyProtocolTest, public testing::WithParamInterface<Send> {};

TEST_P(ProxyHeaderTaken, GreetingWaitsForTheHeaderAndTheCarriedAddressesStand) {
  FtpClient c;
  ASSERT_TRUE(c.Connect(server->Port(), "127.0.0.1", kProxy));
  EXPECT_TRUE(c.ReadReply(300).empty()) << "greeted before the header";
  std::string header = GetParam() == Send::kV2 ? V2(1) : V1("192.0.2.7");
  // The client's first line rides with the header's last bytes.
  std::string bytes = header + "NOOP\r\n";
  if (GetParam() == Send::kV1ByteByByte) {
    for (size_t i = 0; i + 6 < bytes.size(); ++i) {
      c.SendRaw(bytes.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c.SendRaw(bytes.substr(bytes.size() - 6));
  } else {
    c.SendRaw(bytes);
  }
  Lines greeting = c.ReadReply();
  ASSERT_GE(greeting.size(), 3u);
  EXPECT_EQ(greeting[1], "220- Hello 192.0.2.7 at 203.0.113.9");
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  OnNewest([](CUserSock* u) {
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->m_PeerAddr, "192.0.2.7");
    EXPECT_EQ(u->m_LocalAddr, "203.0.113.9");
    EXPECT_EQ(u->m_ProxyAddr, kProxy);
  });
  Lines r = Login(c, "bob", "pw");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().substr(0, 4), "230 ");
  EXPECT_TRUE(HasLog("User from 192.0.2.7 logged in"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProxyHeaderTaken,
                         testing::Values(Send::kV1, Send::kV2, Send::kV1ByteByByte));

TEST_F(ProxyProtocolTest, LocalHeaderIsTheProxysOwnConnection) {
  for (const std::string& header : {V2(0, 0x00), std::string("PROXY UNKNOWN\r\n")}) {
    FtpClient c;
    FromProxy(c, header);
    Lines greeting = c.ReadReply();
    ASSERT_GE(greeting.size(), 2u);
    EXPECT_EQ(greeting[1], "220- Hello 127.0.0.2");
    OnNewest([](CUserSock* u) { EXPECT_EQ(u->m_ProxyAddr, ""); });
  }
}

TEST_F(ProxyProtocolTest, BadHeadersFromTheProxyAreClosedWithoutAByte) {
  struct Case {
    const char* name;
    std::string bytes;
    bool timeOut;  // nothing more comes: the time limit ends it
    const char* reason;
  };
  const Case cases[] = {
      {"malformed v1", "PROXY TCP4 192.0.2.7 nowhere 1 2\r\n", false, "malformed PROXY header"},
      {"malformed v2", V2(1).replace(12, 1, "\x11"), false, "version 1 in a version 2 header"},
      {"v2 unknown family", V2(1, 0x41), false, "address family 4, which names no client"},
      {"no header", "USER bob\r\n", false, "no PROXY signature"},
      {"never finished", "PROXY TCP4 192.0.2.7 203.0.113.9 ", true, "within 5 seconds"},
      {"v2 stopped half-way", V2(1).substr(0, 20), true, "within 5 seconds"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FtpClient c;
    FromProxy(c, k.bytes);
    if (k.timeOut) {
      EXPECT_TRUE(c.ReadReply(300).empty());
      server->Run([] {
        AdvanceClockForTest(kProxyHeaderSeconds);
        CheckProxyHeaders();
      });
    }
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(3000, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(
        HasLog("ReadProxyHeader(): control connection from the proxy "
               "127.0.0.2 closed: "))
        << Log();
    EXPECT_TRUE(HasLog(k.reason)) << Log();
  }
  server->Run([] { EXPECT_EQ(ProxyHeadersPending(), 0); });
}

TEST_F(ProxyProtocolTest, AHeaderFromElsewhereIsRefusedAfterTheGreeting) {
  for (const std::string& header : {V1("192.0.2.7"), V2(1)}) {
    FtpClient c;
    std::vector<std::string> greeting = Open(c);
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting[1], "220- Hello 127.0.0.1");
    // Its start alone decides nothing yet.
    c.SendRaw(header.substr(0, 3));
    EXPECT_TRUE(c.ReadReply(300).empty());
    c.SendRaw(header.substr(3));
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(3000, &rest));
    EXPECT_EQ(rest, "");
  }
  EXPECT_TRUE(
      HasLog("ParseCommand(): PROXY header from 127.0.0.1, which is not a trusted proxy. "
             "Connection refused."));
  // A client whose first bytes only look alike is served.
  FtpClient c;
  Open(c);
  c.SendRaw("PRO");
  c.SendRaw("T P\r\n");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(ProxyProtocolTest, PassiveDataThroughTheProxyMustNameTheClient) {
  FtpClient c;
  FromProxy(c, V1("192.0.2.7"));
  c.ReadReply();
  Lines r = Login(c, "bob", "pw");
  ASSERT_EQ(r.back().substr(0, 4), "230 ");
  served.Write("a.txt", "alpha\n");
  // The address the client connected to is announced.
  r = c.Command("PASV");
  std::smatch m;
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(std::regex_match(
      r[0], m, std::regex(R"(227 Entering Passive Mode \(203,0,113,9,(\d+),(\d+)\))")))
      << r[0];
  int port = std::stoi(m[1]) * 256 + std::stoi(m[2]);
  // Turned away, the listener waiting on: the proxy's connection itself is
  // no client, a header must name the client, and the client's data does
  // not come from the proxy's host directly.
  const std::pair<const char*, std::string> refused[] = {
      {"127.0.0.1", ""},
      {kProxy, "NLST\r\n"},
      {kProxy, V1("192.0.2.99")},
      {kProxy, V2(0, 0x00)},
  };
  for (const auto& [from, bytes] : refused) {
    SCOPED_TRACE(from + std::string(" ") + testing::PrintToString(bytes));
    int fd = ConnectTcp("127.0.0.1", port, from);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 3000), 1);
    char b;
    EXPECT_LE(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_TRUE(
      HasLog("Data connection from 127.0.0.1 refused: not the client's address "
             "192.0.2.7."));
  EXPECT_TRUE(
      HasLog("ReadProxyHeader(): data connection from the proxy 127.0.0.2 "
             "closed: malformed PROXY header (no PROXY signature)."));
  EXPECT_TRUE(
      HasLog("Data connection through the proxy 127.0.0.2 for 192.0.2.99 refused: not "
             "the client's address 192.0.2.7."));
  EXPECT_TRUE(HasLog("Data connection through the proxy 127.0.0.2 for 127.0.0.2 refused"));
  // The client's data connection, forwarded with its header, is taken.
  int fd = ConnectTcp("127.0.0.1", port, kProxy);
  ASSERT_GE(fd, 0);
  std::string header = V1("192.0.2.7");
  ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
  c.SendLine("RETR a.txt");
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(got, "alpha\n");
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
}

class ProxiedAbsoluteDeny : public ProxyProtocolTest {
 protected:
  std::string AccountsJson() override {
    return R"({"defaults": [{"name": "System", "deny": "192.0.2.0/24", "absolute": true}]})";
  }
};

TEST_F(ProxiedAbsoluteDeny, ConnectionRulesSeeTheCarriedAddress) {
  FtpClient denied;
  FromProxy(denied, V1("192.0.2.7"));
  std::string rest;
  EXPECT_TRUE(denied.WaitClosed(3000, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(denied.WasReset());
  FtpClient allowed;
  FromProxy(allowed, V1("198.51.100.1"));
  Lines greeting = allowed.ReadReply();
  ASSERT_GE(greeting.size(), 2u);
  EXPECT_EQ(greeting[1], "220- Hello 198.51.100.1 at 203.0.113.9");
}

}  // namespace

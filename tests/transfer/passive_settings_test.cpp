// "Passive Ports" and "Passive Address": their parsers, the port walk, and
// PASV/EPSV over the in-process server with each setting in force.
#include "transfer/passive_settings.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "transfer_fixture.h"

namespace {
TEST(PassivePorts, ParsesRangesAndRefusesInvertedOrOverlappingOnes) {
  const std::pair<const char*, std::vector<PortRange>> valid[] = {
      {"", {}},
      {"  ", {}},
      {"50000-50100", {{50000, 50100}}},
      {" 50010 - 50012 , 50000 ", {{50000, 50000}, {50010, 50012}}},
      {"1-1,65535", {{1, 1}, {65535, 65535}}},
  };
  for (const auto& [text, expected] : valid) {
    std::vector<PortRange> got = {{9, 9}};
    std::string why;
    EXPECT_TRUE(ParsePassivePorts(text, got, why)) << text << ": " << why;
    EXPECT_EQ(got, expected) << text;
  }
  const std::pair<const char*, const char*> invalid[] = {
      {"50100-50000", "inverted"},
      {"50000-50100,50050-50200", "overlap"},
      {"50000-50100,50100", "overlap"},
      {"0-10", "not a port"},
      {"1-65536", "not a port"},
      {"50000-", "not a port"},
      {"-5", "not a port"},
      {"1-2-3", "not a port"},
      {"50000;50001", "not a port"},
      {"fifty", "not a port"},
      {"50000,,50001", "not a port"},
  };
  for (const auto& [text, fault] : invalid) {
    std::vector<PortRange> got = {{9, 9}};
    std::string why;
    EXPECT_FALSE(ParsePassivePorts(text, got, why)) << text;
    EXPECT_NE(why.find(fault), std::string::npos) << text << ": " << why;
    EXPECT_EQ(got, (std::vector<PortRange>{{9, 9}})) << "changed by " << text;
  }
}

TEST(PassiveAddress, FirstMatchingRuleWinsAndTheOwnNetworkKeepsTheLocalAddress) {
  std::vector<PassiveAddressRule> rules;
  std::string why;
  ASSERT_TRUE(ParsePassiveAddress(
      "10.0.0.0/8 = 10.1.2.3; 10.1.0.0/16=10.9.9.9; 2001:db8::/32=198.51.100.1;", rules, why))
      << why;
  const std::pair<const char*, const char*> own[] = {
      {"10.1.2.3", "10.1.2.3"},  // the first match, not the closer one
      {"2001:db8::7", "198.51.100.1"},
      {"::ffff:10.0.0.1", "10.1.2.3"},
      {"192.168.1.1", ""},  // no rule: the local address
  };
  for (const auto& [client, expected] : own) EXPECT_EQ(PassiveAddressFor(rules, client), expected);
  ASSERT_TRUE(ParsePassiveAddress("10.0.0.0/8=10.1.2.3; *=203.0.113.5", rules, why)) << why;
  EXPECT_EQ(PassiveAddressFor(rules, "192.168.1.1"), "203.0.113.5");
  ASSERT_TRUE(ParsePassiveAddress(" 203.0.113.5 ", rules, why)) << why;
  EXPECT_EQ(PassiveAddressFor(rules, "10.1.2.3"), "203.0.113.5");

  const char* invalid[] = {
      "ftp.example.org",         "10.0.0.0/8",       "10.0.0.0/8=::1",
      "10.0.0.0/33=10.1.2.3",    "nowhere=10.1.2.3", "10.0.0.0/8=10.1.2",
      "203.0.113.5; *=10.1.2.3", "*=203.0.113.5=1",  "::1",
      "10.0.0.0/8=10.1.2.3;*",
  };
  for (const char* text : invalid) {
    rules = {{"", "1.2.3.4"}};
    EXPECT_FALSE(ParsePassiveAddress(text, rules, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
    EXPECT_EQ(rules.size(), 1u) << "changed by " << text;
  }
}

TEST(PassivePortWalk, TriesEachFreePortOnceAndSkipsHeldOnesWithoutACall) {
  const std::vector<PortRange> ranges = {{40100, 40102}, {40200, 40201}};
  const std::set<unsigned> all = {40100, 40101, 40102, 40200, 40201};
  std::multiset<unsigned> tried;
  unsigned chosen = 0;
  // A bind that records the port and answers result.
  auto answering = [&](BindResult result) {
    return [&tried, result](unsigned port) {
      tried.insert(port);
      return result;
    };
  };
  auto busy = answering(BindResult::kInUse);
  // A random start walks the whole ranges, wrapping, each port once.
  for (int run = 0; run < 20; ++run) {
    tried.clear();
    EXPECT_EQ(PickPassivePort(ranges, busy, chosen), PortPick::kExhausted);
    EXPECT_EQ(std::set<unsigned>(tried.begin(), tried.end()), all);
    EXPECT_EQ(tried.size(), all.size());
  }
  // Ports bound are held: later walks pass them without a call.
  std::set<unsigned> held;
  for (size_t i = 0; i < all.size(); ++i) {
    tried.clear();
    ASSERT_EQ(PickPassivePort(ranges, answering(BindResult::kBound), chosen), PortPick::kBound);
    EXPECT_TRUE(all.count(chosen));
    EXPECT_TRUE(held.insert(chosen).second) << chosen << " given twice";
    EXPECT_EQ(tried.size(), 1u);
  }
  tried.clear();
  EXPECT_EQ(PickPassivePort(ranges, busy, chosen), PortPick::kExhausted);
  EXPECT_TRUE(tried.empty());
  ReleasePassivePort(40200);
  EXPECT_EQ(PickPassivePort(ranges, busy, chosen), PortPick::kExhausted);
  EXPECT_EQ(tried, std::multiset<unsigned>{40200});
  // Another failure than a port in use ends the walk at once.
  tried.clear();
  EXPECT_EQ(PickPassivePort(ranges, answering(BindResult::kFailed), chosen), PortPick::kFailed);
  EXPECT_EQ(tried.size(), 1u);
  for (unsigned p : all) ReleasePassivePort(p);
}

// Three consecutive ports that 127.0.0.1 can bind, below the ephemeral range.
int FreeRangeStart() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = 20000 + static_cast<int>(rng() % 10000);
    bool free = true;
    for (int p = first; p < first + 3 && free; ++p) {
      int port = p;
      int fd = ListenTcp("127.0.0.1", &port);
      free = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return first;
  }
  return 0;
}

// The port of a 229 reply, or 0.
int Parse229(const Lines& r) {
  std::smatch m;
  if (r.size() != 1 ||
      !std::regex_match(r[0], m,
                        std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\))")))
    return 0;
  return std::stoi(m[1]);
}

class PassiveRangeTest : public TransferFixture {
 protected:
  std::string Settings() override {
    first = FreeRangeStart();
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Network]\r\nPassive Ports=" + std::to_string(first) +
           "-" + std::to_string(first + 2) + "\r\n";
  }
  int first = 0;
};

TEST_F(PassiveRangeTest, PortsStayInTheRangeAndAnExhaustedRangeGets425) {
  ASSERT_NE(first, 0);
  // Another program holds the middle port.
  int middle = first + 1;
  int other = ListenTcp("127.0.0.1", &middle);
  ASSERT_GE(other, 0);
  FtpClient a, b, c;
  LoggedIn(a);
  LoggedIn(b);
  LoggedIn(c);
  std::string address;
  int pa = 0;
  ASSERT_TRUE(ParsePasvReply(a.Command("PASV"), address, pa));
  int pb = Parse229(b.Command("EPSV"));
  EXPECT_EQ(std::set<int>({pa, pb}), std::set<int>({first, first + 2}));
  EXPECT_EQ(c.Command("PASV"), Lines{"425 Can't open passive connection."});
  EXPECT_NE(Log().find("CUserLSock::Prepere(): Every port of Passive Ports " +
                       std::to_string(first) + "-" + std::to_string(first + 2) + " is in use."),
            std::string::npos);
  // A listener's port returns to the range when it has taken its
  // connection, and the transfer runs on it.
  served.Write("a.txt", "alpha\n");
  DataConn d;
  ASSERT_TRUE(d.ConnectTo(pa));
  a.SendLine("RETR a.txt");
  EXPECT_EQ(a.ReadReply().at(0).substr(0, 4), "150 ");
  EXPECT_EQ(d.ReadAll(), "alpha\n");
  EXPECT_EQ(a.ReadReply().at(0).substr(0, 4), "226 ");
  int pc = 0;
  ASSERT_TRUE(ParsePasvReply(c.Command("PASV"), address, pc));
  EXPECT_EQ(pc, pa);
  ::close(other);
}

struct AddressCase {
  const char* setting;
  const char* from;  // the client's loopback address
  const char* announced;
};

class PassiveAddressTest : public TransferFixture, public testing::WithParamInterface<AddressCase> {
 protected:
  std::string Settings() override {
    return std::string("[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Network]\r\nPassive Address=") +
           GetParam().setting + "\r\n";
  }
};

TEST_P(PassiveAddressTest, AnnouncesTheClientsAddressAndTakesTheDataFromTheClient) {
  FtpClient c;
  ASSERT_TRUE(c.Connect(server->Port(), "127.0.0.1", GetParam().from));
  c.ReadReply();
  Lines r = Login(c, "bob", "pw");
  ASSERT_EQ(r.back().substr(0, 4), "230 ");
  std::string address;
  int port = 0;
  ASSERT_TRUE(ParsePasvReply(c.Command("PASV"), address, port));
  EXPECT_EQ(address, GetParam().announced);
  // Whatever was announced, the data connection is the client's own: the
  // address the server sees, as behind NAT.
  served.Write("a.txt", "alpha\n");
  DataConn d;
  ASSERT_TRUE(d.ConnectTo(port, GetParam().from));
  c.SendLine("RETR a.txt");
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  EXPECT_EQ(d.ReadAll(), "alpha\n");
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
}

INSTANTIATE_TEST_SUITE_P(Rules, PassiveAddressTest,
                         testing::Values(AddressCase{"", "127.0.0.1", "127.0.0.1"},
                                         AddressCase{"203.0.113.5", "127.0.0.1", "203.0.113.5"},
                                         AddressCase{"127.0.0.3=198.51.100.1; *=203.0.113.5",
                                                     "127.0.0.3", "198.51.100.1"},
                                         AddressCase{"127.0.0.3=198.51.100.1; *=203.0.113.5",
                                                     "127.0.0.1", "203.0.113.5"},
                                         // A client no rule names is of the server's own network.
                                         AddressCase{"10.0.0.0/8=10.1.2.3", "127.0.0.1",
                                                     "127.0.0.1"}));
}  // namespace

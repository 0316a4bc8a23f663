// Two server processes behind Debian's haproxy on loopback, as a load
// balancer runs them: one served tree and one account source for both,
// haproxy forwarding the control port round robin and each instance's own
// passive range, every connection with a PROXY v2 header. The clients come
// from addresses of their own (127.0.0.5 and up), haproxy from 127.0.0.9;
// each instance must see the clients' addresses, never haproxy's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "client_site.h"
#include "support/ftp_client.h"

namespace fs = std::filesystem;

namespace {
using Lines = std::vector<std::string>;
constexpr const char* kBalancer = "127.0.0.1";  // where clients connect
constexpr const char* kHaproxySource = "127.0.0.9";

// n consecutive ports below the ephemeral range that every address given
// can bind.
int FreeRange(int n, std::initializer_list<const char*> hosts) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    int first = 20000 + static_cast<int>(rng() % 12000);
    bool free = true;
    for (int p = first; p < first + n && free; ++p)
      for (const char* h : hosts) {
        int port = p;
        int fd = ListenTcp(h, &port);
        free = free && fd >= 0;
        if (fd >= 0) ::close(fd);
      }
    if (free) return first;
  }
  return 0;
}

// Whether a socket listens on the IPv4 port (from /proc/net/tcp: state 0A).
bool Listening(int port) {
  std::istringstream lines(ReadAll("/proc/net/tcp"));
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

std::string Range(int first, int n) {
  return std::to_string(first) + "-" + std::to_string(first + n - 1);
}

// haproxy in the foreground with its configuration file; killed at the end.
class Haproxy {
 public:
  Haproxy(const std::string& config, const std::string& errFile) {
    m_Pid = fork();
    if (m_Pid == 0) {
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 1);
      dup2(err, 2);
      execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Haproxy() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGTERM);
    waitpid(m_Pid, nullptr, 0);
  }

 private:
  pid_t m_Pid = -1;
};

class HaproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    if (RunBounded("command -v haproxy", 10, &out) != 0)
      GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    served = site.Path() + "/ftp";
    WriteAll(served + "/pub/down.bin", Pattern(200000, 3));
    fs::create_directories(served + "/incoming");
    // One account source for both instances: the same file imported into each.
    site.Write("accounts.json", R"({"users": [{"name": "demo", "password": "demo",
      "class": "User", "paths": [{"path": ")" +
                                    served +
                                    R"(", "root": true, "home": true, "map": true,
      "recursive": true, "read": true, "list": true, "write": true, "create": true}]}]})");
    frontPort = FreeLoopbackPort();
    const char* bin = std::getenv("VIREO_BIN");
    if (!bin || !*bin) bin = VIREO_BIN_DEFAULT;
    std::string backends, dataFrontends;
    for (int i = 0; i < 2; ++i) {
      Instance& in = instances[i];
      in.address = i == 0 ? "127.0.0.2" : "127.0.0.3";
      in.work = site.Path() + "/work" + std::to_string(i);
      in.port = FreeLoopbackPort();
      in.range = FreeRange(3, {kBalancer, in.address.c_str()});
      ASSERT_NE(in.range, 0);
      // The first instance announces the address the client connected to
      // (the header's), the second names it.
      site.Write(
          "work" + std::to_string(i) + "/RozEverar.ini",
          "[Options Tab]\r\nGo Online=1\r\n[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(in.port) +
              "\r\n[Network]\r\nIPv6=0\r\nProxy Protocol From=" + kHaproxySource +
              "\r\nPassive Ports=" + Range(in.range, 3) + "\r\n" +
              (i == 1 ? "Passive Address=" + std::string(kBalancer) + "\r\n" : ""));
      ASSERT_EQ(RunBounded(std::string(bin) + " --workdir " + in.work + " accounts import " +
                               site.Path() + "/accounts.json",
                           30, &out),
                0)
          << out;
      in.server = std::make_unique<VireoProcess>(in.work, std::vector<std::string>{"--no-console"});
      ASSERT_TRUE(VireoProcess::WaitListening(in.port)) << in.server->Stderr();
      std::string name = "i" + std::to_string(i);
      backends += "  server " + name + " " + in.address + ":" + std::to_string(in.port) +
                  " send-proxy-v2 source " + kHaproxySource + "\n";
      // The instance's passive range, to the same port on the instance.
      dataFrontends += "frontend data_" + name + "\n  bind " + kBalancer + ":" +
                       Range(in.range, 3) + "\n  default_backend data_" + name + "\nbackend data_" +
                       name + "\n  server " + name + " " + in.address + " send-proxy-v2 source " +
                       kHaproxySource + "\n";
    }
    site.Write("haproxy.cfg",
               "global\n  maxconn 200\n"
               "defaults\n  mode tcp\n  timeout connect 5s\n"
               "  timeout client 30s\n  timeout server 30s\n"
               "frontend ftp\n  bind " +
                   std::string(kBalancer) + ":" + std::to_string(frontPort) +
                   "\n  default_backend instances\n"
                   "backend instances\n  balance roundrobin\n" +
                   backends + dataFrontends);
    haproxy = std::make_unique<Haproxy>(site.Path() + "/haproxy.cfg", site.Path() + "/haproxy.err");
    // Listening once the kernel lists the port as listening (a test
    // connection would go to an instance and move the round robin on).
    bool listening = false;
    for (int i = 0; i < 250 && !listening; ++i) {
      listening = Listening(frontPort);
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(listening) << ReadAll(site.Path() + "/haproxy.err");
  }
  void TearDown() override {
    haproxy.reset();
    for (auto& in : instances)
      if (in.server) {
        in.server->Signal(SIGTERM);
        EXPECT_EQ(in.server->Wait(10000), 0) << in.server->Stderr();
      }
  }
  // The passive data connection of a 227 reply, from `from`, to the
  // address it names; -1 when the reply is none. *port receives its port.
  int OpenPassive(FtpClient& c, const std::string& from, int* port) {
    std::string host;
    if (!ParsePasvReply(c.Command("PASV"), host, *port)) return -1;
    return ConnectTcp(host, *port, from);
  }
  static std::string Drain(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    ::close(fd);
    return got;
  }

  struct Instance {
    std::string address, work;
    int port = 0, range = 0;
    std::unique_ptr<VireoProcess> server;
  };
  TempSite site;
  std::string served;
  int frontPort = 0;
  Instance instances[2];
  std::unique_ptr<Haproxy> haproxy;
};

TEST_F(HaproxyTest, TwoInstancesSeeTheClientsThroughTheBalancer) {
  // Sessions from new addresses until round robin has given each instance
  // one (the second session does, unless the balancer's order starts
  // otherwise: bounded).
  std::set<int> rangesUsed;
  for (int k = 0; k < 4 && (k < 2 || rangesUsed.size() < 2); ++k) {
    const std::string from = "127.0.0." + std::to_string(5 + k);
    SCOPED_TRACE(from);
    FtpClient c;
    ASSERT_TRUE(c.Connect(frontPort, kBalancer, from));
    ASSERT_EQ(c.ReadReply().back(), "220 Please enter your user name.");
    ASSERT_EQ(c.Command("USER demo").back().substr(0, 4), "331 ");
    ASSERT_EQ(c.Command("PASS demo").back().substr(0, 4), "230 ");
    Lines who = c.Command("SITE WHO");
    std::string whoText;
    for (auto& l : who) whoText += l + "\n";
    EXPECT_NE(whoText.find(from), std::string::npos) << whoText;
    EXPECT_EQ(whoText.find(kHaproxySource), std::string::npos) << whoText;

    int port = 0;
    int fd = OpenPassive(c, from, &port);
    ASSERT_GE(fd, 0);
    for (auto& in : instances)
      if (port >= in.range && port < in.range + 3) rangesUsed.insert(in.range);
    c.SendLine("LIST /pub");
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
    EXPECT_NE(Drain(fd).find("down.bin"), std::string::npos);
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");

    ASSERT_EQ(c.Command("TYPE I").at(0).substr(0, 4), "200 ");
    fd = OpenPassive(c, from, &port);
    ASSERT_GE(fd, 0);
    c.SendLine("RETR /pub/down.bin");
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
    EXPECT_EQ(Drain(fd), Pattern(200000, 3));
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");

    fd = OpenPassive(c, from, &port);
    ASSERT_GE(fd, 0);
    std::string name = "/incoming/up" + std::to_string(k) + ".bin";
    c.SendLine("STOR " + name);
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
    std::string up = Pattern(150000, 10 + k);
    for (size_t off = 0; off < up.size();) {
      ssize_t n = ::send(fd, up.data() + off, up.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
    ::close(fd);
    EXPECT_EQ(c.ReadReply(10000).at(0).substr(0, 4), "226 ");
    EXPECT_TRUE(SameBytes(served + name, up));
    c.Command("QUIT");
  }
  // Round robin gave each instance one of the clients; a real client
  // (curl, passive, from its own address) goes through as well.
  EXPECT_EQ(rangesUsed.size(), 2u);
  std::string out;
  EXPECT_EQ(RunBounded("curl -sS --connect-timeout 10 --max-time 60 --interface 127.0.0.10 "
                       "-u demo:demo ftp://" +
                           std::string(kBalancer) + ":" + std::to_string(frontPort) +
                           "/pub/down.bin -o " + site.Path() + "/curl.bin",
                       90, &out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(site.Path() + "/curl.bin", Pattern(200000, 3)));
  for (auto& in : instances) {
    in.server->Signal(SIGTERM);
    EXPECT_EQ(in.server->Wait(10000), 0);
    in.server.reset();
    std::string log = ReadAll(in.work + "/LogFile.txt");
    EXPECT_EQ(log.find("User from 127.0.0.9"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("User from 127\\.0\\.0\\.[5-8] logged in")))
        << log;
  }
}
}  // namespace

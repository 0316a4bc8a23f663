// Clients that ask for listings of a large directory and never read them:
// the server process keeps one listing text per control connection, however
// many listings the connections ask for, so its memory stays bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/test_server.h"

namespace {

// The proportional set size of a process in KiB (the resident size where
// the kernel does not give it); -1 when it cannot be read.
long MemoryKib(int pid) {
  for (const char* file : {"smaps_rollup", "status"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string key;
    long value;
    while (f >> key) {
      if (key == "Pss:" || key == "VmRSS:") {
        if (f >> value) return value;
      }
    }
  }
  return -1;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ListingMemory, ListingsNobodyReadsHoldOneTextPerConnection) {
  // The sanitizer keeps freed memory in quarantine: its figures say nothing.
  if (kAddressSanitizer) GTEST_SKIP() << "memory figures are not meaningful under AddressSanitizer";
  constexpr int kFiles = 100000, kConnections = 4, kRounds = 6;
  TempSite site;
  const std::string work = site.Path() + "/work", served = site.Path() + "/ftp";
  mkdir(work.c_str(), 0755);
  mkdir(served.c_str(), 0755);
  char name[64];
  for (int i = 0; i < kFiles; ++i) {
    snprintf(name, sizeof name, "%s/file-%07d.dat", served.c_str(), i);
    close(open(name, O_CREAT | O_WRONLY, 0644));
  }
  // A line of the long listing: the fixed fields and the name.
  const long listingKib = kFiles * (56 + 16) / 1024;
  const int port = FreeLoopbackPort();
  std::ofstream(work + "/RozEverar.ini")
      << "[Options Tab]\r\nGo Online=1\r\n[IS_CONSOLE]\r\nCK_PORT=" << port << "\r\n";
  std::ofstream(site.Path() + "/users.json")
      << R"({"users": [{"name": "u", "password": "pw", "paths": [{"path": ")" << served
      << R"(", "root": true, "home": true, "map": true, "recursive": true, "read": true,
         "list": true}]}]})";
  {
    VireoProcess tool(work, {"accounts", "import", site.Path() + "/users.json"});
    ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();
  }
  VireoProcess p(work, {"--no-console"});
  ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
  const long before = MemoryKib(p.Pid());
  ASSERT_GT(before, 0);

  // Each connection: rounds of PASV, connect, LIST, never reading the data,
  // as long as the server answers.
  std::vector<std::unique_ptr<FtpClient>> clients;
  std::vector<std::vector<int>> dataFds(kConnections);
  std::vector<int> delivered(kConnections, 0);
  std::vector<std::thread> threads;
  // Every client exists before the first thread reads the vector.
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<FtpClient>());
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      FtpClient& c = *clients[i];
      if (!c.Connect(port) || c.ReadReply(30000).empty()) return;
      c.Command("USER u", 30000);
      auto login = c.Command("PASS pw", 30000);  // a full-cost password hash
      if (login.empty() || login.back().rfind("230 ", 0) != 0) return;
      for (int r = 0; r < kRounds; ++r) {
        auto pasv = c.Command("PASV", 3000);
        if (pasv.empty() || pasv.back().rfind("227 ", 0) != 0) break;
        int fd = ConnectPassive(pasv.back(), 4096);
        if (fd < 0) break;
        dataFds[i].push_back(fd);
        // The first listing comes after those of the other connections
        // queued before it; a later one waits for the first text's send
        // (which never ends here).
        auto reply = c.Command("LIST", r == 0 ? 60000 : 3000);
        if (reply.empty() || reply.back().rfind("150 ", 0) != 0) break;
        ++delivered[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  usleep(300000);
  const long after = MemoryKib(p.Pid());
  int total = 0;
  for (int n : delivered) total += n;
  // One listing per connection went out; the next ones wait for it.
  EXPECT_EQ(total, kConnections) << "listings delivered";
  // Without the bound every round's text stays: kConnections * kRounds.
  EXPECT_LT(after - before, (kConnections + 3) * listingKib)
      << "memory grew from " << before << " KiB to " << after << " KiB; one listing is about "
      << listingKib << " KiB";
  for (auto& fds : dataFds)
    for (int fd : fds) close(fd);
  clients.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20000), 0);
}

// End-to-end LIST: a vireo server in its own process serves a directory of
// 10,000 or 100,000 files, with the virtual file system off and on; one
// client logs in and times each LIST from the command to the last byte of
// the data connection, while a second client measures NOOP round trips
// (p99) during the listings. Set VIREO_BIN to the server binary (default:
// ../vireo beside this program) and VIREO_SERVER_CPU to pin the server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A control connection with a line buffer; every read is bounded in time.
class Control {
 public:
  explicit Control(int port) : m_Fd(Connect(port)) {}
  ~Control() {
    if (m_Fd >= 0) close(m_Fd);
  }
  bool Ok() const { return m_Fd >= 0; }
  // The last line of the next complete reply ("" on time-out or close).
  std::string Reply() {
    for (;;) {
      size_t eol = m_Buf.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = m_Buf.substr(0, eol);
        m_Buf.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == ' ') return line;
        continue;
      }
      pollfd p{m_Fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return "";
      char buf[4096];
      ssize_t n = read(m_Fd, buf, sizeof buf);
      if (n <= 0) return "";
      m_Buf.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Command(const std::string& line) {
    Send(line);
    return Reply();
  }
  void Send(const std::string& line) {
    std::string l = line + "\r\n";
    (void)!write(m_Fd, l.data(), l.size());
  }

 private:
  int m_Fd;
  std::string m_Buf;
};

std::string ServerBinary() {
  if (const char* bin = getenv("VIREO_BIN")) return bin;
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "vireo").string();
}

int Run(const std::vector<std::string>& args, bool wait) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One server with its site and served directory; stopped and removed at exit.
struct Site {
  std::string work, served;
  int port = 0;
  pid_t pid = -1;
  bool ok = false;

  Site(int files, bool vfs, int depth = 0) {
    char w[] = "/tmp/vireo-listbench-XXXXXX";
    char s[] = "/tmp/vireo-listserved-XXXXXX";
    work = mkdtemp(w);
    served = mkdtemp(s);
    std::string chain = served;
    for (int i = 0; i < depth; ++i) {
      chain += "/s";
      mkdir(chain.c_str(), 0755);
    }
    for (int i = 0; i < files; ++i) {
      int fd = open((served + "/file-" + std::to_string(i) + ".dat").c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!ftruncate(fd, 1000 + i);
        close(fd);
      }
    }
    port = FreePort();
    std::string dos = "c:" + served;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    std::ofstream(work + "/RozEverar.ini")
        << "[IS_CONSOLE]\r\nCK_PORT=" << port << "\r\n[Options Tab]\r\n"
        << (vfs ? "Autostart VfSys=1\r\nVfSys Path=" + dos + ",pub\r\n" : "")
        << (geteuid() == 0 ? "[Service]\r\nAllow Root=1\r\n" : "");
    std::ofstream(work + "/in.json")
        << R"({"users": [{"name": "bench", "password": "pw", "paths": [{"path": ")" << served
        << R"(", "root": true, "home": true, "map": true, "recursive": true, "read": true,
               "list": true}]}]})";
    const std::string bin = ServerBinary();
    if (Run({bin, "--workdir", work, "accounts", "import", work + "/in.json"}, true) != 0) return;
    const char* cpu = getenv("VIREO_SERVER_CPU");
    if (cpu)
      pid = Run({"taskset", "-c", cpu, bin, "--workdir", work, "--no-console"}, false);
    else
      pid = Run({bin, "--workdir", work, "--no-console"}, false);
    for (int i = 0; i < 500 && !ok; ++i) {
      int fd = Connect(port);
      ok = fd >= 0;
      if (fd >= 0) close(fd);
      if (!ok) usleep(20000);
    }
  }
  ~Site() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(served, ec);
  }
  // A logged-in control connection, or null.
  std::unique_ptr<Control> Login() const {
    auto c = std::make_unique<Control>(port);
    if (!c->Ok() || c->Reply().rfind("220", 0) != 0) return nullptr;
    if (c->Command("USER bench").rfind("331", 0) != 0) return nullptr;
    if (c->Command("PASS pw").rfind("230", 0) != 0) return nullptr;
    if (c->Command("TYPE I").rfind("200", 0) != 0) return nullptr;
    return c;
  }
};

Site& SiteFor(int files, bool vfs, int depth = 0) {
  static std::map<std::tuple<int, bool, int>, std::unique_ptr<Site>> sites;
  auto& s = sites[{files, vfs, depth}];
  if (!s) s = std::make_unique<Site>(files, vfs, depth);
  return *s;
}

// One listing command over a passive data connection: bytes received, or -1.
long ListOnce(Control& c, double& seconds, const std::string& command = "LIST") {
  std::string pasv = c.Command("PASV");
  size_t open = pasv.find('(');
  unsigned h[4], p1, p2;
  if (open == std::string::npos ||
      sscanf(pasv.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6)
    return -1;
  int fd = Connect(static_cast<int>(p1 * 256 + p2));
  if (fd < 0) return -1;
  auto start = Clock::now();
  c.Send(command);
  long bytes = 0;
  char buf[1 << 16];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes += n;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  if (c.Reply().rfind("150", 0) != 0 || c.Reply().rfind("226", 0) != 0) return -1;
  return bytes;
}

void BM_ListOverDataConnection(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const bool vfs = state.range(1) != 0;
  Site& site = SiteFor(files, vfs);
  auto c = site.ok ? site.Login() : nullptr;
  auto other = site.ok ? site.Login() : nullptr;
  if (!c || !other) {
    state.SkipWithError("server did not start or refused the login");
    return;
  }
  // NOOP round trips of another client while the listings run.
  std::atomic<bool> stop{false};
  std::vector<double> noops;
  std::thread prober([&] {
    while (!stop && noops.size() < 1000000) {
      auto t = Clock::now();
      if (other->Command("NOOP").rfind("200", 0) != 0) break;
      noops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  long bytes = 0;
  for (auto _ : state) {
    double seconds = 0;
    bytes = ListOnce(*c, seconds);
    if (bytes < 0) {
      state.SkipWithError("LIST failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  stop = true;
  prober.join();
  std::sort(noops.begin(), noops.end());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  if (!noops.empty()) {
    state.counters["noop_p99_ms"] = noops[std::min(noops.size() - 1, noops.size() * 99 / 100)];
    state.counters["noops"] = static_cast<double>(noops.size());
  }
}

void BM_RecursiveListOfDeepTree(benchmark::State& state) {
  Site& site = SiteFor(0, false, static_cast<int>(state.range(0)));
  auto c = site.ok ? site.Login() : nullptr;
  if (!c) {
    state.SkipWithError("server did not start or refused the login");
    return;
  }
  long bytes = 0;
  for (auto _ : state) {
    double seconds = 0;
    bytes = ListOnce(*c, seconds, "LIST -R");
    if (bytes < 0) {
      state.SkipWithError("LIST -R failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_RecursiveListOfDeepTree)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(800)
    ->ArgNames({"depth"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

BENCHMARK(BM_ListOverDataConnection)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"files", "vfs"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

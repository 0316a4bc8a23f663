// FTP control-connection load generator.
//   ftp_load sessions [--port P --pid PID] [--count N] [--parallel K]
//       N clients (default 20000), K at a time (default 100): connect, read
//       the 220 greeting, QUIT, read the reply, close. Prints sessions/s
//       and the greeting latency p50/p99 (from connect to the whole reply).
//   ftp_load logins [--port P --pid PID] [--count N] [--parallel K]
//                   [--user U --pass W]
//       The same sessions with a login between greeting and QUIT: USER,
//       and PASS when the server asks for one (331). Without --user the
//       server started here is logged into as "mail" with an e-mail address.
//   With --limits 1 (sessions, logins) the server started here has the
//   per-address limits and the bans on, none of them refusing the load.
//   ftp_load idle [--port P --pid PID] [--count N] [--noops M] [--parallel K]
//                 [--user U --pass W]
//       N greeted connections (default 10000) kept open, logged in when a
//       user is given; prints the server's PSS rise per connection
//       (smaps_rollup) and the NOOP round trip p50/p99 over M NOOPs
//       (default 2000) while all are open; connections are opened K at a
//       time (default 100).
//   ftp_load retr|stor [--port P --pid PID] [--mib M] [--runs R] [--parallel K] [--dir D]
//       Downloads / uploads one file of M MiB (default 1024) in passive binary
//       mode, R times (default 3); prints MB/s and the server's CPU seconds
//       per GiB (from /proc, the whole process tree), median of the runs.
//       With K above 1 (default 1) each run is K such transfers at once,
//       one session each, and MB/s is their aggregate.
//   ftp_load small [--port P --pid PID] [--count N] [--parallel K] [--seconds S] [--dir D]
//       N downloads (default 20000) of a 4 KiB file over K clients (default
//       10, logged in before the clock starts), each RETR on a new passive
//       data connection, stopping
//       after S seconds (default 600) if N are not done; prints transfers/s.
//   ftp_load hash [--port P --pid PID] [--mib M] [--runs R] [--gib G] [--dir D]
//       HASH (SHA-256) of big.bin (M MiB) R times, then once of a sparse
//       file of G GiB (default 10; 0 leaves it out), while another logged-in
//       client sends NOOPs (one every millisecond); prints MB/s of the hash
//       (median) and the NOOP round trip p50/p99 during it, beside the NOOP
//       round trip with no hash running.
// The transfer modes log in as --user/--pass (default bench/bench; the
// server started here has that account) and
// use the files big.bin (M MiB) and small.bin (4 KiB) in the served
// directory D (default /dev/shm/vireo-bench, created with the files when
// missing); uploads go to up.bin there. --cwd C changes to the directory C
// after the log-in (D is then that directory as this process sees it).
// Without --port a vireo server is started in a temporary site on a free
// port, with the accounts "mail" (any e-mail address as password) and "pw"
// (password "secret"). VIREO_PASSWORD_CACHE=0 in the environment turns its
// cache of successful password verifications off. The open-file limit of
// this process is raised to its hard limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
int g_Port = 0;
int g_Pid = 0;
pid_t g_Child = -1;
std::string g_Site;
std::string g_Served;
std::string g_User, g_Pass;
std::string g_Dir;      // served directory of the transfer modes
std::string g_Cwd;      // --cwd: directory changed to after the log-in
bool g_Limits = false;  // --limits 1: abuse control on in the server started here

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void RaiseFdLimit() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int ConnectNb() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(20000);
  }
  return false;
}

void StartVireo(const char* self) {
  char tmpl[] = "/tmp/vireo-bench-XXXXXX";
  g_Site = mkdtemp(tmpl);
  char served[] = "/tmp/vireo-bench-served-XXXXXX";
  g_Served = mkdtemp(served);  // outside the site: clients never reach the site itself
  g_Port = FreePort();
  std::ofstream(g_Site + "/RozEverar.ini")
      << "[IS_CONSOLE]\r\nCK_PORT=" << g_Port
      << "\r\nCK_NOANON=0\r\nCK_MAXUSERS=1000000\r\nCK_MAXANON=1000000\r\n"
      << (geteuid() == 0 ? "[Service]\r\nAllow Root=1\r\n" : "");
  if (g_Limits) {
    // Every check runs and none refuses: limits above the load, scoring on
    // (loopback included), and a thousand bans of other addresses in force.
    std::ofstream(g_Site + "/RozEverar.ini", std::ios::app)
        << "[Network]\r\nMax Connections Per IP=1000\r\nMax Connections Per IP Per "
           "Minute=1000000\r\nBan Threshold=10\r\nBan Loopback=1\r\n";
    std::ofstream bans(g_Site + "/bans.txt");
    long end = static_cast<long>(time(nullptr)) + 86400;
    for (int i = 0; i < 1000; ++i)
      bans << "10.7." << i / 250 << "." << i % 250 << " " << end << " 1 10\n";
  }
  std::ofstream(g_Site + "/sysmsg0.txt") << "Benchmark site.\r\n";
  std::string root = "{\"path\": \"" + g_Served +
                     "\", \"root\": true, \"home\": true, \"map\": true, \"recursive\": true, "
                     "\"read\": true, \"list\": true}";
  std::ofstream(g_Site + "/accounts.json")
      << "{\"users\": [{\"name\": \"mail\", \"useEmail\": true, \"validateEmail\": true, "
         "\"paths\": ["
      << root << "]}, {\"name\": \"pw\", \"password\": \"secret\", \"paths\": [" << root << "]}]}";
  const char* bin = getenv("VIREO_BIN");
  if (!bin) bin = VIREO_BIN_DEFAULT;
  if (!g_Dir.empty()) {
    std::ofstream(g_Site + "/bench.json")
        << R"({"users": [{"name": "bench", "password": "bench", "paths": [{"path": ")" << g_Dir
        << R"(", "root": true, "home": true, "map": true, "recursive": true, "read": true, )"
        << R"("list": true, "write": true, "delete": true, "create": true}]}]})";
    std::string cmd = std::string(bin) + " --workdir " + g_Site + " accounts import " + g_Site +
                      "/bench.json >/dev/null";
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "%s: accounts import failed\n", self);
      exit(1);
    }
  }
  std::string import = std::string(bin) + " --workdir " + g_Site + " accounts import " + g_Site +
                       "/accounts.json >/dev/null";
  if (system(import.c_str()) != 0) {
    fprintf(stderr, "%s: accounts import failed\n", self);
    exit(1);
  }
  g_Child = fork();
  if (g_Child == 0) {
    const char* cpu = getenv("VIREO_SERVER_CPU");
    if (cpu)
      execlp("taskset", "taskset", "-c", cpu, bin, "--workdir", g_Site.c_str(), "--no-console",
             nullptr);
    execl(bin, bin, "--workdir", g_Site.c_str(), "--no-console", nullptr);
    _exit(127);
  }
  g_Pid = g_Child;
  if (!WaitListening(g_Port)) {
    fprintf(stderr, "server did not start\n");
    exit(1);
  }
}

void StopVireo() {
  if (g_Child <= 0) return;
  kill(g_Child, SIGTERM);
  waitpid(g_Child, nullptr, 0);
  std::string cmd = "rm -rf " + g_Site + " " + g_Served;
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_Site.c_str());
}

// Complete FTP reply at the start of buf: its length, 0 while incomplete.
size_t ReplyLength(const std::string& buf) {
  size_t pos = 0;
  std::string code;
  while (true) {
    size_t eol = buf.find("\r\n", pos);
    if (eol == std::string::npos) return 0;
    std::string_view line(buf.data() + pos, eol - pos);
    if (code.empty()) {
      if (line.size() < 3) return eol + 2;
      code = std::string(line.substr(0, 3));
      if (line.size() < 4 || line[3] != '-') return eol + 2;
    } else if (line.size() >= 4 && line.substr(0, 3) == code && line[3] == ' ') {
      return eol + 2;
    }
    pos = eol + 2;
  }
}

long PssOne(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key, rest;
  long v;
  while (in >> key) {
    if (key == "Pss:") {
      in >> v;
      return v;
    }
    std::getline(in, rest);
  }
  return 0;
}

int ParentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t r = line.rfind(')');
  if (r == std::string::npos) return 0;
  int ppid = 0;
  char state;
  sscanf(line.c_str() + r + 1, " %c %d", &state, &ppid);
  return ppid;
}

// Proportional set size of pid and every process below it (a forking
// server's sessions count too), in KiB.
long PssKb(int pid) {
  long sum = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int p = atoi(e.path().filename().c_str());
    if (p <= 0) continue;
    for (int q = p, depth = 0; q > 1 && depth < 8; q = ParentOf(q), ++depth)
      if (q == pid) {
        sum += PssOne(p);
        break;
      }
  }
  return sum;
}

double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

struct Slot {
  int fd = -1;
  int phase = 0;  // 0 connecting/greeting, 1 USER sent, 2 PASS sent, 3 QUIT sent
  std::string buf;
  Clock::time_point start;
};

void SendLine(int fd, const std::string& line) {
  std::string l = line + "\r\n";
  send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

// The reply that moves a session on: the next phase and line to send, or
// phase -1 for an unexpected reply.
int NextPhase(int phase, const std::string& reply, bool login, std::string& line) {
  int code = atoi(reply.substr(0, 3).c_str());
  if (phase == 0 && code == 220 && login) {
    line = "USER " + g_User;
    return 1;
  }
  if (phase == 1 && code == 331) {
    line = "PASS " + g_Pass;
    return 2;
  }
  if ((phase == 0 && code == 220) || ((phase == 1 || phase == 2) && code == 230)) {
    line = "QUIT";
    return 3;
  }
  return -1;
}

int Sessions(int count, int parallel, bool login) {
  int ep = epoll_create1(0);
  std::vector<Slot> slots(parallel);
  std::vector<double> lat;
  lat.reserve(count);
  int started = 0, done = 0, failed = 0;
  auto open = [&](int i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = ConnectNb();
    s.start = Clock::now();
    if (s.fd < 0) {
      ++failed;
      return;
    }
    epoll_event e{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &e);
    ++started;
  };
  auto t0 = Clock::now();
  for (int i = 0; i < parallel && started < count; ++i) open(i);
  std::vector<epoll_event> evs(parallel);
  char buf[8192];
  while (done + failed < count) {
    int n = epoll_wait(ep, evs.data(), parallel, 5000);
    if (n <= 0) {
      fprintf(stderr, "stalled: %d done\n", done);
      break;
    }
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(evs[k].data.u32);
      Slot& s = slots[i];
      ssize_t r = recv(s.fd, buf, sizeof buf, 0);
      bool finish = false;
      if (r <= 0) {
        finish = true;
        if (s.phase != 3)
          ++failed;
        else
          ++done;  // closed right after QUIT
      } else {
        s.buf.append(buf, static_cast<size_t>(r));
        size_t len;
        while (!finish && (len = ReplyLength(s.buf)) != 0) {
          std::string reply = s.buf.substr(0, len);
          s.buf.erase(0, len);
          if (s.phase == 3) {
            finish = true;
            ++done;
            break;
          }
          std::string line;
          int next = NextPhase(s.phase, reply, login, line);
          if (next < 0) {
            if (failed == 0) fprintf(stderr, "unexpected reply: %s", reply.c_str());
            finish = true;
            ++failed;
            break;
          }
          // The latency of the greeting, or of the whole login.
          if (next == 3) lat.push_back(Ms(Clock::now() - s.start));
          s.phase = next;
          SendLine(s.fd, line);
        }
      }
      if (finish) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        close(s.fd);
        s.fd = -1;
        if (started < count) open(i);
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("cores: %u\n", std::thread::hardware_concurrency());
  const char* what = login ? "login" : "greeting";
  printf("| sessions | parallel | seconds | sessions/s | %s p50 ms | %s p99 ms | failed |\n", what,
         what);
  printf("|---|---|---|---|---|---|---|\n");
  printf("| %d | %d | %.2f | %.0f | %.3f | %.3f | %d |\n", done, parallel, secs, done / secs,
         Pct(lat, 0.50), Pct(lat, 0.99), failed);
  return failed ? 1 : 0;
}

bool ReadReplyBlocking(int fd, std::string& buf, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char tmp[4096];
  while (true) {
    size_t len = ReplyLength(buf);
    if (len) {
      buf.erase(0, len);
      return true;
    }
    int left = static_cast<int>(Ms(deadline - Clock::now()));
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
}

// USER and PASS on a blocking connection; true when logged in.
bool LoginBlocking(int fd, std::string& buf) {
  SendLine(fd, "USER " + g_User);
  if (!ReadReplyBlocking(fd, buf, 30000)) return false;
  SendLine(fd, "PASS " + g_Pass);
  return ReadReplyBlocking(fd, buf, 30000);
}

int Idle(int count, int noops, int batchSize) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long base = PssKb(g_Pid);
  std::vector<int> fds;
  std::vector<std::string> bufs;
  fds.reserve(count);
  // Open in batches of 100, each greeted before the next batch.
  for (int opened = 0; opened < count;) {
    int batch = std::min(batchSize, count - opened);
    std::vector<int> now;
    for (int i = 0; i < batch; ++i) {
      int fd = ConnectNb();
      if (fd < 0) {
        fprintf(stderr, "connect failed after %d: %s\n", opened + i, strerror(errno));
        return 1;
      }
      now.push_back(fd);
    }
    for (int fd : now) {
      int fl = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      std::string b;
      if (!ReadReplyBlocking(fd, b, 30000) || (!g_User.empty() && !LoginBlocking(fd, b))) {
        fprintf(stderr, "no greeting or login after %zu connections\n", fds.size());
        return 1;
      }
      fds.push_back(fd);
      bufs.push_back(b);
    }
    opened += batch;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long full = PssKb(g_Pid);
  std::mt19937 rng(42);
  std::vector<double> rtt;
  for (int i = 0; i < noops; ++i) {
    size_t k = rng() % fds.size();
    auto t = Clock::now();
    send(fds[k], "NOOP\r\n", 6, MSG_NOSIGNAL);
    if (!ReadReplyBlocking(fds[k], bufs[k], 5000)) {
      fprintf(stderr, "NOOP got no reply\n");
      return 1;
    }
    rtt.push_back(Ms(Clock::now() - t));
  }
  printf("cores: %u\n", std::thread::hardware_concurrency());
  printf(
      "| connections | PSS idle KiB | PSS with all KiB | KiB per connection | NOOP p50 ms | NOOP "
      "p99 ms |\n");
  printf("|---|---|---|---|---|---|\n");
  printf("| %d | %ld | %ld | %.2f | %.3f | %.3f |\n", count, base, full,
         static_cast<double>(full - base) / count, Pct(rtt, 0.5), Pct(rtt, 0.99));
  for (int fd : fds) close(fd);
  return 0;
}

// ---- transfers ----

struct Ctl {
  int fd = -1;
  std::string buf;
  std::string last;  // text of the last reply
};

int ConnectBlocking(int port) {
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

// Reads one reply into c.last; false on time-out or close.
bool Reply(Ctl& c, int timeoutMs = 30000) {
  std::string before = c.buf;
  size_t len;
  char tmp[4096];
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!(len = ReplyLength(c.buf))) {
    int left = static_cast<int>(Ms(deadline - Clock::now()));
    pollfd p{c.fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    c.buf.append(tmp, static_cast<size_t>(r));
  }
  c.last = c.buf.substr(0, len);
  c.buf.erase(0, len);
  return true;
}

bool Cmd(Ctl& c, const std::string& line, const char* expect) {
  std::string l = line + "\r\n";
  send(c.fd, l.data(), l.size(), MSG_NOSIGNAL);
  if (!Reply(c)) return false;
  if (c.last.compare(0, 3, expect) != 0) {
    fprintf(stderr, "%s -> %s", line.c_str(), c.last.c_str());
    return false;
  }
  return true;
}

bool Session(Ctl& c, const std::string& user, const std::string& pass) {
  c.fd = ConnectBlocking(g_Port);
  return c.fd >= 0 && Reply(c) && Cmd(c, "USER " + user, "331") && Cmd(c, "PASS " + pass, "230") &&
         Cmd(c, "TYPE I", "200") && (g_Cwd.empty() || Cmd(c, "CWD " + g_Cwd, "250"));
}

// PASV and the connection to the port it names; -1 on failure.
int Pasv(Ctl& c) {
  if (!Cmd(c, "PASV", "227")) return -1;
  size_t open = c.last.find('(');
  int h[6] = {0};
  if (open == std::string::npos || sscanf(c.last.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &h[0],
                                          &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
    return -1;
  return ConnectBlocking(h[4] * 256 + h[5]);
}

// CPU seconds of pid and its children (user + system).
double CpuSeconds(int pid) {
  double sum = 0;
  long tick = sysconf(_SC_CLK_TCK);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int p = atoi(e.path().filename().c_str());
    if (p <= 0) continue;
    bool below = false;
    for (int q = p, depth = 0; q > 1 && depth < 8; q = ParentOf(q), ++depth)
      if (q == pid) {
        below = true;
        break;
      }
    if (!below) continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t r = line.rfind(')');
    if (r == std::string::npos) continue;
    std::istringstream rest(line.substr(r + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // Fields after the name: state is 0; utime 11, stime 12, cutime 13, cstime 14.
    if (fields.size() > 14)
      sum += (atof(fields[11].c_str()) + atof(fields[12].c_str()) + atof(fields[13].c_str()) +
              atof(fields[14].c_str())) /
             static_cast<double>(tick);
  }
  return sum;
}

void MakeFile(const std::string& path, uint64_t size) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  close(fd);
}

// One data stream of a transfer run: a logged-in session with its passive
// data connection open, the command not sent yet.
struct Stream {
  Ctl c;
  int d = -1;
  uint64_t moved = 0;
  bool ok = false;
};

// Sends the command and moves the bytes until the 226; false on any fault.
bool RunStream(Stream& s, bool retr, const std::string& name, uint64_t size) {
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  if (!Cmd(s.c, (retr ? "RETR " : "STOR ") + name, "150")) return false;
  if (retr) {
    for (ssize_t n; (n = recv(s.d, buf.data(), buf.size(), 0)) > 0;)
      s.moved += static_cast<uint64_t>(n);
  } else {
    while (s.moved < size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(size - s.moved, buf.size()));
      ssize_t w = send(s.d, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      s.moved += static_cast<uint64_t>(w);
    }
  }
  close(s.d);
  s.d = -1;
  if (!Reply(s.c, 300000) || s.c.last.compare(0, 3, "226") != 0) {
    fprintf(stderr, "transfer did not end with 226: %s", s.c.last.c_str());
    return false;
  }
  if (s.moved != size)
    fprintf(stderr, "moved %llu of %llu bytes\n", (unsigned long long)s.moved,
            (unsigned long long)size);
  return true;
}

// R runs of K simultaneous transfers of one M MiB file each (K sessions
// logged in and their data connections open before the clock starts);
// aggregate MB/s over the wall time of the run. Parallel uploads go to
// upN.bin, removed after each run so that tmpfs holds one set at a time.
int Transfer(bool retr, int mib, int runs, int parallel, const std::string& user,
             const std::string& pass) {
  const uint64_t size = static_cast<uint64_t>(mib) << 20;
  std::vector<double> mbs, cpu;
  auto upName = [&](int i) { return parallel == 1 ? std::string("up.bin") : fmt::format("up{}.bin", i); };
  for (int run = 0; run < runs; ++run) {
    std::vector<Stream> ss(static_cast<size_t>(parallel));
    for (Stream& s : ss)
      if (!Session(s.c, user, pass) || (s.d = Pasv(s.c)) < 0) return 1;
    double cpu0 = CpuSeconds(g_Pid);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < parallel; ++i)
      ts.emplace_back([&, i] {
        Stream& s = ss[static_cast<size_t>(i)];
        s.ok = RunStream(s, retr, retr ? "big.bin" : upName(i), size);
      });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double used = CpuSeconds(g_Pid) - cpu0;
    uint64_t moved = 0;
    for (Stream& s : ss) {
      if (!s.ok) return 1;
      moved += s.moved;
      Cmd(s.c, "QUIT", "221");
      close(s.c.fd);
    }
    if (!retr && parallel > 1)
      for (int i = 0; i < parallel; ++i) unlink((g_Dir + "/" + upName(i)).c_str());
    mbs.push_back(static_cast<double>(moved) / 1e6 / secs);
    cpu.push_back(used / (static_cast<double>(moved) / (1 << 30)));
  }
  std::string what = retr ? "download" : "upload";
  if (parallel > 1) what += fmt::format(" x{}", parallel);
  printf("cores: %u\n", std::thread::hardware_concurrency());
  printf("| %s | MiB | runs | MB/s (median) | server CPU s/GiB (median) |\n",
         retr ? "RETR" : "STOR");
  printf("|---|---|---|---|---|\n");
  printf("| %s | %d | %d | %.0f | %.3f |\n", what.c_str(), mib, runs, Pct(mbs, 0.5),
         Pct(cpu, 0.5));
  return 0;
}

int Small(int count, int parallel, double seconds, const std::string& user,
          const std::string& pass) {
  std::atomic<int> next{0}, done{0}, failed{0};
  // Logged in one after another before the clock starts: a peer's short
  // listen backlog would otherwise drop connections of a burst, and the
  // figure is about downloads, not log-ins.
  std::vector<Ctl> ctls(static_cast<size_t>(parallel));
  for (Ctl& c : ctls)
    if (!Session(c, user, pass)) {
      fprintf(stderr, "log-in failed\n");
      return 1;
    }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  auto worker = [&](Ctl& c) {
    char buf[16384];
    while (next++ < count && Clock::now() < deadline) {
      int d = Pasv(c);
      if (d < 0 || !Cmd(c, "RETR small.bin", "150")) {
        ++failed;
        if (d >= 0) close(d);
        return;
      }
      size_t got = 0;
      for (ssize_t n; (n = recv(d, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
      close(d);
      if (!Reply(c) || c.last.compare(0, 3, "226") != 0 || got != 4096) {
        ++failed;
        return;
      }
      ++done;
    }
  };
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (Ctl& c : ctls) ts.emplace_back(worker, std::ref(c));
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (Ctl& c : ctls) {
    Cmd(c, "QUIT", "221");
    close(c.fd);
  }
  printf("cores: %u\n", std::thread::hardware_concurrency());
  printf("| downloads | clients | seconds | transfers/s | failed |\n");
  printf("|---|---|---|---|---|\n");
  printf("| %d | %d | %.2f | %.0f | %d |\n", done.load(), parallel, secs, done / secs,
         failed.load());
  return failed ? 1 : 0;
}
// NOOP round trips (ms) of a logged-in client, one a millisecond, until stop
// is set or count are done; stops early when a NOOP gets no reply.
std::vector<double> Noops(std::atomic<bool>& stop, size_t count, const std::string& user,
                          const std::string& pass) {
  std::vector<double> rtt;
  Ctl c;
  if (!Session(c, user, pass)) return rtt;
  while (!stop && rtt.size() < count) {
    auto t = Clock::now();
    if (!Cmd(c, "NOOP", "200")) break;
    rtt.push_back(Ms(Clock::now() - t));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Cmd(c, "QUIT", "221");
  close(c.fd);
  return rtt;
}

int Hash(int mib, int runs, int gib, const std::string& user, const std::string& pass) {
  struct Row {
    std::string file;
    double mib;
    int runs;
    double mbs;
    std::vector<double> rtt;
  };
  std::vector<Row> rows;
  {
    std::atomic<bool> stop{false};
    rows.push_back({"(no hash running)", 0, 0, 0, Noops(stop, 2000, user, pass)});
  }
  auto hashRow = [&](const std::string& name, uint64_t size, int times) {
    Row row{name, static_cast<double>(size) / (1 << 20), times, 0, {}};
    std::vector<double> mbs;
    for (int run = 0; run < times; ++run) {
      Ctl c;
      if (!Session(c, user, pass)) return false;
      std::atomic<bool> stop{false};
      std::vector<double> rtt;
      std::thread probe([&] { rtt = Noops(stop, 10000000, user, pass); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto t0 = Clock::now();
      std::string line = "HASH " + name + "\r\n";
      send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
      bool ok = Reply(c, 600000) && c.last.compare(0, 4, "213 ") == 0;
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      probe.join();
      if (!ok) {
        fprintf(stderr, "HASH %s -> %s\n", name.c_str(), c.last.c_str());
        return false;
      }
      mbs.push_back(static_cast<double>(size) / 1e6 / secs);
      row.rtt.insert(row.rtt.end(), rtt.begin(), rtt.end());
      Cmd(c, "QUIT", "221");
      close(c.fd);
    }
    row.mbs = Pct(mbs, 0.5);
    rows.push_back(std::move(row));
    return true;
  };
  if (!hashRow("big.bin", static_cast<uint64_t>(mib) << 20, runs)) return 1;
  if (gib > 0) {
    const uint64_t size = static_cast<uint64_t>(gib) << 30;
    const std::string path = g_Dir + "/sparse.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      fprintf(stderr, "cannot make %s\n", path.c_str());
      return 1;
    }
    close(fd);
    bool ok = hashRow("sparse.bin", size, 1);
    unlink(path.c_str());
    if (!ok) return 1;
  }
  printf("cores: %u\n", std::thread::hardware_concurrency());
  printf("| HASH SHA-256 of | MiB | runs | MB/s (median) | NOOP p50 ms | NOOP p99 ms | NOOPs |\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (Row& r : rows) {
    std::string rate = r.runs ? fmt::format("{:.0f}", r.mbs) : "-";
    std::string size = r.runs ? fmt::format("{:.0f}", r.mib) : "-";
    printf("| %s | %s | %d | %s | %.3f | %.3f | %zu |\n", r.file.c_str(), size.c_str(), r.runs,
           rate.c_str(), Pct(r.rtt, 0.5), Pct(r.rtt, 0.99), r.rtt.size());
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ftp_load sessions|logins|idle [--port P --pid PID] [--count N] ...\n");
    return 2;
  }
  std::string mode = argv[1];
  bool transfer = mode == "retr" || mode == "stor" || mode == "small" || mode == "hash";
  int count = mode == "idle" ? 10000 : 20000, noops = 2000;
  int parallel = mode == "small" ? 10 : transfer ? 1 : 100;
  double seconds = 600;
  int mib = 1024, runs = 3, gib = 10;
  if (transfer) g_Dir = "/dev/shm/vireo-bench";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = atoi(argv[i + 1]);
    if (k == "--port")
      g_Port = v;
    else if (k == "--pid")
      g_Pid = v;
    else if (k == "--count")
      count = v;
    else if (k == "--parallel")
      parallel = v;
    else if (k == "--noops")
      noops = v;
    else if (k == "--mib")
      mib = v;
    else if (k == "--runs")
      runs = v;
    else if (k == "--gib")
      gib = v;
    else if (k == "--seconds")
      seconds = atof(argv[i + 1]);
    else if (k == "--dir")
      g_Dir = argv[i + 1];
    else if (k == "--cwd")
      g_Cwd = argv[i + 1];
    else if (k == "--user")
      g_User = argv[i + 1];
    else if (k == "--pass")
      g_Pass = argv[i + 1];
    else if (k == "--limits")
      g_Limits = v != 0;
  }
  signal(SIGPIPE, SIG_IGN);
  RaiseFdLimit();
  if (mode == "logins" && g_User.empty()) {
    g_User = "mail";
    g_Pass = "bench@";
  }
  if (!g_Port) StartVireo(argv[0]);
  if (transfer) {
    if (g_User.empty()) g_User = "bench", g_Pass = "bench";
    std::filesystem::create_directories(g_Dir);
    MakeFile(g_Dir + "/big.bin", static_cast<uint64_t>(mib) << 20);
    MakeFile(g_Dir + "/small.bin", 4096);
  }
  int rc = mode == "idle"    ? Idle(count, noops, parallel)
           : mode == "retr"  ? Transfer(true, mib, runs, parallel, g_User, g_Pass)
           : mode == "stor"  ? Transfer(false, mib, runs, parallel, g_User, g_Pass)
           : mode == "small" ? Small(count, parallel, seconds, g_User, g_Pass)
           : mode == "hash"  ? Hash(mib, runs, gib, g_User, g_Pass)
                             : Sessions(count, parallel, mode == "logins");
  StopVireo();
  return rc;
}

// The site, the server process and the shell helpers of the real-client tests.
#include "client_site.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

int RunBounded(const std::string& cmd, int seconds, std::string* out) {
  std::string full = "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + cmd + "' 2>&1";
  // Single quotes inside cmd are not used by the tests; refuse them loudly.
  if (cmd.find('\'') != std::string::npos) return -2;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

::testing::AssertionResult SameBytes(const std::string& path, const std::string& expected) {
  std::string got = ReadAll(path);
  if (got == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected "
                                       << expected.size() << ", first difference at " << i;
}

namespace {

// The server's own hidden files: the tree's index files and an unfinished
// upload's temporary file.
bool ServerOwnName(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return n == ".index.txt" ||
         (n.rfind(".~upload.", 0) == 0 && n.size() > 13 && n.compare(n.size() - 4, 4, ".tmp") == 0);
}

}  // namespace

std::string CompareTrees(const std::string& a, const std::string& b, bool times) {
  struct Seen {
    std::string bytes;
    int64_t mtime;
  };
  auto files = [](const std::string& root) {
    std::map<std::string, Seen> m;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file() && !ServerOwnName(e.path().filename().string()))
        m[fs::relative(e.path(), root).string()] = {ReadAll(e.path()), MtimeOf(e.path())};
    return m;
  };
  auto fa = files(a), fb = files(b);
  for (auto& [name, seen] : fa) {
    auto it = fb.find(name);
    if (it == fb.end()) return name + " missing";
    if (it->second.bytes != seen.bytes) return name + " differs";
    if (times && it->second.mtime != seen.mtime)
      return name + " has time " + std::to_string(it->second.mtime) + ", expected " +
             std::to_string(seen.mtime);
  }
  for (auto& [name, seen] : fb)
    if (!fa.count(name)) return name + " is extra";
  return "";
}

int64_t MtimeOf(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return -1;
  return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t))
      .time_since_epoch()
      .count();
}

void SetMtime(const std::string& path, int64_t seconds) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::sys_seconds{std::chrono::seconds{seconds}}));
}

namespace {

sockaddr_in6 Ipv6Loopback(int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds (or connects) a socket to [::1]:port; false also without IPv6.
bool OnIpv6Loopback(int port, bool connect) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = Ipv6Loopback(port);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  bool ok = (connect ? ::connect(fd, sa, sizeof a) : ::bind(fd, sa, sizeof a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool HaveIpv6Loopback() {
  return OnIpv6Loopback(0, false);
}

const std::vector<TrickyFile>& TrickyFiles() {
  static const std::vector<TrickyFile> files = [] {
    const char* names[] = {"read me.txt",
                           "two  blanks here.dat",
                           "v1.2.3.tar.gz",
                           "dots..twice.txt",
                           "MixedCase.TXT",
                           "café.txt",
                           "empty file",
                           "CamelCase Dir/README.Md",
                           "Ünïcödé dir/Ärger über.txt",
                           "日本/日本語 ファイル.txt",
                           "日本/sub dir.d/Deep.File.bin",
                           "dir with blanks/recent one.txt"};
    const size_t sizes[] = {1200, 40000, 5000, 10, 77, 300, 0, 64, 900, 2048, 150000, 500};
    std::vector<TrickyFile> v;
    // 2003-07-14 09:26:53 UTC, then steps of 40 days, 3 hours and 17 seconds.
    int64_t t = 1058174813;
    for (size_t i = 0; i < std::size(names); ++i, t += 40 * 86400 + 3 * 3600 + 17)
      v.push_back({names[i], sizes[i], t});
    // A few days old: a LIST line shows the time of day and no year.
    using namespace std::chrono;
    v.back().mtime = floor<seconds>(system_clock::now()).time_since_epoch().count() - 5 * 86400 - 7;
    return v;
  }();
  return files;
}

void WriteTrickyTree(const std::string& root) {
  unsigned seed = 100;
  for (const TrickyFile& f : TrickyFiles()) {
    WriteAll(root + "/" + f.path, Pattern(f.size, seed++));
    SetMtime(root + "/" + f.path, f.mtime);
  }
}

namespace {

// "[SD 2024 01 02 03:04] 00003 demo  cntr Command: MLSD /pub" and the
// refusal of a verb neither command table knows.
const std::regex kCommandLine(R"(^\[[A-Z]+ [0-9 :]+\] (\d+) .*? cntr Command: (\S+) ?(.*)$)");
const std::regex kUnknownLine(
    R"(^\[[A-Z]+ [0-9 :]+\] (\d+) .*? cntr ParseGetCommand\(\): '(.*)' Unknown command\.$)");

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

}  // namespace

int CountVerb(const SentCommands& sent, const std::string& verb) {
  int n = 0;
  for (auto& c : sent) n += c.verb == verb;
  return n;
}

::testing::AssertionResult NoFallback(const SentCommands& sent,
                                      const std::vector<std::string>& used,
                                      const std::vector<std::string>& avoided) {
  std::vector<std::string> missing, taken, unknown;
  for (auto& v : used)
    if (!CountVerb(sent, v)) missing.push_back(v);
  for (auto& v : avoided)
    if (CountVerb(sent, v)) taken.push_back(v);
  for (auto& c : sent)
    if (c.unknown) unknown.push_back(c.verb);
  if (missing.empty() && taken.empty() && unknown.empty()) return ::testing::AssertionSuccess();
  std::string all;
  for (auto& c : sent) all += "\n  " + std::to_string(c.conn) + ": " + c.verb + " " + c.param;
  return ::testing::AssertionFailure()
         << "not sent: [" << Joined(missing) << "], sent: [" << Joined(taken) << "], unknown: ["
         << Joined(unknown) << "]; the commands:" << all;
}

void PrintFirstCommands(const std::string& client, const SentCommands& sent) {
  std::vector<std::string> first;
  for (auto& c : sent) {
    if (c.conn != sent.front().conn) continue;
    if (first.size() == 12 || c.verb == "QUIT") break;
    bool withParam = c.verb == "OPTS" || c.verb == "TYPE" || c.verb == "STRU" ||
                     (c.verb == "EPSV" && !c.param.empty());
    first.push_back(c.verb + (withParam ? " " + c.param : "") + (c.unknown ? " (unknown)" : ""));
  }
  std::map<int, int> conns;
  for (auto& c : sent) conns[c.conn] = 1;
  std::vector<std::string> counts{std::to_string(conns.size()) + " conn."};
  for (const char* v : {"FEAT", "OPTS", "PASV", "EPSV", "PORT", "EPRT", "LIST", "NLST", "MLSD",
                        "MLST", "MDTM", "MFMT", "SIZE", "HASH", "RETR", "STOR"})
    if (int n = CountVerb(sent, v)) counts.push_back(std::string(v) + " " + std::to_string(n));
  std::printf("first commands | %s | %s | %s\n", client.c_str(), Joined(first).c_str(),
              Joined(counts).c_str());
  std::fflush(stdout);
}

const std::string& ClientSiteBase::DownBytes() {
  static const std::string bytes = Pattern(300000, 1);
  return bytes;
}

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Passive" : "Active";
}

namespace {

// True when a listener could take port on ::1 (the server's second
// listener uses the port of the first).
bool FreeOnIpv6(int port) {
  return !HaveIpv6Loopback() || OnIpv6Loopback(port, false);
}

bool WaitListeningIpv6(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (OnIpv6Loopback(port, true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string DosPath(std::string posix) {
  for (char& c : posix)
    if (c == '/') c = '\\';
  return "c:" + posix;
}

}  // namespace

void ClientSiteBase::StartSite(bool tree) {
  const std::string served = Served();
  WriteAll(served + "/pub/README.txt", "Welcome to the test site.\r\n");
  WriteAll(served + "/pub/down.bin", DownBytes());
  WriteAll(served + "/pub/docs/a.txt", "alpha\n");
  WriteAll(served + "/pub/docs/deeper/b.txt", "beta\n");
  fs::create_directories(served + "/incoming");
  fs::create_directories(Local());
  auto writeSettings = [&](int port) {
    site.Write("work/RozEverar.ini",
               "[Options Tab]\r\nGo Online=1\r\nAutostart VfSys=" + std::string(tree ? "1" : "0") +
                   "\r\n" + (tree ? "VfSys Path=" + DosPath(served) + ",site\r\n" : "") +
                   "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) +
                   "\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_DEBUG=1\r\n" + extraSettings);
  };
  writeSettings(0);
  site.Write("work/sysmsg0.txt", "Test site for real clients.\r\n");
  const std::string rw = R"("recursive": true, "read": true, "list": true, "write": true,
      "delete": true, "create": true, "remove": true)";
  site.Write("accounts.json", R"({"users": [
    {"name": "anonymous", "loginDisabled": false, "useEmail": true, "validateEmail": true,
     "paths": [{"path": ")" + served +
                                  R"(", "root": true, "home": true, "map": true,
                "recursive": true, "read": true, "list": true}]},
    {"name": "demo", "password": "demo", "group": "ftp", "class": "User",
     "paths": [{"path": ")" + served +
                                  R"(", "root": true, "home": true, "map": true, )" + rw +
                                  R"(}]}]})");
  const char* bin = std::getenv("VIREO_BIN");
  if (!bin || !*bin) bin = VIREO_BIN_DEFAULT;
  std::string out;
  ASSERT_EQ(RunBounded(std::string(bin) + " --workdir " + Work() + " accounts import " +
                           site.Path() + "/accounts.json",
                       30, &out),
            0)
      << out;
  // Tests running beside this one pick free ports too: a server that cannot
  // listen ends at once (or the port answers for another process), and the
  // site moves to another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_Port = FreeLoopbackPort();
    for (int i = 0; i < 20 && !FreeOnIpv6(m_Port); ++i) m_Port = FreeLoopbackPort();
    writeSettings(m_Port);
    server = std::make_unique<VireoProcess>(Work(), std::vector<std::string>{"--no-console"});
    if (VireoProcess::WaitListening(m_Port) && server->Wait(200) == -1) return;
    if (attempt == 4) break;
    server.reset();
  }
  FAIL() << "the server does not listen: " << server->Stderr();
}

void ClientSiteBase::TearDown() {
  if (!server) return;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(10000), 0) << server->Stderr();
}

void ClientSiteBase::CurlUploadsAndResumes(const std::string& curl, const std::string& up) {
  const std::string url = "ftp://127.0.0.1:" + std::to_string(Port());
  std::string out;
  WriteAll(Local() + "/up.bin", up);
  ASSERT_EQ(RunBounded(curl + "-T " + Local() + "/up.bin " + url + "/incoming/", 90, &out), 0)
      << out;
  EXPECT_TRUE(SameBytes(Served() + "/incoming/up.bin", up));
  WriteAll(Local() + "/part.bin", DownBytes().substr(0, 100000));
  ASSERT_EQ(
      RunBounded(curl + "-C - -o " + Local() + "/part.bin " + url + "/pub/down.bin", 90, &out), 0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/part.bin", DownBytes()));
  WriteAll(Served() + "/incoming/half.bin", up.substr(0, 70000));
  ASSERT_EQ(
      RunBounded(curl + "-C - -T " + Local() + "/up.bin " + url + "/incoming/half.bin", 90, &out),
      0)
      << out;
  EXPECT_TRUE(SameBytes(Served() + "/incoming/half.bin", up));
}

SentCommands ClientSiteBase::NewCommands() {
  // The log reaches its file once a second: wait until it stops growing.
  const std::string file = Work() + "/LogFile.txt";
  std::error_code ec;
  auto size = [&] { return fs::file_size(file, ec); };
  uintmax_t last = size();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 1200 : 400));
    uintmax_t now = size();
    if (now == last && i > 0) break;
    last = now;
  }
  std::string text = ReadAll(file);
  SentCommands sent;
  std::istringstream in(text.size() > m_LogSeen ? text.substr(m_LogSeen) : "");
  m_LogSeen = text.size();
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_match(line, m, kCommandLine))
      sent.push_back({std::stoi(m[1]), m[2], m[3]});
    else if (std::regex_match(line, m, kUnknownLine))
      sent.push_back({std::stoi(m[1]), m[2], "", true});
  }
  return sent;
}

void FamilySite::SetUp() {
  if (V6() && !HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  WriteTrickyTree(Tricky());
  StartSite(Tree());
  if (V6()) {
    ASSERT_TRUE(WaitListeningIpv6(Port(), 5000)) << "no listener on [::1]:" << Port();
  }
}

std::string FamilySite::Label(const std::string& client) const {
  return client + " (" + (V6() ? "IPv6" : "IPv4") + ", " + (Tree() ? "tree" : "disk") + ")";
}

std::string SiteKindName(const ::testing::TestParamInfo<SiteKind>& info) {
  return std::string(info.param.ipv6 ? "IPv6" : "IPv4") + (info.param.tree ? "Tree" : "Disk");
}

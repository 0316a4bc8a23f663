// The site, the server process and the shell helpers of the real-client tests.
#include "client_site.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

std::string CompareTrees(const std::string& a, const std::string& b) {
  auto files = [](const std::string& root) {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file()) m[fs::relative(e.path(), root).string()] = ReadAll(e.path());
    return m;
  };
  auto fa = files(a), fb = files(b);
  if (fa.size() != fb.size())
    return std::to_string(fa.size()) + " files against " + std::to_string(fb.size());
  for (auto& [name, bytes] : fa) {
    auto it = fb.find(name);
    if (it == fb.end()) return name + " missing";
    if (it->second != bytes) return name + " differs";
  }
  return "";
}

const std::string& ClientSite::DownBytes() {
  static const std::string bytes = Pattern(300000, 1);
  return bytes;
}

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Passive" : "Active";
}

void ClientSite::SetUp() {
  const std::string served = Served();
  WriteAll(served + "/pub/README.txt", "Welcome to the test site.\r\n");
  WriteAll(served + "/pub/down.bin", DownBytes());
  WriteAll(served + "/pub/docs/a.txt", "alpha\n");
  WriteAll(served + "/pub/docs/deeper/b.txt", "beta\n");
  fs::create_directories(served + "/incoming");
  fs::create_directories(Local());
  m_Port = FreeLoopbackPort();
  site.Write("work/RozEverar.ini",
             "[Options Tab]\r\nGo Online=1\r\nAutostart VfSys=0\r\n"
             "[IS_CONSOLE]\r\nCK_PORT=" +
                 std::to_string(m_Port) + "\r\nCK_NOANON=0\r\n");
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
  server = std::make_unique<VireoProcess>(Work(), std::vector<std::string>{"--no-console"});
  ASSERT_TRUE(VireoProcess::WaitListening(m_Port)) << server->Stderr();
}

void ClientSite::TearDown() {
  if (!server) return;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(10000), 0) << server->Stderr();
}

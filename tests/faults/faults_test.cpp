// The server and the accounts tool killed in the middle of their writes, a
// full disk during a save and read-only settings and database: the files
// stay complete (the old or the new content, never a torn one) and a
// running server goes on serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "accounts/account_db.h"
#include "log/log.h"
#include "app/server.h"
#include "core/settings.h"
#include "support/ftp_client.h"
#include "support/protocol_fixture.h"
#include "support/site_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

const char* Bin() {
  const char* b = std::getenv("VIREO_BIN");
  return b && *b ? b : VIREO_BIN_DEFAULT;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `vireo --workdir dir args...`; its exit code, or -1. With killAfterUs
// >= 0 the process is killed with SIGKILL after that many microseconds.
int RunVireo(const std::string& dir, std::vector<std::string> args, long killAfterUs = -1,
             std::string* out = nullptr) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    dup2(pipeFd[1], 2);
    close(pipeFd[0]);
    std::vector<std::string> all = {Bin(), "--workdir", dir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFd[1]);
  if (killAfterUs >= 0) {
    usleep(static_cast<useconds_t>(killAfterUs));
    kill(pid, SIGKILL);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number of records `accounts list` shows; -1 when the database cannot be read.
int RecordCount(const std::string& dir) {
  std::string out;
  if (RunVireo(dir, {"accounts", "list"}, -1, &out) != 0) return -1;
  int lines = 0;
  for (char c : out) lines += c == '\n';
  return lines;
}

// A JSON file of n users named prefix0.. with a few path entries each.
void WriteUsers(const std::string& file, const std::string& prefix, int n) {
  std::ofstream f(file);
  f << "{\"users\": [";
  for (int i = 0; i < n; ++i) {
    f << (i ? "," : "") << "{\"name\": \"" << prefix << i << "\", \"passwordDisabled\": true, "
      << "\"paths\": [";
    for (int j = 0; j < 6; ++j)
      f << (j ? "," : "") << "{\"path\": \"/srv/p" << j << "\", \"read\": true, \"list\": true}";
    f << "]}";
  }
  f << "]}";
}

// Every index file below root ends with a complete line.
std::string TornIndexFile(const std::string& root) {
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind(".Index", 0) != 0 ||
        name.find(".txt") == std::string::npos)
      continue;
    if (name.size() > 4 && name.substr(name.size() - 4) != ".txt") continue;  // a temporary file
    std::string text = ReadFile(e.path());
    if (!text.empty() && text.back() != '\n') return e.path().string();
  }
  return "";
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(served + "/pub/sub");
    for (int i = 0; i < 200; ++i)
      std::ofstream(served + "/pub/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
    port = FreeLoopbackPort();
    std::ofstream(work + "/RozEverar.ini")
        << "[Options Tab]\r\nGo Online=1\r\nAutostart VfSys=1\r\nVfSys Path=" << served
        << "\r\n[IS_CONSOLE]\r\nCK_PORT=" << port << "\r\nCK_NOANON=0\r\n";
    WriteUsers(site.Path() + "/old.json", "old", 3000);
    WriteUsers(site.Path() + "/new.json", "new", 3000);
    ASSERT_EQ(RunVireo(work, {"accounts", "import", site.Path() + "/old.json"}), 0);
    oldCount = RecordCount(work);
    ASSERT_GT(oldCount, 3000);
  }
  // Starts the server on the site. Tests running beside this one pick free
  // ports too: a server that cannot listen ends at once (or the port answers
  // for another process), and the site moves to another port.
  std::unique_ptr<VireoProcess> StartServer() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto p = std::make_unique<VireoProcess>(work, std::vector<std::string>{"--no-console"});
      if (VireoProcess::WaitListening(port) && p->Wait(200) == -1) return p;
      p.reset();
      port = FreeLoopbackPort();
      std::string ini = ReadFile(work + "/RozEverar.ini");
      ini = std::regex_replace(ini, std::regex("CK_PORT=[0-9]*"), "CK_PORT=" + std::to_string(port));
      std::ofstream(work + "/RozEverar.ini", std::ios::binary) << ini;
    }
    return nullptr;
  }
  // The files are complete and a server starts on them and serves.
  void ExpectWhole(int expectedA, int expectedB, const std::string& when) {
    int n = RecordCount(work);
    EXPECT_TRUE(n == expectedA || n == expectedB) << when << ": " << n << " records";
    std::string ini = ReadFile(work + "/RozEverar.ini");
    EXPECT_NE(ini.find("CK_PORT=" + std::to_string(port)), std::string::npos) << when << "\n"
                                                                              << ini;
    EXPECT_EQ(TornIndexFile(served), "") << when;
    EXPECT_EQ(TornIndexFile(work), "") << when;
    auto server = StartServer();
    ASSERT_TRUE(server) << when;
    VireoProcess& p = *server;
    FtpClient c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_EQ(c.ReadReply().back().substr(0, 4), "220 ") << when;
    c.Command("QUIT");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << when;
  }

  TempSite site;
  std::string work = site.Path() + "/work";
  std::string served = site.Path() + "/ftp";
  int port = 0;
  int oldCount = 0;
};

TEST_F(KillTest, AccountsToolKilledDuringItsSaveLeavesTheOldOrTheNewDatabase) {
  // The import of 3,000 records takes a few hundred milliseconds; the kills
  // are spread over it.
  int newCount = oldCount + 3000;
  for (long us : {0L, 20000L, 60000L, 100000L, 150000L, 200000L, 260000L, 330000L, 420000L}) {
    RunVireo(work, {"accounts", "import", site.Path() + "/new.json"}, us);
    int n = RecordCount(work);
    ASSERT_TRUE(n == oldCount || n == newCount) << "killed after " << us << " us: " << n;
    if (n == newCount) {
      // Back to the old set for the next round.
      fs::remove(work + "/RozEverar.dat");
      fs::remove(work + "/RozEverar.dat.bak");
      ASSERT_EQ(RunVireo(work, {"accounts", "import", site.Path() + "/old.json"}), 0);
    }
  }
}

TEST_F(KillTest, ServerKilledDuringItsExitSavesAndFlushLeavesWholeFiles) {
  // The orderly exit saves the accounts and the settings and flushes the
  // index files; SIGKILL lands at different points of it.
  for (long us : {0L, 2000L, 10000L, 30000L, 80000L, 150000L}) {
    {
      auto server = StartServer();
      ASSERT_TRUE(server);
      VireoProcess& p = *server;
      FtpClient c;
      ASSERT_TRUE(c.Connect(port));
      c.ReadReply();
      c.Command("QUIT");
      p.Signal(SIGTERM);
      usleep(static_cast<useconds_t>(us));
      p.Signal(SIGKILL);
      p.Wait();
    }
    ExpectWhole(oldCount, oldCount, "killed " + std::to_string(us) + " us after SIGTERM");
  }
}

// Uploads of a user "up" that go to the disk directly (without the virtual
// file system), sent by curl from a slow source while the server dies.
class UploadKillTest : public KillTest {
 protected:
  void SetUp() override {
    KillTest::SetUp();
    std::ofstream(site.Path() + "/up.json")
        << R"({"users": [{"name": "up", "password": "pw", "paths": [{"path": ")" << served
        << R"(", "root": true, "home": true, "map": true, "recursive": true, "read": true,
           "write": true, "list": true, "create": true, "delete": true, "remove": true}]}]})";
    ASSERT_EQ(RunVireo(work, {"accounts", "import", site.Path() + "/up.json"}), 0);
    count = RecordCount(work);
    std::ofstream(work + "/RozEverar.ini")
        << "[Options Tab]\r\nGo Online=1\r\nAutostart VfSys=0\r\n[IS_CONSOLE]\r\nCK_PORT=" << port
        << "\r\n";
  }
  // Starts curl uploading 50 MB of digit lines to /pub/big.bin at 2 MB/s.
  void StartSlowUpload() {
    std::string cmd =
        "timeout -k 2 20 sh -c \"yes 0123456789 | head -c 50000000 | curl -sS "
        "--limit-rate 2M -T - -u up:pw ftp://127.0.0.1:" +
        std::to_string(port) + "/pub/big.bin\" >" + site.Path() + "/curl.log 2>&1 &";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  int count = 0;
};

TEST_F(UploadKillTest, ServerKilledDuringAnUploadRestartsAndKeepsThePart) {
  {
    auto server = StartServer();
    ASSERT_TRUE(server);
    VireoProcess& p = *server;
    StartSlowUpload();
    for (int i = 0; i < 100 && !fs::exists(served + "/pub/big.bin"); ++i) usleep(50000);
    usleep(500000);
    p.Signal(SIGKILL);
    p.Wait();
  }
  std::string names;
  for (auto& e : fs::directory_iterator(served + "/pub"))
    names += e.path().filename().string() + " ";
  ASSERT_TRUE(fs::exists(served + "/pub/big.bin")) << ReadFile(site.Path() + "/curl.log") << names;
  std::string part = ReadFile(served + "/pub/big.bin");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), 50000000u);
  EXPECT_EQ(part.find_first_not_of("0123456789\n"), std::string::npos);
  ExpectWhole(count, count, "killed during an upload");
}

TEST_F(UploadKillTest, ServerKilledDuringAnOverwriteKeepsTheOriginalWhole) {
  std::string original(5 << 20, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('A' + i % 23);
  std::ofstream(served + "/pub/big.bin", std::ios::binary) << original;
  {
    auto server = StartServer();
    ASSERT_TRUE(server);
    VireoProcess& p = *server;
    StartSlowUpload();
    // Killed once a megabyte of the new file is on disk, wherever it goes.
    auto growing = [&] {
      for (auto& e : fs::directory_iterator(served + "/pub")) {
        std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.rfind("f", 0) == 0 || e.file_size() == original.size())
          continue;
        if (e.file_size() > (1 << 20)) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !growing(); ++i) usleep(50000);
    ASSERT_TRUE(growing()) << ReadFile(site.Path() + "/curl.log");
    p.Signal(SIGKILL);
    p.Wait();
  }
  EXPECT_TRUE(ReadFile(served + "/pub/big.bin") == original);
  ExpectWhole(count, count, "killed during an overwrite");
}

// A small file system of its own (tmpfs, needs the right to mount).
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    if (mount("tmpfs", work.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (not root); the full disk is not tested";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(work.c_str(), MNT_DETACH);
  }
  TempSite site;
  std::string work = site.Path() + "/work";
  bool mounted = false;
};

TEST_F(FullDiskTest, SaveOnAFullDiskKeepsTheOldDatabase) {
  std::ofstream(work + "/RozEverar.ini")
      << "[IS_CONSOLE]\r\nCK_PORT=" << FreeLoopbackPort() << "\r\n";
  WriteUsers(site.Path() + "/old.json", "old", 500);
  WriteUsers(site.Path() + "/more.json", "more", 3000);
  ASSERT_EQ(RunVireo(work, {"accounts", "import", site.Path() + "/old.json"}), 0);
  int before = RecordCount(work);
  std::string db = ReadFile(work + "/RozEverar.dat");
  // Fill the rest of the file system, leaving less than the new database needs.
  {
    std::ofstream filler(work + "/filler", std::ios::binary);
    std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  std::string out;
  EXPECT_NE(RunVireo(work, {"accounts", "import", site.Path() + "/more.json"}, -1, &out), 0) << out;
  EXPECT_EQ(ReadFile(work + "/RozEverar.dat"), db);
  EXPECT_EQ(RecordCount(work), before);
  EXPECT_FALSE(fs::exists(work + "/RozEverar.dat.tmp"));
}

// Settings and database bind-mounted read-only over themselves (needs the
// right to mount): saves fail, are logged, and the server keeps serving.
class ReadOnlyTest : public ProtocolTest {
 protected:
  void WriteSite() override {
    site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_WARNINGS =1\r\n");
  }
  bool MakeReadOnly(const std::string& file) {
    std::string path = site.Path() + "/" + file;
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts.push_back(path);
    return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  void TearDown() override {
    ProtocolTest::TearDown();
    for (auto& m : mounts) umount2(m.c_str(), MNT_DETACH);
  }
  std::vector<std::string> mounts;
};

TEST_F(ReadOnlyTest, FailedSavesAreLoggedAndServingGoesOn) {
  ASSERT_TRUE(site.Exists("RozEverar.dat"));
  if (!MakeReadOnly("RozEverar.ini") || !MakeReadOnly("RozEverar.dat"))
    GTEST_SKIP() << "cannot bind-mount read-only here (not root)";
  std::string db = site.Read("RozEverar.dat");
  server->Run([] {
    SaveAccountsAndHashPasswords();  // what the ten-minute timer does
    SaveOptionsAndSite(SettingsIni());                 // what the console's Apply does
  });
  FtpClient c;
  Open(c);
  auto code = [&](const std::string& line) {
    auto r = c.Command(line);
    return r.empty() ? std::string("none") : r.back().substr(0, 4);
  };
  EXPECT_EQ(code("NOOP"), "200 ");
  EXPECT_EQ(code("USER someone"), "331 ");
  std::string log = Log();
  EXPECT_NE(log.find("SaveOptionsAndSite(): Failed to write the settings file."), std::string::npos)
      << log;
  EXPECT_NE(log.find("SaveAccounts()"), std::string::npos) << log;
  EXPECT_EQ(site.Read("RozEverar.dat"), db);
  c.Command("QUIT");
}

}  // namespace

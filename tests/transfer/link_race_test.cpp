// A local process swapping a served directory for a symbolic link to a
// directory outside the served tree (renameat2 RENAME_EXCHANGE) while a
// client works inside it: every command acts on the directory that was
// checked or is refused, never on the outside one. Run with openat2, with
// the openat walk of kernels without it, and over the virtual file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "accounts/paths.h"
#include "platform/fs.h"
#include "transfer_fixture.h"
#include "vfs/vfs.h"

namespace {

struct RaceMode {
  const char* name;
  bool openat2;
  bool tree;
};

class LinkRaceTest : public TransferFixture, public ::testing::WithParamInterface<RaceMode> {
 protected:
  void WriteMore() override {
    served.Write("d/file.txt", "inside");
    served.Write("d/file2.txt", "inside2");
    outside.Write("file.txt", "OUTSIDE!");
    outside.Write("file2.txt", "OUTSIDE2");
    outside.Write("only-outside.txt", "x");
    ASSERT_EQ(symlink(outside.Path().c_str(), (served.Path() + "/l").c_str()), 0);
    FsUseOpenat2ForTest(GetParam().openat2);
  }
  void TearDown() override {
    TransferFixture::TearDown();
    FsUseOpenat2ForTest(true);
  }
  // Name -> content of every item outside.
  std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> items;
    for (const auto& e : std::filesystem::directory_iterator(outside.Path())) {
      std::string name = e.path().filename().string();
      items[name] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
    }
    return items;
  }
  static std::string ReadFile(const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
  }
  // A listing or upload over a fresh passive connection; the data read.
  std::string Transfer(FtpClient& c, const std::string& line, const std::string& upload = "") {
    DataConn d;
    EXPECT_TRUE(d.Passive(c));
    c.SendLine(line);
    Lines first = c.ReadReply();
    if (first.size() != 1 || first[0].rfind("150 ", 0) != 0) return "";
    std::string data;
    if (line.rfind("STOR ", 0) == 0)
      d.WriteAll(upload);  // a refused open closes the connection first
    else
      data = d.ReadAll();
    c.ReadReply(10000);
    return data;
  }

  ServedDir outside;
};

TEST_P(LinkRaceTest, SwappedDirectoryNeverLeadsOutside) {
  const std::string dir = served.Path() + "/d", link = served.Path() + "/l";
  const auto before = Outside();
  if (GetParam().tree) {
    std::string dos = "c:" + served.Path();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    bool started = false;
    server->Run([&] {
      started = StartVfSys(dos + ",srv");
      ConvertPathsToVfSys();
    });
    ASSERT_TRUE(started);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  FtpClient c;
  LoggedIn(c);
  struct Count {
    int ok = 0, wrong = 0;
  };
  std::map<std::string, Count> counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 600 && std::chrono::steady_clock::now() < deadline; ++round) {
    std::string data = Retr(c, "/d/file.txt", true);
    if (data == "inside") ++counts["RETR"].ok;
    if (data.find("OUTSIDE") != std::string::npos) ++counts["RETR"].wrong;

    Lines size = c.Command("SIZE /d/file.txt");
    if (size == Lines{"213 6"}) ++counts["SIZE"].ok;
    if (size == Lines{"213 8"}) ++counts["SIZE"].wrong;

    std::string names = Transfer(c, "NLST /d");
    if (names.find("file.txt") != std::string::npos) ++counts["NLST"].ok;
    if (names.find("only-outside") != std::string::npos) ++counts["NLST"].wrong;

    // Over an existing file (deleted first) and under a new name; what they
    // did outside shows at the end.
    Transfer(c, "STOR /d/file2.txt", "up");
    Transfer(c, "STOR /d/up" + std::to_string(round) + ".txt", "up");
    c.Command("MKD /d/mk" + std::to_string(round));
  }
  stop = true;
  swapper.join();
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);

  for (const char* op : {"RETR", "SIZE", "NLST"}) EXPECT_EQ(counts[op].wrong, 0) << op;
  EXPECT_GT(counts["RETR"].ok, 0);  // the race was run, not only refused
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(Outside(), before);
  EXPECT_EQ(ReadServed("d/file.txt"), "inside");
  if (GetParam().tree)
    server->Run([] {
      ConvertPathsFromVfSys();
      StopVfSys(1);
    });
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinkRaceTest,
                         ::testing::Values(RaceMode{"Openat2", true, false},
                                           RaceMode{"OpenatWalk", false, false},
                                           RaceMode{"Tree", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

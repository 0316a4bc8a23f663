// Node's basic-ftp (npm) against the server: it lists the tree of awkward
// names with MLSD, which it takes from FEAT (names, types, sizes and times as on disk) and
// downloads it whole; over IPv4 and IPv6, from the disk and from the virtual
// file system.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "client_site.h"

namespace fs = std::filesystem;

namespace {

// "2003-07-14T09:26:53.000Z" for a time in seconds since 1970.
std::string IsoTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char s[40];
  strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return s;
}

}  // namespace

class BasicFtpTest : public FamilySite {};

TEST_P(BasicFtpTest, ListsWithMlsdAndDownloadsTheTree) {
  const std::string dir = VIREO_NODE_DIR;
  ASSERT_TRUE(fs::exists(dir + "/node_modules/basic-ftp"))
      << "basic-ftp is not installed in " << dir << " (scripts/setup installs it)";
  std::string out;
  EXPECT_EQ(RunBounded("node " + dir + "/list_and_download.mjs " + Host() + " " +
                           std::to_string(Port()) + " demo demo /pub/tricky " + Local() + "/down",
                       120, &out),
            0)
      << out;
  // The top level as listed: files with their sizes and times, directories.
  std::map<std::string, std::string> expected, listed;
  for (const TrickyFile& f : TrickyFiles()) {
    auto slash = f.path.find('/');
    if (slash == std::string::npos)
      expected[f.path] = "file\t" + std::to_string(f.size) + "\t" + IsoTime(f.mtime);
    else
      expected[f.path.substr(0, slash)] = "dir";
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("entry\t", 0) != 0) continue;
    std::string type = line.substr(6, line.find('\t', 6) - 6);
    std::string name = line.substr(line.rfind('\t') + 1);
    listed[name] = type == "dir" ? "dir" : line.substr(6, line.rfind('\t') - 6);
  }
  EXPECT_EQ(listed, expected) << out;
  // basic-ftp sets no times on what it downloads.
  EXPECT_EQ(CompareTrees(Tricky(), Local() + "/down"), "");
  SentCommands sent = NewCommands();
  PrintFirstCommands(Label("basic-ftp"), sent);
  EXPECT_TRUE(NoFallback(sent, {"FEAT", "MLSD", "EPSV", "RETR"}, {"LIST", "NLST", "PASV"}));
}

INSTANTIATE_TEST_SUITE_P(Sites, BasicFtpTest, BothFamiliesAndTree(), SiteKindName);

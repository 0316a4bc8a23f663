// lftp against the server: a whole session, and a tree of 1,000 files
// mirrored down and up again, passive and active.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_site.h"

namespace fs = std::filesystem;

// Each session is one generated lftp script: Lftp() writes the settings, the open command and the
// caller's commands to Local(), then runs them there. Relative local names in the commands
// therefore mean files in Local(). The tests prepare partial files first, run the session, and
// then compare bytes, trees and the captured listing.
class LftpTest : public ClientSite {
 protected:
  // Runs lftp commands after opening the site as user; bounded retries.
  int Lftp(const std::string& user, const std::string& commands, std::string& out,
           int seconds = 120) {
    // The settings precede open so that they hold for the whole session. With cmd:fail-exit a
    // failing command ends the script instead of being passed over. The user argument has the form
    // name,password that open -u takes.
    std::string script =
        "set net:timeout 10\nset net:max-retries 1\nset net:reconnect-interval-base 1\n"
        "set cmd:fail-exit yes\nset ftp:passive-mode " +
        std::string(Passive() ? "on" : "off") +
        "\nset ftp:port-ipv4 127.0.0.1\nset xfer:clobber on\n"
        "open -u " +
        user + " -p " + std::to_string(Port()) + " 127.0.0.1\n" + commands + "\n";
    WriteAll(Local() + "/script.lftp", script);
    return RunBounded("cd " + Local() + " && lftp -f script.lftp", seconds, &out);
  }
};

TEST_P(LftpTest, SessionWithEveryKindOfCommand) {
  const std::string up = Pattern(210000, 4);
  WriteAll(Local() + "/up.bin", up);
  // Both partial files must exist before the session, since get -c and put -c continue from their
  // present lengths, 99999 and 60000 bytes.
  WriteAll(Local() + "/part.bin", DownBytes().substr(0, 99999));
  WriteAll(Served() + "/incoming/half.bin", up.substr(0, 60000));
  std::string out;
  ASSERT_EQ(Lftp("anonymous,guest@example.com",
                 "cls -1 /pub\ncd /pub/docs\ncls -1 deeper\n"
                 "get /pub/down.bin -o anon.bin",
                 out),
            0)
      << out;
  EXPECT_NE(out.find("README.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("b.txt"), std::string::npos) << out;
  EXPECT_TRUE(SameBytes(Local() + "/anon.bin", DownBytes()));
  out.clear();
  ASSERT_EQ(Lftp("demo,demo",
                 "cd /incoming\nput up.bin\nget -c /pub/down.bin -o part.bin\n"
                 "put -c up.bin -o half.bin\nmkdir made\nput up.bin -o made/in.bin\n"
                 "cls -1 made\nrm made/in.bin\nrmdir made\nmv up.bin moved.bin\n"
                 "cls -1\nquote SITE WHO",
                 out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/part.bin", DownBytes()));
  EXPECT_TRUE(SameBytes(Served() + "/incoming/half.bin", up));
  // The name in.bin comes from listing made before the file and directory are removed.
  EXPECT_NE(out.find("in.bin"), std::string::npos) << out;
  EXPECT_TRUE(SameBytes(Served() + "/incoming/moved.bin", up));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/made"));
  EXPECT_NE(out.find("demo"), std::string::npos) << out;
}

// File 7 becomes d3/e2/f7.dat with 49 bytes. As 4 and 5 share no factor, each of the 20
// directories gets 50 files; only file 0 is empty.
TEST_P(LftpTest, MirrorsAThousandFilesDownAndUp) {
  // 1,000 files in 20 directories of two levels, sizes 0 to a few KB.
  for (int i = 0; i < 1000; ++i)
    WriteAll(Served() + "/pub/tree/d" + std::to_string(i % 4) + "/e" + std::to_string(i % 5) +
                 "/f" + std::to_string(i) + ".dat",
             Pattern(static_cast<size_t>(i * 7 % 5000), static_cast<unsigned>(i)));
  std::string out;
  ASSERT_EQ(Lftp("demo,demo", "mirror --parallel=4 /pub/tree down", out, 240), 0) << out;
  EXPECT_EQ(CompareTrees(Served() + "/pub/tree", Local() + "/down"), "");
  out.clear();
  // The upload starts from the downloaded copy, so the last comparison covers the round trip.
  ASSERT_EQ(Lftp("demo,demo", "mirror -R --parallel=4 down /incoming/back", out, 240), 0) << out;
  EXPECT_EQ(CompareTrees(Served() + "/pub/tree", Served() + "/incoming/back"), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, LftpTest, ::testing::Values(true, false), ModeName);

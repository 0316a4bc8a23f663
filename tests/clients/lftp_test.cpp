// lftp against the server: a whole session, a tree of 1,000 files mirrored
// down and up again, passive and active; and a tree of awkward names
// mirrored over MLSD with exact times, over IPv4 and IPv6, from the disk and
// from the virtual file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_site.h"

namespace fs = std::filesystem;

namespace {

// Writes an lftp script into dir (time limits, bounded retries, a failing
// command ends it) and runs it there.
int RunLftp(const std::string& dir, const std::string& settings, const std::string& open,
            const std::string& commands, std::string& out, int seconds) {
  WriteAll(dir + "/script.lftp",
           "set net:timeout 10\nset net:max-retries 1\nset net:reconnect-interval-base 1\n"
           "set cmd:fail-exit yes\nset xfer:clobber on\n" +
               settings + open + "\n" + commands + "\n");
  return RunBounded("cd " + dir + " && lftp -f script.lftp", seconds, &out);
}

}  // namespace

class LftpTest : public ClientSite {
 protected:
  // Runs lftp commands after opening the site as user.
  int Lftp(const std::string& user, const std::string& commands, std::string& out,
           int seconds = 120) {
    return RunLftp(Local(),
                   "set ftp:passive-mode " + std::string(Passive() ? "on" : "off") +
                       "\nset ftp:port-ipv4 127.0.0.1\n",
                   "open -u " + user + " -p " + std::to_string(Port()) + " 127.0.0.1", commands,
                   out, seconds);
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

class LftpMirror : public FamilySite {
 protected:
  // Runs lftp commands as demo, passive, with lftp's own choices otherwise
  // (but no AUTH TLS, which lftp tries whatever FEAT says); returns what the
  // server was sent.
  SentCommands Lftp(const std::string& commands) {
    std::string out;
    EXPECT_EQ(RunLftp(Local(), "set ftp:passive-mode on\nset ftp:ssl-allow no\n",
                      "open -u demo,demo ftp://" + UrlHost() + ":" + std::to_string(Port()),
                      commands, out, 120),
              0)
        << commands << "\n"
        << out;
    return NewCommands();
  }
};

TEST_P(LftpMirror, AwkwardNamesGoDownAndUpWithExactTimes) {
  SentCommands sent = Lftp("mirror /pub/tricky down");
  EXPECT_EQ(CompareTrees(Tricky(), Local() + "/down", true), "");
  PrintFirstCommands(Label("lftp mirror"), sent);
  // Over IPv4 lftp asks PASV unless told to prefer EPSV; over IPv6 it must
  // use EPSV.
  std::vector<std::string> avoided{"LIST", "NLST"};
  if (V6()) avoided.push_back("PASV");
  EXPECT_TRUE(NoFallback(sent, {"FEAT", "MLSD", "RETR"}, avoided));

  // Nothing is newer on the server: the second run fetches nothing.
  sent = Lftp("mirror --only-newer /pub/tricky down");
  EXPECT_EQ(CountVerb(sent, "RETR"), 0);
  EXPECT_TRUE(NoFallback(sent, {"MLSD"}, avoided));

  sent = Lftp("mirror -R down /incoming/up");
  EXPECT_EQ(CompareTrees(Tricky(), Served() + "/incoming/up", true), "");
  PrintFirstCommands(Label("lftp mirror -R"), sent);
  EXPECT_TRUE(NoFallback(sent, {"MLSD", "STOR", "MFMT"}, avoided));

  sent = Lftp("mirror -R --only-newer down /incoming/up");
  EXPECT_EQ(CountVerb(sent, "STOR"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, LftpMirror, BothFamiliesAndTree(), SiteKindName);

// Without MLSD lftp reads LIST and asks MDTM for each file: from the disk
// the names come through as they are and the times exactly.
class LftpOverList : public LftpMirror {};

TEST_P(LftpOverList, AwkwardNamesComeDownWithTimesFromMdtm) {
  SentCommands sent = Lftp("set ftp:use-mlsd off\nmirror /pub/tricky down");
  EXPECT_EQ(CompareTrees(Tricky(), Local() + "/down", true), "");
  PrintFirstCommands(Label("lftp mirror, no MLSD"), sent);
  EXPECT_TRUE(NoFallback(sent, {"LIST", "MDTM", "RETR"}, {"MLSD"}));
}

INSTANTIATE_TEST_SUITE_P(Sites, LftpOverList, ::testing::Values(SiteKind{false, false}),
                         SiteKindName);

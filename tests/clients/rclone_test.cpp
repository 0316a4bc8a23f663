// rclone against the server: the tree of awkward names copied down and up
// over MLSD with exact modification times (MFMT), checked with `rclone
// check`, and a second copy that transfers nothing; over IPv4 and IPv6,
// from the disk and from the virtual file system.
#include <gtest/gtest.h>

#include "client_site.h"

class RcloneTest : public FamilySite {
 protected:
  void SetUp() override {
    FamilySite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A configuration file of the test's own: rclone never reads or writes
    // the user's.
    WriteAll(Local() + "/rclone.conf", "");
    std::string out;
    ASSERT_EQ(RunBounded("rclone obscure demo", 30, &out), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    m_Pass = out;
  }
  // The server's path as an on-the-fly remote (rclone joins host and port
  // with a colon, so an IPv6 address goes in brackets).
  std::string Remote(const std::string& path) const {
    return "\":ftp,host=\\\"" + UrlHost() + "\\\",port=" + std::to_string(Port()) +
           ",user=demo,pass=" + m_Pass + ":" + path + "\"";
  }
  // Runs an rclone command with bounded retries and time-outs; returns what
  // the server was sent. rclone's FTP connections must outnumber its
  // transfers and checkers, or a copy can wait for a connection forever.
  SentCommands Rclone(const std::string& args, std::string* output = nullptr) {
    std::string out;
    EXPECT_EQ(RunBounded("rclone --config " + Local() +
                             "/rclone.conf --retries 1 --low-level-retries 2 --contimeout 10s "
                             "--timeout 30s --transfers 2 --checkers 2 --ftp-concurrency 5 -v " +
                             args,
                         120, &out),
              0)
        << args << "\n"
        << out;
    if (output) *output = out;
    return NewCommands();
  }

 private:
  std::string m_Pass;
};

TEST_P(RcloneTest, AwkwardNamesGoDownAndUpWithExactTimes) {
  const std::string down = Local() + "/down";
  SentCommands sent = Rclone("copy " + Remote("/pub/tricky") + " " + down);
  EXPECT_EQ(CompareTrees(Tricky(), down, true), "");
  PrintFirstCommands(Label("rclone copy"), sent);
  EXPECT_TRUE(NoFallback(sent, {"FEAT", "MLSD", "EPSV", "RETR"}, {"LIST", "NLST", "PASV"}));

  std::string out;
  sent = Rclone("check " + Remote("/pub/tricky") + " " + down, &out);
  EXPECT_NE(out.find(" 0 differences found"), std::string::npos) << out;
  sent = Rclone("copy " + Remote("/pub/tricky") + " " + down);
  EXPECT_EQ(CountVerb(sent, "RETR"), 0);

  sent = Rclone("copy " + down + " " + Remote("/incoming/up"));
  EXPECT_EQ(CompareTrees(Tricky(), Served() + "/incoming/up", true), "");
  PrintFirstCommands(Label("rclone copy up"), sent);
  EXPECT_TRUE(NoFallback(sent, {"MLSD", "EPSV", "STOR", "MFMT"}, {"LIST", "NLST", "PASV"}));

  sent = Rclone("check " + down + " " + Remote("/incoming/up"), &out);
  EXPECT_NE(out.find(" 0 differences found"), std::string::npos) << out;
  sent = Rclone("copy " + down + " " + Remote("/incoming/up"));
  EXPECT_EQ(CountVerb(sent, "STOR"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, RcloneTest, BothFamiliesAndTree(), SiteKindName);

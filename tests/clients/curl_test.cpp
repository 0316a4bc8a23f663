// curl against the server: listings, downloads and uploads byte-compared,
// resumed transfers, directory and rename commands and SITE WHO, in
// passive and active mode; and the same transfers over EPSV and EPRT, over
// IPv4 and IPv6.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_site.h"

namespace fs = std::filesystem;

class CurlTest : public ClientSite {
 protected:
  // curl with time limits and the data-connection mode of the test.
  std::string Curl(const std::string& user = "demo:demo") const {
    std::string c =
        "curl -sS --connect-timeout 10 --max-time 60 --disable-epsv --disable-eprt -u " + user +
        (Passive() ? " " : " -P 127.0.0.1 ");
    return c;
  }
  std::string Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(Port()) + path;
  }
};

TEST_P(CurlTest, ListsWalksAndDownloadsAnonymously) {
  std::string out;
  ASSERT_EQ(RunBounded(Curl("anonymous:guest@example.com") + Url("/pub/"), 90, &out), 0) << out;
  EXPECT_NE(out.find("README.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("docs"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(
      RunBounded(Curl("anonymous:guest@example.com") + "--list-only " + Url("/pub/docs/deeper/"),
                 90, &out),
      0)
      << out;
  // Line ends follow the transfer type curl chose; the name is what counts.
  EXPECT_TRUE(out == "b.txt\r\n" || out == "b.txt\n") << out;
  out.clear();
  ASSERT_EQ(RunBounded(Curl("anonymous:guest@example.com") + "-o " + Local() + "/down.bin " +
                           Url("/pub/down.bin"),
                       90, &out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/down.bin", DownBytes()));
  // Anonymous is read-only: the upload is refused.
  WriteAll(Local() + "/x.txt", "x");
  EXPECT_NE(RunBounded(Curl("anonymous:guest@example.com") + "-T " + Local() + "/x.txt " +
                           Url("/incoming/"),
                       90),
            0);
  EXPECT_FALSE(fs::exists(Served() + "/incoming/x.txt"));
}

TEST_P(CurlTest, UploadsResumesAndManagesFiles) {
  const std::string up = Pattern(250000, 2);
  ASSERT_NO_FATAL_FAILURE(CurlUploadsAndResumes(Curl(), up));
  std::string out;
  ASSERT_EQ(RunBounded(Curl() +
                           "-v --list-only -Q \"MKD /incoming/new\" -Q \"RNFR /incoming/up.bin\" "
                           "-Q \"RNTO /incoming/new/moved.bin\" -Q \"DELE /incoming/half.bin\" " +
                           Url("/incoming/new/"),
                       90, &out),
            0)
      << out;
  // The rename moves the file into the new directory.
  EXPECT_NE(out.find("moved.bin"), std::string::npos) << out;
  EXPECT_TRUE(SameBytes(Served() + "/incoming/new/moved.bin", up));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/up.bin"));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/half.bin"));
  out.clear();
  ASSERT_EQ(RunBounded(Curl() +
                           "-v --list-only -Q \"DELE /incoming/new/moved.bin\" "
                           "-Q \"RMD /incoming/new\" -Q \"SITE WHO\" " +
                           Url("/incoming/"),
                       90, &out),
            0)
      << out;
  EXPECT_FALSE(fs::exists(Served() + "/incoming/new"));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/new/moved.bin"));
  EXPECT_NE(out.find("demo"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, CurlTest, ::testing::Values(true, false), ModeName);

class CurlExtended : public FamilySite {
 protected:
  // curl as it comes (EPSV first for passive mode), or active with EPRT
  // ("--ftp-port -" takes the control connection's own address).
  std::string Curl(bool active) const {
    return std::string("curl -sS -g --connect-timeout 10 --max-time 60 -u demo:demo ") +
           (active ? "--ftp-port - " : "");
  }
};

TEST_P(CurlExtended, ListsDownloadsAndUploadsOverEpsvAndEprt) {
  const std::string up = Pattern(120000, 6);
  WriteAll(Local() + "/up.bin", up);
  for (bool active : {false, true}) {
    const std::string mode = active ? "active" : "passive";
    std::string out;
    ASSERT_EQ(RunBounded(Curl(active) + Url("/pub/"), 90, &out), 0) << out;
    EXPECT_NE(out.find(" down.bin"), std::string::npos) << out;
    ASSERT_EQ(
        RunBounded(Curl(active) + "-o " + Local() + "/" + mode + ".bin " + Url("/pub/down.bin"), 90,
                   &out),
        0)
        << out;
    EXPECT_TRUE(SameBytes(Local() + "/" + mode + ".bin", DownBytes()));
    ASSERT_EQ(
        RunBounded(Curl(active) + "-T " + Local() + "/up.bin " + Url("/incoming/" + mode + ".bin"),
                   90, &out),
        0)
        << out;
    EXPECT_TRUE(SameBytes(Served() + "/incoming/" + mode + ".bin", up));
    SentCommands sent = NewCommands();
    PrintFirstCommands(Label("curl " + mode), sent);
    if (active)
      EXPECT_TRUE(NoFallback(sent, {"EPRT", "LIST", "RETR", "STOR"}, {"PORT", "PASV", "EPSV"}));
    else
      EXPECT_TRUE(NoFallback(sent, {"EPSV", "LIST", "RETR", "STOR"}, {"PASV", "PORT", "EPRT"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, CurlExtended, BothFamilies(), SiteKindName);

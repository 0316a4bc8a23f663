// wget against the server: a listing, a recursive walk, a download and its
// resumption, passive and active (wget does not upload).
#include <gtest/gtest.h>

#include "client_site.h"

class WgetTest : public ClientSite {
 protected:
  std::string Wget(const std::string& user = "demo", const std::string& pass = "demo") const {
    return "wget -nv --tries=1 --timeout=15 --ftp-user=" + user + " --ftp-password=" + pass +
           (Passive() ? " " : " --no-passive-ftp ");
  }
  std::string Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(Port()) + path;
  }
};

TEST_P(WgetTest, WalksDownloadsAndResumes) {
  std::string out;
  // The recursive walk of /pub as anonymous gives the served tree.
  ASSERT_EQ(RunBounded("cd " + Local() + " && " + Wget("anonymous", "guest@example.com") +
                           "-r -nH --no-remove-listing " + Url("/pub/"),
                       120, &out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/pub/down.bin", DownBytes()));
  EXPECT_EQ(ReadAll(Local() + "/pub/docs/deeper/b.txt"), "beta\n");
  EXPECT_NE(ReadAll(Local() + "/pub/.listing").find("README.txt"), std::string::npos);

  // A partial file is continued with REST.
  WriteAll(Local() + "/part.bin", DownBytes().substr(0, 77777));
  out.clear();
  ASSERT_EQ(RunBounded(Wget() + "-c -O " + Local() + "/part.bin " + Url("/pub/down.bin"), 90, &out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/part.bin", DownBytes()));
}

INSTANTIATE_TEST_SUITE_P(Modes, WgetTest, ::testing::Values(true, false), ModeName);

// The transfer log: one xferlog line per finished or aborted file transfer,
// and its file opened again by name after a rotation (SIGHUP).
#include "log/transfer_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "transfer_fixture.h"

namespace {

TEST(XferlogLine, FieldsInOrderWithBlanksReplaced) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    TransferRecord r;
    const char* line;
  } cases[] = {
      {{1767355509, 3, "127.0.0.1", 300000, "/srv/ftp/a b.bin", true, false, false, "bob", true},
       "Fri Jan  2 12:05:09 2026 3 127.0.0.1 300000 /srv/ftp/a_b.bin b _ o r bob ftp 0 * c\n"},
      // Under a second counts as one; an anonymous user is the address given.
      {{1764471845, 0, "10.0.0.9", 12, "/srv/ftp/in\tx\n.txt", false, true, true, "me@x y", false},
       "Sun Nov 30 03:04:05 2025 1 10.0.0.9 12 /srv/ftp/in_x_.txt a _ i a me@x_y ftp 0 * i\n"},
      {{1767355509, 7, "127.0.0.1", 0, "/e", true, true, false, "", true},
       "Fri Jan  2 12:05:09 2026 7 127.0.0.1 0 /e b _ i r * ftp 0 * c\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatXferlogLine(c.r), c.line);
}

// One parsed line of the file.
struct XferLine {
  long seconds = 0;
  std::string host, file, type, direction, mode, user, status;
  uint64_t bytes = 0;
};

std::vector<XferLine> ParseLines(const std::string& text) {
  static const std::regex kLine(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4} (\d+) (\S+) (\d+) (\S+) ([ab]) _ ([io]) ([ar]) (\S+) ftp 0 \* ([ci])$)");
  std::vector<XferLine> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, kLine)) {
      ADD_FAILURE() << "not an xferlog line: " << l;
      continue;
    }
    out.push_back({std::stol(m[2]), m[3], m[5], m[6], m[7], m[8], m[9], m[10], std::stoull(m[4])});
  }
  return out;
}

class TransferLogTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Service]\r\nTransfer Log=xfer.log\r\n";
  }
  std::string AccountsJson() override {
    std::string json = TransferFixture::AccountsJson();
    json.insert(json.find('[') + 1,
                R"({"name": "anonymous", "loginDisabled": false, "useEmail": true,
                    "paths": [)" +
                    RootEntry(served.Path()) + "]},");
    return json;
  }
  std::vector<XferLine> XferLines(const std::string& file = "xfer.log") {
    server->FlushLog();
    return site.Exists(file) ? ParseLines(site.Read(file)) : std::vector<XferLine>{};
  }
};

TEST_F(TransferLogTest, DownloadUploadAndAbortEachWriteTheirLine) {
  served.Write("a.bin", Pattern(300000));
  served.Write("big.bin", Pattern(64 << 20));
  FtpClient c;
  LoggedIn(c);
  ASSERT_EQ(c.Command("TYPE I"), (Lines{"200 Type is Image (Binary)"}));
  EXPECT_EQ(Retr(c, "a.bin", true).size(), 300000u);
  ASSERT_EQ(c.Command("TYPE A N"), (Lines{"200 Type is ASCII Non-Print"}));
  EXPECT_EQ(Store(c, "STOR up.txt", "hello\n", false).back().substr(0, 4), "226 ");
  {
    // The client goes away in the middle of a download.
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    c.SendLine("RETR big.bin");
    EXPECT_EQ(c.ReadReply().size(), 1u);
    ASSERT_TRUE(d.Accept());
    char buf[4096];
    EXPECT_GT(::recv(d.Fd(), buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(c.ReadReply(10000).front().substr(0, 4), "426 ");
  FtpClient anon;
  Open(anon);
  ASSERT_EQ(Login(anon, "anonymous", "guest@example.org").back().substr(0, 4), "230 ");
  EXPECT_EQ(Retr(anon, "a.bin", false).size(), 300000u);

  std::vector<XferLine> lines = XferLines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string dir = served.Path() + "/";
  struct Want {
    std::string file, type, direction, mode, user, status;
  } want[] = {{dir + "a.bin", "b", "o", "r", "bob", "c"},
              {dir + "up.txt", "a", "i", "r", "bob", "c"},
              {dir + "big.bin", "a", "o", "r", "bob", "i"},
              {dir + "a.bin", "a", "o", "a", "guest@example.org", "c"}};
  for (size_t i = 0; i < 4; ++i) {
    const XferLine& l = lines[i];
    EXPECT_EQ(l.host, "127.0.0.1") << i;
    EXPECT_GE(l.seconds, 1) << i;
    EXPECT_EQ(std::tie(l.file, l.type, l.direction, l.mode, l.user, l.status),
              std::tie(want[i].file, want[i].type, want[i].direction, want[i].mode, want[i].user,
                       want[i].status))
        << i;
  }
  EXPECT_EQ(lines[0].bytes, 300000u);
  EXPECT_EQ(lines[1].bytes, 6u);
  EXPECT_GT(lines[2].bytes, 0u);  // what went out before the client left
  EXPECT_LT(lines[2].bytes, uint64_t{64} << 20);
  EXPECT_EQ(lines[3].bytes, 300000u);
  // Listings are no file transfers.
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  c.SendLine("LIST");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  d.ReadAll();
  c.ReadReply();
  EXPECT_EQ(XferLines().size(), 4u);
}

// logrotate renames the files, then sends SIGHUP: until the signal the
// transfer log goes on in the renamed file, afterwards in a new one; the
// log file is made anew by name.
TEST_F(TransferLogTest, SighupAfterARenameWritesIntoANewFile) {
  served.Write("a.bin", "abc");
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Retr(c, "a.bin", true), "abc");
  ASSERT_EQ(XferLines().size(), 1u);
  ASSERT_EQ(std::rename((site.Path() + "/xfer.log").c_str(), (site.Path() + "/xfer.log.1").c_str()),
            0);
  ASSERT_EQ(
      std::rename((site.Path() + "/LogFile.txt").c_str(), (site.Path() + "/LogFile.txt.1").c_str()),
      0);
  EXPECT_EQ(Retr(c, "a.bin", true), "abc");
  EXPECT_TRUE(XferLines().empty());
  EXPECT_EQ(XferLines("xfer.log.1").size(), 2u);

  ASSERT_EQ(::kill(getpid(), SIGHUP), 0);
  bool reopened = false;
  for (int i = 0; i < 500 && !reopened; ++i) {
    reopened = site.Exists("LogFile.txt") &&
               site.Read("LogFile.txt").find("] Log files reopened (SIGHUP).") != std::string::npos;
    if (!reopened) usleep(10000);
  }
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Retr(c, "a.bin", false), "abc");
  EXPECT_EQ(XferLines().size(), 1u);
  EXPECT_EQ(XferLines("xfer.log.1").size(), 2u);
}

}  // namespace

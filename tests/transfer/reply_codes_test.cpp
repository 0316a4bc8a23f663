// The replies whose code follows RFC 959/3659 by default and goes back to
// its classic code with "Classic Reply Codes" on: every case both ways.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "transfer_fixture.h"

namespace {

// Parameter: the value of "Classic Reply Codes".
class ReplyCodesTest : public TransferFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Picks the expected column: parameter 0 gives the rfc replies, any other value the classic
  // ones.
  bool classic() const { return GetParam() != 0; }
  // Builds the whole text without calling the base version, so a setting the base would add has to
  // be repeated here. The recursive listing switch is what makes the NLST -R row a refusal.
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Options Tab]\r\nDisable Recursive LIST=1\r\n"
           "[Network]\r\nClassic Reply Codes=" +
           std::to_string(GetParam()) + "\r\n";
  }
  // The file inside full gives that directory contents, so MKD full meets an existing name and RMD
  // full a directory that is not empty. a.txt is the source for RNFR.
  void WriteMore() override {
    served.Write("a.txt", "a");
    served.Write("full/b.txt", "b");
  }
  void TearDown() override {
    TransferFixture::TearDown();
    // g_Network is global and outlives the fixture, so a classic value of 1 would otherwise still
    // be set for the next test in this process.
    g_Network = NetworkValues{};
  }
};

TEST_P(ReplyCodesTest, ChangedCodesBothWays) {
  FtpClient anon;
  Open(anon);
  // No login has been sent on this connection. This pair is 530 against 550, unlike the 550
  // against 501 of most refusals below.
  EXPECT_EQ(anon.Command("CWD x"),
            Lines{(classic() ? "550" : "530") +
                  std::string(" Please log in before issuing this command.")});
  FtpClient c;
  LoggedIn(c);
  // The rows run in order on one session: RMD new needs the directory from MKD new, and RNTO needs
  // the accepted RNFR just before it. REST 0 differs in outcome as well as code, accepted with 350
  // or refused with 501.
  const struct {
    const char* line;
    const char* rfc;
    const char* classic;
  } cases[] = {
      {"CWD missing", "550 Permission denied.", "501 Permission denied."},
      {"CDUP", "550 Permission denied.", "501 Permission denied."},
      {"MKD full", "550 Failed to create directory.\"/full\"",
       "501 Failed to create directory.\"/full\""},
      {"MKD missing/new", "550 Permission denied.", "501 Permission denied."},
      {"MKD new", "257 \"/new\" created.", "257 \"/new\" created."},
      {"RMD new", "250 \"/new\" deleted.", "257 \"/new\" deleted."},
      {"RMD full", "550 Failed to remove directory.\"/full\"",
       "501 Failed to remove directory.\"/full\""},
      {"RMD missing", "550 Permission denied.", "501 Permission denied."},
      {"SIZE missing", "550 Permission denied.", "501 Permission denied."},
      {"MDTM missing", "550 Permission denied.", "501 Permission denied."},
      {"DELE missing", "550 Permission denied.", "501 Permission denied."},
      {"RNFR missing", "550 Permission denied.", "501 Permission denied."},
      {"RNFR a.txt", "350 Requested file action pending further information.",
       "350 Requested file action pending further information."},
      {"RNTO full\\c.txt", "553 Permission denied. 'To' must be a filename, not a path.",
       "501 Permission denied. 'To' must be a filename, not a path."},
      {"RETR missing", "550 Permission denied.", "501 Permission denied."},
      {"LIST missing/deeper", "550 Permission denied.", "501 Permission denied."},
      {"NLST -R", "550 Recursive directory listings are disabled.",
       "501 Recursive directory listings are disabled."},
      {"REST 0", "350 REST supported. Ready to resume at byte offset 0.",
       "501 Required byte offset parameter bad or missing"},
      // Syntax errors keep 501 either way.
      {"PORT 1,2", "501 Syntax error in parameters or arguments.",
       "501 Syntax error in parameters or arguments."},
      {"PWD x", "501 This command does not take parameters.",
       "501 This command does not take parameters."},
      {"MKD", "501 This command require a paremeter.", "501 This command require a paremeter."},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.Command(k.line), Lines{classic() ? k.classic : k.rfc}) << k.line;

  // A refused upload, as a user without write access.
  FtpClient r;
  LoggedIn(r, "reader");
  EXPECT_EQ(Store(r, "STOR x.txt", "x", true),
            Lines{(classic() ? "501" : "550") + std::string(" Permission denied.")});
  // The table has already removed new again, so the name is free and the refusal comes from the
  // missing right.
  EXPECT_EQ(r.Command("MKD new"),
            Lines{(classic() ? "501" : "550") + std::string(" Permission denied.")});
}

// Value 0 runs as Setting/ReplyCodesTest.ChangedCodesBothWays/Rfc and 1 as the same name ending in
// Classic.
INSTANTIATE_TEST_SUITE_P(Setting, ReplyCodesTest, ::testing::Values(0, 1),
                         [](const auto& test) { return test.param ? "Classic" : "Rfc"; });

}  // namespace

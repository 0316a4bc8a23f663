// Transfers over real data connections, active and passive: byte-exact
// downloads and uploads, restart and append, the replies and counters.
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/account.h"
#include "platform/clock.h"
#include "transfer/data_sock.h"
#include "transfer_fixture.h"

namespace {

class TransferTest : public TransferFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool passive() const { return GetParam(); }
};

TEST_P(TransferTest, RetrStorAppeAreByteExact) {
  const std::string body = Pattern(300000);
  served.Write("a.bin", body);
  FtpClient c;
  LoggedIn(c);
  Lines r;
  EXPECT_EQ(Retr(c, "a.bin", passive(), &r), body);
  EXPECT_EQ(r, (Lines{"150 Sending \"/a.bin\" (300000 bytes). Mode STREAM Type ASCII NO-PRINT.",
                      "226 Transfer finished successfully. Data connection closed."}));
  EXPECT_EQ(Store(c, "STOR up.bin", body, passive()),
            (Lines{"150 Ready to receive \"/up.bin\". Mode STREAM Type ASCII NO-PRINT.",
                   "226 Transfer finished successfully. Closing data connection."}));
  EXPECT_EQ(ReadServed("up.bin"), body);
  EXPECT_EQ(Store(c, "APPE up.bin", "tail\n", passive()).back().substr(0, 4), "226 ");
  EXPECT_EQ(ReadServed("up.bin"), body + "tail\n");
  // STOR replaces what was there.
  EXPECT_EQ(Store(c, "STOR up.bin", "new", passive()).back().substr(0, 4), "226 ");
  EXPECT_EQ(ReadServed("up.bin"), "new");
}

TEST_P(TransferTest, RestartOffsetsApplyToTheNextTransferOnly) {
  const std::string body = Pattern(1000);
  served.Write("k.bin", body);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("REST 100"),
            Lines{"350 REST supported. Ready to resume at byte offset 100."});
  EXPECT_EQ(Retr(c, "k.bin", passive()), body.substr(100));
  EXPECT_EQ(Retr(c, "k.bin", passive()), body);
  // REST 0 takes an earlier offset back.
  EXPECT_EQ(c.Command("REST 100"),
            Lines{"350 REST supported. Ready to resume at byte offset 100."});
  EXPECT_EQ(c.Command("REST 0"), Lines{"350 REST supported. Ready to resume at byte offset 0."});
  EXPECT_EQ(Retr(c, "k.bin", passive()), body);
  // REST + STOR writes from the offset and keeps the bytes before it.
  EXPECT_EQ(c.Command("REST 100"),
            Lines{"350 REST supported. Ready to resume at byte offset 100."});
  EXPECT_EQ(Store(c, "STOR k.bin", "XYZ", passive()).back().substr(0, 4), "226 ");
  EXPECT_EQ(ReadServed("k.bin"), body.substr(0, 100) + "XYZ" + body.substr(103));
  // After REST 0, STOR writes the file anew.
  EXPECT_EQ(c.Command("REST 100"),
            Lines{"350 REST supported. Ready to resume at byte offset 100."});
  EXPECT_EQ(c.Command("REST 0"), Lines{"350 REST supported. Ready to resume at byte offset 0."});
  EXPECT_EQ(Store(c, "STOR k.bin", "XYZ", passive()).back().substr(0, 4), "226 ");
  EXPECT_EQ(ReadServed("k.bin"), "XYZ");
  served.Write("k.bin", body);
  // Beyond the end: nothing to send, the transfer still ends normally.
  EXPECT_EQ(c.Command("REST 5000"),
            Lines{"350 REST supported. Ready to resume at byte offset 5000."});
  Lines r;
  EXPECT_EQ(Retr(c, "k.bin", passive(), &r), "");
  EXPECT_EQ(r.back(), "226 Transfer finished successfully. Data connection closed.");
  std::string log = Log();
  EXPECT_NE(log.find("File sent successfully. Size: 1000 bytes."), std::string::npos);
}

TEST_P(TransferTest, CountersHistoryAndStatisticsAfterTransfers) {
  served.Write("one.txt", "x");
  served.Write("zero.txt", "");
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Retr(c, "one.txt", passive()), "x");
  Lines r;
  EXPECT_EQ(Retr(c, "zero.txt", passive(), &r), "");
  EXPECT_EQ(r.front(), "150 Sending \"/zero.txt\" ( bytes). Mode STREAM Type ASCII NO-PRINT.");
  EXPECT_EQ(Store(c, "STOR two.txt", std::string(2048, 'y'), passive()).back().substr(0, 4),
            "226 ");
  OnNewest([&](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 2);
    EXPECT_EQ(u->m_KbDown, 2);  // 1 byte and 0 bytes give 1 KB each here
    EXPECT_EQ(u->m_FilesUp, 1);
    EXPECT_EQ(u->m_KbUp, 3);
    std::string real = served.Path();
    std::regex line(
        R"(Get c:.*\\one\.txt 1 bytes, [0-9]+\.[0-9]{3} Kb/sec\r\nGet c:.*\\zero\.txt 0 bytes, [0-9]+\.[0-9]{3} Kb/sec\r\nPut c:.*\\two\.txt 2048 bytes, [0-9]+\.[0-9]{3} Kb/sec\r\n)");
    EXPECT_TRUE(std::regex_match(u->m_History, line)) << u->m_History;
    CAccount* a = u->m_pAccount;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_History.m_FilesDownloaded, 2);
    EXPECT_EQ(a->m_History.m_KBDownloaded, 1);  // the account's rule: 0 bytes give 0 KB
    EXPECT_EQ(a->m_History.m_FilesUploaded, 1);
    EXPECT_EQ(a->m_History.m_KBUploaded, 3);
    EXPECT_EQ(a->m_History.m_FailedDownloads, 0);
    EXPECT_EQ(u->m_State, US_IDLE);
    EXPECT_EQ(g_Server.fileTransfers, 0);
  });
}

TEST_P(TransferTest, TypeAMovesTheBytesUnchanged) {
  const std::string body = "a\nb\r\nc\n\n";
  served.Write("t.txt", body);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("TYPE A"),
            Lines{"200 Type is ASCII (No subclass parameter defined, Non-Print used as default.)"});
  EXPECT_EQ(Retr(c, "t.txt", passive()), body);
  EXPECT_EQ(Store(c, "STOR t2.txt", body, passive()).front(),
            "150 Ready to receive \"/t2.txt\". Mode STREAM Type ASCII NO-PRINT.");
  EXPECT_EQ(ReadServed("t2.txt"), body);
  EXPECT_EQ(c.Command("TYPE I"), Lines{"200 Type is Image (Binary)"});
  Lines r;
  Retr(c, "t.txt", passive(), &r);
  EXPECT_EQ(r.front(), "150 Sending \"/t.txt\" (8 bytes). Mode STREAM Type BINARY.");
}

TEST_P(TransferTest, ClientClosingMidDownloadIsAnAbortedTransfer) {
  served.Write("big.bin", Pattern(64 << 20));
  FtpClient c;
  LoggedIn(c);
  {
    DataConn d;
    ASSERT_TRUE(passive() ? d.Passive(c) : d.Active(c));
    c.SendLine("RETR big.bin");
    EXPECT_EQ(c.ReadReply().size(), 1u);
    ASSERT_TRUE(d.Accept());
    char buf[4096];
    EXPECT_GT(::recv(d.Fd(), buf, sizeof buf, 0), 0);
  }
  Lines r = c.ReadReply(10000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0] == "426 Data-connection unexpectally closed. Transfer aborted" ||
              r[0] == "426 Socket error. Data-connection closed. Transfer aborted")
      << r[0];
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_pAccount->m_History.m_FailedDownloads, 1);
    EXPECT_EQ(u->m_FilesDown, 0);
    EXPECT_TRUE(u->m_DataSocks.empty());
  });
  // The connection stays usable.
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_P(TransferTest, AborDuringUploadCountsTheConnectionAndTheAbort) {
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(passive() ? d.Passive(c) : d.Active(c));
  c.SendLine("STOR part.bin");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  ASSERT_TRUE(d.WriteAll(std::string(10000, 'p'), true));
  // Wait until the server has written what came.
  for (int i = 0; i < 200 && ReadServed("part.bin").size() < 10000; ++i) usleep(10000);
  EXPECT_EQ(c.Command("ABOR"),
            Lines{"226 ABORT OK. 1 file transfer(s) or idle data connection(s) closed."});
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_pAccount->m_History.m_FailedUploads, 1);
    EXPECT_EQ(u->m_FilesUp, 0);
  });
  // The partial file stays as far as it was written.
  EXPECT_EQ(ReadServed("part.bin"), std::string(10000, 'p'));
  EXPECT_EQ(c.Command("ABOR"),
            Lines{"226 ABORT OK. 0 file transfer(s) or idle data connection(s) closed."});
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

class RuleTest : public TransferFixture {};

TEST_F(RuleTest, RatioInFilesCountsTheSession) {
  served.Write("f.txt", "data");
  FtpClient c;
  LoggedIn(c, "fratio");
  Lines r;
  Retr(c, "f.txt", true, &r);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "450- Download limit exeeded. Please upload and try again.");
  EXPECT_EQ(r[1], "450 Credit: 0 file(s).");
  EXPECT_EQ(Store(c, "STOR u.txt", "u", true).back().substr(0, 4), "226 ");
  // One upload gives two downloads.
  EXPECT_EQ(Retr(c, "f.txt", true), "data");
  EXPECT_EQ(Retr(c, "f.txt", true), "data");
  Retr(c, "f.txt", true, &r);
  EXPECT_EQ(r.back(), "450 Credit: 0 file(s).");
}

TEST_F(RuleTest, RatioInKbCountsTheAccount) {
  served.Write("k.bin", std::string(5000, 'k'));  // 5 KB by the rule
  FtpClient c;
  LoggedIn(c, "kratio");
  Lines r;
  Retr(c, "k.bin", true, &r);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "450- Download limit exeeded. Please upload and try again.");
  EXPECT_EQ(r[1], "450- You can take 2 bytes(s) for each 1 bytes(s) you upload.");
  EXPECT_EQ(r[2], "450 Credit: 0 Kbytes.  Length of requested file: 5 Kbytes.");
  // 3 KB uploaded allow 6 KB of downloads.
  EXPECT_EQ(Store(c, "STOR u.bin", std::string(2100, 'u'), true).back().substr(0, 4), "226 ");
  EXPECT_EQ(Retr(c, "k.bin", true).size(), 5000u);
  Retr(c, "k.bin", true, &r);
  EXPECT_EQ(r.front(), "450- Download limit exeeded. Please upload and try again.");
}

TEST_F(RuleTest, PermissionRefusals) {
  served.Write("d.txt", "old");
  FtpClient r;
  LoggedIn(r, "reader");
  EXPECT_EQ(r.Command("STOR x.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(r.Command("APPE d.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(r.Command("RETR missing.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(r.Command("DELE d.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(ReadServed("d.txt"), "old");
}

TEST_F(RuleTest, StouInventsAFreshNameInTheCurrentDirectory) {
  served.Write("keep.txt", "k");
  FtpClient c;
  LoggedIn(c);
  Lines r = Store(c, "STOU", "unique", true);
  ASSERT_EQ(r.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r[0], m,
      std::regex(
          R"re(150 Ready to receive "/(stou[0-9a-f]+)"\. Mode STREAM Type ASCII NO-PRINT\.)re")))
      << r[0];
  EXPECT_EQ(ReadServed(m[1]), "unique");
  Lines r2 = Store(c, "STOU", "other", true);
  EXPECT_NE(r2[0], r[0]);
}

TEST_F(RuleTest, PortArgumentsAreChecked) {
  FtpClient c;
  LoggedIn(c);
  for (const char* bad : {"127,0,0,1,4", "127,0,0,1,4,1,1", "127,0,0,256,4,1", "127,0,0,1,0,0",
                          "a,b,c,d,e,f", "127,0,0,1,4,1x", "-1,0,0,1,4,1"})
    EXPECT_EQ(c.Command(std::string("PORT ") + bad),
              Lines{"501 Syntax error in parameters or arguments."})
        << bad;
  // Without PORT or PASV there is no data address.
  served.Write("f.txt", "f");
  c.SendLine("RETR f.txt");
  EXPECT_EQ(c.ReadReply(),
            Lines{"150 Sending \"/f.txt\" (1 bytes). Mode STREAM Type ASCII NO-PRINT."});
  EXPECT_EQ(c.ReadReply(), Lines{"425 Can't open data connection."});
  // Another address than the client's: nothing is connected.
  EXPECT_EQ(c.Command("PORT 10,1,2,3,4,1"), Lines{"200 Port command okay."});
  c.SendLine("RETR f.txt");
  c.ReadReply();
  EXPECT_EQ(c.ReadReply(), Lines{"425 Failed to open data connection"});
  // Passive mode after its connection was used: 425.
  EXPECT_EQ(Retr(c, "f.txt", true), "f");
  c.SendLine("RETR f.txt");
  c.ReadReply();
  EXPECT_EQ(c.ReadReply(), Lines{"425 Can't open data connection."});
}

// PASV and EPSV alike.
TEST_F(RuleTest, PassivePortTakesOnlyTheClientsAddress) {
  served.Write("f.txt", "secret");
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));  // connects from 127.0.0.1
  d.Close();
  const struct {
    const char* command;
    const char* port;  // the port's bytes or number in the reply
  } passive[] = {{"PASV", R"(,(\d+),(\d+)\)$)"}, {"EPSV", R"(\|\|\|(\d+)\|\)$)"}};
  for (const auto& k : passive) {
    DataConn stranger;
    Lines r = c.Command(k.command);
    ASSERT_EQ(r.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r[0], m, std::regex(k.port))) << r[0];
    int port = m.size() == 3 ? std::stoi(m[1]) * 256 + std::stoi(m[2]) : std::stoi(m[1]);
    ASSERT_TRUE(stranger.ConnectTo(port, "127.0.0.2"));
    // The stranger is dropped; the listener still takes the client.
    EXPECT_EQ(stranger.ReadAll(3000), "");
    DataConn mine;
    ASSERT_TRUE(mine.ConnectTo(port, "127.0.0.1"));
    c.SendLine("RETR f.txt");
    EXPECT_EQ(c.ReadReply().size(), 1u);
    EXPECT_EQ(mine.ReadAll(), "secret");
    EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
  }
  std::string log = Log();
  const std::string refused = "refused: not the client's address 127.0.0.1";
  EXPECT_NE(log.find(refused), log.rfind(refused));  // logged for each
}

TEST_F(RuleTest, PasvStormLeavesNoSockets) {
  FtpClient c;
  LoggedIn(c);
  ASSERT_EQ(c.Command("PASV").size(), 1u);
  int before = 0;
  server->Run([&] { before = CSock::InUse(); });
  for (int i = 0; i < 1000; ++i) c.SendLine("PASV");
  int replies = 0;
  for (int i = 0; i < 1000; ++i)
    if (c.ReadReply().size() == 1) ++replies;
  EXPECT_EQ(replies, 1000);
  server->Run([&] {
    EXPECT_EQ(CSock::InUse(), before);
    EXPECT_EQ(g_Server.fileTransfers, 1);
  });
  EXPECT_EQ(c.Command("ABOR"),
            Lines{"226 ABORT OK. 0 file transfer(s) or idle data connection(s) closed."});
  server->Run([&] {
    EXPECT_EQ(CSock::InUse(), before - 2);
    EXPECT_EQ(g_Server.fileTransfers, 0);
  });
}

TEST_F(RuleTest, StalledReaderCostsOnlyItsSocketsAndKeepsTheUserActive) {
  served.Write("big.bin", Pattern(32 << 20));
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  c.SendLine("RETR big.bin");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  usleep(300000);
  // Nothing is read; the server waits without spinning and keeps serving.
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  OnNewest([](CUserSock* u) {
    ASSERT_EQ(u->m_DataSocks.size(), 1u);
    auto* ds = static_cast<CDataSock*>(u->m_DataSocks.front().get());
    EXPECT_EQ(ds->m_Buffer, nullptr);
    EXPECT_GT(ds->Transferred(), 0);
    EXPECT_LT(ds->Transferred(), 32 << 20);
    // Older than the transfer, but within the idle limit (an idle tick may
    // come before the first data event): the data events must refresh it.
    u->m_LastActivity = MonoNow() - 30;
  });
  const std::string got = d.ReadAll();
  EXPECT_EQ(got.size(), size_t{32} << 20);
  EXPECT_TRUE(got == Pattern(32 << 20));  // no textual diff of 32 MiB
  OnNewest([](CUserSock* u) { EXPECT_GE(u->m_LastActivity, MonoNow() - 2); });
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
}

}  // namespace

namespace {
TEST_F(RuleTest, FileThatShrinksDuringADownloadIsNotReportedAsSent) {
  served.Write("s.bin", Pattern(32 << 20));
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  c.SendLine("RETR s.bin");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  usleep(200000);  // the socket buffers are full; the rest waits for the reader
  ASSERT_EQ(::truncate((served.Path() + "/s.bin").c_str(), 1 << 20), 0);
  EXPECT_LT(d.ReadAll().size(), static_cast<size_t>(32 << 20));
  EXPECT_EQ(c.ReadReply(), Lines{"426 Read error. Data-connection closed. Transfer aborted"});
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 0);
    EXPECT_EQ(u->m_pAccount->m_History.m_FailedDownloads, 1);
  });
}

TEST_F(RuleTest, UploadClosedByTheClientEndsTheFileWhereItStopped) {
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Active(c));
  c.SendLine("STOR cut.bin");
  EXPECT_EQ(c.ReadReply().size(), 1u);
  ASSERT_TRUE(d.WriteAll(Pattern(100000)));  // and closes: stream mode's end of file
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Closing data connection."});
  EXPECT_EQ(ReadServed("cut.bin"), Pattern(100000));
}
}  // namespace

namespace {
// A finished listing handed over as the listing worker does.
void DeliverListing(TestServer& s, const std::string& text) {
  s.Run([&] {
    CUserSock* u = g_Server.firstUser;
    u->m_Param = "";
    SendListing(*u, text + "garbage", text.size(), "-l c:\\pub");
  });
}

TEST_F(RuleTest, ListingsGoOverTheDataConnectionAndRefuseARestart) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "-rw-r--r-- 1 owner group 1 Jan 1 2026 f" + std::to_string(i) + "\r\n";
  FtpClient c;
  LoggedIn(c);
  for (bool passive : {true, false}) {
    DataConn d;
    ASSERT_TRUE(passive ? d.Passive(c) : d.Active(c));
    DeliverListing(*server, text);
    EXPECT_EQ(c.ReadReply(), Lines{"150 Opening ASCII NO-PRINT mode data connection for ls -l."});
    EXPECT_EQ(d.ReadAll(), text);
    EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
  }
  EXPECT_EQ(c.Command("REST 10"), Lines{"350 REST supported. Ready to resume at byte offset 10."});
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  DeliverListing(*server, text);
  EXPECT_EQ(c.ReadReply().size(), 1u);
  EXPECT_EQ(c.ReadReply(), Lines{"426 Failed to resume at virtual file. Connection closed."});
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 0);  // listings are not counted as downloads
    EXPECT_TRUE(u->m_ListingResult.empty());
    EXPECT_TRUE(u->m_DataSocks.empty());
  });
}
}  // namespace

namespace {
class DumpTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[IS_LOG]\r\nLK_DBDATALOGFILE=data.dump\r\n";
  }
};

TEST_F(DumpTest, WithTheDataDumpOnEveryPieceIsRecorded) {
  const std::string body = Pattern(5000);
  served.Write("d.bin", body);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Retr(c, "d.bin", true), body);
  EXPECT_EQ(Store(c, "STOR e.bin", body, false).back().substr(0, 4), "226 ");
  EXPECT_EQ(ReadServed("e.bin"), body);
  server->Stop();
  std::string dump = site.Read("data.dump");
  EXPECT_EQ(dump.substr(0, 10), "[>> 2048]" + body.substr(0, 1));
  EXPECT_NE(dump.find("[>> 904]" + body.substr(4096)), std::string::npos);
  EXPECT_NE(dump.find("[<< "), std::string::npos);
}
}  // namespace

namespace {
TEST_F(RuleTest, FreeDownloadIsNotCountedButKeepsItsHistoryLine) {
  served.Write("free.txt", "gratis");
  FtpClient c;
  LoggedIn(c);
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  std::string real = "c:" + served.Path() + "/free.txt";
  std::replace(real.begin(), real.end(), '/', '\\');
  // As RETR does for a file the virtual file system marks free.
  server->Run([&] {
    CUserSock* u = g_Server.firstUser;
    u->m_FreeDownload = true;
    XmitFileInfo info;
    info.size = 6;
    SendFile(*u, real, info);
  });
  EXPECT_EQ(d.ReadAll(), "gratis");
  EXPECT_EQ(c.ReadReply(), Lines{"226 Transfer finished successfully. Data connection closed."});
  OnNewest([&](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 0);
    EXPECT_EQ(u->m_KbDown, 0);
    EXPECT_EQ(u->m_pAccount->m_History.m_FilesDownloaded, 0);
    EXPECT_EQ(u->m_History.rfind("Get " + real + " 6 bytes, ", 0), 0u) << u->m_History;
  });
}
}  // namespace

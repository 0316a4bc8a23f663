// An upload that replaces a file: the original stays whole until the new
// file is complete and then gives way at once, on disk and in the tree; an
// upload that does not complete leaves the original and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/paths.h"
#include "transfer/data_sock.h"
#include "transfer_fixture.h"
#include "vfs/vfs.h"

namespace {

class ReplaceTest : public TransferFixture {
 protected:
  // The names once an ended upload's temporary file is gone (within two
  // seconds): the end of a connection that quits cancels its upload on the
  // I/O thread, whose file comes back to the main thread after the close.
  std::vector<std::string> NamesOnceSettled() {
    for (int i = 0; i < 200; ++i) {
      std::vector<std::string> names = ServedNames();
      if (std::none_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.rfind(".~upload.", 0) == 0; }))
        return names;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ServedNames();
  }
  // Waits until the newest connection's upload has received at least n bytes.
  bool Received(int64_t n) {
    for (int i = 0; i < 500; ++i) {
      int64_t got = 0;
      OnNewest([&](CUserSock* u) {
        if (u && !u->m_DataSocks.empty())
          got = static_cast<CDataSock*>(u->m_DataSocks.front().get())->m_Transferred;
      });
      if (got >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ReplaceTest, UnfinishedOverwriteKeepsTheOriginalAndLeavesNothingElse) {
  const std::string original = Pattern(1 << 20, 7);
  for (const char* end : {"ABOR", "QUIT"}) {
    SCOPED_TRACE(end);
    served.Write("keep.bin", original);
    FtpClient c;
    LoggedIn(c);
    DataConn d;
    ASSERT_TRUE(d.Passive(c));
    c.SendLine("STOR keep.bin");
    ASSERT_EQ(c.ReadReply(),
              Lines{"150 Ready to receive \"/keep.bin\". Mode STREAM Type ASCII NO-PRINT."});
    ASSERT_TRUE(d.WriteAll(Pattern(300000, 8), true));
    ASSERT_TRUE(Received(300000));
    // The new bytes go beside the original, under a name no client sees.
    EXPECT_EQ(ReadServed("keep.bin"), original);
    std::vector<std::string> during = ServedNames();
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].rfind(".~upload.", 0), 0u) << during[0];
    EXPECT_EQ(c.Command("STOR " + during[0]), Lines{"550 Permission denied."});
    if (std::string(end) == "ABOR") {
      EXPECT_EQ(c.Command("ABOR"),
                Lines{"226 ABORT OK. 1 file transfer(s) or idle data connection(s) closed."});
      // The reply comes once the temporary file is gone.
      EXPECT_EQ(ServedNames(), std::vector<std::string>{"keep.bin"});
      OnNewest([](CUserSock* u) { EXPECT_EQ(u->m_pAccount->m_History.m_FailedUploads, 1); });
    } else {
      EXPECT_EQ(c.Command("QUIT").back().substr(0, 4), "221 ");
      EXPECT_TRUE(c.WaitClosed());
      server->Run([] {});
      EXPECT_EQ(NamesOnceSettled(), std::vector<std::string>{"keep.bin"});
    }
    EXPECT_EQ(ReadServed("keep.bin"), original);
  }
}

TEST_F(ReplaceTest, CompletedOverwriteTakesTheFilesPlaceItsModeAndOneTreeEntry) {
  served.Write("sub/keep.bin", "old contents");
  const std::string file = served.Path() + "/sub/keep.bin";
  ASSERT_EQ(::chmod(file.c_str(), 0646), 0);
  std::string dos = "c:" + served.Path();
  std::replace(dos.begin(), dos.end(), '/', '\\');
  bool started = false;
  server->Run([&] {
    started = StartVfSys(dos + ",srv");
    ConvertPathsToVfSys();
  });
  ASSERT_TRUE(started);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Store(c, "STOR sub/keep.bin", "new", true).back(),
            "226 Transfer finished successfully. Closing data connection.");
  EXPECT_EQ(ReadServed("sub/keep.bin"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(served.Path() + "/sub"),
                          std::filesystem::directory_iterator()),
            1);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0646u);
  server->Run([&] {
    int entries = 0;
    for (VfSysEntry* e = g_pVfSys->FindEntry("\\srv\\sub")->m_pChild; e; e = e->m_pNext)
      if (e->Name() == "keep.bin" && !(e->m_Mode & VFS_DELETE_PENDING)) {
        ++entries;
        EXPECT_EQ(e->m_pFile->m_Size, 3u);
        ASSERT_NE(e->m_Owner, nullptr);
        EXPECT_EQ(*e->m_Owner, "bob");
      }
    EXPECT_EQ(entries, 1);
    ConvertPathsFromVfSys();
    StopVfSys(1);
  });
}

}  // namespace

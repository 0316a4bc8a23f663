// The file and status commands seen from a client: transfer parameters,
// SYST, SIZE/MDTM, DELE, RNFR/RNTO, REST, the 226 message file and files
// beyond 4 GiB.
#include "commands/file_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/build_info.h"
#include "core/settings.h"
#include "transfer_fixture.h"

namespace {

class FileCommandsTest : public TransferFixture {
 protected:
  // Adds a path entry for the POSIX directory posix to the account of the
  // newest connection, with what set gives it.
  void AddEntry(const std::string& posix, const std::function<void(PathEntry&)>& set) {
    server->Run([&] {
      CAccount* a = g_Server.firstUser->m_pAccount;
      PathEntry e;
      e.m_Path = "c:" + posix;
      std::replace(e.m_Path.begin(), e.m_Path.end(), '/', '\\');
      set(e);
      InsertPathEntry(a->Paths(), e);
      ResolveAccount(*a);
    });
  }
};

TEST_F(FileCommandsTest, TransferParameters) {
  FtpClient c;
  LoggedIn(c);
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"TYPE A N", "200 Type is ASCII Non-Print"},
      {"TYPE a n", "200 Type is ASCII Non-Print"},
      {"TYPE A T", "504 Command not implemended for that parameter."},
      {"TYPE AX", "200 Type is ASCII (No subclass parameter defined, Non-Print used as default.)"},
      {"TYPE i", "200 Type is Image (Binary)"},
      {"TYPE L 8", "200 Byte length is 8 bit"},
      {"TYPE L 7", "504 Command not implemended for that parameter."},
      {"TYPE E", "504 Command not implemended for that parameter."},
      {"STRU F", "200 Structure set to FILE."},
      {"STRU f", "504 Command not implemended for that parameter."},
      {"STRU R", "504 Command not implemended for that parameter."},
      {"MODE s", "200 Mode set to STREAM."},
      {"MODE B", "504 Command not implemended for that parameter."},
      {"REST 0", "350 REST supported. Ready to resume at byte offset 0."},
      {"REST x", "501 Required byte offset parameter bad or missing"},
      {"REST 6000000000", "350 REST supported. Ready to resume at byte offset 6000000000."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), Lines{k.reply}) << k.line;
  // TYPE L 8 leaves the type as it was (image, from TYPE i).
  OnNewest([](CUserSock* u) { EXPECT_EQ(u->m_Type, 1); });
  EXPECT_EQ(c.Command("SYST"), Lines{"215 UNIX Type: L8"});
  server->Run([] { g_Options.systResponse = 0; });
  Lines r = c.Command("SYST");
  server->Run([] { g_Options.systResponse = 1; });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::string("215 ") + g_Server.osName + " (" + build_info::kProgramName + " " +
                      build_info::kVersion + " " + build_info::kNotice + ")");
}

TEST_F(FileCommandsTest, SizeAndMdtm) {
  served.Write("f.txt", "12345");
  served.Mkdir("sub");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  utimensat(AT_FDCWD, (served.Path() + "/f.txt").c_str(), times, 0);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("SIZE f.txt"), Lines{"213 5"});
  // In UTC whatever the server's local zone (the server runs in this process).
  const char* tz = getenv("TZ");
  const std::string savedTz = tz ? tz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  Lines mdtm = c.Command("MDTM f.txt");
  if (tz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(mdtm, Lines{"213 20231114221320"});
  EXPECT_EQ(c.Command("SIZE sub"), Lines{"550 sub: not a plain file."});
  EXPECT_EQ(c.Command("SIZE nothing"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("MDTM .INDEX.txt"), Lines{"213 19900101000000"});
  EXPECT_EQ(c.Command("SIZE .sysidx.txt"), Lines{"213 0"});
  EXPECT_EQ(c.Command("MDTM sub/.index.txt"), Lines{"550 Permission denied."});
  server->Run([] { g_Options.disableIndex = 1; });
  EXPECT_EQ(c.Command("MDTM .index.txt"), Lines{"550 Permission denied."});
  server->Run([] { g_Options.disableIndex = 0; });
}

TEST_F(FileCommandsTest, DeleteAndRename) {
  served.Write("a.txt", "a");
  served.Write("sub/b.txt", "b");
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("DELE a.txt"), Lines{"250 \"/a.txt\" deleted."});
  EXPECT_FALSE(served.Exists("a.txt"));
  EXPECT_EQ(c.Command("DELE a.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("RNFR sub/b.txt"),
            Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNTO c:x"),
            Lines{"553 Permission denied. 'To' must be a filename, not a path."});
  EXPECT_EQ(c.Command("RNFR sub/b.txt"),
            Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNTO sub/c.txt"), Lines{"250 Requested file action okay, completed."});
  EXPECT_TRUE(served.Exists("sub/c.txt"));
  EXPECT_FALSE(served.Exists("sub/b.txt"));
  // An existing target is not replaced.
  served.Write("sub/d.txt", "d");
  EXPECT_EQ(c.Command("RNFR sub/c.txt"),
            Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNTO sub/d.txt"),
            Lines{"450 File system error. Requested file action aborted."});
  EXPECT_EQ(ReadServed("sub/d.txt"), "d");
  // Directories can be renamed too.
  EXPECT_EQ(c.Command("RNFR sub"), Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNTO renamed"), Lines{"250 Requested file action okay, completed."});
  EXPECT_TRUE(served.Exists("renamed/d.txt"));
}

TEST_F(FileCommandsTest, FailedRnfrLeavesNoSourceForRnto) {
  served.Write("a.txt", "a");
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("RNFR a.txt"),
            Lines{"350 Requested file action pending further information."});
  EXPECT_EQ(c.Command("RNFR missing.txt"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("RNTO b.txt"), Lines{"550 Permission denied."});
  EXPECT_TRUE(served.Exists("a.txt"));
  EXPECT_FALSE(served.Exists("b.txt"));
}

TEST_F(FileCommandsTest, RenameUsesTheRightsOfTheTargetDirectory) {
  served.Write("ro/a.txt", "a");
  served.Write("rw/b.txt", "b");
  // An account that may write in rw but only delete in ro.
  FtpClient c;
  LoggedIn(c);
  AddEntry(served.Path() + "/ro", [](PathEntry& e) {
    e.m_Flags.m_Recursive = 1;
    e.m_Flags.m_Read = e.m_Flags.m_List = e.m_Flags.m_Delete = TS_YES;
    e.m_Flags.m_Write = e.m_Flags.m_Create = TS_NO;
  });
  const struct {
    const char *from, *to, *reply;
  } cases[] = {
      {"ro/a.txt", "ro/c.txt", "550 Permission denied."},
      {"rw/b.txt", "ro/b.txt", "550 Permission denied."},
      {"ro/a.txt", "rw/a.txt", "250 Requested file action okay, completed."},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.Command(std::string("RNFR ") + k.from),
              Lines{"350 Requested file action pending further information."})
        << k.from;
    EXPECT_EQ(c.Command(std::string("RNTO ") + k.to), Lines{k.reply}) << k.to;
  }
  EXPECT_FALSE(served.Exists("ro/a.txt"));
  EXPECT_EQ(ReadServed("rw/a.txt"), "a");
  EXPECT_EQ(ReadServed("rw/b.txt"), "b");
  EXPECT_FALSE(served.Exists("ro/b.txt"));
  EXPECT_FALSE(served.Exists("ro/c.txt"));
}

TEST_F(FileCommandsTest, MoveToAnotherFileSystemIsRefused) {
  struct stat here, shm;
  if (::stat(served.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/vireo-other-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  served.Write("a.txt", "a");
  served.Mkdir("d");
  FtpClient c;
  LoggedIn(c);
  // The other file system is shown as /shm, with every right.
  AddEntry(other, [](PathEntry& e) {
    e.m_Alias = "shm";
    e.m_Flags.m_Map = e.m_Flags.m_Recursive = 1;
    e.m_Flags.m_Read = e.m_Flags.m_List = e.m_Flags.m_Delete = e.m_Flags.m_Write =
        e.m_Flags.m_Create = e.m_Flags.m_Remove = TS_YES;
  });
  for (const char* from : {"a.txt", "d"}) {
    EXPECT_EQ(c.Command(std::string("RNFR ") + from),
              Lines{"350 Requested file action pending further information."});
    EXPECT_EQ(c.Command(std::string("RNTO /shm/") + from),
              Lines{"553 Can't move to another drive or file system."});
    EXPECT_TRUE(served.Exists(from));
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(other, ec));
  std::filesystem::remove_all(other, ec);
}

TEST_F(FileCommandsTest, TransferReplyCarriesTheMessageFileAndSeesItsChanges) {
  served.Write("f.txt", "f");
  site.Write("sysmsg9.txt", "Thanks.\n");
  FtpClient c;
  LoggedIn(c);
  Lines r;
  Retr(c, "f.txt", true, &r);
  EXPECT_EQ(r, (Lines{"150 Sending \"/f.txt\" (1 bytes). Mode STREAM Type ASCII NO-PRINT.",
                      "226 Transfer finished successfully. Data connection closed.Thanks."}));
  Retr(c, "f.txt", true, &r);
  EXPECT_EQ(r[1], "226 Transfer finished successfully. Data connection closed.Thanks.");
  site.Write("sysmsg9.txt", "Bye now.\n");
  Retr(c, "f.txt", true, &r);
  EXPECT_EQ(r[1], "226 Transfer finished successfully. Data connection closed.Bye now.");
}

TEST_F(FileCommandsTest, FilesBeyondFourGigabytes) {
  const uint64_t size = 5ull << 30;
  std::string path = served.Path() + "/huge.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "END", 3, static_cast<off_t>(size - 3)), 3);
  ::close(fd);
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(c.Command("TYPE I"), Lines{"200 Type is Image (Binary)"});
  EXPECT_EQ(c.Command("SIZE huge.bin"), Lines{"213 5368709120"});
  EXPECT_EQ(c.Command("REST 5368709110"),
            Lines{"350 REST supported. Ready to resume at byte offset 5368709110."});
  EXPECT_EQ(Retr(c, "huge.bin", true), std::string(7, '\0') + "END");
  // The whole file, counted as it arrives.
  DataConn d;
  ASSERT_TRUE(d.Passive(c));
  c.SendLine("RETR huge.bin");
  EXPECT_EQ(c.ReadReply(), Lines{"150 Sending \"/huge.bin\" (5368709120 bytes). Mode STREAM Type "
                                 "BINARY."});
  uint64_t got = 0;
  std::string last;
  std::vector<char> buf(1 << 20);
  for (;;) {
    pollfd p{d.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    ssize_t n = ::recv(d.Fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
    last.assign(buf.data() + (n >= 3 ? n - 3 : 0), static_cast<size_t>(n >= 3 ? 3 : n));
  }
  EXPECT_EQ(got, size);
  EXPECT_EQ(last, "END");
  EXPECT_EQ(c.ReadReply(20000),
            Lines{"226 Transfer finished successfully. Data connection closed."});
  // A resumed upload beyond 4 GiB lands at its 64-bit offset.
  EXPECT_EQ(c.Command("REST 5368709117"),
            Lines{"350 REST supported. Ready to resume at byte offset 5368709117."});
  EXPECT_EQ(Store(c, "STOR huge.bin", "TAIL", true).back(),
            "226 Transfer finished successfully. Closing data connection.");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size + 1);
  OnNewest(
      [](CUserSock* u) { EXPECT_EQ(u->m_KbDown, static_cast<long>((5ull << 30) / 1024 + 1) * 2); });
}

TEST(RestOffset, OnlyPlainDecimalNumbersInRange) {
  EXPECT_EQ(ParseRestOffset("100"), 100);
  EXPECT_EQ(ParseRestOffset("0"), 0);
  EXPECT_EQ(ParseRestOffset("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "12abc", " 5", "5 ", "-5", "+5", "1e9", "0x10", "9223372036854775808",
                          "99999999999999999999999"})
    EXPECT_EQ(ParseRestOffset(bad), -1) << bad;
}

TEST_F(FileCommandsTest, RestRefusesWhatWouldCorruptAFile) {
  served.Write("f.txt", "0123456789");
  FtpClient c;
  LoggedIn(c);
  for (const char* bad : {"1e9", "12abc", "-1", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_EQ(c.Command(std::string("REST ") + bad),
              Lines{"501 Required byte offset parameter bad or missing"})
        << bad;
    // Nothing of the refused number is kept for the next transfer.
    EXPECT_EQ(Retr(c, "f.txt", true), "0123456789") << bad;
  }
  // Offsets the file cannot be continued at: the transfer ends before any
  // byte is written and the file stays as it was.
  const std::string original = "AAAAAAAAAA";
  for (const std::string offset : {"9223372036854775807", "17592186044416", "4294967296", "11"}) {
    served.Write("a.txt", original);
    EXPECT_EQ(c.Command("REST " + offset),
              Lines{"350 REST supported. Ready to resume at byte offset " + offset + "."});
    Lines r = Store(c, "STOR a.txt", "BB", true);
    EXPECT_EQ(r, (Lines{"150 Ready to receive \"/a.txt\". Mode STREAM Type ASCII NO-PRINT.",
                        "426 Failed to open file for write. Connection closed."}))
        << offset;
    EXPECT_EQ(ReadServed("a.txt"), original) << offset;
  }
  // A missing file is not created by a resume beyond its end.
  EXPECT_EQ(c.Command("REST 4294967296").size(), 1u);
  EXPECT_EQ(Store(c, "STOR new.txt", "BB", true).back(),
            "426 Failed to open file for write. Connection closed.");
  EXPECT_EQ(ReadServed("new.txt"), "<missing>");
  OnNewest([](CUserSock* u) { EXPECT_EQ(u->m_FilesUp, 0); });
  // At the end of the file a resume continues it.
  EXPECT_EQ(c.Command("REST 10").size(), 1u);
  EXPECT_EQ(Store(c, "STOR a.txt", "BB", true).back(),
            "226 Transfer finished successfully. Closing data connection.");
  EXPECT_EQ(ReadServed("a.txt"), original + "BB");
}

}  // namespace

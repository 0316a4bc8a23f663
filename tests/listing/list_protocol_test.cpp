// LIST, NLST and the RETR of generated indexes over real control and data
// connections: the formats, patterns and the one-file retry, recursion and
// its setting, the drives at the top, aliases, the hidden and dot rules, the
// line end of each type, a client that leaves before its listing is done,
// and the same with the virtual file system running; one listing in flight
// per connection and a fair order between connections, a directory the
// server cannot read, and the settings a listing was asked under.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account.h"
#include "commands/list_commands.h"
#include "core/build_info.h"
#include "core/settings.h"
#include "listing/list_protocol_fixture.h"
#include "listing/ls_thread.h"
#include "support/shell.h"
#include "vfs/vfs.h"

namespace {

std::string Blanks(size_t n) {
  return std::string(n, ' ');
}
// A name of an index listing, padded to 25 columns, and its line end.
std::string Indexed(const std::string& name) {
  return name + Blanks(25 - name.size()) + "\r\n";
}

const char* kLong =
    "total 123\r\n"
    "-rwxrwxrwx  1 ftp      ftp             5 Jan  2  2020 a.txt\r\n"
    "-rwxrwxrwx  1 ftp      ftp             1 Jan  2  2020 b.TXT\r\n"
    "drwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 sub\r\n"
    "lrwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 ext -> ";

}  // namespace

TEST_F(ListProtocol, FormatsPatternsAndTheOneFileRetry) {
  const std::string other = "/c" + served.Path() + "/other";
  EXPECT_EQ(Listing("LIST"), kLong + other + "\r\n");
  EXPECT_EQ(Listing("NLST"), "a.txt\r\nb.TXT\r\nsub\r\next\r\n");
  EXPECT_EQ(Listing("NLST -a"), ".\r\n..\r\n.hidden\r\na.txt\r\nb.TXT\r\nsub\r\next\r\n");
  EXPECT_EQ(Listing("LIST -C"), "a.txt" + Blanks(15) + "b.TXT" + Blanks(15) + "sub" + Blanks(17) +
                                    "ext" + Blanks(16) + "\r\n");
  EXPECT_EQ(Listing("LIST -lC"), Listing("LIST -C"));  // the later letter wins
  EXPECT_EQ(Listing("LIST -1F"), "a.txt\r\nb.TXT\r\nsub/\r\next@\r\n");
  EXPECT_EQ(Listing("LIST *.txt"),
            "total 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             5 Jan  2  2020 a.txt\r\n"
            "-rwxrwxrwx  1 ftp      ftp             1 Jan  2  2020 b.TXT\r\n");
  EXPECT_EQ(Listing("NLST sub/*"), "deep.txt\r\n");
  EXPECT_EQ(Listing("NLST /?.*"), "a.txt\r\nb.TXT\r\n");
  EXPECT_EQ(Listing("NLST -a *"), Listing("NLST -a"));
  // One file: the "S" retry, no total line.
  EXPECT_EQ(Listing("LIST A.TXT"),
            "-rwxrwxrwx  1 ftp      ftp             5 Jan  2  2020 a.txt\r\n");
  EXPECT_EQ(Listing("LIST sub/deep.txt"),
            "-rwxrwxrwx  1 ftp      ftp             4 Jan  2  2020 deep.txt\r\n");
  EXPECT_EQ(Listing("NLST -Ttqr"), Listing("NLST"));  // accepted without effect
  EXPECT_EQ(Listing("LIST -" + std::string(1000, 'z')), kLong + other + "\r\n");
  // The server's own files and names with control characters never show.
  EXPECT_EQ(Listing("NLST .Index.txt"), "");
}

TEST_F(ListProtocol, LineEndsFollowTheType) {
  EXPECT_EQ(c.Command("TYPE I").back().substr(0, 4), "200 ");
  Lines replies;
  EXPECT_EQ(Listing("NLST", &replies), "a.txt\nb.TXT\nsub\next\n");
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.front(), "150 Opening BINARY mode data connection for ls -l.");
  EXPECT_EQ(c.Command("TYPE A").back().substr(0, 4), "200 ");
  EXPECT_EQ(Listing("NLST sub", &replies), "deep.txt\r\n");
  EXPECT_EQ(replies.front(), "150 Opening ASCII NO-PRINT mode data connection for ls sub.");
}

TEST_F(ListProtocol, RecursionAndItsSetting) {
  EXPECT_EQ(Listing("NLST -R"), "a.txt\r\nb.TXT\r\nsub\r\next\r\n\r\nsub:\r\ndeep.txt\r\n");
  EXPECT_EQ(Listing("NLST -Rd"), Listing("NLST"));
}

TEST_F(ListProtocol, Refusals) {
  EXPECT_EQ(c.Command("LIST missing/deeper"), Lines{"550 Permission denied."});
  EXPECT_EQ(c.Command("NLST /../.."), Lines{"550 Permission denied."});
  EXPECT_EQ(InUse("anna"), 1);
}

TEST_F(ListProtocol, ClientThatLeavesBeforeItsListingIsDoneHoldsNothing) {
  const int before = InUse("anna");
  FtpClient d;
  ASSERT_FALSE(Open(d).empty());
  ASSERT_EQ(Login(d, "anna", "pw").back().substr(0, 4), "230 ");
  for (int i = 0; i < 20; ++i) d.SendLine("LIST -R");
  d.Close();
  EXPECT_TRUE(Eventually([&] { return InUse("anna") == before; }));
  // The server goes on serving the others.
  EXPECT_EQ(Listing("NLST sub"), "deep.txt\r\n");
}

TEST_F(ListProtocol, ManyClientsListAtOnce) {
  constexpr int kClients = 25, kRounds = 4;
  const std::string expected = Listing("LIST");
  std::vector<std::unique_ptr<FtpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FtpClient>());
    ASSERT_FALSE(Open(*clients.back()).empty());
    ASSERT_EQ(Login(*clients.back(), "anna", "pw").back().substr(0, 4), "230 ");
  }
  std::vector<std::thread> threads;
  std::vector<int> good(kClients, 0);
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) good[i] += Listing(*clients[i], "LIST") == expected;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(good.begin(), good.end(), kRounds), kClients);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return InUse("anna") == 1; }));
}

TEST_F(ListProtocol, RequestTheWorkerDoesNotTakeIsAnswered451) {
  server->Run([] { ListingWorker().Stop(); });
  EXPECT_EQ(c.Command("LIST"), Lines{"451 Requested action aborted: local error in processing."});
  EXPECT_EQ(InUse("anna"), 1);
  server->Run([] { ListingWorker().Start(); });
  EXPECT_EQ(Listing("NLST sub"), "deep.txt\r\n");
}

TEST_F(ListProtocol, ListingUsesTheSettingsItWasAskedUnder) {
  // The worker's source resolves link targets with the request's path
  // style, whatever the console has set since.
  symlink("sub", (served.Path() + "/root/in-link").c_str());
  server->Run([] { g_Options.vfsType = 1; });
  ListRequest r;
  std::string dir = "c:" + served.Path() + "/root";
  for (char& ch : dir)
    if (ch == '/') ch = '\\';
  r.requestText = "-l " + dir + "\\in-*";
  r.settings.vfsType = 0;
  server->Run([&] { r.account = FindAccount("anna", UG_USER, false); });
  auto source = ListingSourceFor(r);
  ListDirectory(r, *source);
  server->Run([] { g_Options.vfsType = 0; });
  EXPECT_EQ(
      r.result,
      "total 123\r\nlrwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 in-link -> /sub\r\n");
}

TEST_F(ListProtocol, DrivesAtTheTopForAnAccountWithoutRoot) {
  FtpClient t;
  ASSERT_FALSE(Open(t).empty());
  ASSERT_EQ(Login(t, "top", "pw").back().substr(0, 4), "230 ");
  EXPECT_EQ(Listing(t, "LIST"),
            "total 123\r\ndrwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 c\r\n");
  EXPECT_EQ(Listing(t, "NLST /"), "c\r\n");
}

namespace {

class LinkListing : public ListProtocol {
 protected:
  void WriteMore() override {
    ListProtocol::WriteMore();
    const std::string root = served.Path() + "/root/";
    symlink("sub", (root + "in-link").c_str());
    symlink((served.Path() + "/other/x").c_str(), (root + "to-ext").c_str());
    symlink("/etc/passwd", (root + "passwd").c_str());
    symlink("nowhere", (root + "dangling").c_str());
  }
};

// A directory of many files with long names: its listing is larger than
// what the sockets of a data connection hold.
class BigListing : public ListProtocol {
 protected:
  static constexpr int kFiles = 60000;
  void WriteMore() override {
    ListProtocol::WriteMore();
    const std::string dir = served.Path() + "/root/big";
    mkdir(dir.c_str(), 0755);
    char name[128];
    for (int i = 0; i < kFiles; ++i) {
      snprintf(name, sizeof name, "%s/a-file-with-a-long-name-for-a-large-listing-%06d.txt",
               dir.c_str(), i);
      close(open(name, O_CREAT | O_WRONLY, 0644));
    }
  }
  // Reads the replies that have already arrived; how many there were. (A
  // wait for more would also count listings that finish meanwhile.)
  int RepliesSoFar(FtpClient& cl) {
    int n = 0;
    while (!cl.ReadReply(1).empty()) ++n;
    return n;
  }
};

// The server's threads start without the right to read what their modes
// forbid (root has it otherwise), so a mode-000 directory cannot be read.
class UnreadableListing : public ListProtocol {
 protected:
  static constexpr uint32_t kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  bool SetDacCapabilities(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    if (on)
      data[0].effective |= data[0].permitted & kDacBits;
    else
      data[0].effective &= ~kDacBits;
    return syscall(SYS_capset, &header, data) == 0;
  }
  void SetUp() override {
    dropped = SetDacCapabilities(false);  // the server's threads inherit it
    ListProtocol::SetUp();
  }
  void WriteMore() override {
    ListProtocol::WriteMore();
    served.Write("root/locked/secret.txt", "x");
    chmod((served.Path() + "/root/locked").c_str(), 0);
  }
  void TearDown() override {
    ListProtocol::TearDown();
    if (dropped) SetDacCapabilities(true);
    chmod((served.Path() + "/root/locked").c_str(), 0755);
  }
  bool dropped = false;
};

class DisabledRecursion : public ListProtocol {
 protected:
  DisabledRecursion() { extraSettings = "Disable Recursive LIST=1\r\n"; }
};

}  // namespace

TEST_F(LinkListing, SymbolicLinksShowWhereTheAccountMayReachTheirTargets) {
  EXPECT_EQ(Listing("NLST"), "a.txt\r\nb.TXT\r\nin-link\r\nsub\r\nto-ext\r\next\r\n");
  EXPECT_EQ(Listing("LIST -L *-*"),
            "total 123\r\n"
            "drwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 in-link\r\n"
            "-rwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 to-ext\r\n");
  EXPECT_EQ(Listing("LIST *-*"),
            "total 123\r\n"
            "lrwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 in-link -> /sub\r\n"
            "lrwxrwxrwx  1 ftp      ftp             0 Jan  2  2020 to-ext -> /ext/x\r\n");
  // Links are not walked by R.
  EXPECT_EQ(Listing("NLST -R"),
            "a.txt\r\nb.TXT\r\nin-link\r\nsub\r\nto-ext\r\next\r\n\r\nsub:\r\ndeep.txt\r\n");
}

TEST_F(DisabledRecursion, RecursiveListingsAreRefused) {
  EXPECT_EQ(c.Command("LIST -lR"), Lines{"550 Recursive directory listings are disabled."});
  EXPECT_EQ(c.Command("NLST -R sub"), Lines{"550 Recursive directory listings are disabled."});
  EXPECT_EQ(Listing("NLST sub"), "deep.txt\r\n");
}

TEST_F(TreeListing, ListingsAndGeneratedIndexesFromTheTree) {
  const int locks = TreeLocks();
  ASSERT_GE(locks, 0);
  EXPECT_EQ(Listing("LIST"),
            "total 123\r\n"
            "-rwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 .Index.txt\r\n"
            "-rwxrwxrwx  1 ftp      ftp             0 Jan  1  1990 .SysIdx.txt\r\n"
            "drwxrwxrwx  1 root     sysadmin        0 Jan  2  2020 sub\r\n"
            "-rw-rw-rw-  1 root     sysadmin        5 Jan  2  2020 a.txt\r\n"
            "-rw-rw-rw-  1 root     sysadmin        1 Jan  2  2020 b.TXT\r\n");
  EXPECT_EQ(Listing("NLST -a"),
            ".\r\n..\r\n.Index.txt\r\n.SysIdx.txt\r\nsub\r\n.hidden\r\na.txt\r\nb.TXT\r\n");
  const std::string header = std::string(build_info::kProgramName) + " " + build_info::kVersion;
  EXPECT_EQ(Listing("RETR .index.txt"), header + ": Index of \\pub at Test Site\r\n\r\n" +
                                            Indexed("sub") + Indexed("a.txt") + Indexed("b.TXT"));
  EXPECT_EQ(Listing("RETR sub/.INDEX.TXT"),
            header + ": Index of \\pub\\sub at Test Site\r\n\r\n" + Indexed("deep.txt"));
  EXPECT_EQ(Listing("RETR /x/.SysIdx.txt"),
            header + ": Index of \\pub at Test Site\r\n\r\n" + Indexed("sub") + Indexed("a.txt") +
                Indexed("b.TXT") + "\r\nsub:\r\n" + Indexed("deep.txt"));
  EXPECT_EQ(InUse("anna"), 1);
  EXPECT_EQ(TreeLocks(), locks);
  // A client that leaves with listings outstanding: the tree and the account
  // get their locks back.
  FtpClient d;
  ASSERT_FALSE(Open(d).empty());
  ASSERT_EQ(Login(d, "anna", "pw").back().substr(0, 4), "230 ");
  for (int i = 0; i < 20; ++i) d.SendLine("NLST -R");
  d.Close();
  EXPECT_TRUE(Eventually([&] { return InUse("anna") == 1 && TreeLocks() == locks; }));
}

TEST_F(BigListing, PipelinedListingsRunOneAtATimeAndOthersAreNotKeptWaiting) {
  FtpClient a;
  ASSERT_FALSE(Open(a).empty());
  ASSERT_EQ(Login(a, "anna", "pw").back().substr(0, 4), "230 ");
  // Eight listings of the large directory at once, without data
  // connections: each is produced, then refused for want of one.
  for (int i = 0; i < 8; ++i) a.SendLine("NLST big");
  ASSERT_EQ(a.ReadReply(30000).back().substr(0, 4), "150 ");
  ASSERT_EQ(a.ReadReply(30000), Lines{"425 Can't open data connection."});
  // Another user's listing waits for at most the one of a's that was
  // queued before it, not for all of them.
  EXPECT_EQ(Listing("NLST sub"), "deep.txt\r\n");
  int seen = RepliesSoFar(a);
  EXPECT_LE(seen, 2);
  // The rest of a's lines still run, in order.
  while (seen < 14 && !a.ReadReply(30000).empty()) ++seen;
  EXPECT_EQ(seen, 14);
}

TEST_F(BigListing, NextListingWaitsUntilThePreviousTextHasBeenSent) {
  Lines pasv = c.Command("PASV");
  ASSERT_EQ(pasv.back().substr(0, 4), "227 ");
  int first = ConnectPassive(pasv.back(), 4096);
  ASSERT_GE(first, 0);
  ASSERT_EQ(c.Command("NLST big", 30000).back().substr(0, 4), "150 ");
  // The first text is not read. The connection takes commands again, but
  // its next listing waits for the first one's send to end.
  pasv = c.Command("PASV");
  ASSERT_EQ(pasv.back().substr(0, 4), "227 ");
  int second = ConnectPassive(pasv.back());
  ASSERT_GE(second, 0);
  c.SendLine("NLST sub");
  std::string data = ReadAll(first, 30000);
  close(first);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), kFiles);
  EXPECT_EQ(c.ReadReply(10000).back().substr(0, 4), "226 ");  // the first listing
  EXPECT_EQ(c.ReadReply(10000).back().substr(0, 4), "150 ");  // only now the second
  EXPECT_EQ(ReadAll(second), "deep.txt\r\n");
  close(second);
  EXPECT_EQ(c.ReadReply(10000).back().substr(0, 4), "226 ");
  EXPECT_EQ(c.Command("NOOP").back().substr(0, 4), "200 ");
}

TEST_F(UnreadableListing, DirectoryTheServerCannotReadGetsTheFailureReply) {
  if (geteuid() == 0 && !dropped) GTEST_SKIP() << "running as root and cannot drop the DAC rights";
  Lines pasv = c.Command("PASV");
  ASSERT_EQ(pasv.back().substr(0, 4), "227 ");
  int fd = ConnectPassive(pasv.back());
  EXPECT_EQ(c.Command("LIST locked"),
            Lines{"451 Requested action aborted: local error in processing."});
  close(fd);
  EXPECT_EQ(InUse("anna"), 1);
  EXPECT_EQ(Listing("NLST sub"), "deep.txt\r\n");
}

// Clients we did not write list and walk the served tree.
TEST_F(ListProtocol, RealClientsListAndWalkTheTree) {
  const std::string port = std::to_string(server->Port());
  const std::string url = "ftp://anna:pw@127.0.0.1:" + port + "/";
  std::string out;
  site.Write("list.py", R"(
import ftplib
f = ftplib.FTP()
f.connect('127.0.0.1', )" + port +
                            R"(, timeout=20)
f.login('anna', 'pw')
lines = []
f.dir(lines.append)
assert [l.split()[-1] for l in lines[1:4]] == ['a.txt', 'b.TXT', 'sub'], lines
assert f.nlst() == ['a.txt', 'b.TXT', 'sub', 'ext'], f.nlst()
f.cwd('sub')
assert f.nlst() == ['deep.txt'], f.nlst()
f.quit()
print('OK')
)");
  EXPECT_EQ(RunShell("timeout 60 python3 list.py", out), 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(RunShell("timeout 30 curl -sS --max-time 20 -l " + url, out), 0) << out;
  EXPECT_EQ(out, "a.txt\nb.TXT\nsub\next\n");  // curl lists in TYPE I
  out.clear();
  EXPECT_EQ(RunShell("timeout 30 curl -sS --max-time 20 " + url + "sub/", out), 0) << out;
  EXPECT_EQ(out, "total 123\n-rwxrwxrwx  1 ftp      ftp             4 Jan  2  2020 deep.txt\n");

  out.clear();
  EXPECT_EQ(RunShell("timeout 60 lftp -c 'set net:max-retries 1; set net:timeout 10; set "
                     "ftp:use-mlsd off; open " +
                         url + "; cls -1; cls -l sub; mirror -x ^ext/ / lftp-copy' < /dev/null",
                     out),
            0)
      << out;
  EXPECT_NE(out.find("a.txt\nb.TXT\next@\nsub/\n"), std::string::npos) << out;  // lftp sorts
  EXPECT_NE(out.find("deep.txt"), std::string::npos) << out;
  EXPECT_EQ(site.Read("lftp-copy/sub/deep.txt"), "deep");
  EXPECT_EQ(site.Read("lftp-copy/a.txt"), "12345");

  out.clear();
  EXPECT_EQ(
      RunShell("timeout 60 wget -q -r -nH -X /ext -P wget-copy --tries=1 --timeout=10 " + url, out),
      0)
      << out;
  EXPECT_EQ(site.Read("wget-copy/sub/deep.txt"), "deep");
  EXPECT_EQ(site.Read("wget-copy/b.TXT"), "b");
}

// Files a local user plants where clients go: message files that are
// symbolic links or FIFOs, and shortcut files that are FIFOs or lie in a
// directory the account may not enter. The server reads none of them and
// never waits on one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "../login/login_fixture.h"
#include "vfs/lnk_fixture.h"

namespace {

constexpr const char* kSecret = "SECRET-TEXT";

class PlantedFilesTest : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    return R"({"users": [
      {"name": "joe", "passwordDisabled": true, "paths": [)" +
           RootEntry(served.Path()) + R"(, {"path": ")" + served.Path() +
           R"(/denied", "recursive": true, "deny": true}]}
    ]})";
  }
  void WriteMore() override {
    secrets.Write("secret.txt", kSecret);
    site.Write("token.txt", kSecret);
    const std::string secret = secrets.Path() + "/secret.txt";
    site.Write("sysmsg1.txt", "Welcome.\n");
    Link(secret, site.Path() + "/sysmsg1@127.0.0.1.txt");
    // The default directory message with a linked address variant.
    site.Write(".message.ftp.txt", "Default message.\n");
    Link(site.Path() + "/token.txt", site.Path() + "/.message.ftp@127.0.0.1.txt");
    // Directories with their own messages.
    served.Write("own/.message.ftp.txt", "Own message.\n");
    Link(secret, served.Path() + "/own/.message.ftp@127.0.0.1.txt");
    served.Mkdir("linked");
    Link(secret, served.Path() + "/linked/.message.ftp.txt");
    served.Write("fifo/.message.ftp.txt", "Fifo's neighbour.\n");
    Fifo(served.Path() + "/fifo/.message.ftp@127.0.0.1.txt");
    served.Mkdir("plain");
    // Shortcuts.
    served.Write("pub/a.txt", "abc");
    Fifo(served.Path() + "/x.lnk");
    served.Write("denied/to-pub.lnk", BuildLnk(Dos(served.Path() + "/pub"), "", true, 0x10));
    served.Write("open/to-pub.lnk", BuildLnk(Dos(served.Path() + "/pub"), "", true, 0x10));
  }
  static void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  }
  static void Fifo(const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << at; }
  // A POSIX path on the default drive c=/.
  static std::string Dos(const std::string& posix) {
    std::string d = "c:" + posix;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
  }
  // The reply to line. A server stuck on a FIFO is set free (a writer opens
  // it, as often as it waits), so that the test fails instead of hanging.
  Lines Bounded(FtpClient& c, const std::string& line) {
    c.SendLine(line);
    for (int wait = 0; wait < 10; ++wait) {
      Lines r = c.ReadReply(wait == 0 ? 3000 : 1000);
      if (!r.empty()) {
        if (wait > 0) ADD_FAILURE() << line << ": the server waited on a FIFO";
        return r;
      }
      for (const char* f : {"/x.lnk", "/fifo/.message.ftp@127.0.0.1.txt"}) {
        int fd = open((served.Path() + f).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    }
    ADD_FAILURE() << line << ": no reply";
    return {};
  }

  ServedDir secrets;
};

TEST_F(PlantedFilesTest, LinkedMessageFilesAreNotRead) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER joe"), (Lines{"230- Welcome.", "230 User logged in, proceed."}));
  const struct {
    const char* line;
    Lines reply;
  } steps[] = {
      {"CWD /own", {"250- Own message.", "250 \"/own\" is current directory."}},
      {"CWD /linked", {"250- Default message.", "250 \"/linked\" is current directory."}},
      {"CWD /plain", {"250- Default message.", "250 \"/plain\" is current directory."}},
      {"CWD /fifo", {"250- Fifo's neighbour.", "250 \"/fifo\" is current directory."}},
  };
  for (const auto& s : steps) EXPECT_EQ(Bounded(c, s.line), s.reply) << s.line;
}

TEST_F(PlantedFilesTest, ShortcutsAreReadOnlyWhereTheAccountMayGoAndNeverWaitOnAFifo) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER joe").back(), "230 User logged in, proceed.");
  const struct {
    const char* line;
    Lines reply;
  } steps[] = {
      {"SIZE /x.lnk", {"550 Permission denied."}},
      {"MDTM /x.lnk", {"550 Permission denied."}},
      {"CWD /x.lnk", {"550 Permission denied."}},
      {"RETR /x.lnk/a.txt", {"550 Permission denied."}},
      {"NOOP", {"200 Command okay."}},
      // A shortcut in a denied directory is not opened.
      {"CWD /denied/to-pub.lnk", {"550 Permission denied."}},
      {"SIZE /denied/to-pub.lnk/a.txt", {"550 Permission denied."}},
      // Where the account may go, shortcuts still lead on.
      {"SIZE /open/to-pub.lnk/a.txt", {"213 3"}},
      {"CWD /open/to-pub.lnk", {"250- Default message.", "250 \"/pub\" is current directory."}},
  };
  for (const auto& s : steps) EXPECT_EQ(Bounded(c, s.line), s.reply) << s.line;
}

}  // namespace

// Shared fixture of the listing protocol tests: a served tree with files,
// a subdirectory, dot names, a server file and a name the server never
// lists, all dated 2020-01-02 03:04 UTC; the user anna (mapped root
// "root", the alias "ext" for "other") logged in; a helper that runs one
// listing command over a passive data connection; and the same site with
// the virtual file system running.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "accounts/account.h"
#include "login/login_fixture.h"
#include "vfs/vfs.h"

// Sets a file's modification time to 2020-01-02 03:04 UTC.
inline void SetOldTime(const std::string& path) {
  struct tm tm {};
  tm.tm_year = 120;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  time_t t = timegm(&tm);
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Everything the peer sends until it closes (bounded in time).
inline std::string ReadAll(int fd, int timeoutMs = 10000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ListProtocol : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    const std::string& s = served.Path();
    return R"({"users": [
      {"name": "anna", "password": "pw", "paths": [)" +
           RootEntry(s + "/root") + R"(, {"path": ")" + s + R"(/other", "alias": "ext",
           "map": true, "recursive": true, "list": true, "read": true}]},
      {"name": "top", "password": "pw"}
    ]})";
  }
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Options Tab]\r\n" + extraSettings;
  }
  void WriteMore() override {
    setenv("TZ", "UTC", 1);
    tzset();
    served.Write("root/a.txt", "12345");
    served.Write("root/b.TXT", "b");
    served.Write("root/.hidden", "");
    served.Write("root/.Index.txt", "server file");
    served.Write("root/bad\x01name", "");
    served.Write("root/sub/deep.txt", "deep");
    served.Write("other/x", "");
    for (const char* f : {"root/a.txt", "root/b.TXT", "root/.hidden", "root/sub/deep.txt",
                          "root/sub", "root", "other", "other/x"})
      SetOldTime(served.Path() + "/" + f);
  }
  void SetUp() override {
    LoginFixture::SetUp();
    ASSERT_FALSE(Open(c).empty());
    Lines r = Login(c, "anna", "pw");
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.back().substr(0, 4), "230 ") << r.back();
  }

  // One listing command over a passive data connection: the data, and the
  // replies before and after it in *replies.
  std::string Listing(FtpClient& cl, const std::string& command, Lines* replies = nullptr) {
    Lines pasv = cl.Command("PASV");
    EXPECT_FALSE(pasv.empty());
    if (pasv.empty() || pasv.back().substr(0, 4) != "227 ") return "<no PASV>";
    int fd = ConnectPassive(pasv.back());
    EXPECT_GE(fd, 0);
    Lines first = cl.Command(command);
    std::string data;
    Lines last;
    if (!first.empty() && first.back().substr(0, 4) == "150 ") {
      data = ReadAll(fd);
      last = cl.ReadReply();
    }
    close(fd);
    if (replies) {
      *replies = first;
      replies->insert(replies->end(), last.begin(), last.end());
    }
    EXPECT_FALSE(last.empty() || last.back().substr(0, 4) != "226 ") << command;
    return data;
  }
  std::string Listing(const std::string& command, Lines* replies = nullptr) {
    return Listing(c, command, replies);
  }
  // The in-use count of an account and the current tree's lock count, read
  // on the server's thread.
  int InUse(const char* name) {
    int n = -1;
    server->Run([&] { n = FindAccount(name, UG_USER, false)->m_InUse; });
    return n;
  }
  int TreeLocks() {
    int n = -1;
    server->Run([&] { n = g_pVfSys ? g_pVfSys->Locks() : -1; });
    return n;
  }
  // Waits (bounded) until fn holds.
  bool Eventually(const std::function<bool()>& fn) {
    for (int i = 0; i < 500; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
  }

  // The "VfSys Path" line that publishes the served root as "pub".
  std::string TreePathSetting() const {
    std::string dos = "c:" + served.Path() + "\\root";
    for (char& ch : dos)
      if (ch == '/') ch = '\\';
    return "VfSys Path=" + dos + ",pub\r\n";
  }

  std::string extraSettings;
  FtpClient c;
};

class TreeListing : public ListProtocol {
 protected:
  std::string AccountsJson() override {
    return R"({"users": [{"name": "anna", "password": "pw", "paths": [)" +
           RootEntry(served.Path() + "/root") + R"(]}]})";
  }
  TreeListing() { extraSettings = "Autostart VfSys=1\r\nServer Name=Test Site\r\n"; }
  std::string Settings() override { return ListProtocol::Settings() + TreePathSetting(); }
};

// Running as a service: the "Run As" text and the decision about the user
// a start runs as, the refusal to serve as root, the real switch to
// "nobody" (root only: CI runs as root), and the notifications to the
// service manager.
#include "app/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/test_server.h"

namespace {
using Lines = std::vector<std::string>;

TEST(RunAsText, UserOrUserAndGroup) {
  struct Case {
    const char* text;
    bool ok;
    const char* user;
    const char* group;
  } cases[] = {
      {"vireo", true, "vireo", ""},
      {"vireo:ftp", true, "vireo", "ftp"},
      {"65534:65534", true, "65534", "65534"},
      {"", false, "", ""},
      {":ftp", false, "", ""},
      {"vireo:", false, "", ""},
      {"a:b:c", false, "", ""},
      {"vi reo", false, "", ""},
      {"vireo\t", false, "", ""},
      {"vireo\n:x", false, "", ""},
  };
  for (const Case& c : cases) {
    RunAsName name;
    std::string error;
    EXPECT_EQ(ParseRunAs(c.text, name, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(name.user, c.user) << c.text;
      EXPECT_EQ(name.group, c.group) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(RunAsText, NamesAndNumbersAreLookedUp) {
  RunAsIds ids;
  std::string error;
  ASSERT_TRUE(LookUpRunAs({"root", ""}, ids, error)) << error;
  EXPECT_EQ(ids.uid, 0u);
  EXPECT_EQ(ids.gid, 0u);
  ASSERT_TRUE(LookUpRunAs({"0", "nogroup"}, ids, error)) << error;
  EXPECT_EQ(ids.user, "root");
  EXPECT_EQ(ids.gid, 65534u);
  EXPECT_NE(std::find(ids.groups.begin(), ids.groups.end(), 65534u), ids.groups.end());
  EXPECT_FALSE(LookUpRunAs({"no-such-user-here", ""}, ids, error));
  EXPECT_NE(error.find("no user \"no-such-user-here\""), std::string::npos) << error;
  EXPECT_FALSE(LookUpRunAs({"root", "no-such-group-here"}, ids, error));
  EXPECT_NE(error.find("no group \"no-such-group-here\""), std::string::npos) << error;
}

TEST(ServiceUser, RootIsRefusedUnlessAllowedOrSwitched) {
  // The system's databases stand in: "svc" is 998, "root" 0, nothing else exists.
  RunAsLookUp lookUp = [](const RunAsName& n, RunAsIds& ids, std::string& error) {
    if (n.user == "svc" || n.user == "root") {
      ids.user = n.user;
      ids.uid = ids.gid = n.user == "svc" ? 998 : 0;
      return true;
    }
    error = "there is no user \"" + n.user + "\".";
    return false;
  };
  struct Case {
    unsigned euid;
    const char* runAs;
    int allowRoot;
    bool serving;
    UserPlan::Action action;
    const char* message;  // a part of the message; "" for none
  } cases[] = {
      {0, "", 0, true, UserPlan::kRefuse, "refusing to serve as root"},
      {0, "", 1, true, UserPlan::kStay, "runs as root"},
      {0, "", 0, false, UserPlan::kStay, ""},  // the accounts tool
      {0, "svc", 0, true, UserPlan::kSwitch, ""},
      {0, "svc", 0, false, UserPlan::kSwitch, ""},
      {0, "root", 0, true, UserPlan::kRefuse, "names root"},
      {0, "root", 1, true, UserPlan::kStay, ""},
      {0, "ghost", 1, true, UserPlan::kRefuse, "no user \"ghost\""},
      {0, "svc:a:b", 1, true, UserPlan::kRefuse, "\"Run As\" in section [Service]"},
      {998, "svc", 0, true, UserPlan::kStay, ""},
      {1000, "", 0, true, UserPlan::kStay, ""},
      {1000, "svc", 0, true, UserPlan::kStay, "not applied"},
      {1000, "ghost", 0, true, UserPlan::kRefuse, "no user \"ghost\""},
  };
  for (const Case& c : cases) {
    ServiceValues s;
    s.runAs = c.runAs;
    s.allowRoot = c.allowRoot;
    UserPlan plan = PlanUser(c.euid, s, c.serving, lookUp);
    std::string what = std::to_string(c.euid) + " \"" + c.runAs + "\" " +
                       std::to_string(c.allowRoot) + (c.serving ? " serving" : " tool");
    EXPECT_EQ(plan.action, c.action) << what;
    if (*c.message) {
      EXPECT_NE(plan.message.find(c.message), std::string::npos) << what << ": " << plan.message;
    } else {
      EXPECT_EQ(plan.message, "") << what;
    }
    if (plan.action == UserPlan::kSwitch) {
      EXPECT_EQ(plan.ids.uid, 998u) << what;
    }
  }
}

// ---- the vireo binary ----

std::string StatusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

std::string Squeeze(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\t' || c == ' '; }),
          s.end());
  return s;
}

TEST(ServiceProcess, StartedAsRootWithoutRunAsRefusesToServe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempSite site;
  int port = FreeLoopbackPort();
  site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) +
                                  "\r\n[Service]\r\nAllow Root=0\r\n");
  VireoProcess p(site.Path(), {"--no-console"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr(),
            "vireo: refusing to serve as root. Set \"Run As\" in section [Service] of "
            "RozEverar.ini to the user to serve as (or \"Allow Root\" to 1 to serve as root).\n");
  EXPECT_FALSE(site.Exists(".lock"));  // nothing of the site was made
}

// Started as root with "Run As=nobody": the switch happens before the site
// is touched, keeps only the right to bind low ports (the listener gets a
// port below 1024 afterwards), and the server serves a login and a download.
TEST(ServiceProcess, StartedAsRootServesAsNobodyOnALowPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempSite site;
  char tmpl[] = "/tmp/vireo-served-XXXXXX";
  std::string served = mkdtemp(tmpl);
  chmod(served.c_str(), 0755);
  std::ofstream(served + "/hello.txt") << "hello from nobody\n";
  chmod((served + "/hello.txt").c_str(), 0644);
  ASSERT_EQ(chown(site.Path().c_str(), 65534, 65534), 0);
  // A port below 1024 that is free now.
  int port = 0;
  for (int p = 1000; p > 900 && !port; --p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = p;
    ::close(fd);
  }
  ASSERT_NE(port, 0);
  site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) +
                                  "\r\n[Service]\r\nRun As=nobody\r\n");
  site.Write("in.json", R"({"users": [{"name": "u", "password": "pw", "paths": [{"path": ")" +
                            served + R"(", "root": true, "home": true, "read": true,
                            "list": true, "recursive": true}]}]})");
  chmod((site.Path() + "/in.json").c_str(), 0644);
  {
    VireoProcess tool(site.Path(), {"accounts", "import", site.Path() + "/in.json"});
    ASSERT_EQ(tool.Wait(30000), 0) << tool.Stderr();
  }
  VireoProcess p(site.Path(), {"--no-console"});
  ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "Uid")), "65534655346553465534");
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "Gid")), "65534655346553465534");
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "Groups")), "65534");
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "CapEff")), "0000000000000400");  // CAP_NET_BIND_SERVICE
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "CapPrm")), "0000000000000400");
  EXPECT_EQ(Squeeze(StatusField(p.Pid(), "NoNewPrivs")), "1");

  FtpClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ(c.ReadReply().back(), "220 Please enter your user name.");
  EXPECT_EQ(c.Command("USER u"), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(c.Command("PASS pw").back(), "230 User logged in, proceed.");
  Lines pasv = c.Command("PASV");
  ASSERT_EQ(pasv.size(), 1u);
  int data = ConnectPassive(pasv[0]);
  ASSERT_GE(data, 0);
  c.SendLine("RETR hello.txt");
  EXPECT_EQ(c.ReadReply().front().substr(0, 4), "150 ");
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(data, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(data);
  EXPECT_EQ(got, "hello from nobody\n");
  EXPECT_EQ(c.ReadReply().front().substr(0, 4), "226 ");
  c.Command("QUIT");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // Everything the server and the tool made belongs to nobody.
  for (const char* f : {".lock", "RozEverar.dat", "LogFile.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((site.Path() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 65534u) << f;
  }
  EXPECT_NE(site.Read("LogFile.txt").find("] Switched to the user nobody (uid 65534, gid 65534)"),
            std::string::npos);
  std::filesystem::remove_all(served);
}

// Type=notify: READY=1 once the server is up, STOPPING=1 when it exits,
// as datagrams on the socket that NOTIFY_SOCKET names.
TEST(ServiceProcess, TellsTheServiceManagerReadyAndStopping) {
  TempSite site;
  int port = FreeLoopbackPort();
  site.Write("RozEverar.ini", "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) + "\r\n");
  std::string sock = site.Path() + "/notify.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::string("<nothing>");
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<error>");
  };
  setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  VireoProcess p(site.Path(), {"--no-console"});
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1\nSTATUS=Online on port " + std::to_string(port));
  EXPECT_TRUE(VireoProcess::WaitListening(port));  // listening before it said so
  p.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  ::close(fd);
}

}  // namespace

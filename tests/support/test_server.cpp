#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "app/server.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/event_loop.h"
#include "support/ftp_client.h"

namespace {
// Whether [::]:port can be bound; true when IPv6 is missing.
bool FreeOnIpv6(int port) {
  int fd = ListenTcp("::", &port);
  ::close(fd);
  return fd >= 0 || !Ipv6LoopbackAvailable();
}
}  // namespace

int FreeLoopbackPort() {
  int port = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = 0;
    ::close(ListenTcp("127.0.0.1", &port));
    // The server's IPv6 listener takes the same port.
    if (FreeOnIpv6(port)) break;
  }
  return port;
}

bool Ipv6LoopbackAvailable() {
  int port = 0;
  int fd = ListenTcp("::1", &port);
  ::close(fd);
  return fd >= 0;
}

void AllowRootForTests(const std::string& iniPath) {
  CIniFile ini(iniPath);
  const std::string unset = "\x01";
  // VIREO_TEST_IO_THREADS runs every test server with that many I/O
  // threads (0: all on the main thread) unless its settings say otherwise.
  const char* io = std::getenv("VIREO_TEST_IO_THREADS");
  if (io && *io && ini.GetString("Network", "IO Threads", unset) == unset)
    ini.WriteInt("Network", "IO Threads", std::atoi(io));
  if (geteuid() != 0) return;
  if (ini.GetString("Service", "Allow Root", unset) != unset ||
      ini.GetString("Service", "Run As", unset) != unset)
    return;
  ini.WriteInt("Service", "Allow Root", 1);
}

TestServer::TestServer() {
  AllowRootForTests(kSettingsFile);
  for (int attempt = 0; attempt < 5 && !m_Port; ++attempt) {
    int port = FreeLoopbackPort();
    CIniFile(kSettingsFile).WriteInt("IS_CONSOLE", "CK_PORT", port);
    std::promise<bool> online;
    auto ready = online.get_future();
    m_Thread = std::thread([&online] {
      StartOptions opt;
      opt.noConsole = true;
      CPelicanApp app;
      bool ok = app.InitInstance(opt) && g_Server.online;
      online.set_value(ok);
      if (!ok && !g_Server.exiting) return;
      IoContext().restart();
      IoContext().run();
    });
    if (ready.get()) {
      m_Port = port;
    } else {
      m_Thread.join();
    }
  }
}

TestServer::~TestServer() {
  Stop();
}

void TestServer::Run(const std::function<void()>& fn) {
  if (m_Stopped || !m_Port) return;
  std::promise<void> done;
  // Two hops: a task posted from this thread can overtake one the loop
  // posted from inside a handler that was still running (the loop queues
  // those when the handler returns). The second hop runs behind them, so
  // fn sees what the last handler left to its safe point done.
  PostToMain([&] {
    PostToMain([&] {
      fn();
      done.set_value();
    });
  });
  done.get_future().wait();
}

void TestServer::FlushLog() {
  Run([] {
    if (g_pLog) g_pLog->FlushLog();
  });
}

bool TestServer::Stop() {
  if (m_Stopped || !m_Port) return true;
  PostToMain([] { ExitServer(true, true); });
  m_Thread.join();
  m_Stopped = true;
  return true;
}

VireoProcess::VireoProcess(const std::string& dir, const std::vector<std::string>& args,
                           int maxFiles) {
  AllowRootForTests(dir + "/" + kSettingsFile);
  const char* bin = std::getenv("VIREO_BIN");
#ifdef VIREO_BIN_DEFAULT
  if (!bin || !*bin) bin = VIREO_BIN_DEFAULT;
#endif
  char tmpl[] = "/tmp/vireo-stderr-XXXXXX";
  int errFd = mkstemp(tmpl);
  m_ErrFile = tmpl;
  m_Pid = fork();
  if (m_Pid == 0) {
    dup2(errFd, 2);
    if (maxFiles > 0) {
      rlimit rl{static_cast<rlim_t>(maxFiles), static_cast<rlim_t>(maxFiles)};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<std::string> all = {bin ? bin : "vireo", "--workdir", dir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(errFd);
}

VireoProcess::~VireoProcess() {
  if (m_Pid > 0) {
    ::kill(m_Pid, SIGKILL);
    ::waitpid(m_Pid, nullptr, 0);
  }
  ::unlink(m_ErrFile.c_str());
}

int VireoProcess::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_Pid > 0) {
    int status = 0;
    pid_t r = ::waitpid(m_Pid, &status, WNOHANG);
    if (r == m_Pid) {
      m_Pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(10000);
  }
  return -1;
}

void VireoProcess::Signal(int sig) {
  if (m_Pid > 0) ::kill(m_Pid, sig);
}

std::string VireoProcess::Stderr() const {
  std::ifstream in(m_ErrFile);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool VireoProcess::WaitListening(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    usleep(20000);
  }
  return false;
}

// Fuzzes the command line cutter and, through a real server in this process,
// the dispatcher and every handler behind it: the input goes to one control
// connection as raw bytes (optionally after an anonymous login) and the
// event loop runs until the replies stop. Every reply line must be well
// formed: three digits, a space or hyphen, CR LF at its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/server.h"
#include "control/commands.h"
#include "core/settings.h"
#include "platform/event_loop.h"
#include "platform/ini_file.h"
#include "platform/io_threads.h"

namespace {

int g_Port = 0;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool StartServer() {
  char tmpl[] = "/tmp/vireo-fuzz-cmd-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
  ::mkdir("pub", 0755);
  int f = ::open("pub/file.txt", O_CREAT | O_WRONLY, 0644);
  if (f >= 0) {
    (void)!::write(f, "hello\r\n", 7);
    ::close(f);
  }
  g_Port = FreePort();
  CIniFile ini(kSettingsFile);
  ini.WriteInt("IS_CONSOLE", "CK_PORT", g_Port);
  ini.WriteInt("IS_CONSOLE", "CK_NOANON", 0);
  ini.WriteInt("Service", "Allow Root", 1);  // the fuzzing may run as root
  StartOptions opt;
  opt.noConsole = true;
  static CPelicanApp app;
  if (!app.InitInstance(opt) || !g_Server.online) return false;
  // Close every socket before the process's static objects go away.
  std::atexit([] {
    GoOffline(true);
    g_Server.listener.reset();
    g_Server.listener6.reset();
    StopIoThreads();
  });
  return true;
}

// Runs the event loop and reads what the server sends on fd until both
// have been quiet for idleMs. False when the server closed the connection.
bool Pump(int fd, std::string& got, int idleMs) {
  using Clock = std::chrono::steady_clock;
  auto quietSince = Clock::now();
  auto hardEnd = quietSince + std::chrono::seconds(2);
  char buf[4096];
  while (Clock::now() < hardEnd) {
    IoContext().restart();
    bool busy = IoContext().poll() > 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.size() > (1u << 20)) got.erase(0, got.size() / 2);
      busy = true;
    }
    if (busy) {
      quietSince = Clock::now();
      continue;
    }
    if (Clock::now() - quietSince > std::chrono::milliseconds(idleMs)) return true;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 0);
    usleep(50);
  }
  return true;
}

void CheckReplyLines(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) return;  // cut short by a close
    std::string_view line(text.data() + pos, end - pos);
    // A message of another user may precede a reply; only numbered lines are checked.
    if (line.size() >= 4 && isdigit(line[0]) && isdigit(line[1]) && isdigit(line[2]) &&
        line[3] != ' ' && line[3] != '-')
      std::abort();
    pos = end + 2;
  }
}

void CheckCutter(std::string_view line) {
  CutLine cut = CutCommandLine(line);
  if (cut.kind != CutLine::Ok) return;
  if (cut.verb.size() > 8) std::abort();
  for (char c : cut.verb)
    if (c < 'A' || c > 'Z') std::abort();
  if (cut.param.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  std::string reply = FormatReply(200, cut.param);
  if (!reply.empty() && reply.compare(reply.size() - 2, 2, "\r\n") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = StartServer();
  if (!started || size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckCutter(all);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string got;
  Pump(fd, got, 3);
  std::string input;
  if (data[0] & 1) input = "USER anonymous\r\nPASS fuzz@example.com\r\n";
  input.append(all);
  size_t off = 0;
  bool open = true;
  while (open && off < input.size()) {
    ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n > 0)
      off += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN)
      break;
    open = Pump(fd, got, 1);
  }
  if (open) Pump(fd, got, 3);
  ::close(fd);
  // Let the server see the close and destroy the connection.
  for (int i = 0; i < 2000 && g_Server.firstUser; ++i) {
    IoContext().restart();
    if (IoContext().poll() == 0) usleep(50);
  }
  CheckReplyLines(got);
  // A command that took the server offline is undone for the next input.
  if (!g_Server.online) GoOnline(g_Port);
  return 0;
}

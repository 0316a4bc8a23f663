#include "support/ftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>

FtpClient::~FtpClient() {
  Close();
}

namespace {
// A socket address of numeric text and port; false when text is none.
bool AddressOf(const std::string& text, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    return true;
  }
  return false;
}
}  // namespace

int ConnectTcp(const std::string& to, int port, const std::string& from) {
  sockaddr_storage a;
  socklen_t len = 0;
  if (!AddressOf(to, port, a, len)) return -1;
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage local;
  socklen_t localLen = 0;
  if (!from.empty() && (!AddressOf(from, 0, local, localLen) ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0)) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(const std::string& host, int* port) {
  sockaddr_storage a;
  socklen_t len = 0;
  if (!AddressOf(host, *port, a, len)) return -1;
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // As the server's listeners: a port that only closed connections (TIME_WAIT)
  // still use is free; one another listener holds is not.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(a).sin_port);
  return fd;
}

bool FtpClient::Connect(int port, const std::string& host, const std::string& from) {
  Close();
  m_Fd = ConnectTcp(host, port, from);
  return m_Fd >= 0;
}

void FtpClient::Close() {
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  m_Buf.clear();
}

bool FtpClient::ReadLine(std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t eol = m_Buf.find("\r\n");
    if (eol != std::string::npos) {
      line = m_Buf.substr(0, eol);
      m_Buf.erase(0, eol + 2);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || m_Fd < 0) return false;
    pollfd p{m_Fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(m_Fd, buf, sizeof buf, 0);
    if (n <= 0) {
      m_Reset = n < 0 && errno == ECONNRESET;
      return false;
    }
    m_Buf.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> FtpClient::ReadReply(int timeoutMs) {
  std::vector<std::string> lines;
  std::string line;
  if (!ReadLine(line, timeoutMs)) return {};
  lines.push_back(line);
  if (line.size() < 4 || line[3] != '-') return lines;
  std::string end = line.substr(0, 3) + " ";
  while (ReadLine(line, timeoutMs)) {
    lines.push_back(line);
    if (line.compare(0, 4, end) == 0) return lines;
  }
  return {};
}

void FtpClient::SendRaw(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size() && m_Fd >= 0) {
    ssize_t n = ::send(m_Fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FtpClient::SendLine(const std::string& line) {
  SendRaw(line + "\r\n");
}

std::vector<std::string> FtpClient::Command(const std::string& line, int timeoutMs) {
  SendLine(line);
  return ReadReply(timeoutMs);
}

bool FtpClient::WaitClosed(int timeoutMs, std::string* rest) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (rest) *rest += m_Buf;
  m_Buf.clear();
  while (m_Fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{m_Fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(m_Fd, buf, sizeof buf, 0);
    if (n <= 0) {
      m_Reset = n < 0 && errno == ECONNRESET;
      return true;
    }
    if (rest) rest->append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool ParsePasvReply(const std::vector<std::string>& reply, std::string& address, int& port) {
  std::smatch m;
  static const std::regex pasv(
      R"(227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\))");
  if (reply.size() != 1 || !std::regex_match(reply[0], m, pasv)) return false;
  address = std::string(m[1]) + "." + std::string(m[2]) + "." + std::string(m[3]) + "." +
            std::string(m[4]);
  port = std::stoi(m[5]) * 256 + std::stoi(m[6]);
  return true;
}

int ConnectPassive(const std::string& reply, int receiveBuffer) {
  size_t open = reply.find('(');
  unsigned h1, h2, h3, h4, p1, p2;
  if (open == std::string::npos ||
      sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
    return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
  a.sin_addr.s_addr = htonl(0x7f000001);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CSock on Asio readiness waits; all socket calls are native non-blocking
// calls on the descriptor, Asio only tells when the descriptor is ready.
#include "platform/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/log_sink.h"
#include "platform/sock_errors.h"
#include "platform/tls.h"

namespace asio = boost::asio;
using Desc = asio::posix::stream_descriptor;

namespace {
std::atomic<int> g_InUse{0};
std::atomic<int> g_Closing{0};
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr int kAcceptBurst = 64;
// TLS: raw bytes read per wake-up at most, and plaintext taken per send.
constexpr size_t kTlsPullCap = 512 * 1024;
constexpr int kTlsWritePiece = 64 * 1024;

std::string Dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// RFC 5952 text of an IPv6 address.
std::string Ipv6Text(const in6_addr& a) {
  IpAddress ip;
  ip.family = 6;
  memcpy(ip.bytes.data(), a.s6_addr, 16);
  return FormatIpAddress(ip);
}

// The address of a bound or connected socket as text, with its port.
bool SockaddrText(const sockaddr_storage& ss, std::string& ip, unsigned& port) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ip = Dotted(a.sin_addr);
    port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ip = Ipv6Text(a.sin6_addr);
    port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

// A socket address from numeric text and port; false when text is none.
bool SockaddrOf(const std::string& text, unsigned port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void SetPort(sockaddr_storage& ss, unsigned port) {
  if (ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
}

// A new non-blocking socket of the address's family bound to it; -1 with
// the last error set on failure.
int BindNew(const sockaddr_storage& ss, socklen_t len, unsigned port) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSocketErrorFromErrno(errno);
    return -1;
  }
  // A fixed port is reused at once after a restart; a port chosen by the
  // system must not be one that still has connections in TIME_WAIT (a
  // client connecting to it could meet an old connection's state).
  int one = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPv4 clients come to the IPv4 socket: no mapped "::ffff:" peers.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    SetLastSocketErrorFromErrno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finishes an orderly close after its socket object is gone: sends the
// tail, shuts the sending side, drains the peer's input until it closes or
// the drain time ends, then closes the descriptor.
struct Closer : std::enable_shared_from_this<Closer> {
  Desc desc;
  std::string tail;
  size_t off = 0;
  asio::steady_timer timer;
  bool shut = false;
  bool done = false;

  Closer(asio::io_context& ctx, Desc d, std::string t)
      : desc(std::move(d)), tail(std::move(t)), timer(ctx) {
    ++g_Closing;
  }
  ~Closer() { --g_Closing; }

  void Start() {
    timer.expires_after(kDrainTime);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Finish();
    });
    Pump();
  }
  void Finish() {
    if (done) return;
    done = true;
    timer.cancel();
    boost::system::error_code ec;
    desc.close(ec);
  }
  void Pump() {
    if (done) return;
    int fd = desc.native_handle();
    while (off < tail.size()) {
      ssize_t n = ::send(fd, tail.data() + off, tail.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        desc.async_wait(Desc::wait_write, [self = shared_from_this()](auto ec) {
          if (ec) return self->Finish();
          self->Pump();
        });
        return;
      }
      return Finish();
    }
    if (!shut) {
      shut = true;
      ::shutdown(fd, SHUT_WR);
    }
    Drain();
  }
  void Drain() {
    if (done) return;
    std::array<char, 4096> buf;
    for (;;) {
      ssize_t n = ::recv(desc.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      return Finish();  // the peer closed, or an error
    }
    desc.async_wait(Desc::wait_read, [self = shared_from_this()](auto ec) {
      if (ec) return self->Finish();
      self->Drain();
    });
  }
};
}  // namespace

std::function<void()> CSock::onCountChanged;

struct CSock::Impl : std::enable_shared_from_this<CSock::Impl> {
  explicit Impl(asio::io_context& c) : ctx(&c), desc(c) {}
  CSock* owner = nullptr;
  asio::io_context* ctx;  // the loop this socket runs on
  Desc desc;
  long events = 0;
  bool listening = false;
  bool connecting = false;
  bool connected = false;  // accepted or connected: one OnSend is due
  bool writeOnceDone = false;
  bool readArmed = false;      // a socket wait for reading is pending
  bool tlsReadPosted = false;  // a read of buffered TLS input is posted
  bool writeArmed = false;
  bool inReadHandler = false;
  bool received = false;
  bool abortive = false;
  bool acceptPaused = false;
  bool acceptedOne = false;
  std::unique_ptr<asio::steady_timer> pauseTimer;
  // The local address of a connected socket, kept once asked (it cannot
  // change while the descriptor stays); localLen 0: not asked yet.
  sockaddr_storage local{};
  socklen_t localLen = 0;
  // TLS (null for a plain socket).
  std::unique_ptr<CTlsSession> tls;
  std::string tlsPlainFirst;  // plain bytes still due before the handshake
  size_t tlsPlainOff = 0;
  std::string tlsSessionContext;
  bool tlsHandshaking = false;
  bool tlsRawEof = false;       // the peer's stream ended
  int tlsRawError = 0;          // a socket error seen while reading or writing
  bool tlsCloseNotify = false;  // the peer's close_notify arrived
  bool tlsSendOwed = false;     // a send was refused as would-block: OnSend owed

  int fd() { return desc.is_open() ? desc.native_handle() : -1; }

  // Every descriptor enters through here (Adopt moves a whole Impl).
  void Assign(int newFd, boost::system::error_code& ec) {
    localLen = 0;
    desc.assign(newFd, ec);
  }
  void Assign(int newFd) {
    localLen = 0;
    desc.assign(newFd);
  }

  // getsockname, answered from memory for a connected socket.
  bool LocalAddress(sockaddr_storage& ss, socklen_t& len) {
    if (!desc.is_open()) {
      SetLastSocketErrorFromErrno(EBADF);
      return false;
    }
    if (localLen == 0) {
      socklen_t l = sizeof local;
      if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &l) < 0) {
        SetLastSocketErrorFromErrno(errno);
        return false;
      }
      if (!connected) {
        ss = local;
        len = l;
        return true;
      }
      localLen = l;
    }
    ss = local;
    len = localLen;
    return true;
  }

  void ArmRead() {
    if (tlsReadPosted || !desc.is_open()) return;
    if (listening && acceptPaused) return;
    // Plaintext (or the end) already buffered: no socket event would come
    // for it, even with a socket wait pending (a read outside the read
    // handler may have pulled the peer's next records into the buffer).
    if (tls && TlsReadable()) {
      tlsReadPosted = true;
      asio::post(*ctx, [self = shared_from_this()] {
        self->tlsReadPosted = false;
        if (!self->owner || !self->desc.is_open()) return;
        self->ReadReady();
      });
      return;
    }
    if (readArmed) return;
    readArmed = true;
    desc.async_wait(Desc::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      self->readArmed = false;
                      if (ec || !self->owner) return;
                      self->ReadReady();
                    });
  }

  void ArmWrite() {
    if (writeArmed || !desc.is_open()) return;
    writeArmed = true;
    desc.async_wait(Desc::wait_write,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      self->writeArmed = false;
                      if (ec || !self->owner) return;
                      self->WriteReady();
                    });
  }

  void ReadReady() {
    auto self = shared_from_this();
    if (listening) {
      // Several waiting connections are taken per wake-up, as repeated
      // accept events would deliver them.
      for (int i = 0; i < kAcceptBurst; ++i) {
        if (!(events & FD_ACCEPT)) return;
        received = false;
        acceptedOne = false;
        owner->OnAccept(0);
        if (!self->owner || !received) return;
        if (!acceptedOne || acceptPaused) break;
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
      }
      ArmRead();
      return;
    }
    if (tls) return TlsReadReady();
    char c;
    ssize_t n = ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      ArmRead();
      return;
    }
    if (n <= 0) {
      int err = n == 0 ? 0 : WinsockFromErrno(errno);
      if (err) SetLastSocketError(err);
      if (events & FD_CLOSE) owner->OnClose(err);
      return;
    }
    if (!(events & FD_READ)) return;
    received = false;
    inReadHandler = true;
    owner->OnReceive(0);
    if (!self->owner) return;
    inReadHandler = false;
    if (received) ArmRead();
  }

  void WriteReady() {
    auto self = shared_from_this();
    if (connecting) {
      connecting = false;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      int wsa = err ? WinsockFromErrno(err) : 0;
      if (wsa) SetLastSocketError(wsa);
      if (!wsa) {
        connected = true;
        writeOnceDone = true;
      }
      if (events & FD_CONNECT) owner->OnConnect(wsa);
      if (!self->owner) return;
      if (!wsa) {
        if (events & (FD_READ | FD_CLOSE) || tls) ArmRead();
        if (tls)
          tlsSendOwed = true;  // the first OnSend follows the handshake
        else if (events & FD_WRITE)
          owner->OnSend(0);
      }
      return;
    }
    if (tls) return TlsWriteReady();
    if (events & FD_WRITE) owner->OnSend(0);
  }

  // ---- TLS ----
  bool TlsPendingOut() const {
    const char* d;
    return tlsPlainOff < tlsPlainFirst.size() || tls->Output(&d) > 0;
  }
  bool TlsReadable() {
    if (tlsHandshaking) return false;
    if (tlsRawEof || tlsRawError) return true;
    int p = tls->Peek();
    TlsFlush();  // the look may have answered the peer (see TlsReceive)
    return p != CTlsSession::kWant;
  }
  // Sends what is due (plain bytes first, then records); watches writing
  // when the socket is full. False on a socket error (tlsRawError).
  bool TlsFlush() {
    for (;;) {
      const char* d = nullptr;
      size_t n = 0;
      bool plain = tlsPlainOff < tlsPlainFirst.size();
      if (plain) {
        d = tlsPlainFirst.data() + tlsPlainOff;
        n = tlsPlainFirst.size() - tlsPlainOff;
      } else {
        n = tls->Output(&d);
      }
      if (n == 0) {
        if (!tlsPlainFirst.empty()) {
          std::string().swap(tlsPlainFirst);
          tlsPlainOff = 0;
        }
        return true;
      }
      ssize_t w = ::send(fd(), d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        if (plain)
          tlsPlainOff += static_cast<size_t>(w);
        else
          tls->Consume(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ArmWrite();
        return true;
      }
      tlsRawError = WinsockFromErrno(w < 0 ? errno : EPIPE);
      return false;
    }
  }
  // Reads what the socket holds into the TLS state, up to cap bytes; the
  // count taken (0: nothing waited, or the end or an error was recorded).
  size_t TlsPull(size_t cap) {
    // One buffer per thread: a bulk upload takes its records in few reads.
    constexpr size_t kPiece = 128 * 1024;
    thread_local std::unique_ptr<char[]> piece(new char[kPiece]);
    char* buf = piece.get();
    size_t got = 0;
    while (got < cap && !tlsRawEof && !tlsRawError) {
      ssize_t n = ::recv(fd(), buf, kPiece, MSG_DONTWAIT);
      if (n > 0) {
        tls->Feed(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kPiece) break;
        continue;
      }
      if (n == 0) {
        tlsRawEof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        tlsRawError = WinsockFromErrno(errno);
      }
      break;
    }
    return got;
  }
  void TlsReadReady() {
    auto self = shared_from_this();
    TlsPull(kTlsPullCap);
    if (tlsHandshaking) {
      int r = tls->Handshake();
      bool flushed = TlsFlush();
      if (r == 0 && flushed && !tlsRawEof && !tlsRawError) {
        ArmRead();
        return;
      }
      if (r != 1 || !flushed) {
        std::string why = r < 0         ? tls->Error()
                          : tlsRawError ? SocketErrorText(tlsRawError)
                                        : std::string("the peer closed during the handshake");
        events = 0;
        owner->OnTlsHandshake(tlsRawError ? tlsRawError : WSAECONNABORTED, why);
        return;
      }
      tlsHandshaking = false;
      owner->OnTlsHandshake(0, {});
      if (!self->owner || !tls) return;
      if (tlsSendOwed && (events & FD_WRITE) && !TlsPendingOut()) {
        tlsSendOwed = false;
        owner->OnSend(0);
        if (!self->owner || !tls) return;
      }
    }
    int p = tls->Peek();
    TlsFlush();
    if (p > 0) {
      if (!(events & FD_READ)) return;
      received = false;
      inReadHandler = true;
      owner->OnReceive(0);
      if (!self->owner) return;
      inReadHandler = false;
      if (received) ArmRead();
      return;
    }
    if (p == CTlsSession::kWant && !tlsRawEof && !tlsRawError) {
      ArmRead();
      return;
    }
    if (p == 0) tlsCloseNotify = true;
    int err = p == CTlsSession::kFailed ? WSAECONNABORTED : tlsRawError;
    if (err) SetLastSocketError(err);
    if (events & FD_CLOSE) owner->OnClose(err);
  }
  void TlsWriteReady() {
    bool ok = TlsFlush();
    if (ok && TlsPendingOut()) return;  // still sending: writing is watched again
    if (tlsHandshaking) {
      // The first OnSend (after accept or connect) waits for the handshake;
      // a handshake error surfaces on the read side.
      if (ok) tlsSendOwed = true;
      return;
    }
    if (!tlsSendOwed) return;
    tlsSendOwed = false;
    if (events & FD_WRITE) owner->OnSend(0);
  }
  // A send refused while the handshake runs or earlier records wait.
  bool TlsSendBlocked() {
    if (tlsRawError) {
      SetLastSocketError(tlsRawError);
      return true;
    }
    if (!tlsHandshaking && (!TlsPendingOut() || (TlsFlush() && !TlsPendingOut()))) return false;
    if (tlsRawError) {
      SetLastSocketError(tlsRawError);
      return true;
    }
    tlsSendOwed = true;
    SetLastSocketError(WSAEWOULDBLOCK);
    return true;
  }
  int TlsSend(const void* buf, int len) {
    if (TlsSendBlocked()) return SOCKET_ERROR;
    int n = std::min(len, kTlsWritePiece);
    if (!tls->Write(buf, n)) {
      SetLastSocketError(WSAECONNABORTED);
      return SOCKET_ERROR;
    }
    if (!TlsFlush()) {
      SetLastSocketError(tlsRawError);
      return SOCKET_ERROR;
    }
    return n;
  }
  int TlsReceive(void* buf, int len) {
    for (;;) {
      int r = tls->Read(buf, len);
      // A read may answer the peer (an alert, a key update) without
      // yielding plaintext: that answer goes out now, or the peer waits.
      TlsFlush();
      if (r > 0) return r;
      if (r == 0) {
        tlsCloseNotify = true;
        return 0;
      }
      if (r == CTlsSession::kFailed || tlsHandshaking) {
        SetLastSocketError(tlsHandshaking ? WSAEWOULDBLOCK : WSAECONNABORTED);
        return SOCKET_ERROR;
      }
      if (TlsPull(kTlsPullCap) > 0) continue;
      if (tlsRawEof) return 0;
      SetLastSocketError(tlsRawError ? tlsRawError : WSAEWOULDBLOCK);
      return SOCKET_ERROR;
    }
  }
  // Everything the orderly close must still send, as raw bytes: the plain
  // bytes due, then tail and close_notify as records.
  std::string TlsCloseTail(const std::string& tail) {
    std::string raw;
    if (tlsPlainOff < tlsPlainFirst.size()) raw = tlsPlainFirst.substr(tlsPlainOff);
    if (!tlsHandshaking && !tlsRawError) {
      tls->Write(tail.data(), static_cast<int>(tail.size()));
      tls->Shutdown();
    }
    const char* d = nullptr;
    size_t n = tls->Output(&d);
    raw.append(d ? d : "", n);
    tls.reset();
    return raw;
  }
};

CSock::CSock() : m_Impl(std::make_shared<Impl>(IoContext())) {
  m_Impl->owner = this;
  ++g_InUse;
  if (onCountChanged) onCountChanged();
}

CSock::CSock(asio::io_context& ctx) : m_Impl(std::make_shared<Impl>(ctx)), m_Counted(false) {
  m_Impl->owner = this;
}

CSock::~CSock() {
  if (IsOpen()) {
    if (m_Impl->abortive)
      Abort();
    else
      Close();
  }
  m_Impl->owner = nullptr;
  if (!m_Counted) return;
  --g_InUse;
  if (onCountChanged) onCountChanged();
}

int CSock::InUse() {
  return g_InUse;
}
int CSock::ClosingInBackground() {
  return g_Closing;
}
bool CSock::IsOpen() const {
  return m_Impl->desc.is_open();
}
int CSock::Handle() const {
  return m_Impl->fd();
}

bool CSock::Create(unsigned port) {
  return CreateOn("0.0.0.0", port);
}

bool CSock::CreateOn(const std::string& addr, unsigned port) {
  if (IsOpen()) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!SockaddrOf(addr, port, ss, len)) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  int fd = BindNew(ss, len, port);
  if (fd < 0) return false;
  m_Impl->Assign(fd);
  return true;
}

bool CSock::CreateBeside(const CSock& other, unsigned port) {
  if (IsOpen()) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (!other.m_Impl->LocalAddress(ss, len)) return false;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    SetLastSocketErrorFromErrno(EAFNOSUPPORT);
    return false;
  }
  SetPort(ss, port);
  int fd = BindNew(ss, len, port);
  if (fd < 0) return false;
  m_Impl->Assign(fd);
  return true;
}

bool CSock::Listen(int backlog) {
  if (::listen(m_Impl->fd(), backlog) < 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  m_Impl->listening = true;
  return true;
}

bool CSock::Accept(CSock& into) {
  Impl& im = *m_Impl;
  im.received = true;  // accepting re-enables the accept event
  if (into.IsOpen()) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  int fd = ::accept4(im.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    SetLastSocketErrorFromErrno(err);
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      im.acceptPaused = true;
      im.pauseTimer = std::make_unique<asio::steady_timer>(*im.ctx, kAcceptPause);
      im.pauseTimer->async_wait([w = std::weak_ptr<Impl>(m_Impl)](auto ec) {
        auto p = w.lock();
        if (ec || !p || !p->owner) return;
        p->acceptPaused = false;
        p->ArmRead();
      });
    }
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Urgent data stays in the stream: the Telnet Synch's DM byte reaches the
  // control connection's Telnet filter, and no byte goes missing elsewhere.
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  into.m_Impl->Assign(fd);
  into.m_Impl->connected = true;
  im.acceptedOne = true;
  return true;
}

bool CSock::Adopt(CSock& from) {
  if (IsOpen() || !from.IsOpen() || from.m_Impl->listening || from.m_Impl->connecting) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  // The connection's state moves whole, registration with the event loop
  // included (no system call): a wait still armed for from reports to this
  // socket from now on, with the events this socket selects.
  std::swap(m_Impl, from.m_Impl);
  m_Impl->owner = this;
  from.m_Impl->owner = &from;
  Impl& im = *m_Impl;
  im.events = 0;
  im.connected = true;
  im.writeOnceDone = false;
  return true;
}

struct CSock::Detached {
  int fd = -1;
  std::unique_ptr<CTlsSession> tls;
  std::string tlsPlainFirst;
  size_t tlsPlainOff = 0;
  std::string tlsSessionContext;
  bool tlsHandshaking = false;
  bool tlsRawEof = false;
  int tlsRawError = 0;
  bool tlsCloseNotify = false;
  ~Detached() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<CSock::Detached> CSock::Detach() {
  Impl& im = *m_Impl;
  if (!IsOpen() || im.listening || im.connecting || !im.connected || im.abortive) return nullptr;
  auto d = std::make_shared<Detached>();
  boost::system::error_code ec;
  im.desc.cancel(ec);
  d->fd = im.desc.release();
  im.events = 0;
  im.connected = false;
  d->tls = std::move(im.tls);
  d->tlsPlainFirst = std::move(im.tlsPlainFirst);
  d->tlsPlainOff = std::exchange(im.tlsPlainOff, 0);
  d->tlsSessionContext = im.tlsSessionContext;
  d->tlsHandshaking = std::exchange(im.tlsHandshaking, false);
  d->tlsRawEof = std::exchange(im.tlsRawEof, false);
  d->tlsRawError = std::exchange(im.tlsRawError, 0);
  d->tlsCloseNotify = std::exchange(im.tlsCloseNotify, false);
  im.tlsSendOwed = false;
  return d;
}

bool CSock::Attach(std::shared_ptr<Detached> conn) {
  Impl& im = *m_Impl;
  if (IsOpen() || !conn || conn->fd < 0) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  boost::system::error_code ec;
  im.Assign(conn->fd, ec);
  if (ec) {
    SetLastSocketErrorFromAsio(ec);
    return false;
  }
  conn->fd = -1;
  im.events = 0;
  im.connected = true;
  im.writeOnceDone = false;
  im.tls = std::move(conn->tls);
  im.tlsPlainFirst = std::move(conn->tlsPlainFirst);
  im.tlsPlainOff = conn->tlsPlainOff;
  im.tlsSessionContext = conn->tlsSessionContext;
  im.tlsHandshaking = conn->tlsHandshaking;
  im.tlsRawEof = conn->tlsRawEof;
  im.tlsRawError = conn->tlsRawError;
  im.tlsCloseNotify = conn->tlsCloseNotify;
  // As after an accept: one OnSend is due, after the handshake under TLS.
  im.tlsSendOwed = im.tls != nullptr;
  return true;
}

bool CSock::AsyncSelect(long events) {
  Impl& im = *m_Impl;
  if (!IsOpen()) {
    SetLastSocketError(10038);
    return false;
  }
  im.events = events;
  if (im.listening) {
    if (events & FD_ACCEPT) im.ArmRead();
    return true;
  }
  if (im.connecting) return true;
  if (events & (FD_READ | FD_CLOSE)) im.ArmRead();
  if ((events & FD_WRITE) && im.connected && !im.writeOnceDone) {
    im.writeOnceDone = true;
    im.ArmWrite();
  }
  return true;
}

bool CSock::Connect(const std::string& ip, unsigned port) {
  Impl& im = *m_Impl;
  sockaddr_storage a;
  socklen_t len = 0;
  if (!SockaddrOf(ip, port, a, len)) {
    SetLastSocketError(WSAEINVAL);
    return false;
  }
  if (!IsOpen() && !CreateOn(a.ss_family == AF_INET6 ? "::" : "0.0.0.0", 0)) return false;
  int r = ::connect(im.fd(), reinterpret_cast<sockaddr*>(&a), len);
  if (r < 0 && errno != EINPROGRESS) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  im.connecting = true;
  im.ArmWrite();
  SetLastSocketError(WSAEWOULDBLOCK);
  return false;
}

int CSock::Receive(void* buf, int len) {
  Impl& im = *m_Impl;
  im.received = true;
  if (im.tls) {
    int r = im.TlsReceive(buf, len < 0 ? 0 : len);
    if (!im.inReadHandler && (im.events & (FD_READ | FD_CLOSE))) im.ArmRead();
    return r;
  }
  ssize_t n = ::recv(im.fd(), buf, static_cast<size_t>(len < 0 ? 0 : len), MSG_DONTWAIT);
  if (n < 0) SetLastSocketErrorFromErrno(errno);
  if (!im.inReadHandler && (im.events & (FD_READ | FD_CLOSE))) im.ArmRead();
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int CSock::Peek(void* buf, int len) {
  ssize_t n =
      ::recv(m_Impl->fd(), buf, static_cast<size_t>(len < 0 ? 0 : len), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) SetLastSocketErrorFromErrno(errno);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int CSock::Send(const void* buf, int len) {
  Impl& im = *m_Impl;
  if (im.tls) return im.TlsSend(buf, len < 0 ? 0 : len);
  ssize_t n =
      ::send(im.fd(), buf, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    int err = errno;
    SetLastSocketErrorFromErrno(err);
    if ((err == EAGAIN || err == EWOULDBLOCK) && (im.events & FD_WRITE)) im.ArmWrite();
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

long CSock::SendFromFile(int fileFd, uint64_t* offset, size_t len) {
  Impl& im = *m_Impl;
  if (im.tls) {
    // Encrypted from a buffer: read a piece, send it as records.
    thread_local std::unique_ptr<char[]> piece(new char[kTlsWritePiece]);
    if (im.TlsSendBlocked()) return SOCKET_ERROR;
    ssize_t got = ::pread(fileFd, piece.get(), std::min<size_t>(len, kTlsWritePiece),
                          static_cast<off_t>(*offset));
    if (got <= 0) {
      if (got < 0) SetLastSocketErrorFromErrno(errno);
      return got < 0 ? SOCKET_ERROR : 0;
    }
    int n = im.TlsSend(piece.get(), static_cast<int>(got));
    if (n > 0) *offset += static_cast<uint64_t>(n);
    return n;
  }
  off_t off = static_cast<off_t>(*offset);
  ssize_t n = ::sendfile(im.fd(), fileFd, &off, len);
  if (n < 0) {
    int err = errno;
    SetLastSocketErrorFromErrno(err);
    if ((err == EAGAIN || err == EWOULDBLOCK) && (im.events & FD_WRITE)) im.ArmWrite();
    return SOCKET_ERROR;
  }
  *offset = static_cast<uint64_t>(off);
  return static_cast<long>(n);
}

static bool AddrText(const sockaddr_storage& a, std::string& ip, unsigned& port) {
  if (SockaddrText(a, ip, port)) return true;
  SetLastSocketErrorFromErrno(EAFNOSUPPORT);
  return false;
}

bool CSock::GetSockName(std::string& ip, unsigned& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return m_Impl->LocalAddress(a, len) && AddrText(a, ip, port);
}
bool CSock::GetPeerName(std::string& ip, unsigned& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(m_Impl->fd(), reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  return AddrText(a, ip, port);
}

void CSock::SetLingerZero() {
  m_Impl->abortive = true;
  linger l{1, 0};
  if (IsOpen()) ::setsockopt(m_Impl->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool CSock::SetKeepalive(bool on, int idleSeconds, int intervalSeconds, int count) {
  int fd = m_Impl->fd();
  int flag = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flag, sizeof flag) < 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  if (!on) return true;
  for (auto [opt, value] :
       {std::pair{TCP_KEEPIDLE, idleSeconds}, std::pair{TCP_KEEPINTVL, intervalSeconds},
        std::pair{TCP_KEEPCNT, count}}) {
    if (::setsockopt(fd, IPPROTO_TCP, opt, &value, sizeof value) < 0) {
      SetLastSocketErrorFromErrno(errno);
      return false;
    }
  }
  return true;
}

bool CSock::GetKeepalive(bool& on, int& idleSeconds, int& intervalSeconds, int& count) const {
  int fd = m_Impl->fd();
  int flag = 0;
  socklen_t len = sizeof flag;
  if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flag, &len) < 0) {
    SetLastSocketErrorFromErrno(errno);
    return false;
  }
  on = flag != 0;
  for (auto [opt, value] :
       {std::pair{TCP_KEEPIDLE, &idleSeconds}, std::pair{TCP_KEEPINTVL, &intervalSeconds},
        std::pair{TCP_KEEPCNT, &count}}) {
    len = sizeof *value;
    if (::getsockopt(fd, IPPROTO_TCP, opt, value, &len) < 0) {
      SetLastSocketErrorFromErrno(errno);
      return false;
    }
  }
  return true;
}

void CSock::Close(std::string tail) {
  Impl& im = *m_Impl;
  if (!IsOpen()) return;
  if (im.abortive) return Abort();
  boost::system::error_code ec;
  im.desc.cancel(ec);
  im.events = 0;
  if (im.listening || im.connecting) {
    im.tls.reset();
    im.desc.close(ec);
    return;
  }
  if (im.tls) tail = im.TlsCloseTail(tail);
  auto c = std::make_shared<Closer>(*im.ctx, std::move(im.desc), std::move(tail));
  im.desc = Desc(*im.ctx);
  c->Start();
}

void CSock::Abort() {
  Impl& im = *m_Impl;
  if (!IsOpen()) return;
  linger l{1, 0};
  ::setsockopt(im.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  boost::system::error_code ec;
  im.desc.cancel(ec);
  im.desc.close(ec);
  im.events = 0;
  im.tls.reset();
}

bool CSock::StartTls(const CTlsContext& ctx, const std::string& sessionContext, bool tickets,
                     std::string plainFirst) {
  Impl& im = *m_Impl;
  auto t = std::make_unique<CTlsSession>(ctx, sessionContext, tickets);
  if (!t->Ok()) return false;
  im.tls = std::move(t);
  im.tlsSessionContext = sessionContext;
  im.tlsPlainFirst = std::move(plainFirst);
  im.tlsPlainOff = 0;
  im.tlsHandshaking = true;
  im.tlsSendOwed = false;
  if (im.connected && IsOpen()) {
    im.TlsFlush();
    im.ArmRead();
  }
  return true;
}

bool CSock::TlsActive() const {
  return m_Impl->tls != nullptr;
}
bool CSock::TlsEstablished() const {
  return m_Impl->tls && !m_Impl->tlsHandshaking;
}
bool CSock::TlsResumed() const {
  return m_Impl->tls && m_Impl->tls->Resumed();
}
std::string CSock::TlsVersion() const {
  return m_Impl->tls ? m_Impl->tls->Version() : std::string();
}
std::string CSock::TlsCipher() const {
  return m_Impl->tls ? m_Impl->tls->Cipher() : std::string();
}
const std::string& CSock::TlsSessionContext() const {
  return m_Impl->tlsSessionContext;
}
bool CSock::TlsCloseNotifyReceived() const {
  return m_Impl->tlsCloseNotify;
}
std::string CSock::TlsFailure() const {
  return TlsEstablished() ? m_Impl->tls->Error() : std::string();
}

void CSock::LogMsg(int category, const char* text) {
  PlatformLog(category, text);
}

void CSock::LogSocketError(int category, const char* context) {
  std::string line = std::string(context) + ": " + SocketErrorText(GetLastSocketError());
  LogMsg(category, line.c_str());
}

int IpFamilyOf(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return 6;
  return 0;
}

std::string NormalIpText(const std::string& text) {
  IpAddress ip;
  if (!ParseIpAddress(text, ip)) return {};
  return FormatIpAddress(ip);
}

bool SameIpAddress(const std::string& a, const std::string& b) {
  std::string na = NormalIpText(a);
  return !na.empty() && na == NormalIpText(b);
}

// CSock: the base of every socket object of the server. It owns one
// non-blocking TCP socket (IPv4 or IPv6) and reports its readiness as events
// on the event loop thread, with the rules of the asynchronous sockets the
// server was designed for:
//  - read: on read readiness the socket is peeked; 0 bytes (the peer closed)
//    gives OnClose(0), a peek error gives OnClose(error), data gives
//    OnReceive(0). Read readiness is watched again only after the handler
//    has called Receive (a handler that reads nothing gets no new event until
//    it receives).
//  - write: OnSend once after connect or accept, then only after a Send that
//    would block.
//  - connect completion: OnConnect(error).
//  - accept: OnAccept(0) while connections wait; out of descriptors on
//    accept stops accepting for one second.
// Destroying a socket closes it in order: unsent bytes handed to Close go
// out first, the sending side is shut and what the peer still sends is
// drained for a bounded time, so a last reply arrives even when unread input
// is pending. Abort() resets the connection instead (linger 0).
// TLS (StartTls): the same events and calls carry plaintext. The handshake
// runs on the loop without OnReceive or OnSend (OnTlsHandshake reports its
// end; the first OnSend comes after it); OnReceive means plaintext or the
// peer's close can be read; OnClose(0) comes for the peer's close_notify or
// a plain end of the stream (TlsCloseNotifyReceived tells which); a send
// is taken whole while the previous one's records have left; the orderly
// close sends the tail and close_notify encrypted. A plain socket pays one
// pointer test per call.
// A socket runs on the main event loop, or on another loop given at its
// construction (an I/O thread's, io_threads.h): then every call and event
// of it belongs to that loop's thread. Detach and Attach carry a connected
// socket with its TLS state from one loop to another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CTlsContext;
namespace boost::asio {
class io_context;
}

// Event bits for AsyncSelect.
enum : long {
  FD_READ = 0x01,
  FD_WRITE = 0x02,
  FD_OOB = 0x04,
  FD_ACCEPT = 0x08,
  FD_CONNECT = 0x10,
  FD_CLOSE = 0x20,
};
inline constexpr int SOCKET_ERROR = -1;
// Backlog of the server's listener: the system maximum, so that bursts of
// connections are queued instead of dropped.
inline constexpr int kListenBacklog = 4096;

class CSock {
 public:
  CSock();
  // A socket on the event loop ctx (not the main one); it is not counted in
  // InUse, which shows the main loop's sockets.
  explicit CSock(boost::asio::io_context& ctx);
  virtual ~CSock();
  CSock(const CSock&) = delete;
  CSock& operator=(const CSock&) = delete;

  // Creates an IPv4 socket bound to 0.0.0.0:port (0: a port chosen by the
  // system), with SO_REUSEADDR for a fixed port. False with the last error set on failure.
  bool Create(unsigned port = 0);
  // The same bound to addr:port, addr a numeric IPv4 or IPv6 address
  // ("0.0.0.0" or "::" for every local address); the family follows addr.
  // An IPv6 socket carries IPv6 only (IPV6_V6ONLY), never mapped IPv4.
  bool CreateOn(const std::string& addr, unsigned port);
  // The same bound to the local address of other (an open socket: its
  // family, address and IPv6 scope) with port.
  bool CreateBeside(const CSock& other, unsigned port);
  // Listens with the given backlog (kListenBacklog: the system's maximum).
  bool Listen(int backlog);
  // Accepts one waiting connection into `into` (which must not hold a
  // socket yet). False with the last error set (WSAEWOULDBLOCK when none
  // waits); out of descriptors also pauses accepting for one second.
  bool Accept(CSock& into);
  // Takes over the connected socket of from (accepted or connected, not a
  // listener) into this one, which must not hold a socket yet: bytes the
  // peer sent and nobody received stay for this socket to read; from holds
  // no socket afterwards and reports nothing more. This socket reports
  // events once AsyncSelect asks for them (OnSend once, as after an
  // accept). Costs no system call, so a connection can pass through a
  // socket object of its own first. False with the last error set when
  // either side does not fit.
  bool Adopt(CSock& from);
  // A connected socket (its descriptor, unsent TLS records, the TLS state
  // with a handshake that may still run) on its way to a socket of another
  // event loop.
  struct Detached;
  // Lets go of the connection: no event comes for it any more on this
  // loop, and this socket holds none afterwards. Null when it holds no
  // connected socket (a listener, a connect in progress).
  std::shared_ptr<Detached> Detach();
  // Takes a detached connection; call on this socket's own thread. Events
  // come as after an accept once AsyncSelect asks for them (OnSend once,
  // after the handshake if TLS is still shaking hands). False when this
  // socket holds one already.
  bool Attach(std::shared_ptr<Detached> conn);
  // Selects the events to report (FD_* bits) and starts watching them.
  bool AsyncSelect(long events);
  // Starts connecting to ip:port (a numeric IPv4 or IPv6 address; a socket
  // not created yet is created in its family). Returns false with
  // WSAEWOULDBLOCK while the connect is in progress; OnConnect reports its
  // end.
  bool Connect(const std::string& ip, unsigned port);
  // Reads at most len bytes: the count, 0 when the peer closed, or
  // SOCKET_ERROR with the last error set (WSAEWOULDBLOCK when nothing waits).
  int Receive(void* buf, int len);
  // Copies at most len waiting bytes without taking them: the next Receive
  // reads them again. The count, 0 when the peer closed, or SOCKET_ERROR
  // (WSAEWOULDBLOCK when nothing waits). Unlike Receive it does not watch
  // the socket again: a handler that only peeks gets no further event.
  int Peek(void* buf, int len);
  // Writes at most len bytes: the count or SOCKET_ERROR with the last error
  // set. A send that would block gives one OnSend when writing is possible.
  int Send(const void* buf, int len);
  // Sends up to len bytes of the open file descriptor fileFd from *offset
  // with the kernel's zero-copy send, advancing *offset. The count (0 at the
  // file's end), or SOCKET_ERROR with the last error set; would-block gives
  // one OnSend when writing is possible, as Send does.
  long SendFromFile(int fileFd, uint64_t* offset, size_t len);
  // Address (NormalIpText form) and port of this end / of the peer.
  bool GetSockName(std::string& ip, unsigned& port) const;
  bool GetPeerName(std::string& ip, unsigned& port) const;
  // Makes the next close abortive (the peer sees a reset).
  void SetLingerZero();
  // TCP keepalive: with on, probes after idleSeconds without traffic, then
  // every intervalSeconds, and the connection fails after count unanswered
  // probes; off switches the probes off. False with the last error set.
  bool SetKeepalive(bool on, int idleSeconds = kKeepaliveIdle,
                    int intervalSeconds = kKeepaliveInterval, int count = kKeepaliveCount);
  // Whether keepalive is on, with its three values (for tests and the
  // console).
  bool GetKeepalive(bool& on, int& idleSeconds, int& intervalSeconds, int& count) const;
  // The default keepalive: the first probe after a minute of silence (NAT
  // tables commonly forget idle TCP after a few minutes), a dead peer is
  // noticed two minutes later.
  static constexpr int kKeepaliveIdle = 60;
  static constexpr int kKeepaliveInterval = 30;
  static constexpr int kKeepaliveCount = 4;
  // Closes the socket in order; tail is sent before the sending side is
  // shut. Events stop at once. Safe to call twice.
  void Close(std::string tail = {});
  // Closes the socket with a reset.
  void Abort();
  bool IsOpen() const;
  int Handle() const;

  virtual void OnReceive(int /*error*/) {}
  virtual void OnSend(int /*error*/) {}
  virtual void OnAccept(int /*error*/) {}
  virtual void OnConnect(int /*error*/) {}
  virtual void OnClose(int /*error*/) {}
  // The end of a TLS handshake: 0, or an error with the library's reason;
  // after an error the owner closes the socket.
  virtual void OnTlsHandshake(int /*error*/, const std::string& /*reason*/) {}

  // Makes this connection a TLS server from here on: after an accept,
  // during or after a connect, or after a plain exchange (AUTH TLS), with
  // plainFirst still sent unencrypted before the handshake.
  // sessionContext names the sessions it may resume (CTlsSession); tickets:
  // session tickets are issued. False when the library refused.
  bool StartTls(const CTlsContext& ctx, const std::string& sessionContext, bool tickets,
                std::string plainFirst = {});
  bool TlsActive() const;       // TLS is on (handshake running or done)
  bool TlsEstablished() const;  // the handshake is done
  bool TlsResumed() const;      // the handshake resumed an earlier session
  std::string TlsVersion() const;
  std::string TlsCipher() const;
  const std::string& TlsSessionContext() const;
  // The peer ended its TLS stream with close_notify.
  bool TlsCloseNotifyReceived() const;
  // Why TLS failed on an established connection (the library's reason);
  // empty while it has not.
  std::string TlsFailure() const;
  // Logging of socket objects; derived classes put their prefix in front.
  virtual void LogMsg(int category, const char* text);
  // Logs "context: error text" for the calling thread's last socket error.
  virtual void LogSocketError(int category, const char* context);

  // Number of live CSock objects of the main loop.
  static int InUse();
  // Called whenever InUse() changes (the console's socket display).
  static std::function<void()> onCountChanged;
  // Sockets closed in order whose drain has not ended yet, on every loop.
  static int ClosingInBackground();

  struct Impl;

 private:
  std::shared_ptr<Impl> m_Impl;
  bool m_Counted = true;  // counted in InUse (a socket of the main loop)
};

// Numeric addresses as text.
// The family of text: 4 (dotted IPv4), 6 (IPv6) or 0 (neither).
int IpFamilyOf(const std::string& text);
// The one written form of a numeric address: dotted IPv4 as it is; IPv6 in
// the form of RFC 5952 (lower case, no leading zeros, the first longest run
// of two or more zero groups as "::"); an IPv4-mapped address is the IPv4
// address it carries. Empty when text is neither.
std::string NormalIpText(const std::string& text);
// True when a and b are numeric addresses of one family that name the same
// address, however each is written.
bool SameIpAddress(const std::string& a, const std::string& b);

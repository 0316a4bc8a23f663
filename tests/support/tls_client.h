// A blocking FTPS client for protocol tests (OpenSSL, loopback only): the
// control connection with AUTH TLS, and TLS data connections that resume
// its session or not. Every socket read and write has a time-out.
#pragma once
#include <string>
#include <vector>

// One TLS client stream on a connected socket (owned).
class TlsStream {
 public:
  // tls12Only: TLS 1.2 at most (for renegotiation, which TLS 1.3 lacks).
  explicit TlsStream(int fd, bool tls12Only = false);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  // Before the handshake: offer TLS 1.2 with only the cipher suites of list.
  void OfferOnly(const std::string& list);
  // The handshake, resuming session (from Session()) when given.
  bool Handshake(void* session = nullptr);
  bool Resumed() const;
  // The session to resume on another stream (owned by this stream).
  void* Session();
  bool Write(const std::string& bytes);
  // Reads what arrives until the server's close; complete: a close_notify
  // came.
  std::string ReadAll(bool* complete = nullptr);
  // One read: bytes, or empty at the end or on time-out.
  std::string ReadSome();
  // Asks for a TLS 1.2 renegotiation; true when it completed.
  bool Renegotiate();
  // Sends bytes on the socket as they are, outside TLS.
  bool WriteRaw(const std::string& bytes);
  // Whether the server ends the connection within 5 s (the bytes it still
  // sends are read as they are and dropped).
  bool ServerCloses();
  // Sends close_notify (or not) and closes the socket.
  void Close(bool closeNotify = true);
  std::string Version() const;
  std::string Cipher() const;
  int Fd() const { return m_Fd; }
  // SHA-256 of the server's certificate, "AB:CD:..."; empty without one.
  std::string PeerFingerprint() const;

 private:
  int m_Fd;
  void* m_Ssl = nullptr;
  void* m_Session = nullptr;
};

// The control connection: plain until Auth(), TLS afterwards.
class FtpsClient {
 public:
  explicit FtpsClient(bool tls12Only = false) : m_Tls12Only(tls12Only) {}
  ~FtpsClient();
  bool Connect(int port);
  // Implicit FTPS: the handshake first, then the greeting (its lines).
  std::vector<std::string> ConnectImplicit(int port);
  // AUTH TLS and the handshake; the 234 reply line (or the refusal).
  std::string Auth(const std::string& verb = "AUTH TLS");
  // The handshake after a 234 read by hand.
  bool StartTls();
  std::vector<std::string> ReadReply();
  void SendLine(const std::string& line);
  std::vector<std::string> Command(const std::string& line);
  TlsStream* Tls() { return m_Tls; }
  // The TLS 1.2 cipher suites the handshake offers alone (empty: the
  // library's defaults).
  std::string offerOnly;
  int Fd() const { return m_Fd; }

 private:
  bool m_Tls12Only;
  int m_Fd = -1;
  TlsStream* m_Tls = nullptr;
  std::string m_Buf;
};

// Sets the send and receive time-outs of a socket (ms).
void SetSocketTimeouts(int fd, int ms);

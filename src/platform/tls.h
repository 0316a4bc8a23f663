// TLS through OpenSSL: the server's context (certificate chain, key, the
// protocol versions and cipher suites it offers), a self-signed certificate
// for a new site, and one connection's TLS state on memory buffers so that
// the socket layer keeps driving the descriptor itself (CSock, sock.h).
// OpenSSL's headers stay inside tls.cpp.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

class CTlsContext {
 public:
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  // A server context for the PEM certificate chain and key files: TLS 1.2
  // and 1.3 only, ECDHE key exchange (X25519 first) with AEAD ciphers only
  // (allowCbc adds the CBC suites of TLS 1.2 for old clients), no
  // renegotiation, no compression. Null with the reason in error.
  static std::shared_ptr<CTlsContext> Load(const std::string& certFile, const std::string& keyFile,
                                           bool allowCbc, std::string& error);
  // The SHA-256 fingerprint of the certificate, "AB:CD:..." (upper-case hex).
  const std::string& Fingerprint() const { return m_Fingerprint; }
  void* Native() const { return m_Ctx; }
  const std::string& CertificateFile() const { return m_CertFile; }
  const std::string& KeyFile() const { return m_KeyFile; }
  bool AllowsCbc() const { return m_AllowCbc; }
  // Whether the certificate or key file changed (replaced, rewritten, a
  // link moved) since the context was loaded or since the last call that
  // returned true: two stat calls per file.
  bool FilesChanged();

 private:
  CTlsContext() = default;
  struct Stamps;
  static Stamps StampsOf(const std::string& certFile, const std::string& keyFile);
  void* m_Ctx = nullptr;  // SSL_CTX
  std::string m_Fingerprint;
  std::string m_CertFile, m_KeyFile;
  bool m_AllowCbc = false;
  std::shared_ptr<Stamps> m_Stamps;  // of both files when loaded
};

// Makes a self-signed ECDSA P-256 certificate for host (ten years) and
// its key as PEM texts. False with the reason in error.
bool MakeSelfSignedCertificate(const std::string& host, std::string& certPem, std::string& keyPem,
                               std::string& error);

// The context new TLS connections use; null while TLS is off.
std::shared_ptr<CTlsContext>& ServerTlsContext();

// Whether the kernel offers kernel TLS (the "tls" upper-layer protocol):
// tried once, on a connected loopback TCP pair, and remembered.
bool KernelTlsOffered();
// The start log's words on how downloads over TLS are encrypted, given
// whether the kernel offers kernel TLS. Connections run on memory buffers,
// which kernel TLS cannot take over, so downloads are always encrypted from
// a buffer; the text says whether the kernel would have offered more.
std::string TlsDownloadPathText(bool kernelTls);

// One server-side TLS connection on memory buffers: the caller feeds the
// bytes read from the socket and sends the bytes it takes out.
class CTlsSession {
 public:
  // sessionContext names the sessions this connection may create and
  // resume (a data connection passes its control connection's);
  // tickets: whether session tickets are issued.
  CTlsSession(const CTlsContext& ctx, const std::string& sessionContext, bool tickets);
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  bool Ok() const { return m_Ssl != nullptr; }
  // Bytes received from the peer.
  bool Feed(const void* data, size_t n);
  // Drives the handshake: 1 done, 0 needs more input, -1 failed (Error()).
  int Handshake();
  // Results of Read and Peek besides a count.
  enum : int { kWant = -1, kFailed = -2 };
  // Plaintext into buf: the count, 0 at the peer's close_notify, kWant when
  // more input is needed, kFailed on a protocol error.
  int Read(void* buf, int len);
  // Whether plaintext or a close_notify can be read without more input
  // (or kFailed, from the failure on).
  int Peek();
  // Encrypts len bytes (all of them); false on an error.
  bool Write(const void* buf, int len);
  // Queues the close_notify alert.
  void Shutdown();
  // The encrypted output waiting to be sent, from offset `off` on.
  size_t Output(const char** data) const;
  // Marks n bytes of the output as sent.
  void Consume(size_t n);

  bool Resumed() const;
  std::string Version() const;
  std::string Cipher() const;
  // The last error as text (library reason).
  const std::string& Error() const { return m_Error; }
  // A fresh random session context for a control connection.
  static std::string NewSessionContext();

 private:
  void* m_Ssl = nullptr;  // SSL
  void* m_In = nullptr;   // BIO of received bytes
  void* m_Out = nullptr;  // BIO of bytes to send
  size_t m_OutSent = 0;   // bytes of m_Out already sent
  bool m_Failed = false;  // a protocol error ended the connection
  std::string m_Error;
  int Fail(int ret);
};

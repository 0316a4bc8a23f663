#include "support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/ftp_client.h"

namespace {
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}
SSL* S(void* p) {
  return static_cast<SSL*>(p);
}
}  // namespace

void SetSocketTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TlsStream::TlsStream(int fd, bool tls12Only) : m_Fd(fd) {
  SetSocketTimeouts(fd, 5000);
  SSL* ssl = SSL_new(ClientContext());
  if (tls12Only) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
  SSL_set_fd(ssl, fd);
  m_Ssl = ssl;
}

void TlsStream::OfferOnly(const std::string& list) {
  SSL_set_max_proto_version(S(m_Ssl), TLS1_2_VERSION);
  SSL_set_cipher_list(S(m_Ssl), list.c_str());
}

TlsStream::~TlsStream() {
  Close(false);
  SSL_SESSION_free(static_cast<SSL_SESSION*>(m_Session));
  SSL_free(S(m_Ssl));
}

bool TlsStream::Handshake(void* session) {
  if (session) SSL_set_session(S(m_Ssl), static_cast<SSL_SESSION*>(session));
  bool ok = SSL_connect(S(m_Ssl)) == 1;
  ERR_clear_error();
  return ok;
}

bool TlsStream::Resumed() const {
  return SSL_session_reused(S(m_Ssl)) == 1;
}

void* TlsStream::Session() {
  // TLS 1.3 tickets come after the handshake: a read with a short wait
  // takes them in.
  if (!m_Session) {
    SetSocketTimeouts(m_Fd, 200);
    char c;
    SSL_peek(S(m_Ssl), &c, 1);
    ERR_clear_error();
    SetSocketTimeouts(m_Fd, 5000);
    m_Session = SSL_get1_session(S(m_Ssl));
  }
  return m_Session;
}

bool TlsStream::Write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(S(m_Ssl), bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string TlsStream::ReadSome() {
  char buf[16384];
  int n = SSL_read(S(m_Ssl), buf, sizeof buf);
  ERR_clear_error();
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string TlsStream::ReadAll(bool* complete) {
  std::string all;
  char buf[16384];
  for (;;) {
    int n = SSL_read(S(m_Ssl), buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (complete) *complete = SSL_get_error(S(m_Ssl), n) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return all;
  }
}

bool TlsStream::Renegotiate() {
  bool ok = SSL_renegotiate(S(m_Ssl)) == 1 && SSL_do_handshake(S(m_Ssl)) == 1;
  ERR_clear_error();
  return ok;
}

bool TlsStream::WriteRaw(const std::string& bytes) {
  return ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool TlsStream::ServerCloses() {
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::recv(m_Fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;  // time-out
  }
  return false;
}

void TlsStream::Close(bool closeNotify) {
  if (m_Fd < 0) return;
  // Without close_notify the session must stay resumable all the same
  // (freeing an unclosed connection would spoil it).
  if (closeNotify)
    SSL_shutdown(S(m_Ssl));
  else
    SSL_set_shutdown(S(m_Ssl), SSL_SENT_SHUTDOWN);
  ERR_clear_error();
  ::close(m_Fd);
  m_Fd = -1;
}

std::string TlsStream::Version() const {
  return SSL_get_version(S(m_Ssl));
}

std::string TlsStream::Cipher() const {
  return SSL_get_cipher_name(S(m_Ssl));
}

std::string TlsStream::PeerFingerprint() const {
  X509* cert = SSL_get1_peer_certificate(S(m_Ssl));
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

FtpsClient::~FtpsClient() {
  delete m_Tls;
  if (!m_Tls && m_Fd >= 0) ::close(m_Fd);
}

bool FtpsClient::Connect(int port) {
  m_Fd = ConnectTcp("127.0.0.1", port);
  if (m_Fd < 0) return false;
  SetSocketTimeouts(m_Fd, 5000);
  return !ReadReply().empty();
}

std::vector<std::string> FtpsClient::ConnectImplicit(int port) {
  m_Fd = ConnectTcp("127.0.0.1", port);
  if (m_Fd < 0) return {};
  SetSocketTimeouts(m_Fd, 5000);
  if (!StartTls()) return {"handshake failed"};
  return ReadReply();
}

std::string FtpsClient::Auth(const std::string& verb) {
  std::vector<std::string> r = Command(verb);
  if (r.size() != 1 || r[0].rfind("234 ", 0) != 0) return r.empty() ? "" : r.back();
  if (!StartTls()) return "handshake failed";
  return r[0];
}

bool FtpsClient::StartTls() {
  m_Tls = new TlsStream(m_Fd, m_Tls12Only);
  if (!offerOnly.empty()) m_Tls->OfferOnly(offerOnly);
  return m_Tls->Handshake();
}

void FtpsClient::SendLine(const std::string& line) {
  std::string l = line + "\r\n";
  if (m_Tls)
    m_Tls->Write(l);
  else
    ::send(m_Fd, l.data(), l.size(), MSG_NOSIGNAL);
}

std::vector<std::string> FtpsClient::ReadReply() {
  std::vector<std::string> lines;
  for (;;) {
    size_t eol;
    while ((eol = m_Buf.find("\r\n")) == std::string::npos) {
      std::string more;
      if (m_Tls) {
        more = m_Tls->ReadSome();
      } else {
        char buf[4096];
        ssize_t n = ::recv(m_Fd, buf, sizeof buf, 0);
        if (n > 0) more.assign(buf, static_cast<size_t>(n));
      }
      if (more.empty()) return lines;
      m_Buf += more;
    }
    std::string line = m_Buf.substr(0, eol);
    m_Buf.erase(0, eol + 2);
    lines.push_back(line);
    if (line.size() >= 4 && line[3] == ' ' &&
        (lines.size() == 1 || line.substr(0, 3) == lines[0].substr(0, 3)))
      return lines;
  }
}

std::vector<std::string> FtpsClient::Command(const std::string& line) {
  SendLine(line);
  return ReadReply();
}

// OpenSSL 3 behind CTlsContext and CTlsSession.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fs.h"

#ifndef TCP_ULP
#define TCP_ULP 31
#endif

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Offered after the AEAD suites only where a setting allows it.
constexpr const char* kTls12CbcCiphers =
    ":ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups, fastest first. Set here rather than taken from the
// system's library configuration, which may put the slow P-384 first: a
// client that sends an X25519 key share then costs a second round trip and
// several times the work.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

// The oldest queued library error as text (and the queue cleared).
std::string LibraryError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

SSL* S(void* p) {
  return static_cast<SSL*>(p);
}
BIO* B(void* p) {
  return static_cast<BIO*>(p);
}
}  // namespace

// ---------------------------------------------------------------- context

// Each file's own stamp and, for a link, the stamp of the file it leads to.
struct CTlsContext::Stamps {
  FsFileStamp file[4];
  bool operator==(const Stamps&) const = default;
};

CTlsContext::Stamps CTlsContext::StampsOf(const std::string& certFile, const std::string& keyFile) {
  Stamps s;
  FsStampNoFollow(certFile, s.file[0]);
  FsStamp(certFile, s.file[1]);
  FsStampNoFollow(keyFile, s.file[2]);
  FsStamp(keyFile, s.file[3]);
  return s;
}

bool CTlsContext::FilesChanged() {
  Stamps now = StampsOf(m_CertFile, m_KeyFile);
  if (now == *m_Stamps) return false;
  *m_Stamps = now;
  return true;
}

CTlsContext::~CTlsContext() {
  SSL_CTX_free(static_cast<SSL_CTX*>(m_Ctx));
}

std::shared_ptr<CTlsContext> CTlsContext::Load(const std::string& certFile,
                                               const std::string& keyFile, bool allowCbc,
                                               std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = LibraryError("no TLS context");
    return nullptr;
  }
  std::shared_ptr<CTlsContext> c(new CTlsContext);
  c->m_Ctx = ctx;
  c->m_CertFile = certFile;
  c->m_KeyFile = keyFile;
  c->m_AllowCbc = allowCbc;
  // Taken before reading, so that a change while loading shows next time.
  c->m_Stamps = std::make_shared<Stamps>(StampsOf(certFile, keyFile));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle connections give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  std::string tls12 = kTls12Ciphers;
  if (allowCbc) tls12 += kTls12CbcCiphers;
  if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    error = LibraryError("cipher suites refused");
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    error = "certificate " + certFile + ": " + LibraryError("unreadable");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "key " + keyFile + ": " + LibraryError("unreadable");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "key " + keyFile + " does not belong to certificate " + certFile;
    ERR_clear_error();
    return nullptr;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert && X509_digest(cert, EVP_sha256(), md, &mdLen) == 1) {
    char hex[4];
    for (unsigned i = 0; i < mdLen; ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
      c->m_Fingerprint += hex;
    }
  }
  return c;
}

bool MakeSelfSignedCertificate(const std::string& host, std::string& certPem, std::string& keyPem,
                               std::string& error) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  bool ok = key && x && cb && kb;
  if (ok) {
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    std::string san = "DNS:" + host;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    ok = X509_sign(x, key, EVP_sha256()) > 0 && PEM_write_bio_X509(cb, x) == 1 &&
         PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  if (ok) {
    certPem = BioText(cb);
    keyPem = BioText(kb);
  } else {
    error = LibraryError("certificate generation failed");
  }
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

std::shared_ptr<CTlsContext>& ServerTlsContext() {
  static std::shared_ptr<CTlsContext> ctx;
  return ctx;
}

bool KernelTlsOffered() {
  static const bool offered = [] {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int accepted = -1;
    bool ok = false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener >= 0 && client >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      static const char ulp[] = "tls";
      ok = ::setsockopt(client, IPPROTO_TCP, TCP_ULP, ulp, sizeof ulp - 1) == 0;
    }
    for (int fd : {accepted, client, listener})
      if (fd >= 0) ::close(fd);
    return ok;
  }();
  return offered;
}

std::string TlsDownloadPathText(bool kernelTls) {
  return kernelTls ? "the kernel offers kernel TLS, but connections run on memory buffers: "
                     "downloads are encrypted from a buffer"
                   : "the kernel offers no kernel TLS: downloads are encrypted from a buffer";
}

// ---------------------------------------------------------------- session

CTlsSession::CTlsSession(const CTlsContext& ctx, const std::string& sessionContext, bool tickets) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx.Native()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    m_Error = LibraryError("no TLS state");
    return;
  }
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(sessionContext.data()),
                             static_cast<unsigned>(sessionContext.size()));
  if (!tickets) SSL_set_num_tickets(ssl, 0);
  m_Ssl = ssl;
  m_In = in;
  m_Out = out;
}

CTlsSession::~CTlsSession() {
  SSL_free(S(m_Ssl));  // frees both buffers
}

std::string CTlsSession::NewSessionContext() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

int CTlsSession::Fail(int ret) {
  int e = SSL_get_error(S(m_Ssl), ret);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kWant;
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  m_Error = LibraryError("TLS protocol error");
  m_Failed = true;
  return kFailed;
}

bool CTlsSession::Feed(const void* data, size_t n) {
  return BIO_write(B(m_In), data, static_cast<int>(n)) == static_cast<int>(n);
}

int CTlsSession::Handshake() {
  int r = SSL_do_handshake(S(m_Ssl));
  if (r == 1) return 1;
  int f = Fail(r);
  return f == kWant ? 0 : -1;
}

int CTlsSession::Read(void* buf, int len) {
  if (m_Failed) return kFailed;
  int r = SSL_read(S(m_Ssl), buf, len);
  return r > 0 ? r : Fail(r);
}

int CTlsSession::Peek() {
  // A failure stays readable: whoever looks next learns of it.
  if (m_Failed) return kFailed;
  if (SSL_pending(S(m_Ssl)) > 0) return 1;
  if (BIO_ctrl_pending(B(m_In)) == 0 && !(SSL_get_shutdown(S(m_Ssl)) & SSL_RECEIVED_SHUTDOWN))
    return kWant;
  char c;
  int r = SSL_peek(S(m_Ssl), &c, 1);
  return r > 0 ? r : Fail(r);
}

bool CTlsSession::Write(const void* buf, int len) {
  if (len <= 0) return true;
  int r = SSL_write(S(m_Ssl), buf, len);
  if (r == len) return true;
  Fail(r);
  return false;
}

void CTlsSession::Shutdown() {
  if (SSL_is_init_finished(S(m_Ssl))) SSL_shutdown(S(m_Ssl));
  ERR_clear_error();
}

size_t CTlsSession::Output(const char** data) const {
  char* p = nullptr;
  long n = BIO_get_mem_data(B(m_Out), &p);
  if (n <= 0 || static_cast<size_t>(n) <= m_OutSent) return 0;
  *data = p + m_OutSent;
  return static_cast<size_t>(n) - m_OutSent;
}

void CTlsSession::Consume(size_t n) {
  m_OutSent += n;
  char* p = nullptr;
  long have = BIO_get_mem_data(B(m_Out), &p);
  if (have >= 0 && m_OutSent >= static_cast<size_t>(have)) {
    (void)BIO_reset(B(m_Out));
    m_OutSent = 0;
  }
}

bool CTlsSession::Resumed() const {
  return SSL_session_reused(S(m_Ssl)) == 1;
}

std::string CTlsSession::Version() const {
  return SSL_get_version(S(m_Ssl));
}

std::string CTlsSession::Cipher() const {
  const char* c = SSL_get_cipher_name(S(m_Ssl));
  return c ? c : "";
}

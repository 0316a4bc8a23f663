// The console on an address that is not loopback: HTTPS with the server's
// certificate, a Secure cookie, no plain HTTP; refused while TLS is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include "console_http.h"
#include "core/settings.h"
#include "fake_core.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/tls.h"
#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/tls_client.h"

namespace {
// Starts a ConsoleServer on an address that the server is told to treat as remote, and checks that
// it serves HTTPS there or refuses to start. Start's outcome depends on two pieces of global
// state, g_Tls.enable and ServerTlsContext(), which each test sets first. The server is created,
// started, queried and destroyed on the loop's thread through loop.Run, while the requests come
// from the test's thread over plain sockets and TlsStream.
constexpr const char* kRemote = "127.0.0.2";  // treated as not loopback

// The response to one request over HTTPS ("Connection: close"), as sent.
std::string HttpsGet(uint16_t port, const std::string& target, const std::string& cookie = "",
                     std::string* fingerprint = nullptr) {
  int fd = ConnectTcp(kRemote, port);
  // A failed connection or handshake gives an empty string, which the status checks in the tests
  // then report.
  if (fd < 0) return "";
  TlsStream tls(fd);
  if (!tls.Handshake()) return "";
  if (fingerprint) *fingerprint = tls.PeerFingerprint();
  // "Connection: close" makes the server end the stream after the response, so ReadAll has an end
  // to read to.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + kRemote + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  tls.Write(req + "\r\n");
  return tls.ReadAll();
}

std::string Header(const std::string& response, const std::string& name) {
  // The leading line break ties the match to the start of a header line. The match is
  // case-sensitive, so the name must be spelled as the server sends it.
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the line break, the name, the colon and the space: for "Set-Cookie" 10 + 4 = 14
  // characters.
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}
}  // namespace

class ConsoleHttps : public ::testing::Test {
 protected:
  TempSite site;
  ServerThread loop;
  FakeCore core;
  std::unique_ptr<ConsoleServer> server;
  std::shared_ptr<CTlsContext> ctx;

  void SetUp() override {
    // These settings are global, so they return to their defaults before each test.
    g_Console = ConsoleValues{};
    g_Tls = TlsValues{};
    std::string cert, key, error;
    ASSERT_TRUE(MakeSelfSignedCertificate("console.test", cert, key, error)) << error;
    // Load takes file paths, so certificate and key have to be on disk before it is called.
    ASSERT_TRUE(FsWriteWholeFile("c-cert.pem", cert, 0600) &&
                FsWriteWholeFile("c-key.pem", key, 0600));
    ctx = CTlsContext::Load("c-cert.pem", "c-key.pem", false, error);
    ASSERT_TRUE(ctx) << error;
    loop.Run([&] {
      g_pLog = new CSystemLog(SettingsIni());
      ConsoleServer::TreatAsRemoteForTests(kRemote);
      server = std::make_unique<ConsoleServer>(loop.io, core.Actions(), core.Core());
    });
  }
  void TearDown() override {
    loop.Run([&] {
      // The server goes first, while the log and the TLS context set up for it still exist.
      server.reset();
      ServerTlsContext().reset();
      ConsoleServer::TreatAsRemoteForTests("");
      g_Tls = TlsValues{};
      delete g_pLog;
      g_pLog = nullptr;
    });
  }
  bool Start(std::string& error) {
    // Port 0 lets the system choose a free port; the test asks Port() for it afterwards.
    return loop.Run([&] { return server->Start(std::string(kRemote) + ":0", error, false); });
  }
};

TEST_F(ConsoleHttps, ServesThePageAndTheApiOverTlsWithASecureCookie) {
  // Both the switch and the context are needed, and both must be set before Start.
  loop.Run([&] {
    g_Tls.enable = 1;
    ServerTlsContext() = ctx;
  });
  std::string error;
  ASSERT_TRUE(Start(error)) << error;
  uint16_t port = loop.Run([&] { return server->Port(); });
  std::string token = loop.Run([&] { return server->Token(); });
  EXPECT_EQ(loop.Run([&] { return server->Url(); }),
            "https://127.0.0.2:" + std::to_string(port) + "/?token=" + token);

  std::string fingerprint;
  std::string login = HttpsGet(port, "/?token=" + token, "", &fingerprint);
  // Equal fingerprints show that the listener presented the certificate loaded in SetUp.
  EXPECT_EQ(fingerprint, ctx->Fingerprint());
  // The 13 characters are the version (8), a space, the status (3) and a space.
  ASSERT_EQ(login.substr(0, 13), "HTTP/1.1 303 ") << login;
  std::string setCookie = Header(login, "Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << setCookie;
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  std::string page = HttpsGet(port, "/", cookie);
  EXPECT_EQ(page.substr(0, 13), "HTTP/1.1 200 ") << page.substr(0, 200);
  std::string api = HttpsGet(port, "/api/session", cookie);
  ASSERT_EQ(api.substr(0, 13), "HTTP/1.1 200 ") << api.substr(0, 200);
  // The body begins after the blank line, 4 characters past the match. This relies on the body
  // arriving without chunked encoding, since nothing here decodes it.
  auto body = nlohmann::json::parse(api.substr(api.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_FALSE(body.value("csrf", "").empty()) << api;

  // Plain HTTP on the HTTPS listener gets no HTTP answer.
  int fd = ConnectTcp(kRemote, port);
  ASSERT_GE(fd, 0);
  // Without a timeout the read below could wait for ever on a server that stays silent.
  SetSocketTimeouts(fd, 3000);
  std::string plain =
      "GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // A closed connection (0) or a failed read (-1) gives an empty string and passes, as do bytes
  // that hold no "HTTP/".
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("HTTP/"), std::string::npos);
  ::close(fd);
}

TEST_F(ConsoleHttps, ANonLoopbackAddressIsRefusedWithoutTls) {
  // Everything short of a full TLS setup: neither part, a certificate with TLS switched off, and
  // TLS switched on without a certificate.
  const struct {
    int enable;
    bool context;
  } cases[] = {{0, false}, {0, true}, {1, false}};
  for (const auto& c : cases) {
    loop.Run([&] {
      g_Tls.enable = c.enable;
      ServerTlsContext() = c.context ? ctx : nullptr;
    });
    std::string error;
    // The case is printed as two digits: "10" means enabled without a context.
    EXPECT_FALSE(Start(error)) << c.enable << c.context;
    EXPECT_EQ(error,
              "The console listens only on a loopback address (127.x.x.x) until it speaks TLS.");
  }
}

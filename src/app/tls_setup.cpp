// TLS at start.
#include "app/tls_setup.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <cstdio>

#include "commands/tls_commands.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/tls.h"

namespace {
std::string HostName() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  host[sizeof host - 1] = '\0';
  return host;
}

// A new site's certificate: made once, when neither file exists.
bool MakeCertificateFiles(std::string& error) {
  std::string cert, key, host = HostName();
  if (!MakeSelfSignedCertificate(host, cert, key, error)) return false;
  if (!FsWriteWholeFile(g_Tls.key, key, 0600) || !FsWriteWholeFile(g_Tls.certificate, cert, 0600)) {
    error = fmt::sprintf("cannot write %s / %s", g_Tls.certificate, g_Tls.key);
    return false;
  }
  LogMsg(LOG_SYSTEM, fmt::sprintf("TLS: made a self-signed certificate for %s in %s (key %s).",
                                  host, g_Tls.certificate, g_Tls.key)
                         .c_str());
  return true;
}

bool TlsOff(const std::string& reason) {
  std::string line = "TLS is off: " + reason;
  LogMsg(LOG_ERROR, line.c_str());
  std::fprintf(stderr, "vireo: %s\n", line.c_str());
  if (g_Tls.requireTls) {
    std::fprintf(stderr, "vireo: Require TLS is set in section TLS: the server does not start.\n");
    return false;
  }
  return true;
}
}  // namespace

bool SetUpTls() {
  ServerTlsContext().reset();
  InstallTlsCommands(false);
  if (!g_Tls.enable) {
    if (g_Tls.requireTls) return TlsOff("Enable is 0 in section TLS");
    return true;
  }
  std::string error;
  if (!FsExists(g_Tls.certificate) && !FsExists(g_Tls.key) && !MakeCertificateFiles(error))
    return TlsOff(error);
  auto ctx = CTlsContext::Load(g_Tls.certificate, g_Tls.key, g_Tls.allowCbc != 0, error);
  if (!ctx) return TlsOff(error);
  ServerTlsContext() = ctx;
  InstallTlsCommands(true);
  LogMsg(LOG_SYSTEM,
         fmt::sprintf("TLS: certificate %s, SHA-256 fingerprint %s; %s.", g_Tls.certificate,
                      ctx->Fingerprint(), TlsDownloadPathText(KernelTlsOffered()))
             .c_str());
  return true;
}

// Fuzzes reply expansion: message file references (nested, self-referring,
// address variants), macros and escapes. Client text escaped as the server
// escapes it must never pull in a message file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/user_sock.h"
#include "log/log.h"
#include "messages/expand.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace {

void Write(const char* name, const char* text) {
  if (FILE* f = fopen(name, "wb")) {
    fputs(text, f);
    fclose(f);
  }
}

CUserSock* User() {
  static CUserSock* u = [] {
    char tmpl[] = "/tmp/vireo-fuzz-expand-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
    Write("RozEverar.ini", "[IS_LOG]\r\nLK_DEBUG=0\r\n");
    Write("a.txt", "MARK-a [b.txt] [$user]\r\n");
    Write("b.txt", "MARK-b [a.txt]\r\n");  // a cycle, cut by the depth limit
    Write("self.txt", "MARK-self [self.txt][self.txt]\r\n");
    Write("sysmsg0.txt", "MARK-greeting [$origin] [$time]\r\n");
    Write("sysmsg0@127.0.0.1.txt", "MARK-variant\r\n");
    g_pLog = new CSystemLog(CIniFile("RozEverar.ini"));
    auto* user = new CUserSock;
    user->m_PeerAddr = "192.0.2.7";
    user->m_LocalAddr = "127.0.0.1";
    return user;
  }();
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CUserSock* u = User();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  ExpandReplyText(ExpandContextOf(*u), text, out, 0);
  // Bounded: eight self-references of two per file stay well below this.
  if (out.size() > 64 * 1024 * 1024) std::abort();
  // Expansion drops CR, so the marker must not appear once CRs are gone.
  std::string plain;
  for (char c : text)
    if (c != '\r') plain += c;
  if (plain.find("MARK") == std::string::npos) {
    std::string escaped;
    ExpandReplyText(ExpandContextOf(*u), EscapeBrackets(text), escaped, 0);
    if (escaped.find("MARK") != std::string::npos) std::abort();
  }
  if (g_pLog) g_pLog->FlushLog();
  return 0;
}

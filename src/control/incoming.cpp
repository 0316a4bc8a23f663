// Accepted control connections: keepalive, the trusted proxy's header, the
// absolute IP deny and the greeting.
#include "control/incoming.h"

#include <fmt/printf.h>

#include "accounts/ip_rules.h"
#include "control/abuse_control.h"
#include "control/name_lookup.h"
#include "control/proxy_header.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "log/log.h"
#include "platform/sock.h"

namespace {
// The connection's user: client is the client's address, server the
// address the client connected to (empty: the socket's own), proxy the
// trusted proxy it came through (empty: none).
void Welcome(CSock& accepted, const std::string& client, const std::string& server,
             const std::string& proxy, bool implicitTls) {
  auto* u = new CUserSock;
  if (!u->Adopt(accepted) || !u->AsyncSelect(FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE)) {
    u->LogSocketError(LOG_WARNING, "OnAccept(): AsyncSelect() failed.");
    delete u;
    return;
  }
  unsigned port = 0;
  if (u->GetSockName(u->m_LocalAddr, port))
    LogMsg(LOG_DEBUG, fmt::sprintf("Connected to Local IP: %s", u->m_LocalAddr).c_str());
  else
    u->LogSocketError(LOG_WARNING, "OnAccept: GetSockName() failed.");
  if (!server.empty()) u->m_LocalAddr = server;
  u->m_PeerAddr = client;
  u->m_ProxyAddr = proxy;
  if (!proxy.empty())
    u->LogMsg(LOG_DEBUG, fmt::sprintf("Client %s (connected to %s) through the proxy %s.", client,
                                      u->m_LocalAddr, proxy)
                             .c_str());
  if (IsIpBanned(u->m_PeerAddr)) {
    u->LogMsg(LOG_SECURITY, "IP Address is defined as ABSOLUTE DENY. Access denied.");
    u->SetLingerZero();
    u->Abort();
    delete u;
    return;
  }
  if (!AdmitConnection(*u)) return;  // refused and closing
  if (implicitTls && !u->StartImplicitTls()) {
    delete u;
    return;
  }
  StartNameLookup(*u);
  u->SendCtrlMsg(220,
                 fmt::sprintf("%s %s %s\n[sysmsg0.txt]\nPlease enter your user name.",
                              build_info::kProgramName, build_info::kVersion, build_info::kNotice));
}
}  // namespace

void TakeControlConnection(CSock& accepted, bool implicitTls) {
  std::string peer;
  unsigned port = 0;
  if (!accepted.GetPeerName(peer, port)) peer = "unknown";
  if (!IsTrustedProxy(peer)) return Welcome(accepted, peer, "", "", implicitTls);
  ReadProxyHeader(accepted, peer, "control", [peer, implicitTls](CSock& s, const ProxyHeader& h) {
    if (h.local)
      Welcome(s, peer, "", "", implicitTls);
    else
      Welcome(s, h.source, h.destination, peer, implicitTls);
  });
}

// EPSV: a passive listener as PASV opens, answered with its port only, so it
// works for either family. EPRT: the family, address and port of an active
// data connection, checked when the command arrives (another address than
// the client's is refused at once and changes nothing), then kept like a
// PORT argument.
#include "commands/extended_data.h"

#include <fmt/format.h>

#include <string>

#include "control/commands.h"
#include "control/user_sock.h"
#include "log/log.h"
#include "platform/sock.h"
#include "platform/text.h"
#include "transfer/data_sock.h"

namespace {
constexpr const char* kSyntax = "Syntax error in parameters or arguments.";

// The network protocol number (RFC 2428) of the control connection.
int ConnectionFamily(const CUserSock& u) {
  return IpFamilyOf(u.m_PeerAddr) == 6 ? 2 : 1;
}

// 522 naming the protocols to use: those of this connection for a known
// protocol of the other family, both for an unknown one.
bool RefuseFamily(CUserSock& u, bool known) {
  std::string use = known ? std::to_string(ConnectionFamily(u)) : "1,2";
  return u.SendCtrlMsg(522, fmt::format("Network protocol not supported, use ({}).", use));
}

// A decimal protocol number of at most five digits; -1 for anything else.
long ProtocolNumber(const std::string& t) {
  if (t.empty() || t.size() > 5) return -1;
  long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool HandleEpsv(CUserSock& u) {
  const std::string& p = u.m_Param;
  if (FoldEqual(p, "ALL")) {
    u.m_EpsvAll = true;
    return u.SendCtrlMsg(200, "EPSV ALL command successful.");
  }
  if (!p.empty()) {
    long family = ProtocolNumber(p);
    if (family < 0) return u.SendCtrlMsg(501, kSyntax);
    if (family != ConnectionFamily(u)) return RefuseFamily(u, family == 1 || family == 2);
  }
  OpenPassive(u, true);
  return true;
}

bool HandleEprt(CUserSock& u) {
  if (RefusedAfterEpsvAll(u)) return true;
  int family = 0;
  std::string ip;
  unsigned port = 0;
  switch (ParseEprtArgument(u.m_Param, family, ip, port)) {
    case EprtParse::Syntax:
      return u.SendCtrlMsg(501, kSyntax);
    case EprtParse::Family:
      return RefuseFamily(u, false);
    case EprtParse::Ok:
      break;
  }
  if (family != ConnectionFamily(u)) return RefuseFamily(u, true);
  if (!SameIpAddress(ip, u.m_PeerAddr)) {
    u.LogMsg(
        LOG_SECURITY,
        fmt::format("EPRT to {} refused: not the client's address {}.", ip, u.m_PeerAddr).c_str());
    return u.SendCtrlMsg(501, "Data connections go only to the client's own address.");
  }
  u.SendCtrlMsg(200, "EPRT command okay.");
  UseActiveArgument(u, EprtArgument(ip, port));
  return true;
}
}  // namespace

bool RefusedAfterEpsvAll(CUserSock& u) {
  if (!u.m_EpsvAll) return false;
  u.SendCtrlMsg(501, "Only EPSV may open data connections after EPSV ALL.");
  return true;
}

void InstallExtendedDataCommands() {
  RegisterCommandHandler(CMD_EPSV, HandleEpsv);
  RegisterCommandHandler(CMD_EPRT, HandleEprt);
}

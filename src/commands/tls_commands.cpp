// AUTH TLS (and its alias AUTH SSL), PBSZ, PROT, CCC.
#include "commands/tls_commands.h"

#include "control/commands.h"
#include "control/user_sock.h"
#include "platform/text.h"

namespace {
constexpr const char* kBadSequence = "Bad sequence of commands.";

bool HandleAuth(CUserSock& u) {
  if (u.m_TlsAuth) return u.SendCtrlMsg(503, kBadSequence);
  if (!FoldEqual(u.m_Param, "TLS") && !FoldEqual(u.m_Param, "SSL"))
    return u.SendCtrlMsg(504, "Security mechanism not understood.");
  u.SendCtrlMsg(234, "Proceed with negotiation.");
  return u.StartTlsAfterReply();
}

bool HandlePbsz(CUserSock& u) {
  if (!u.m_TlsAuth) return u.SendCtrlMsg(503, kBadSequence);
  const std::string& p = u.m_Param;
  if (p.empty() || p.size() > 10 || p.find_first_not_of("0123456789") != std::string::npos)
    return u.SendCtrlMsg(501, "Syntax error in parameters or arguments.");
  // A stream protocol needs no buffer: the size is always 0.
  u.m_Pbsz = true;
  return u.SendCtrlMsg(200, "PBSZ=0");
}

bool HandleProt(CUserSock& u) {
  if (!u.m_Pbsz) return u.SendCtrlMsg(503, kBadSequence);
  if (FoldEqual(u.m_Param, "P")) {
    u.m_ProtP = true;
    return u.SendCtrlMsg(200, "Protection level set to P.");
  }
  if (FoldEqual(u.m_Param, "C")) {
    if (u.DataNeedsProtection())
      return u.SendCtrlMsg(534,
                           "Request denied for policy reasons: data connections must be "
                           "protected (PROT P).");
    u.m_ProtP = false;
    return u.SendCtrlMsg(200, "Protection level set to C.");
  }
  if (FoldEqual(u.m_Param, "S") || FoldEqual(u.m_Param, "E"))
    return u.SendCtrlMsg(536, "Requested PROT level not supported by mechanism.");
  return u.SendCtrlMsg(504, "Command not implemented for that parameter.");
}

bool HandleCcc(CUserSock& u) {
  // The control connection stays protected once it is.
  return u.SendCtrlMsg(534, "Request denied for policy reasons.");
}
}  // namespace

void InstallTlsCommands(bool on) {
  RegisterCommandHandler(CMD_AUTH, on ? HandleAuth : nullptr);
  RegisterCommandHandler(CMD_PBSZ, on ? HandlePbsz : nullptr);
  RegisterCommandHandler(CMD_PROT, on ? HandleProt : nullptr);
  RegisterCommandHandler(CMD_CCC, on ? HandleCcc : nullptr);
}

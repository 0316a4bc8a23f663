// Idle checks of the user connections and the operator's kick.
#include "control/idle.h"

#include <fmt/printf.h>

#include "accounts/account.h"
#include "accounts/ip_rules.h"
#include "core/console_model.h"
#include "control/user_sock.h"
#include "log/log.h"
#include "platform/clock.h"
#include "core/server_state.h"
#include "core/settings.h"

namespace {
void LogOff(CUserSock* u, const std::string& reply,
            const char* logLine = "Idle time expired. Logging user off.") {
  u->CloseAfterReply(421, reply);
  u->LogMsg(LOG_INOUT, logLine);
}
}  // namespace

void CheckIdleUsers() {
  time_t now = MonoNow();
  bool due = now - g_Server.lastIdleCheck > kIdleCheckInterval;
  bool examined = false;
  CUserSock* next = nullptr;
  for (CUserSock* u = g_Server.firstUser; u; u = next) {
    next = u->m_pNext;
    if (u->Closing()) continue;
    if (u->m_SpyOpen) Console().SpyChanged(u->m_Handle);
    long deadline = g_Network.loginTimeout;
    if (u->m_State < US_IDLE && deadline > 0 && now - u->m_ConnectedAt > deadline) {
      LogOff(u,
             deadline == kPreLoginIdleSeconds
                 ? "Login idletime limit of 5 minutes expired. Goodbye."
                 : "Login timed out.",
             "Login time limit expired. Logging user off.");
      continue;
    }
    if (!due) continue;
    long idle = static_cast<long>(now - u->m_LastActivity);
    if (u->m_pAccount) {
      examined = true;
      long minutes = u->m_pAccount->GetMaxIdleMinutes();
      if (minutes > 0 && idle > minutes * 60)
        LogOff(u, fmt::sprintf("Idletime of %ld minutes expired. Goodbye.", minutes));
    } else if (idle > kPreLoginIdleSeconds) {
      LogOff(u, "Login idletime limit of 5 minutes expired. Goodbye.");
    }
  }
  if (examined) g_Server.lastIdleCheck = now;
}

bool KickUser(long handle, bool denyAddress, bool disableAccount) {
  CUserSock* u = FindUser(handle);
  if (!u) return false;
  u->CloseAfterReply(421, "You are logged off by the system admin. Goodbye.");
  if (u->m_pAccount) {
    if (denyAddress) AddDenyMask(*u->m_pAccount, u->m_PeerAddr);
    if (disableAccount) u->m_pAccount->SetLoginDisabled(1);
  }
  return true;
}


// Reverse look-ups of connections on the platform's resolver threads.
#include "control/name_lookup.h"

#include <fmt/printf.h>

#include "control/user_sock.h"
#include "core/console_model.h"
#include "core/server_state.h"
#include "log/log.h"
#include "platform/reverse_lookup.h"
#include "platform/sock_errors.h"

void StartNameLookup(CUserSock& u) {
  u.m_LookupResult.clear();
  u.m_LookupHandle = StartReverseLookup(u.m_PeerAddr, DNSlookupCallback);
  if (!u.m_LookupHandle)
    u.LogMsg(LOG_DEBUG, "StartNameLookup(): The peer address is not an IP address.");
}

void CancelNameLookup(CUserSock& u) {
  if (u.m_LookupHandle) CancelReverseLookup(u.m_LookupHandle);
  u.m_LookupHandle = 0;
}

const char* LookupErrorName(int status) {
  switch (status) {
    case WSAENETDOWN:
      return "WSAENETDOWN";
    case WSAENOBUFS:
      return "WSAENOBUFS";
    case WSAHOST_NOT_FOUND:
      return "WSAHOST_NOT_FOUND";
    case WSATRY_AGAIN:
      return "WSATRY_AGAIN";
    case WSANO_RECOVERY:
      return "WSANO_RECOVERY";
    case WSANO_DATA:
      return "WSANO_DATA";
    default:
      return "Unknown error";
  }
}

void DNSlookupCallback(int requestHandle, int status, const std::string& name) {
  if (requestHandle == 0) return;
  CUserSock* u = g_Server.firstUser;
  while (u && u->m_LookupHandle != requestHandle) u = u->m_pNext;
  if (!u) return;
  u->m_LookupHandle = 0;
  if (status == 0) {
    u->m_LookupResult = name;
    u->LogMsg(LOG_SECURITY, fmt::sprintf("IP name resolved to %s", name).c_str());
  } else {
    u->m_LookupResult.clear();
    u->LogMsg(LOG_DEBUG, fmt::sprintf("DNSlookupCallback(): Error %d (%s) received.", status,
                                      LookupErrorName(status))
                             .c_str());
  }
  if (u->m_SpyOpen) Console().SpyChanged(u->m_Handle);
}

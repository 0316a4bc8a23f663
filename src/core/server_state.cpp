// The server-wide state and the console's counter displays.
#include "core/server_state.h"

#include "core/console_model.h"
#include "core/metrics.h"
#include "platform/sock.h"

ServerState g_Server;

void RefreshCounterDisplays() {
  Console().RefreshDisplays(CSock::InUse(), g_Server.socketCapacity, g_Server.usersOnline,
                            g_Server.connectionCap, g_Server.fileTransfers);
  Console().UpdateTitle(g_Server.online, g_Server.usersOnline);
}

ServerCounters g_Counters;

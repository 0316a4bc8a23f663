// The server-wide state: online flag, counters, status and the list of user
// connections. Owned and touched by the main thread only.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class CSock;
class CUserSock;

struct ServerState {
  bool online = false;
  std::unique_ptr<CSock> listener;  // a CListenSock while online
  // The IPv6 listener on [::] beside it (same port), while online with the
  // "IPv6" setting on and IPv6 available.
  std::unique_ptr<CSock> listener6;
  // The implicit FTPS listeners ("Implicit Port" of section TLS): IPv4, and
  // IPv6 on [::] beside it as for the plain ones.
  std::unique_ptr<CSock> implicitListener;
  std::unique_ptr<CSock> implicitListener6;
  CUserSock* firstUser = nullptr;  // user connections, newest first
  uint16_t socketCapacity = 0;
  int connectionCap = 0;  // socketCapacity / 2 - 2, shown only
  int usersOnline = 0;
  int anonUsersOnline = 0;
  int fileTransfers = 0;
  bool blink = false;
  int onlineTicks = 0;
  int lockFd = -1;
  std::string osName = "UNKNOWN";
  std::string socketLayerText;  // logged when going online
  int shutdownRequested = 0;    // set by SITE SHUTDOWN
  // MonoNow() of the last idle check that examined a logged-in connection.
  time_t lastIdleCheck = 0;
  bool exiting = false;       // ExitServer has run
  bool workDirMoved = false;  // the working directory was seen moved or replaced
  int exitCode = 0;
};

extern ServerState g_Server;

// Refreshes the console's socket, user and transfer displays and its title.
void RefreshCounterDisplays();

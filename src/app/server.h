// The server's lifecycle: start-up, going online and offline, the listener,
// the one-second housekeeping timer and the orderly exit. Everything runs on
// the event loop thread.
#pragma once
#include <ctime>
#include <string>

#include "core/server_state.h"
#include "platform/sock.h"

// A listening socket of the FTP service: the IPv4 one on 0.0.0.0 and the
// IPv6 one on [::], both on the console's port and handled alike; the
// implicit FTPS ones on "Implicit Port" likewise.
class CListenSock : public CSock {
 public:
  explicit CListenSock(bool implicitTls = false) : m_ImplicitTls(implicitTls) {}
  // Accepts one waiting connection into a new CUserSock and greets it (on
  // an implicit FTPS listener after the TLS handshake). Running out of
  // descriptors is logged at most once a minute for all listeners together.
  void OnAccept(int error) override;

 private:
  bool m_ImplicitTls;
};

// How the process was started.
struct StartOptions {
  bool noConsole = false;      // nobody can press Start: go online at start
  std::string consoleAddress;  // ADDR:PORT from the command line; empty: the setting
};

// The application object.
class CPelicanApp {
 public:
  // The start-up sequence in the process's working directory. False when the
  // program must end (the reason is printed on stderr); exit code 1.
  bool InitInstance(const StartOptions& opt);
};

// Opens the listener on port. False (status "ERROR", a log line) when the
// port cannot be used, and when already online. With the "IPv6" setting on
// it also opens the IPv6 listener on [::]:port; when that fails (no IPv6 on
// the machine, the port taken there) one warning is logged and the server
// serves IPv4 only. With TLS on and "Implicit Port" set, the implicit FTPS
// listeners open on that port too (IPv4, and IPv6 as above); when they
// cannot, an error is logged and the server serves without them.
bool GoOnline(int port);
// Sends 421 to every connection, closes them and the listeners. With noAsk
// false, users online and "Acknowdledge Shutdown" on, nothing happens and
// false is returned: the console asks kGoOfflineQuestion and calls again
// with noAsk true.
bool GoOffline(bool noAsk);
inline constexpr const char* kGoOfflineQuestion =
    "There are user(s) online. Do you want to shutdown anyway?";
// The orderly exit: offline, worker quit, accounts saved (saveAccounts),
// virtual file system stopped, log closed, settings saved, lock released;
// then the event loop stops and the process ends with g_Server.exitCode.
// False only when going offline was declined (see GoOffline); the caller
// must not touch any connection after a true result.
bool ExitServer(bool saveAccounts, bool noAsk);
// One tick of the housekeeping timer.
void TimerProc();
// The account save of the ten-minute tick and of the exit: the database,
// then any clear passwords hashed on the pool.
void SaveAccountsAndHashPasswords();
// The idle checks of the one-second tick: stalled transfers, the user
// connections (which may be destroyed), then the PROXY headers overdue.
void RunIdleChecks();
// Puts the [Network] lists in force ("Passive Ports", "Passive Address",
// "Proxy Protocol From"). A value that cannot be used is logged and printed
// on stderr naming its setting, and that setting takes its default: any
// free port, the address the client connected to, no trusted proxy.
void ApplyNetworkSettings();
// Shows "localhost", then the address of the host name, as the IP name.
void DetectLocalAddress();
// Writes the status word to the console (and its title).
void ShowStatus(const std::string& word);

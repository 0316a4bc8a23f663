// Start-up, online/offline, the listener, the housekeeping timer and exit.
#include "app/server.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/version.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/ip_rules.h"
#include "accounts/password.h"
#include "accounts/paths.h"
#include "app/service.h"
#include "app/tls_setup.h"
#include "app/wiring.h"
#include "control/abuse_control.h"
#include "control/idle.h"
#include "control/incoming.h"
#include "control/proxy_header.h"
#include "control/user_sock.h"
#include "core/build_info.h"
#include "core/console_model.h"
#include "core/settings.h"
#include "listing/ls_thread.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/event_loop.h"
#include "platform/file_hasher.h"
#include "platform/io_threads.h"
#include "platform/service.h"
#include "platform/sock_errors.h"
#include "platform/system.h"
#include "platform/tls.h"
#include "transfer/data_sock.h"
#include "transfer/io_job.h"
#include "transfer/passive_settings.h"
#include "vfs/vfs.h"

namespace asio = boost::asio;

namespace {
std::unique_ptr<asio::steady_timer> g_Timer;
std::unique_ptr<asio::signal_set> g_Signals;
std::unique_ptr<asio::signal_set> g_Hangup;
std::unique_ptr<asio::ip::tcp::resolver> g_Resolver;
constexpr auto kExitDrain = std::chrono::milliseconds(1500);

void ArmTimer() {
  g_Timer->async_wait([](const boost::system::error_code& ec) {
    if (ec || g_Server.exiting || !g_Timer) return;
    g_Timer->expires_at(g_Timer->expiry() + std::chrono::seconds(1));
    TimerProc();
    if (g_Timer && !g_Server.exiting) ArmTimer();
  });
}

void StartTimer() {
  g_Timer = std::make_unique<asio::steady_timer>(IoContext(), std::chrono::seconds(1));
  ArmTimer();
}

void WaitSignals() {
  g_Signals->async_wait([](const boost::system::error_code& ec, int) {
    if (ec || g_Server.exiting) return;
    ExitServer(true, true);
  });
}

// SIGHUP (logrotate's postrotate): the log files are opened again by name.
void WaitHangup() {
  g_Hangup->async_wait([](const boost::system::error_code& ec, int) {
    if (ec || g_Server.exiting) return;
    if (g_pLog) {
      g_pLog->ReopenFiles();
      LogMsg(LOG_SYSTEM, "Log files reopened (SIGHUP).");
      g_pLog->FlushLog();
    }
    WaitHangup();
  });
}

// Ends the exit once the last replies have drained (bounded).
void FinishExit(std::chrono::steady_clock::time_point deadline) {
  bool busy = CSock::ClosingInBackground() > 0 || JobsRunning() > 0;
  if (busy && std::chrono::steady_clock::now() < deadline) {
    auto t = std::make_shared<asio::steady_timer>(IoContext(), std::chrono::milliseconds(10));
    t->async_wait([t, deadline](auto) { FinishExit(deadline); });
    return;
  }
  ReleaseLockFile(g_Server.lockFd);
  g_Server.lockFd = -1;
  WorkDirGuardClose();
  for (auto* set : {&g_Signals, &g_Hangup}) {
    boost::system::error_code ec;
    if (*set) (*set)->cancel(ec);
    set->reset();
  }
  g_Resolver.reset();
  StopIoThreads();
  IoContext().stop();
}

// When running out of descriptors at accept was last logged.
time_t g_DescriptorErrorLogged = 0;

void FailOnline() {
  ShowStatus("ERROR");
  g_Server.listener.reset();
}

// TCP keepalive ("Keepalive") on a control listener: the connections it
// accepts inherit it, at no cost per connection.
void SetListenerKeepalive(CSock& l) {
  if (g_Network.keepalive && !l.SetKeepalive(true))
    l.LogSocketError(LOG_WARNING, "GoOnline(): SetKeepalive() failed.");
}

// A listener on addr:port; null with the failed call's name in failed.
std::unique_ptr<CSock> OpenListener(const char* addr, unsigned port, bool implicitTls,
                                    const char*& failed) {
  auto l = std::make_unique<CListenSock>(implicitTls);
  failed = nullptr;
  if (!l->CreateOn(addr, port))
    failed = "Create";
  else if (!l->Listen(kListenBacklog))
    failed = "Listen";
  else if (!l->AsyncSelect(FD_ACCEPT))
    failed = "AsyncSelect";
  if (failed) return nullptr;
  SetListenerKeepalive(*l);
  return l;
}

// The IPv6 listener beside the IPv4 one on the same port.
void OpenIpv6Listener(unsigned port) {
  g_Server.listener6.reset();
  if (!g_Network.ipv6) return;
  const char* failed = nullptr;
  g_Server.listener6 = OpenListener("::", port, false, failed);
  if (failed)
    LogMsg(LOG_WARNING,
           fmt::sprintf("GoOnline(): %s() of the IPv6 listener on [::]:%u failed (%s). "
                        "Serving IPv4 only.",
                        failed, port, SocketErrorText(GetLastSocketError())));
}

// The implicit FTPS listeners, when TLS is on and "Implicit Port" is set.
void OpenImplicitListeners() {
  g_Server.implicitListener.reset();
  g_Server.implicitListener6.reset();
  int port = g_Tls.implicitPort;
  if (port == 0) return;
  if (!ServerTlsContext()) {
    LogMsg(LOG_ERROR, "GoOnline(): TLS is off: no implicit FTPS listener.");
    return;
  }
  const char* failed = "Create";
  if (port > 0 && port <= 65535)
    g_Server.implicitListener = OpenListener("0.0.0.0", static_cast<unsigned>(port), true, failed);
  else
    SetLastSocketError(WSAEINVAL);
  if (failed) {
    LogMsg(LOG_ERROR,
           fmt::sprintf("GoOnline(): %s() of the implicit FTPS listener on port %d failed (%s). "
                        "Serving without implicit FTPS.",
                        failed, port, SocketErrorText(GetLastSocketError())));
    return;
  }
  if (g_Network.ipv6) {
    g_Server.implicitListener6 = OpenListener("::", static_cast<unsigned>(port), true, failed);
    if (failed)
      LogMsg(LOG_WARNING,
             fmt::sprintf("GoOnline(): %s() of the implicit FTPS listener on [::]:%d failed (%s). "
                          "Implicit FTPS over IPv4 only.",
                          failed, port, SocketErrorText(GetLastSocketError())));
  }
  LogMsg(LOG_SYSTEM, fmt::sprintf("Implicit FTPS on port %d.", port).c_str());
}
}  // namespace

void ApplyNetworkSettings() {
  // A value that cannot be used is refused whole: its setting falls back to
  // its default (off), never to the part that could be read.
  auto refuse = [](const char* key, const std::string& value, const std::string& why,
                   const char* fallback) {
    std::string text = fmt::sprintf(
        "ApplyNetworkSettings(): The setting \"%s\" in section Network (\"%s\") is refused: %s. "
        "%s",
        key, value, why, fallback);
    std::fprintf(stderr, "vireo: %s\n", text.c_str());
    LogMsg(LOG_ERROR, text);
  };
  PassiveSettings passive;
  std::string why;
  if (ParsePassivePorts(g_Network.passivePorts, passive.ports, why))
    passive.portsText = g_Network.passivePorts;
  else
    refuse("Passive Ports", g_Network.passivePorts, why, "Passive ports are any free port.");
  if (!ParsePassiveAddress(g_Network.passiveAddress, passive.address, why))
    refuse("Passive Address", g_Network.passiveAddress, why,
           "The address the client connected to is announced.");
  SetPassiveSettings(std::move(passive));
  std::string bad = FirstInvalidMask(g_Network.proxyProtocolFrom);
  bad.erase(0, bad.find_first_not_of(' '));
  if (bad.empty()) {
    SetTrustedProxies(g_Network.proxyProtocolFrom);
  } else {
    refuse("Proxy Protocol From", g_Network.proxyProtocolFrom,
           "\"" + bad + "\" is not an address mask",
           "No proxy is trusted: PROXY headers are refused.");
    SetTrustedProxies("");
  }
}

void SaveAccountsAndHashPasswords() {
  SaveAccounts();
  PasswordPool().HashClearPasswords();
}

void RunIdleChecks() {
  // The one-second idle pass also ends the transfers that stopped moving.
  CheckIdleTransfers();
  CheckIdleUsers();
  CheckProxyHeaders();
}

void ShowStatus(const std::string& word) {
  Console().SetStatusText(word);
  Console().UpdateTitle(g_Server.online, g_Server.usersOnline);
}

bool CPelicanApp::InitInstance(const StartOptions& opt) {
  g_Server = ServerState{};
  // The user first: nothing of the site is made as root, and no thread runs yet.
  g_Service.Load(SettingsIni());
  if (!TakeServiceUser(true)) return false;
  InstallSubsystems();
  IgnoreSigpipe();
  g_Server.socketCapacity = SocketCapacity();
  g_Server.socketLayerText =
      fmt::sprintf("Linux TCP/IP sockets, Boost.Asio %d.%d.%d", BOOST_ASIO_VERSION / 100000,
                   BOOST_ASIO_VERSION / 100 % 1000, BOOST_ASIO_VERSION % 100);
  g_Server.lockFd = AcquireLockFile(".lock");
  if (g_Server.lockFd < 0) {
    std::fprintf(stderr,
                 "The server is already running. Install to a new directory with another port to "
                 "run multiple servers.\n");
    return false;
  }
  LoadOptionsAndSite(SettingsIni());
  g_Platform.Load(SettingsIni());
  g_Network.Load(SettingsIni());
  g_Tls.Load(SettingsIni());
  if (!opt.consoleAddress.empty()) g_Platform.consoleAddress = opt.consoleAddress;
  std::string err;
  if (!Drives().Load(g_Platform.drives, err)) {
    std::fprintf(stderr, "vireo: bad drive table (Drives in section Platform): %s\n", err.c_str());
    ReleaseLockFile(g_Server.lockFd);
    return false;
  }
  delete g_pLog;
  g_pLog = new CSystemLog(SettingsIni());
  g_pLog->SetTransferLog(g_Service.transferLog);
  g_pLog->onWindowLine = [](const std::string& line) {
    Console().AddLogLine(line, g_pLog ? g_pLog->Options().logLines : 50);
  };
  g_pLog->soundFile = g_Options.logEventSound;
  g_pLog->onSound = [](const std::string& file) {
    PostToMain([file] { Console().PlaySound(file); });
  };
  CSock::onCountChanged = [] { RefreshCounterDisplays(); };
  Console().Create(SettingsIni());
  if (!LoadAccounts(&err)) {
    std::fprintf(stderr, "vireo: the account database cannot be used: %s\n", err.c_str());
    g_pLog->CloseLog();
    ReleaseLockFile(g_Server.lockFd);
    return false;
  }
  WarnReachableWorkDir();
  LoadBans();
  PasswordPool().HashClearPasswords();
  // Held from here to the end of the exit, so that a move is noticed.
  if (!WorkDirGuardOpen())
    std::fprintf(stderr, "vireo: the working directory cannot be held open: %s\n",
                 std::strerror(errno));
  Console().UpdateTitle(false, 0);
  Console().SetVfSysButtons(false);
  ShowStatus("OFFLINE");
  Console().SetServiceMenus(true, false);
  g_Server.osName = OsName();
  LogMsg(LOG_SYSTEM, fmt::sprintf("%s %s %s. %s", build_info::kProgramName, build_info::kVersion,
                                  build_info::kNotice, g_Server.osName));
  LogPendingUserLine();
  ApplyNetworkSettings();
  StartTimer();
  g_Signals = std::make_unique<asio::signal_set>(IoContext(), SIGTERM, SIGINT);
  WaitSignals();
  g_Hangup = std::make_unique<asio::signal_set>(IoContext(), SIGHUP);
  WaitHangup();
  if (!SetServerPriority(g_Options.serverPriority))
    LogMsg(LOG_WARNING, fmt::sprintf("CPelicanApp::InitInstance(): Priority %d refused: %s",
                                     g_Options.serverPriority, std::strerror(errno)));
  StartListingWorker();
  StartIoThreads(IoThreadsFor(g_Network.ioThreads));
  const int ioThreads = IoThreadCount();
  LogMsg(LOG_SYSTEM, ioThreads == 0 ? std::string("Data connections move their bytes on the main "
                                                  "thread (IO Threads is 0).")
                     : ioThreads == 1
                         ? std::string("Data connections move their bytes on 1 I/O thread.")
                         : fmt::sprintf("Data connections move their bytes on %d I/O threads.",
                                        ioThreads));
  if (!SetUpTls()) {
    ExitServer(false, true);
    g_Server.exitCode = 1;
    return true;
  }
  if (!opt.noConsole && !StartConsole(err)) {
    std::fprintf(stderr, "vireo: the console cannot start: %s\n", err.c_str());
    ExitServer(false, true);
    g_Server.exitCode = 1;
    return true;
  }
  if (g_Options.goOnline || opt.noConsole) {
    if (!GoOnline(g_Console.port) && opt.noConsole) {
      std::fprintf(stderr, "vireo: cannot listen on port %d (see %s)\n", g_Console.port,
                   g_pLog->Options().logFile.c_str());
      ExitServer(false, true);
      g_Server.exitCode = 1;
      return true;
    }
  }
  Console().SetAdvancedItems(g_Options.advancedMode != 0);
  NotifyServiceManager(g_Server.online
                           ? "READY=1\nSTATUS=Online on port " + std::to_string(g_Console.port)
                           : std::string("READY=1\nSTATUS=Offline"));
  return true;
}

bool GoOnline(int port) {
  if (g_Server.online) {
    Console().MessageBox("You are already online.");
    return false;
  }
  ShowStatus("INITIALIZING");
  g_Server.listener = std::make_unique<CListenSock>();
  CSock& l = *g_Server.listener;
  LogMsg(LOG_SYSTEM, g_Server.socketLayerText);
  if (port <= 0 || port > 65535) {
    SetLastSocketError(WSAEINVAL);
    l.LogSocketError(LOG_ERROR, fmt::sprintf("GoOnline(): Create(%d) failed.", port).c_str());
    FailOnline();
    return false;
  }
  if (!l.Create(static_cast<unsigned>(port))) {
    if (GetLastSocketError() == WSAEADDRINUSE)
      LogMsg(LOG_ERROR, "Some other service is already using the specified port.");
    else
      l.LogSocketError(LOG_ERROR, fmt::sprintf("GoOnline(): Create(%d) failed.", port).c_str());
    FailOnline();
    return false;
  }
  if (!l.Listen(kListenBacklog)) {
    if (GetLastSocketError() == WSAEADDRINUSE)
      LogMsg(LOG_ERROR, "Some other service is already using the specified port.");
    else
      l.LogSocketError(LOG_ERROR, "GoOnline(): Listen() failed.");
    FailOnline();
    return false;
  }
  if (!l.AsyncSelect(FD_ACCEPT)) {
    l.LogSocketError(LOG_ERROR, "GoOnline(): AsyncSelect(FD_ACCEPT) failed");
    FailOnline();
    return false;
  }
  SetListenerKeepalive(l);
  OpenIpv6Listener(static_cast<unsigned>(port));
  OpenImplicitListeners();
  g_Server.connectionCap = g_Server.socketCapacity / 2 - 2;
  DetectLocalAddress();
  g_Server.online = true;
  if (g_Options.autostartVfSys && !VfsRunning()) StartVfSys(g_Options.vfsPath);
  ShowStatus("ONLINE");
  RefreshCounterDisplays();
  Console().SetServiceMenus(false, true);
  Console().EnableOfflineSwitches(true, Console().AndExitEnabled());
  return true;
}

void DetectLocalAddress() {
  char host[64] = "";
  if (gethostname(host, sizeof host - 1) != 0) return;
  host[63] = '\0';
  auto store = [](const boost::asio::ip::address_v4& a) {
    g_Console.ipName = a.to_string();
    Console().ValuesChanged();
  };
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(host, ec);
  if (!ec) return store(a);
  // The host name is resolved off the event loop thread; the address is
  // stored when the answer arrives.
  if (!g_Resolver) g_Resolver = std::make_unique<asio::ip::tcp::resolver>(IoContext());
  g_Resolver->async_resolve(asio::ip::tcp::v4(), host, "",
                            [store](const boost::system::error_code& rec, auto results) {
                              if (rec || results.empty() || g_Server.exiting) return;
                              store(results.begin()->endpoint().address().to_v4());
                            });
}

void CListenSock::OnAccept(int) {
  CSock accepted;
  if (!Accept(accepted)) {
    int e = GetLastSocketError();
    bool quiet = e == WSAEWOULDBLOCK || (e == WSAEMFILE && g_DescriptorErrorLogged &&
                                         MonoNow() - g_DescriptorErrorLogged < 60);
    if (!quiet) LogSocketError(LOG_WARNING, "OnAccept(): Accept() failed.");
    if (e == WSAEMFILE && !quiet) g_DescriptorErrorLogged = MonoNow();
    return;
  }
  TakeControlConnection(accepted, m_ImplicitTls);
}

bool GoOffline(bool noAsk) {
  if (!g_Server.online) return true;
  g_Server.shutdownRequested = 0;
  if (!noAsk && g_Options.acknowledgeShutdown && g_Server.usersOnline != 0) return false;
  LogMsg(LOG_SYSTEM, "Going offline. Any connections will be closed.");
  CloseAllUsers(421, "Server is going offline. Control connection closed.");
  CloseProxyHeaders();
  g_Server.listener.reset();
  g_Server.listener6.reset();
  g_Server.implicitListener.reset();
  g_Server.implicitListener6.reset();
  ShowStatus("OFFLINE");
  Console().ClearDisplays();
  g_Server.online = false;
  Console().UpdateTitle(false, g_Server.usersOnline);
  Console().SetServiceMenus(true, false);
  Console().EnableOfflineSwitches(false, false);
  return true;
}

bool ExitServer(bool saveAccounts, bool noAsk) {
  if (g_Server.exiting) return true;
  if (g_Server.online && !GoOffline(noAsk)) return false;
  g_Server.exiting = true;
  NotifyServiceManager("STOPPING=1");
  StopConsole();
  StopListingWorker();
  StopFileHasher();
  if (saveAccounts) SaveAccountsAndHashPasswords();
  SaveBansIfChanged();
  if (VfsRunning()) StopVfSys(1);
  if (g_Timer) {
    g_Timer->cancel();
    g_Timer.reset();
  }
  if (g_pLog) {
    g_pLog->CloseLog();
    delete g_pLog;
    g_pLog = nullptr;
  }
  Console().ClearUserRows();
  StopPasswordPool();
  FreeAllAccounts();
  SaveOptionsAndSite(SettingsIni());
  g_Server.exitCode = 0;
  FinishExit(std::chrono::steady_clock::now() + kExitDrain);
  return true;
}

namespace {
// Logs once when the working directory's path stops naming the directory
// the server holds (it was moved, or replaced by another one).
void CheckWorkDir() {
  bool moved = !WorkDirIntact();
  if (moved && !g_Server.workDirMoved)
    LogMsg(LOG_SECURITY,
           fmt::sprintf("CheckWorkDir(): The working directory %s has been moved or replaced. "
                        "Settings, accounts, index files and the log are not saved there.",
                        WorkDirGuardPath()));
  g_Server.workDirMoved = moved;
}
}  // namespace

void TimerProc() {
  if (g_Server.exiting) return;
  CheckWorkDir();
  if (g_Server.shutdownRequested == 1 && GoOffline(false)) {
    ExitServer(true, false);
    return;
  }
  if (Console().GoOfflineWhenReady() && g_Server.usersOnline == 0) {
    Console().SetGoOfflineWhenReady(false);
    GoOffline(false);
    if (Console().AndExit()) {
      ExitServer(true, false);
      return;
    }
  }
  if (!g_Server.online) {
    g_Server.blink = !g_Server.blink;
    if (g_Server.blink)
      Console().BlankStatus();
    else
      Console().SetStatusText("");
  } else {
    if (++g_Server.onlineTicks >= 600) {
      ResolveAllUsers();
      SaveAccountsAndHashPasswords();
      g_Server.onlineTicks = 0;
    } else {
      VfsTimerTick();
    }
    RunIdleChecks();
  }
  AbuseControlTick();
  if (g_pLog) {
    g_pLog->FlushLog();
    Console().SetLostLogLines(g_pLog->LostLines());
  }
}

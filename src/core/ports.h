// The calls a lower layer makes into a higher one, all of them. Everything
// else calls down directly. Each port is filled once at start-up by the
// layer that implements it (app/wiring.cpp InstallSubsystems); an empty port
// does nothing and gives the value named in its comment. All ports run on
// the main thread unless their comment says otherwise.
//
// Ports that live elsewhere because their layer sits below core/:
// - platform/log_sink.h SetPlatformLogSink: platform logs through log/
//   (set by log/ itself before main).
// - CSock::onCountChanged (platform/sock.h): the socket count reaches the
//   console's counter displays (app sets RefreshCounterDisplays).
// - CSystemLog::onWindowLine and onSound (log/log.h): log lines and the
//   event sound reach the console model (set by app).
// Registrations that work the same way:
// - RegisterCommandHandler (control/commands.h): control dispatches a
//   command to the handler commands/ registered for it.
// - ConsoleActions (console/console_actions.h): the console's port to app
//   (going online, offline and the other buttons).
#pragma once
#include <functional>
#include <memory>

class CAccount;
class CUserSock;
class DirectorySource;
struct ListRequest;

struct UpwardPorts {
  // accounts -> reports: resolving an account clears its stale statistics
  // slots (called under AccountLock).
  void (*rotateStatistics)(CAccount& user) = nullptr;

  // vfs -> accounts: the account paths follow a starting virtual file
  // system (rebound to virtual paths) and a stopping one (back to real paths).
  std::function<void()> convertPathsToVfSys;
  std::function<void()> convertPathsFromVfSys;

  // listing -> commands: sends a finished listing over the connection of
  // request.userHandle; false when that connection no longer exists
  // (empty: false).
  std::function<bool(ListRequest& request)> deliverListing;
  // listing -> commands: the directory source of a request, from the
  // account's paths (called on the listing worker; null: nothing is listed).
  // Empty: the real disk through the process's drive table.
  std::function<std::unique_ptr<DirectorySource>(const ListRequest& request)> listingSource;

  // control -> transfer: whether a transfer of the connection has ended on
  // its I/O thread with its end not handled yet; the connection's command
  // lines and its close wait until it is (null: false).
  bool (*transferEndPending)(const CUserSock& u) = nullptr;

  // commands -> app: SITE SHUTDOWN runs the orderly exit (ExitServer;
  // empty: false).
  bool (*exitServer)(bool saveAccounts, bool noAsk) = nullptr;
};

// The ports of the process.
UpwardPorts& Ports();

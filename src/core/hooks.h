// The calls the server core makes into subsystems that are built beside it
// (accounts, virtual file system, login, listings, idle checks, name
// look-ups, the accounts tool). Each hook is empty until the subsystem sets
// it once at start-up; an empty hook does nothing (and, where it returns a
// value, gives the value named in its comment). All hooks run on the main
// thread.
#pragma once
#include <functional>
#include <string>
#include <vector>

class CAccount;
class CUserSock;

struct ServerHooks {
  // True when the default record denies this dotted IPv4 address absolutely
  // (empty: false).
  std::function<bool(const std::string& peer)> isIpBanned;
  // Loads the account database of the working directory; false with a
  // message in error when it cannot be used (empty: true).
  std::function<bool(std::string& error)> loadAccounts;
  // Saves the account database (empty: nothing).
  std::function<void()> saveAccounts;
  // Re-resolves every account's inheritance links.
  std::function<void()> resolveAllUsers;
  // Releases every account at exit.
  std::function<void()> releaseAllAccounts;
  // Releases the account attached to a connection that is being destroyed
  // (its in-use count falls by one). Called only when m_pAccount is set.
  std::function<void(CUserSock&)> releaseAccount;
  // The class name of an account (empty for a record without class); used
  // by the SITE authorisation (empty hook: "").
  std::function<std::string(const CAccount&)> accountClassName;

  // Starts the virtual file system on path (empty: nothing).
  std::function<void(const std::string& path)> startVfSys;
  // Stops and discards a running virtual file system.
  std::function<void()> stopVfSys;
  // True while a virtual file system runs.
  std::function<bool()> vfsRunning;
  // One online tick without the account save: counts the seconds the tree
  // has been marked changed and flushes it when due.
  std::function<void()> vfsTimerTick;

  // The idle checks of every user connection; may destroy connections.
  std::function<void()> idleChecks;
  // Starts / tells to quit the listing worker thread.
  std::function<void()> startListingWorker;
  std::function<void()> quitListingWorker;

  // The value of an account-dependent macro for a connection with an
  // account attached. Sets found when the name is one the accounts code
  // knows; otherwise the expansion gives "unavailable".
  std::function<std::string(CUserSock&, const std::string& name, bool& found)> accountMacro;

  // Starts / cancels the reverse name look-up of a connection's peer.
  std::function<void(CUserSock&)> startNameLookup;
  std::function<void(CUserSock&)> cancelNameLookup;

  // Starts the web console (false with a message when it cannot listen)
  // and tells it, at exit, that the server has stopped.
  std::function<bool(std::string& error)> startConsole;
  std::function<void()> stopConsole;

  // Runs `vireo accounts ...` (arguments after "accounts"); its exit code.
  std::function<int(const std::vector<std::string>& args)> runAccountsTool;
};

// The hooks of the process.
ServerHooks& Hooks();

// What the web console reads from and does to the server below it: the user
// connections, the virtual file system, the accounts and the message macros.
// DirectCore() makes these calls directly (console_core.cpp); tests and the
// browser test driver put a fake core in its place, so that the console can
// be driven without FTP connections. Every call runs on the main thread and
// must not block; an unset one makes its command answer that the function is
// not available.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/abuse_control.h"
#include "core/metrics.h"

// What a spy window shows for one user connection.
struct SpyInfo {
  std::string displayName;  // window title
  std::string user, vfsys, dos, command, idleTime, pendingMessages, ipNumber, ipName;
  // The protection of the control connection and of the data connections
  // (TlsProtectionText; for data, the open TLS data connection's, else the
  // PROT level).
  std::string controlTls, dataTls;
  std::vector<std::string> transfers;  // the "File Transfers" list
};

struct FreeDisk {
  uint64_t kb = 0;
  char drive = 'c';
};

enum class AdminLogin { Accepted, PasswordNotAccepted, NotSysadmin };

struct ConsoleCore {
  // Checks a "Protect Console" login (Sysadmin class, password compared as
  // at FTP login; empty, disabled and e-mail passwords refused). done runs
  // later on the main thread; the password is never kept or logged.
  std::function<void(const std::string& user, const std::string& password,
                     std::function<void(AdminLogin)> done)>
      verifyAdminLogin;
  // Hashes a new account password away from the main thread; done(hash)
  // runs later on the main thread ("" when hashing failed). The password is
  // never kept or logged.
  std::function<void(const std::string& password, std::function<void(std::string hash)> done)>
      hashPassword;

  // Whether the server is online now.
  std::function<bool()> isOnline;

  std::function<void(long handle, bool denyIp, bool disableAccount)> kickUser;
  // handle 0 sends to every user.
  std::function<void(long handle, const std::string& text)> queueUserMessage;
  // Spy data of a connection; nullopt when no connection has that handle.
  std::function<std::optional<SpyInfo>(long handle)> spyInfo;
  // Tells the connection that a spy window is attached (true) or closed.
  std::function<void(long handle, bool attached)> spyAttach;
  // The transfer history text of the connection; nullopt when it is gone.
  std::function<std::optional<std::string>(long handle)> transferHistory;

  // Virtual file system: restart with "VfSys Path", stop (force 0), flush.
  std::function<void()> vfsRestart;
  std::function<void()> vfsStop;
  std::function<void()> vfsFlush;
  std::function<bool()> vfsRunning;

  // One line "[$name] description\r\n" per macro, in table order.
  std::function<std::string()> macroList;
  // The class names of the account database, sorted.
  std::function<std::vector<std::string>()> classNames;

  // Counts that show whether everything taken was given back: user
  // records in use, locks on the current tree, obsolete trees still alive,
  // listings queued. For the operator and for load tests.
  std::function<std::vector<std::pair<std::string, long>>()> diagnostics;
  // About box figures: sysinfo, and statvfs of the working directory
  // through the drive table.
  std::function<uint64_t()> totalMemoryKb;
  std::function<std::optional<FreeDisk>()> freeDisk;

  // The figures of /metrics: the counters and the queues as they are now.
  // Cheap: it reads counters, never walks the users.
  std::function<MetricsSnapshot()> metrics;

  // The automatic bans in force, the soonest end first; lifting one also
  // forgets its address's score and repeats (false: it is not banned).
  std::function<std::vector<BanEntry>()> bans;
  std::function<bool(const std::string& address)> liftBan;
};

// The calls made directly into the layers below the console.
ConsoleCore DirectCore();
// The direct totalMemoryKb and freeDisk (also taken when a core leaves them unset).
uint64_t DefaultTotalMemoryKb();
std::optional<FreeDisk> DefaultFreeDisk();

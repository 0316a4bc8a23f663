// The calls the web console makes into the server core, as one set of
// hooks. The core fills them in at start-up; tests fill them with fakes.
// Every hook runs on the main thread and must not block; an unset hook
// makes its command answer that the function is not available.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The result of a command that may need the operator's confirmation.
struct ActionResult {
  bool ok = true;
  // Non-empty: nothing was done; ask this question and repeat the command
  // with the answer "yes" (noAsk).
  std::string question;
};

// What a spy window shows for one user connection.
struct SpyInfo {
  std::string displayName;  // window title
  std::string user, vfsys, dos, command, idleTime, pendingMessages, ipNumber, ipName;
  std::vector<std::string> transfers;  // the "File Transfers" list
};

enum class AdminLogin { Accepted, PasswordNotAccepted, NotSysadmin };

struct FreeDisk {
  uint64_t kb = 0;
  char drive = 'c';
};

struct ConsoleActions {
  // "Start Service" while offline: goes online with CK_PORT.
  std::function<void()> goOnline;
  // Going offline; with noAsk false the core may answer with a question
  // instead (users online and "Acknowdledge Shutdown" on).
  std::function<ActionResult(bool noAsk)> goOffline;
  // Exit: saves the accounts; same question rule as goOffline. After an ok
  // result the process ends soon; the console tells its pages so.
  std::function<ActionResult(bool noAsk)> exitServer;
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

  // Counts that show whether everything taken was given back: user
  // records in use, locks on the current tree, obsolete trees still alive,
  // listings queued. For the operator and for load tests.
  std::function<std::vector<std::pair<std::string, long>>()> diagnostics;
  // About box figures. Defaults: sysinfo and statvfs of the working
  // directory through the drive table.
  std::function<uint64_t()> totalMemoryKb;
  std::function<std::optional<FreeDisk>()> freeDisk;
};

// The platform defaults of totalMemoryKb and freeDisk.
uint64_t DefaultTotalMemoryKb();
std::optional<FreeDisk> DefaultFreeDisk();

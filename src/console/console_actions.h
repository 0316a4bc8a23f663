// The console's upward port: the few calls of the web console that reach the
// program's lifecycle in app/, which the console may not include. app/ fills
// them in at start-up; tests fill them with fakes. Every call runs on the
// main thread and must not block; an unset one makes its command answer that
// the function is not available. The console's calls into the layers below
// it are in console/console_core.h.
#pragma once
#include <functional>
#include <string>

// The result of a command that may need the operator's confirmation.
struct ActionResult {
  bool ok = true;
  // Non-empty: nothing was done; ask this question and repeat the command
  // with the answer "yes" (noAsk).
  std::string question;
};

struct ConsoleActions {
  // "Start Service" while offline: goes online with CK_PORT. Up: opening the
  // listener and starting the tree on the way is the lifecycle's.
  std::function<void()> goOnline;
  // Going offline; with noAsk false the lifecycle may answer with a question
  // instead (users online and "Acknowdledge Shutdown" on). Up: it closes
  // the listener and ends the sessions, which only the lifecycle owns.
  std::function<ActionResult(bool noAsk)> goOffline;
  // Exit: saves the accounts; same question rule as goOffline. After an ok
  // result the process ends soon; the console tells its pages so. Up: the
  // process's end belongs to the lifecycle.
  std::function<ActionResult(bool noAsk)> exitServer;
};

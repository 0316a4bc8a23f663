// Connects the web console to the lifecycle: the console's upward calls
// (going online and offline, exit) and its start and stop.
#include <memory>

#include "app/server.h"
#include "app/wiring.h"
#include "console/console_actions.h"
#include "console/console_core.h"
#include "console/console_server.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "platform/event_loop.h"

namespace {
std::unique_ptr<ConsoleServer> g_ConsoleServer;

ActionResult AskOr(bool done) {
  ActionResult r;
  r.ok = done;
  if (!done) r.question = kGoOfflineQuestion;
  return r;
}

ConsoleActions MakeActions() {
  ConsoleActions a;
  a.goOnline = [] { GoOnline(g_Console.port); };
  a.goOffline = [](bool noAsk) { return AskOr(GoOffline(noAsk)); };
  a.exitServer = [](bool noAsk) { return AskOr(ExitServer(true, noAsk)); };
  return a;
}
}  // namespace

bool StartConsole(std::string& error) {
  g_ConsoleServer = std::make_unique<ConsoleServer>(IoContext(), MakeActions(), DirectCore());
  if (!g_ConsoleServer->Start(g_Platform.consoleAddress, error)) {
    g_ConsoleServer.reset();
    return false;
  }
  return true;
}

void StopConsole() {
  if (!g_ConsoleServer) return;
  g_ConsoleServer->ServerStopped();
  g_ConsoleServer->FlushNow();
  // The pages keep their "stopped" notice; the listener goes with the process.
}

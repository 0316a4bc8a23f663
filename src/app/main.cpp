// Command line of the vireo binary: run the server, or the accounts tool.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/accounts_tool.h"
#include "app/server.h"
#include "app/service.h"
#include "app/wiring.h"
#include "core/settings.h"
#include "platform/drives.h"
#include "platform/event_loop.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: vireo [--workdir DIR] [--console ADDR:PORT | --no-console]\n"
               "       vireo [--workdir DIR] accounts import FILE.json | export | list\n");
  return 1;
}

int RunAccounts(const std::vector<std::string>& args) {
  // As root with "Run As" set, the tool works as that user, so that the
  // database it writes belongs to the server's user.
  g_Service.Load(SettingsIni());
  if (!TakeServiceUser(false)) return 1;
  int lock = AcquireLockFile(".lock");
  if (lock < 0) {
    std::fprintf(stderr,
                 "vireo accounts: a server (or another accounts tool) is running in this "
                 "directory; stop it first.\n");
    return 1;
  }
  g_Platform.Load(SettingsIni());
  std::string err;
  if (!Drives().Load(g_Platform.drives, err)) {
    std::fprintf(stderr, "vireo: bad drive table (Drives in section Platform): %s\n", err.c_str());
    ReleaseLockFile(lock);
    return 1;
  }
  InstallSubsystems();
  int rc = RunAccountsTool(args);
  ReleaseLockFile(lock);
  return rc;
}
}  // namespace

int main(int argc, char** argv) {
  std::string workdir;
  StartOptions opt;
  bool consoleGiven = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--workdir" && i + 1 < argc) {
      workdir = argv[++i];
    } else if (a == "--console" && i + 1 < argc) {
      opt.consoleAddress = argv[++i];
      consoleGiven = true;
    } else if (a == "--no-console") {
      opt.noConsole = true;
    } else if (a == "accounts") {
      break;
    } else {
      return Usage();
    }
  }
  if (consoleGiven && opt.noConsole) return Usage();
  if (!workdir.empty() && !FsChangeDirectory(workdir)) {
    std::fprintf(stderr, "vireo: cannot enter %s: %s\n", workdir.c_str(),
                 std::strerror(FsLastErrno()));
    return 1;
  }
  if (i < argc) return RunAccounts(std::vector<std::string>(argv + i + 1, argv + argc));

  CPelicanApp app;
  if (!app.InitInstance(opt)) return 1;
  IoContext().run();
  return g_Server.exitCode;
}

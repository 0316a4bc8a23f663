// Start-up wiring of the subsystems; the one place that knows them all.
#include "app/wiring.h"

#include "accounts/password.h"
#include "accounts/paths.h"
#include "app/server.h"
#include "commands/dir_commands.h"
#include "commands/extended_data.h"
#include "commands/file_commands.h"
#include "commands/hash_commands.h"
#include "commands/list_commands.h"
#include "commands/mlsx_commands.h"
#include "commands/site_commands.h"
#include "control/login.h"
#include "core/ports.h"
#include "platform/file_hasher.h"
#include "reports/statistics.h"
#include "transfer/data_sock.h"

void InstallSubsystems() {
  // A process may start the server more than once (tests): the pool and the
  // hashing worker are made anew after an exit released them.
  StartPasswordPool();
  StartFileHasher();
  static bool installed = false;
  if (installed) return;
  installed = true;
  InstallStatisticsPort();
  InstallPathPorts();
  InstallListingPorts();
  InstallTransferPort();
  Ports().exitServer = ExitServer;
  InstallListCommands();
  InstallMlsxCommands();
  InstallFileCommands();
  InstallHashCommands();
  InstallExtendedDataCommands();
  InstallLoginCommands();
  InstallDirCommands();
  InstallSiteCommands();
}

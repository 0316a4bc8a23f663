// The process's hook table.
#include "server/hooks.h"

ServerHooks& Hooks() {
  static ServerHooks hooks;
  return hooks;
}

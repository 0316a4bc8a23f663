// The process's hook table.
#include "core/hooks.h"

ServerHooks& Hooks() {
  static ServerHooks hooks;
  return hooks;
}

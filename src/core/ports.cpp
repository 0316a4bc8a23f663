#include "core/ports.h"

UpwardPorts& Ports() {
  static UpwardPorts ports;
  return ports;
}

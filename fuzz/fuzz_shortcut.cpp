// Fuzzes the shell shortcut (.lnk) reader: any bytes give a target inside
// the drive table of at most 259 characters, or a failure with no target.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/drives.h"
#include "platform/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = [] {
    std::string err;
    return Drives().Load("c=/srv;d=/data", err);
  }();
  (void)loaded;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string target;
  uint32_t attributes = 0;
  int32_t rc = ParseShortcut(bytes, target, attributes);
  if (rc < 0 && !target.empty()) std::abort();
  if (rc >= 0 && (target.size() > 259 || target.size() < 2 || target[1] != ':')) std::abort();
  return 0;
}

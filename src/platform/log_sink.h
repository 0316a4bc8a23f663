// The one way the platform code reports a line to the event log: log/ sets
// the sink when it is linked in (platform depends on nothing of ours). The
// categories are the log's (log/log.h filters and stamps them).
#pragma once
#include <string>

enum : int {
  LOG_DEBUG = 0x01,
  LOG_ERROR = 0x02,
  LOG_FILEACCESS = 0x04,
  LOG_INOUT = 0x08,
  LOG_SECURITY = 0x10,
  LOG_WARNING = 0x20,
  LOG_SYSTEM = 0x40,
};

using PlatformLogSink = void (*)(int category, const char* text);
// Sets the sink (log/ does it once, before main).
void SetPlatformLogSink(PlatformLogSink sink);
// Logs a line through the sink; nothing happens while none is set.
void PlatformLog(int category, const char* text);
inline void PlatformLog(int category, const std::string& text) {
  PlatformLog(category, text.c_str());
}

#include "platform/log_sink.h"

namespace {
PlatformLogSink g_Sink = nullptr;
}  // namespace

void SetPlatformLogSink(PlatformLogSink sink) {
  g_Sink = sink;
}

void PlatformLog(int category, const char* text) {
  if (g_Sink) g_Sink(category, text);
}

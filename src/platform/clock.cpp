// Clock with a test offset, and conversions to the platform's file time.
#include "platform/clock.h"

#include <atomic>

namespace {
std::atomic<long> g_offset{0};
constexpr uint64_t kEpochDiff = 11644473600ULL;  // seconds from 1601 to 1970
}  // namespace

time_t Now() { return time(nullptr) + g_offset.load(); }
void AdvanceClockForTest(long delta) { g_offset += delta; }
void ResetClockForTest() { g_offset = 0; }

uint64_t UnixToFileTime(time_t sec, long nsec) {
  return (static_cast<uint64_t>(sec) + kEpochDiff) * 10000000ULL + static_cast<uint64_t>(nsec / 100);
}

time_t FileTimeToUnix(uint64_t ft) {
  return static_cast<time_t>(ft / 10000000ULL) - static_cast<time_t>(kEpochDiff);
}

// Wall and monotonic clocks with test offsets, and conversions to the
// platform's file time.
#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<long> g_wallOffset{0};
std::atomic<long> g_monoOffset{0};
constexpr uint64_t kEpochDiff = 11644473600ULL;  // seconds from 1601 to 1970
// Added to the monotonic clock so that values stay positive even after a
// test has moved the clocks back by some decades.
constexpr time_t kMonoBase = 4'000'000'000;
}  // namespace

time_t Now() {
  return time(nullptr) + g_wallOffset.load();
}

time_t MonoNow() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return kMonoBase + std::chrono::duration_cast<std::chrono::seconds>(since).count() +
         g_monoOffset.load();
}

void AdvanceClockForTest(long delta) {
  g_wallOffset += delta;
  g_monoOffset += delta;
}
void JumpWallClockForTest(long delta) {
  g_wallOffset += delta;
}
void ResetClockForTest() {
  g_wallOffset = 0;
  g_monoOffset = 0;
}

uint64_t UnixToFileTime(time_t sec, long nsec) {
  return (static_cast<uint64_t>(sec) + kEpochDiff) * 10000000ULL +
         static_cast<uint64_t>(nsec / 100);
}

time_t FileTimeToUnix(uint64_t ft) {
  return static_cast<time_t>(ft / 10000000ULL) - static_cast<time_t>(kEpochDiff);
}

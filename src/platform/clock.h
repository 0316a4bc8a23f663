// The server's clocks. Now() is wall time, whole seconds since 1970 UTC: for
// what is shown and stored. MonoNow() counts seconds on a clock that never
// jumps (setting the system time does not move it): for every duration,
// idle limit and deadline. Only differences of MonoNow() values mean
// anything. Tests can move both.
#pragma once
#include <cstdint>
#include <ctime>

// Current wall time in seconds; the test offset is added.
time_t Now();
// Current monotonic time in seconds; the test offset is added. Always far
// above 0, so 0 can stand for "not set".
time_t MonoNow();
// Time passes (tests only): moves both clocks by delta seconds.
void AdvanceClockForTest(long delta);
// The system time is set (tests only): moves the wall clock by delta seconds
// and leaves the monotonic clock where it is.
void JumpWallClockForTest(long delta);
// Puts both clocks back to real time.
void ResetClockForTest();
// Platform file time (100 ns units since 1601-01-01) from Unix seconds and nanoseconds.
uint64_t UnixToFileTime(time_t sec, long nsec = 0);
time_t FileTimeToUnix(uint64_t ft);

// The server's clock: whole seconds since 1970 UTC. Tests can move it.
#pragma once
#include <cstdint>
#include <ctime>

// Current time in seconds; the test offset is added.
time_t Now();
// Moves the clock by delta seconds for every later Now() (tests only).
void AdvanceClockForTest(long delta);
void ResetClockForTest();
// Platform file time (100 ns units since 1601-01-01) from Unix seconds and nanoseconds.
uint64_t UnixToFileTime(time_t sec, long nsec = 0);
time_t FileTimeToUnix(uint64_t ft);

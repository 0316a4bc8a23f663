// The figures of the console's /metrics page. The counters are kept where
// their events happen, on the main thread, so that a scrape reads a few
// numbers and never walks the users; the queue figures come from the
// listing worker and the password pool when the page is asked for.
#pragma once
#include <array>
#include <cstdint>

// Connection states counted (the US_* states of control/user_sock.h).
inline constexpr int kUserStateCount = 7;

struct ServerCounters {
  // Control connections in each state; a connection changes its slot when
  // it enters another state.
  std::array<int64_t, kUserStateCount> usersByState{};
  uint64_t loginsSucceeded = 0;
  // A wrong password or e-mail address, or an unknown user name.
  uint64_t loginsFailed = 0;
  // File data moved, counted as it moves.
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  // Files completely received and sent.
  uint64_t filesIn = 0;
  uint64_t filesOut = 0;
  // File transfers started and not yet ended, and those ended incomplete.
  int64_t transfersActive = 0;
  uint64_t transfersAborted = 0;
  // Addresses refused by the ban list now (kept by the ban list; 0 without one).
  int64_t bansActive = 0;
};

// The process's counters (main thread only).
extern ServerCounters g_Counters;

// Everything the page shows, taken at once on the main thread.
struct MetricsSnapshot {
  bool online = false;
  ServerCounters counters;
  int64_t dataConnections = 0;     // data connections open (prepared or transferring)
  uint64_t listingQueue = 0;       // listings waiting for the worker
  uint64_t listingsDone = 0;       // listings that came back from the worker
  double listingSeconds = 0;       // their time from queued to delivered, summed
  uint64_t verificationQueue = 0;  // password verifications waiting for the pool
  // Log lines by category bit (index 0 LOG_DEBUG ... 6 LOG_SYSTEM).
  std::array<uint64_t, 7> logLines{};
};

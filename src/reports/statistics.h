// Transfer statistics of the account records: the totals and the two rings
// of per-day and per-month counters, booked when a transfer ends, cleared
// slot by slot as days and months go by, and read back over a span of days
// or months for the statistics report.
//
// Ring layout (43 slots, each a download and an upload value): slots 0..29
// are the days 1..30 of the month, slots 30..41 the months January to
// December, and slot 42 holds the 31st day of a month. Days and months are
// those of the local time.
//
// Staleness is measured from the moment a record's rings were last rotated
// or booked (kept in memory per record); a record that has not been rotated
// since the database was loaded starts from its last login. Every operation
// takes AccountLock() for its whole run.
#pragma once
#include <cstdint>
#include <ctime>
#include <vector>

#include "accounts/account.h"

inline constexpr int kDaySlots = 30;         // days 1..30
inline constexpr int kMonthSlotBase = 30;    // January; December is 41
inline constexpr int kThirtyFirstSlot = 42;  // the 31st day of a month

// The ring slot of a day of the month (1..31) and of a month (0..11).
int DaySlotOf(int monthDay);
int MonthSlotOf(int month0);

// Kilobytes booked for a transfer of size bytes: size / 1024 + 1, and 0 for
// an empty transfer (saturating at the 32-bit range).
uint32_t TransferKBytes(uint64_t size);

// Books a completed transfer on each existing record of the user's chain
// (the user itself when it has not been resolved): files + 1 and KB +=
// TransferKBytes(size) in the totals and in today's day and month slots.
// Each record's rings are rotated first, so a booking never lands on a
// slot that still holds an older period. Counters saturate instead of
// wrapping.
void RecordDownload(CAccount& user, uint64_t size);
void RecordUpload(CAccount& user, uint64_t size);
// Aborted transfers: the aborted total + 1 on each chain record (no slots).
void RecordAbortedDownload(CAccount& user);
void RecordAbortedUpload(CAccount& user);

// Clears the day and month slots of both rings that have gone stale since
// the record was last rotated or booked (since its last login when that
// has not happened since loading), then remembers now. Nothing booked in
// the current day or month is touched, however often this runs.
void RotateStatistics(CAccount& rec);
// RotateStatistics for every record of the four lists.
void RotateAllStatistics();

// The resolution hook: rotates the user; when the user heads the users
// list (so once per ResolveAllUsers, the first of which ends the database
// load) every record of all four lists is rotated, so groups, classes and
// default records start from the last login they were loaded with.
void RotateOnResolve(CAccount& user);
// Fills the accounts' rotation port (core/ports.h) with RotateOnResolve.
void InstallStatisticsPort();
// Forgets every remembered rotation time (after the lists were freed and
// loaded again; tests).
void ForgetStatisticsStamps();

// Sum of a ring over a span that ends today: with days, the given number of
// calendar days back from today (today included); otherwise the given number
// of months back from this month. Returns the download and upload sums,
// each saturated at the 32-bit range.
StatSlot SumStatSpan(const StatRing& ring, bool days, int count, time_t now);
// The slots such a span reads, today's first; and the sum of a ring over
// given slots (both saturated at the 32-bit range). For summing many rings
// over one span.
std::vector<int> StatSpanSlots(bool days, int count, time_t now);
StatSlot SumStatSlots(const StatRing& ring, const std::vector<int>& slots);

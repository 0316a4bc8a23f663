// Booking, rotation and span sums of the per-account transfer statistics.
//
// A slot is stale when a day (or month) of the same number has begun since
// the slot was last written. Walking the calendar days from the last
// rotation to today and clearing each day's slot therefore clears exactly the
// stale slots, also across months shorter than 31 days; months are cleared
// the same way. The time of the last rotation or booking lives in a side
// table keyed by the record (checked against its creation time so that a
// reused address never inherits another record's time); it is not stored in
// the database, so after a load the last login serves as the starting point.
#include "reports/statistics.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <unordered_map>

#include "core/ports.h"
#include "platform/clock.h"

namespace {

// A local calendar day: its serial number (days since 1970-01-01) and parts.
struct LocalDay {
  long serial = 0;
  int year = 1970;
  int month0 = 0;
  int monthDay = 1;
};

LocalDay LocalDayOf(time_t t) {
  struct tm tmv {};
  localtime_r(&t, &tmv);
  using namespace std::chrono;
  year_month_day ymd{year{tmv.tm_year + 1900}, month{unsigned(tmv.tm_mon + 1)},
                     day{unsigned(tmv.tm_mday)}};
  return {sys_days{ymd}.time_since_epoch().count(), tmv.tm_year + 1900, tmv.tm_mon, tmv.tm_mday};
}

int MonthDayOfSerial(long serial) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{days{serial}}};
  return static_cast<int>(unsigned(ymd.day()));
}

// Any run of this many consecutive days holds every day number 1..31.
constexpr long kFullDayCycle = 62;

struct Stamp {
  uint32_t time;
  uint32_t created;
};

std::unordered_map<const CAccount*, Stamp>& Stamps() {
  static std::unordered_map<const CAccount*, Stamp> stamps;
  return stamps;
}

bool FindStamp(const CAccount& rec, uint32_t& time) {
  auto it = Stamps().find(&rec);
  if (it == Stamps().end() || it->second.created != rec.m_Created) return false;
  time = it->second.time;
  return true;
}

void ClearSlot(CAccount& rec, int slot) {
  rec.m_FileStats[slot] = StatSlot{};
  rec.m_KBStats[slot] = StatSlot{};
}

void RotateAt(CAccount& rec, uint32_t now, const LocalDay& today) {
  uint32_t since = rec.m_LastLogin;
  FindStamp(rec, since);
  if (now > since) {
    LocalDay from = LocalDayOf(static_cast<time_t>(since));
    long days = std::min(today.serial - from.serial, kFullDayCycle);
    for (long i = 0; i < days; ++i) ClearSlot(rec, DaySlotOf(MonthDayOfSerial(today.serial - i)));
    long months = 12L * (today.year - from.year) + today.month0 - from.month0;
    months = std::min(months, 12L);
    for (long i = 0; i < months; ++i) ClearSlot(rec, MonthSlotOf(today.month0 - int(i)));
    since = now;
  }
  Stamps()[&rec] = Stamp{since, rec.m_Created};
}

uint32_t AddSaturated(uint32_t a, uint64_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX));
}

int32_t AddSaturated(int32_t a, uint64_t b) {
  int64_t sum = int64_t(a) + int64_t(std::min<uint64_t>(b, INT32_MAX));
  return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// The records a transfer of the user is booked on: its chain, or the user
// alone while it has not been resolved.
template <typename F>
void ForEachChainRecord(CAccount& user, F&& f) {
  if (!user.m_pChain[0]) {
    f(user);
    return;
  }
  for (CAccount* level : user.m_pChain)
    if (level) f(*level);
}

void Book(CAccount& user, uint64_t size, bool download) {
  AccountGuard g(AccountLock());
  uint32_t now = static_cast<uint32_t>(Now());
  LocalDay today = LocalDayOf(now);
  int daySlot = DaySlotOf(today.monthDay);
  int monthSlot = MonthSlotOf(today.month0);
  uint32_t kb = TransferKBytes(size);
  uint32_t StatSlot::*field = download ? &StatSlot::down : &StatSlot::up;
  ForEachChainRecord(user, [&](CAccount& rec) {
    RotateAt(rec, now, today);
    HistorySection& h = rec.m_History;
    int32_t& files = download ? h.m_FilesDownloaded : h.m_FilesUploaded;
    int32_t& kbytes = download ? h.m_KBDownloaded : h.m_KBUploaded;
    files = AddSaturated(files, 1);
    kbytes = AddSaturated(kbytes, kb);
    for (int slot : {daySlot, monthSlot}) {
      rec.m_FileStats[slot].*field = AddSaturated(rec.m_FileStats[slot].*field, 1);
      rec.m_KBStats[slot].*field = AddSaturated(rec.m_KBStats[slot].*field, kb);
    }
  });
}

void BookAborted(CAccount& user, int32_t HistorySection::*counter) {
  AccountGuard g(AccountLock());
  ForEachChainRecord(user, [&](CAccount& rec) {
    rec.m_History.*counter = AddSaturated(rec.m_History.*counter, 1);
  });
}

}  // namespace

int DaySlotOf(int monthDay) {
  return monthDay >= 1 && monthDay <= kDaySlots ? monthDay - 1 : kThirtyFirstSlot;
}

int MonthSlotOf(int month0) {
  return kMonthSlotBase + ((month0 % 12) + 12) % 12;
}

uint32_t TransferKBytes(uint64_t size) {
  if (size == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(size / 1024 + 1, UINT32_MAX));
}

void RecordDownload(CAccount& user, uint64_t size) {
  Book(user, size, true);
}

void RecordUpload(CAccount& user, uint64_t size) {
  Book(user, size, false);
}

void RecordAbortedDownload(CAccount& user) {
  BookAborted(user, &HistorySection::m_FailedDownloads);
}

void RecordAbortedUpload(CAccount& user) {
  BookAborted(user, &HistorySection::m_FailedUploads);
}

void RotateStatistics(CAccount& rec) {
  AccountGuard g(AccountLock());
  uint32_t now = static_cast<uint32_t>(Now());
  RotateAt(rec, now, LocalDayOf(now));
}

void RotateAllStatistics() {
  AccountGuard g(AccountLock());
  uint32_t now = static_cast<uint32_t>(Now());
  LocalDay today = LocalDayOf(now);
  // Keep only the times of records that still exist.
  std::unordered_map<const CAccount*, Stamp> kept;
  for (int kind = 0; kind < kAccountKinds; ++kind) {
    for (CAccount* rec = FirstAccount(kind); rec; rec = rec->m_pNext) {
      RotateAt(*rec, now, today);
      kept[rec] = Stamps()[rec];
    }
  }
  Stamps().swap(kept);
}

void RotateOnResolve(CAccount& user) {
  AccountGuard g(AccountLock());
  if (&user == FirstAccount(UG_USER))
    RotateAllStatistics();
  else
    RotateStatistics(user);
}

void InstallStatisticsPort() {
  Ports().rotateStatistics = &RotateOnResolve;
}

void ForgetStatisticsStamps() {
  AccountGuard g(AccountLock());
  Stamps().clear();
}

std::vector<int> StatSpanSlots(bool days, int count, time_t now) {
  LocalDay today = LocalDayOf(now);
  std::vector<int> slots;
  for (int i = 0; i < count; ++i)
    slots.push_back(days ? DaySlotOf(MonthDayOfSerial(today.serial - i))
                         : MonthSlotOf(today.month0 - i));
  return slots;
}

StatSlot SumStatSlots(const StatRing& ring, const std::vector<int>& slots) {
  uint64_t down = 0, up = 0;
  for (int slot : slots) {
    down += ring[slot].down;
    up += ring[slot].up;
  }
  return StatSlot{AddSaturated(0u, down), AddSaturated(0u, up)};
}

StatSlot SumStatSpan(const StatRing& ring, bool days, int count, time_t now) {
  return SumStatSlots(ring, StatSpanSlots(days, count, now));
}

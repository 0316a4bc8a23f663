// Booking of transfers, rotation of the day and month rings and span sums.
#include "reports/statistics.h"

#include <set>

#include "accounts/account_db.h"
#include "reports_fixture.h"

namespace {

// Works on the two rings of a record, files and kilobytes, which share one slot layout: days 1 to
// 30 in slots 0 to 29, months in 30 to 41, and a separate slot for the 31st. FillAll and Cleared
// belong together: one marks all slots with a value, the other tells which slots a rotation has
// emptied.
class Statistics : public ReportsTest {
 protected:
  // A resolved user with a group, a class and a default record.
  CAccount* Chain() {
    Make("System", UG_DEFAULT);
    CAccount* u = MakeUser("joe", "staff", "User");
    ResolveAllUsers();
    return u;
  }
  static void FillAll(CAccount& rec, uint32_t v) {
    for (int s = 0; s < kStatSlots; ++s) {
      rec.m_FileStats[s] = StatSlot{v, v};
      rec.m_KBStats[s] = StatSlot{v, v};
    }
  }
  // The slots of either ring that are not v any more.
  static std::set<int> Cleared(const CAccount& rec, uint32_t v) {
    std::set<int> cleared;
    for (int s = 0; s < kStatSlots; ++s) {
      // A slot must be emptied in both rings or kept in both; any mixture fails the check below.
      // The fill value must not be 0, or cleared and kept slots would look alike.
      bool zero = rec.m_FileStats[s] == StatSlot{} && rec.m_KBStats[s] == StatSlot{};
      bool kept = rec.m_FileStats[s] == StatSlot{v, v} && rec.m_KBStats[s] == StatSlot{v, v};
      EXPECT_TRUE(zero || kept) << "slot " << s << " partly cleared";
      if (zero) cleared.insert(s);
    }
    return cleared;
  }
  static int Day(int d) { return DaySlotOf(d); }
  static int Month(int m) { return MonthSlotOf(m - 1); }
};

TEST_F(Statistics, SlotsOfDaysAndMonths) {
  EXPECT_EQ(DaySlotOf(1), 0);
  EXPECT_EQ(DaySlotOf(30), 29);
  EXPECT_EQ(DaySlotOf(31), kThirtyFirstSlot);  // not the January slot
  EXPECT_EQ(MonthSlotOf(0), 30);
  EXPECT_EQ(MonthSlotOf(11), 41);
  // Month indexes below 0 wrap to the end of the year, so a span can count back from January
  // without a special case.
  EXPECT_EQ(MonthSlotOf(-1), 41);
}

TEST_F(Statistics, BookingAddsFilesAndKilobytesOnEveryChainRecord) {
  // A transfer that is not empty counts its whole kilobytes plus one: 1023 bytes give 1 and 1024
  // give 2. An empty file counts 0.
  const struct {
    uint64_t size;
    uint32_t kb;
  } cases[] = {{0, 0},
               {1, 1},
               {1023, 1},
               {1024, 2},
               {2047, 2},
               {2048, 3},
               {5ULL << 30, 5 * 1024 * 1024 + 1}};
  for (const auto& c : cases) EXPECT_EQ(TransferKBytes(c.size), c.kb) << c.size;
  // A size whose kilobytes do not fit in 32 bits stops at the maximum instead of wrapping.
  EXPECT_EQ(TransferKBytes(~0ULL), UINT32_MAX);

  SetClock(Utc(2026, 12, 18));
  CAccount* u = Chain();
  u->RecordLogin();
  RecordDownload(*u, 1);
  RecordDownload(*u, 0);
  RecordDownload(*u, 1024);
  RecordUpload(*u, 5000);
  RecordAbortedDownload(*u);
  RecordAbortedUpload(*u);
  RecordAbortedUpload(*u);
  // The chain links the user with its group, class and default record. Each of them gets the same
  // booking, so the same numbers are expected at each level.
  for (CAccount* level : u->m_pChain) {
    ASSERT_NE(level, nullptr);
    SCOPED_TRACE(level->m_Name);
    const HistorySection& h = level->m_History;
    EXPECT_EQ(h.m_FilesDownloaded, 3);
    EXPECT_EQ(h.m_KBDownloaded, 1 + 0 + 2);
    EXPECT_EQ(h.m_FilesUploaded, 1);
    EXPECT_EQ(h.m_KBUploaded, 5);
    EXPECT_EQ(h.m_FailedDownloads, 1);
    EXPECT_EQ(h.m_FailedUploads, 2);
    for (int slot : {Day(18), Month(12)}) {
      EXPECT_EQ(level->m_FileStats[slot], (StatSlot{3, 1}));
      EXPECT_EQ(level->m_KBStats[slot], (StatSlot{3, 5}));
    }
    // Only the slots of the 18th and of December may hold files, so a booking that strayed into
    // another slot would raise this count.
    int booked = 0;
    for (int s = 0; s < kStatSlots; ++s) booked += level->m_FileStats[s] != StatSlot{};
    EXPECT_EQ(booked, 2);  // aborted transfers touch no slot
  }
}

TEST_F(Statistics, UnresolvedUserBooksOnItselfAndCountersSaturate) {
  SetClock(Utc(2026, 12, 18));
  // Never resolved, so it has no chain to book on and the record itself takes the booking.
  CAccount* u = Make("solo", UG_USER);
  // Needed to keep the value put in the day slot below: with a last login of 0, the rotation
  // before the booking would clear it.
  u->m_LastLogin = static_cast<uint32_t>(Now());
  u->m_History.m_KBDownloaded = INT32_MAX - 1;
  u->m_FileStats[Day(18)].down = UINT32_MAX;
  // 10 * 1024 bytes book 11 KB. The history total is 1 below its maximum and the file slot is
  // already full, so both have to stop at their limits. The empty December slot takes the full 11.
  RecordDownload(*u, 10 * 1024);
  EXPECT_EQ(u->m_History.m_FilesDownloaded, 1);
  EXPECT_EQ(u->m_History.m_KBDownloaded, INT32_MAX);
  EXPECT_EQ(u->m_FileStats[Day(18)].down, UINT32_MAX);
  EXPECT_EQ(u->m_KBStats[Month(12)].down, 11u);
}

TEST_F(Statistics, TheThirtyFirstHasASlotOfItsOwn) {
  // Counting on from the 30th, day 31 would land in slot 30, which belongs to January. On 31
  // January day and month would then share a slot and be booked twice.
  SetClock(Utc(2027, 1, 31));
  CAccount* u = Chain();
  u->RecordLogin();
  RecordUpload(*u, 100);
  EXPECT_EQ(u->m_FileStats[kThirtyFirstSlot].up, 1u);
  EXPECT_EQ(u->m_FileStats[Month(1)].up, 1u);  // January counted once
  EXPECT_EQ(u->m_FileStats[Day(30)].up, 0u);
  // The next 31st of a month clears it before booking.
  SetClock(Utc(2027, 3, 31));
  RecordUpload(*u, 100);
  EXPECT_EQ(u->m_FileStats[kThirtyFirstSlot].up, 1u);
}

// Rotation from the last login of a loaded record: which slots are cleared.
TEST_F(Statistics, RotationClearsExactlyTheStaleSlots) {
  // The days after the last login up to today are cleared, and the months after its month. From 20
  // November to 18 December that is the 21st to the 30th and the 1st to the 18th, leaving days 19
  // and 20. After 27 February 2026 only the 28th, the 1st and the 2nd go, because slots 29 and 30
  // have no day in that gap.
  const struct {
    const char* name;
    time_t lastLogin, now;
    std::set<int> cleared;
  } cases[] = {
      {"same day", Utc(2026, 12, 18, 1), Utc(2026, 12, 18, 23), {}},
      {"yesterday", Utc(2026, 12, 17), Utc(2026, 12, 18), {Day(18)}},
      {"last month", Utc(2026, 11, 20), Utc(2026, 12, 18),
       [] {
         std::set<int> s{Month(12)};
         for (int d = 1; d <= 30; ++d)
           if (d != 19 && d != 20) s.insert(Day(d));
         return s;
       }()},
      {"past a short month",
       Utc(2026, 2, 27),
       Utc(2026, 3, 2),
       {Day(28), Day(1), Day(2), Month(3)}},
      {"past a 31st", Utc(2027, 1, 30), Utc(2027, 2, 1), {kThirtyFirstSlot, Day(1), Month(2)}},
      // November has no 31st: the slot still holds October's 31st, which
      // no span read before the next 31st reaches.
      {"40 days", Utc(2026, 11, 8), Utc(2026, 12, 18),
       [] {
         std::set<int> s{Month(12)};
         for (int d = 1; d <= 30; ++d) s.insert(Day(d));
         return s;
       }()},
      {"a year gap", Utc(2025, 6, 10), Utc(2026, 6, 12),
       [] {
         std::set<int> s;
         for (int i = 0; i < 42; ++i) s.insert(i);
         s.insert(kThirtyFirstSlot);
         return s;
       }()},
      {"never logged in", 0, Utc(2026, 6, 12),
       [] {
         std::set<int> s;
         for (int i = 0; i <= kThirtyFirstSlot; ++i) s.insert(i);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stamp left by the previous case would take the place of the last login as the starting
    // point, so each case begins without stamps and with a new record.
    ForgetStatisticsStamps();
    FreeAllAccounts();
    CAccount* rec = Make("g", UG_GROUP);
    FillAll(*rec, 7);
    rec->m_LastLogin = static_cast<uint32_t>(c.lastLogin);
    SetClock(c.now);
    RotateStatistics(*rec);
    std::set<int> expected = c.cleared;
    EXPECT_EQ(Cleared(*rec, 7), expected);
  }
}

// Resolution every 600 seconds of a user who logged in the day before and
// keeps transferring must not lose what was booked.
TEST_F(Statistics, PeriodicResolutionKeepsEverythingBooked) {
  SetClock(Utc(2026, 12, 16, 22));
  CAccount* u = Chain();
  u->RecordLogin();
  uint32_t expected[31] = {};
  time_t t = Now();
  // 180 bookings: 12 on the 16th from 22:00, 144 on the 17th and 24 on the 18th.
  for (int step = 0; step < 6 * 30; ++step) {  // 30 hours in steps of 10 minutes
    SetClock(t + step * 600);
    RecordDownload(*u, 2048);
    struct tm tmv {};
    time_t now = Now();
    gmtime_r(&now, &tmv);
    ++expected[tmv.tm_mday];
    // The last login stays on the 16th all the time. A rotation that started from it at each
    // resolution would empty the 17th again and again, so it has to remember how far it has
    // already come.
    ResolveAllUsers();
  }
  for (CAccount* level : u->m_pChain) {
    SCOPED_TRACE(level->m_Name);
    for (int d : {16, 17, 18}) {
      EXPECT_EQ(level->m_FileStats[Day(d)].down, expected[d]) << d;
      // Each download of 2048 bytes books 3 KB.
      EXPECT_EQ(level->m_KBStats[Day(d)].down, expected[d] * 3) << d;
    }
    EXPECT_EQ(level->m_FileStats[Month(12)].down, 180u);
    EXPECT_EQ(level->m_History.m_FilesDownloaded, 180);
  }
  // A booking a month later starts the day afresh.
  SetClock(Utc(2027, 1, 17));
  // A month has passed, so the days between are stale: the 17th restarts at 1 and the 16th is
  // empty, while December keeps its 180.
  RecordDownload(*u, 1);
  EXPECT_EQ(u->m_FileStats[Day(17)].down, 1u);
  EXPECT_EQ(u->m_FileStats[Day(16)].down, 0u);
  EXPECT_EQ(u->m_FileStats[Month(12)].down, 180u);
  EXPECT_EQ(u->m_FileStats[Month(1)].down, 1u);
}

// After a load, group and default records rotate from the last login they
// were saved with, even when a login moves it before their first booking.
TEST_F(Statistics, LoadedGroupIsRotatedBeforeALoginMovesItsLastLogin) {
  SetClock(Utc(2026, 11, 18));
  CAccount* u = Chain();
  u->RecordLogin();
  RecordDownload(*u, 1);
  ASSERT_TRUE(SaveAccounts());
  FreeAllAccounts();
  // Forgetting the stamps and freeing the accounts imitates a restart, after which the saved last
  // login is all that tells how old the slots are.
  ForgetStatisticsStamps();

  SetClock(Utc(2026, 12, 18));
  ASSERT_TRUE(LoadAccounts());
  // FreeAllAccounts has released the earlier records, so the pointer must be looked up again.
  u = FindAccount("joe", UG_USER, false);
  ASSERT_NE(u, nullptr);
  // The login sets the last login to today. If the group's rotation started from there, the
  // booking of 18 November would remain in the day slot and the next one would make it 2.
  u->RecordLogin();
  RecordDownload(*u, 1);
  for (CAccount* level : u->m_pChain) {
    SCOPED_TRACE(level->m_Name);
    EXPECT_EQ(level->m_FileStats[Day(18)].down, 1u);
    EXPECT_EQ(level->m_FileStats[Month(11)].down, 1u);
    EXPECT_EQ(level->m_FileStats[Month(12)].down, 1u);
    EXPECT_EQ(level->m_History.m_FilesDownloaded, 2);
  }
}

TEST_F(Statistics, SaveAndLoadOnTheSameDayKeepTheRings) {
  SetClock(Utc(2026, 12, 18, 9));
  CAccount* u = Chain();
  u->RecordLogin();
  RecordUpload(*u, 4096);
  // Copies are taken because the record itself does not survive FreeAllAccounts.
  StatRing files = u->m_FileStats, kb = u->m_KBStats;
  ASSERT_TRUE(SaveAccounts());
  FreeAllAccounts();
  ForgetStatisticsStamps();
  SetClock(Utc(2026, 12, 18, 15));
  ASSERT_TRUE(LoadAccounts());
  u = FindAccount("joe", UG_USER, false);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->m_FileStats, files);
  EXPECT_EQ(u->m_KBStats, kb);
}

// Which slots a span reads: each slot alone holds 1 and the sum shows it.
TEST_F(Statistics, SpanSumsReadCalendarDaysAndMonths) {
  // A week is seven calendar days back, following the true length of the previous month: from 3
  // March 2026 it continues with 28 February, from 3 August with the 31st in its own slot. Months
  // wrap the same way from January to December.
  const struct {
    const char* name;
    time_t now;
    bool days;
    int count;
    std::set<int> slots;
  } cases[] = {
      {"week on the 3rd after 30 days",
       Utc(2026, 5, 3),
       true,
       7,
       {Day(3), Day(2), Day(1), Day(30), Day(29), Day(28), Day(27)}},
      {"week on the 3rd after February",
       Utc(2026, 3, 3),
       true,
       7,
       {Day(3), Day(2), Day(1), Day(28), Day(27), Day(26), Day(25)}},
      {"week on the 3rd after a 31st",
       Utc(2026, 8, 3),
       true,
       7,
       {Day(3), Day(2), Day(1), kThirtyFirstSlot, Day(30), Day(29), Day(28)}},
      {"week on the 31st",
       Utc(2026, 7, 31),
       true,
       7,
       {kThirtyFirstSlot, Day(30), Day(29), Day(28), Day(27), Day(26), Day(25)}},
      {"one month", Utc(2026, 7, 31), false, 1, {Month(7)}},
      {"three months in February", Utc(2026, 2, 10), false, 3, {Month(2), Month(1), Month(12)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> read;
    for (int s = 0; s < kStatSlots; ++s) {
      StatRing ring{};
      // Only one slot is filled on each pass, so a sum above 0 proves that the span reads this
      // slot. The upload value of 2 shows that both halves are added up from the same slots.
      ring[s] = StatSlot{1, 2};
      StatSlot sum = SumStatSpan(ring, c.days, c.count, c.now);
      if (sum.down) read.insert(s);
      EXPECT_EQ(sum.up, 2 * sum.down);
    }
    EXPECT_EQ(read, c.slots);
  }
  StatRing all{};
  // Twelve months of 1 give 12, which also shows that no day slot is mixed in. The uploads stop at
  // the 32-bit maximum.
  for (auto& s : all) s = StatSlot{1, UINT32_MAX};
  EXPECT_EQ(SumStatSpan(all, false, 12, Utc(2026, 2, 10)), (StatSlot{12, UINT32_MAX}));
}

}  // namespace

// Shared fixture of the report tests: a temporary site, empty account lists,
// UTC as the local time zone and a clock that tests set to a calendar time.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../accounts/accounts_fixture.h"
#include "accounts/account.h"
#include "core/ports.h"
#include "platform/clock.h"
#include "reports/statistics.h"

// Seconds of a UTC calendar time.
inline time_t Utc(int year, int month, int day, int hour = 12, int minute = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return timegm(&t);
}

// Moves the server clock so that Now() is t (give or take the seconds the
// test runs; tests use times far from midnight).
inline void SetClock(time_t t) {
  ResetClockForTest();
  AdvanceClockForTest(static_cast<long>(t - time(nullptr)));
}

class ReportsTest : public AccountsTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    AccountsTest::SetUp();
    ForgetStatisticsStamps();
    InstallStatisticsPort();
  }
  void TearDown() override {
    AccountsTest::TearDown();
    ForgetStatisticsStamps();
    Ports().rotateStatistics = nullptr;
    ResetClockForTest();
  }

  // A user in the group and class (which are created when missing).
  static CAccount* MakeUser(const std::string& name, const std::string& group,
                            const std::string& cls) {
    if (!group.empty() && !FindAccount(group, UG_GROUP, true)) Make(group, UG_GROUP);
    if (!cls.empty() && !FindAccount(cls, UG_CLASS, true)) Make(cls, UG_CLASS);
    CAccount* u = Make(name, UG_USER);
    u->m_Security.m_GroupName = group;
    u->m_Security.m_ClassName = cls.empty() ? kUseDefaultClass : cls;
    return u;
  }
};

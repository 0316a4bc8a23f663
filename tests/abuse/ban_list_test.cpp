// The bookkeeping of abuse control without a server: scores within the
// window, the ban lengths of repeats, the ban file's text, the per-address
// limits and the address keys.
#include "control/ban_list.h"

#include <gtest/gtest.h>

#include "control/address_limits.h"

namespace {

const CBanList::Policy kPolicy{3, 600, 900};

TEST(BanList, EventsWithinTheWindowBanAtTheThreshold) {
  CBanList bans;
  EXPECT_EQ(bans.Score("192.0.2.1", 1000, kPolicy), CBanList::kCounted);
  EXPECT_EQ(bans.Score("192.0.2.1", 1300, kPolicy), CBanList::kCounted);
  // The first event has left the window by 1600: still two.
  EXPECT_EQ(bans.Score("192.0.2.1", 1600, kPolicy), CBanList::kCounted);
  EXPECT_EQ(bans.Score("192.0.2.2", 1601, kPolicy), CBanList::kCounted);
  EXPECT_EQ(bans.Score("192.0.2.1", 1601, kPolicy), CBanList::kBannedNow);
  EXPECT_TRUE(bans.Banned("192.0.2.1", 2500));
  EXPECT_FALSE(bans.Banned("192.0.2.1", 2501));
  EXPECT_FALSE(bans.Banned("192.0.2.2", 1601));
  EXPECT_EQ(bans.Score("192.0.2.1", 1700, kPolicy), CBanList::kAlreadyBanned);
  CBanList::Ban b;
  ASSERT_TRUE(bans.Find("192.0.2.1", b));
  EXPECT_EQ(b.score, 3);
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(b.until, 2501);
  EXPECT_EQ(bans.ActiveBans(), 1u);
  EXPECT_EQ(bans.Expire(2500), std::vector<std::string>{});
  EXPECT_EQ(bans.Expire(2501), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(bans.ActiveBans(), 0u);
  // The score starts again from nothing after a ban; switched off, nothing counts.
  EXPECT_EQ(bans.Score("192.0.2.1", 2600, kPolicy), CBanList::kCounted);
  EXPECT_EQ(bans.Score("192.0.2.1", 2600, {0, 600, 900}), CBanList::kOff);
}

TEST(BanList, RepeatBansDoubleUpToTheCapAndAreForgottenAfterADay) {
  CBanList bans;
  const CBanList::Policy once{1, 60, 100};
  time_t t = 10000;
  for (time_t expected : {100, 200, 400, 800, 1600, 3200, 6400, 6400}) {
    ASSERT_EQ(bans.Score("198.51.100.7", t, once), CBanList::kBannedNow);
    CBanList::Ban b;
    ASSERT_TRUE(bans.Find("198.51.100.7", b));
    EXPECT_EQ(b.until - t, expected);
    t = b.until;
    bans.Expire(t);
    bans.Prune(t, 60);  // the repeat count is remembered meanwhile
  }
  t += CBanList::kRepeatMemory + 1;
  bans.Prune(t, 60);
  ASSERT_EQ(bans.Score("198.51.100.7", t, once), CBanList::kBannedNow);
  EXPECT_EQ(bans.Bans(t).at(0).until - t, 100);
  EXPECT_EQ(bans.Bans(t).at(0).count, 1);
  EXPECT_EQ(CBanList::BanLength(30 * 86400, 6), CBanList::kLongestBan);
}

TEST(BanList, LiftEndsTheBanAndForgetsTheRepeats) {
  CBanList bans;
  const CBanList::Policy once{1, 60, 100};
  bans.Score("203.0.113.9", 0, once);
  bans.Expire(100);
  bans.Score("203.0.113.9", 200, once);  // a repeat: 200 s
  EXPECT_TRUE(bans.Lift("203.0.113.9"));
  EXPECT_FALSE(bans.Banned("203.0.113.9", 201));
  EXPECT_FALSE(bans.Lift("203.0.113.9"));
  EXPECT_EQ(bans.ActiveBans(), 0u);
  bans.Score("203.0.113.9", 300, once);
  EXPECT_EQ(bans.Bans(300).at(0).until, 400);
}

TEST(BanList, FileTextSurvivesARestartAndDamagedOrEndedLinesAreDropped) {
  CBanList before;
  before.Score("192.0.2.1", 5000, {1, 600, 900});
  before.Score("2001:db8:1:2::/64", 5100, {1, 600, 300});
  // The monotonic clock of the next run starts elsewhere; the wall clock went on.
  std::string text = before.Text(5200, 1'800'000'000);
  CBanList after;
  int damaged = -1, expired = -1;
  after.Load(text, 77, 1'800'000'050, &damaged, &expired);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(expired, 0);
  std::vector<CBanList::Ban> bans = after.Bans(77);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].address, "2001:db8:1:2::/64");
  EXPECT_EQ(bans[0].until, 77 + 200 - 50);
  EXPECT_EQ(bans[1].address, "192.0.2.1");
  EXPECT_EQ(bans[1].until, 77 + 700 - 50);
  EXPECT_EQ(bans[1].count, 1);
  EXPECT_EQ(bans[1].score, 1);

  const char raw[] =
      "# comment\r\n"
      "\n"
      "192.0.2.5 1800000900 2 4\r\n"
      "garbage\n"
      "unknown 1800000900 1 3\n"
      "192.0.2.6 soon 1 3\n"
      "192.0.2.7 1800000900 0 3\n"
      "2001:db8::5 1800000900 1 3\n"  // an IPv6 ban is written as its /64
      "010.0.0.1 1800000900 1 3\n"
      "192.0.2.8 1800000900 1 3 extra\n"
      "192.0.2.9 1700000000 1 3\n"   // ended
      "192.0.2.10 4000000000 1 3\n"  // beyond the longest ban: cut
      "\x00\xff\xfe\n";
  std::string damagedText(raw, sizeof raw - 1);
  after.Load(damagedText, 1000, 1'800'000'000, &damaged, &expired);
  EXPECT_EQ(damaged, 8);
  EXPECT_EQ(expired, 1);
  bans = after.Bans(1000);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].address, "192.0.2.5");
  EXPECT_EQ(bans[0].count, 2);
  EXPECT_EQ(bans[0].score, 4);
  EXPECT_EQ(bans[1].address, "192.0.2.10");
  EXPECT_EQ(bans[1].until, 1000 + CBanList::kLongestBan);
}

TEST(AddressLimits, RefuseBeyondEachLimitAndCountWhatEnds) {
  CAddressLimits limits;
  EXPECT_EQ(limits.Admit("192.0.2.1", 2, 0, 100), CAddressLimits::kAdmitted);
  EXPECT_EQ(limits.Admit("192.0.2.1", 2, 0, 100), CAddressLimits::kAdmitted);
  EXPECT_EQ(limits.Admit("192.0.2.1", 2, 0, 100), CAddressLimits::kTooMany);
  EXPECT_EQ(limits.Admit("192.0.2.2", 2, 0, 100), CAddressLimits::kAdmitted);
  limits.Release("192.0.2.1");
  EXPECT_EQ(limits.Open("192.0.2.1"), 1);
  EXPECT_EQ(limits.Admit("192.0.2.1", 2, 0, 101), CAddressLimits::kAdmitted);

  // Three a minute: the window is the current second and the 59 before it.
  for (time_t t : {1000, 1010, 1030}) {
    EXPECT_EQ(limits.Admit("198.51.100.1", 0, 3, t), CAddressLimits::kAdmitted) << t;
    limits.Release("198.51.100.1");
  }
  EXPECT_EQ(limits.Admit("198.51.100.1", 0, 3, 1059), CAddressLimits::kTooFast);
  EXPECT_EQ(limits.Admit("198.51.100.1", 0, 3, 1060), CAddressLimits::kAdmitted);
  limits.Release("198.51.100.1");
  EXPECT_EQ(limits.Admit("198.51.100.1", 0, 3, 1069), CAddressLimits::kTooFast);
  EXPECT_EQ(limits.Admit("198.51.100.1", 0, 3, 5000), CAddressLimits::kAdmitted);
  limits.Release("198.51.100.1");

  // Only addresses with connections open, or accepted within the minute, stay.
  limits.Prune(5059);
  EXPECT_EQ(limits.Entries(), 3u);
  limits.Prune(5060);
  EXPECT_EQ(limits.Entries(), 2u);
  EXPECT_EQ(limits.Open("192.0.2.1"), 2);
}

TEST(AddressKeys, OneKeyPerClientAndItsSlash64) {
  const struct {
    const char* peer;
    const char* key;
    bool loopback;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", false},
      {"::ffff:192.0.2.7", "192.0.2.7", false},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", false},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.9.8.7", "127.9.8.7", true},
      {"::1", "::/64", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::2", "::/64", false},
      {"128.0.0.1", "128.0.0.1", false},
      {"unknown", "unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressKey(c.peer), c.key) << c.peer;
    EXPECT_EQ(IsLoopbackAddress(c.peer), c.loopback) << c.peer;
  }
}

}  // namespace

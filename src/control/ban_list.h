// Automatic bans: every client address (an AddressKey) has a score, the
// count of its failed logins, refused commands and protocol violations
// within a window of seconds; when the score reaches the threshold the
// address is banned for a time that doubles with each repeat ban. The list
// is bookkeeping only: the caller gives the times (MonoNow()), decides what
// scores and what a ban refuses. Its text form keeps the ends of the bans as
// wall times, so that they survive a restart.
#pragma once
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class CBanList {
 public:
  struct Policy {
    int threshold = 0;  // score that bans; 0 or less: nothing is scored
    int window = 600;   // seconds an event counts
    int banTime = 900;  // seconds of a first ban
  };
  enum Outcome {
    kOff,            // scoring is off and the address is not banned
    kCounted,        // the score went up, below the threshold
    kBannedNow,      // this event reached the threshold: the ban starts
    kAlreadyBanned,  // the address is banned already; nothing was counted
  };
  // A ban as the console shows it.
  struct Ban {
    std::string address;
    int score = 0;     // the score that started it
    int count = 0;     // 1 for a first ban, 2 for the first repeat, ...
    time_t until = 0;  // its end, on the caller's clock
  };

  // Repeat bans double from the ban time, at most kMaxDoublings times and
  // never beyond kLongestBan. An address whose last ban ended more than
  // kRepeatMemory ago starts again from a first ban.
  static constexpr int kMaxDoublings = 6;
  static constexpr time_t kLongestBan = 365L * 24 * 3600;
  static constexpr time_t kRepeatMemory = 24L * 3600;
  // Highest threshold: a higher one counts as this (the list keeps at most
  // this many event times per address).
  static constexpr int kMaxThreshold = 1000;
  // The length of a ban after earlierBans bans of the same address.
  static time_t BanLength(int banTime, int earlierBans);

  // One event of key at now.
  Outcome Score(const std::string& key, time_t now, const Policy& p);
  // Whether key is banned at now.
  bool Banned(const std::string& key, time_t now) const;
  // The ban of key in force; false when there is none.
  bool Find(const std::string& key, Ban& out) const;
  // Ends key's ban and forgets its score and repeats; false when key is not
  // banned.
  bool Lift(const std::string& key);
  // The bans in force, the soonest end first.
  std::vector<Ban> Bans(time_t now) const;
  // Ends the bans whose time ran out by now; their addresses.
  std::vector<std::string> Expire(time_t now);
  // Forgets scores older than window and addresses with nothing left to
  // remember.
  void Prune(time_t now, int window);
  // Bans in force (as of the last Expire).
  size_t ActiveBans() const { return m_Active.size(); }
  void Clear();

  // The ban file: a comment, then one line per ban in force,
  // "ADDRESS END BANS SCORE" with END in seconds since 1970 (wallNow is the
  // wall time that corresponds to now).
  std::string Text(time_t now, time_t wallNow) const;
  // Replaces the list with the bans of text that are still in force; lines
  // that cannot be read are counted in *damaged, bans that ended in
  // *expired. A ban that would last beyond kLongestBan is cut to it.
  void Load(std::string_view text, time_t now, time_t wallNow, int* damaged, int* expired);

 private:
  struct Record {
    std::vector<time_t> events;  // times of the events within the window, oldest first
    time_t until = 0;            // end of the ban in force; 0: none
    time_t lastEnd = 0;          // end of the last ban
    int bans = 0;                // bans of this address so far
    int score = 0;               // the score that started the ban in force
  };
  void StartBan(const std::string& key, Record& r, time_t until);
  std::unordered_map<std::string, Record> m_Records;
  std::set<std::pair<time_t, std::string>> m_Active;  // (end, key) of each ban in force
};

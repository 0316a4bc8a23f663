// Abuse control of the control connections: the per-address limits and the
// automatic bans (settings in section "Network"), applied to a connection
// once its client address is known; the events that raise an address's
// score; the ban file of the working directory. Main thread only. Every
// check looks up its address in a hash map: nothing here walks the users.
// Loopback clients are neither scored nor refused as banned unless "Ban
// Loopback" is 1; the limits apply to every address.
#pragma once
#include <ctime>
#include <string>
#include <vector>

class CUserSock;

// The ban file, in the working directory.
inline constexpr const char* kBanFile = "bans.txt";
// The reply text (with 421) that refuses and ends a banned client's connection.
inline constexpr const char* kBannedText = "Your address is banned for a while. Try again later.";
inline constexpr const char* kTooManyText = "Too many connections from your address.";
inline constexpr const char* kTooFastText =
    "Too many connections from your address in the last minute.";
// Refused commands a connection may have before each further one scores
// (clients probe for extensions before they log in).
inline constexpr int kFreeRefusals = 5;

// What raises a score, one point each.
enum class Abuse {
  FailedLogin,        // a wrong password or e-mail address, PASS without a known user
  RefusedCommand,     // an unknown verb, a command before login, a user name refused
  ProtocolViolation,  // an over-long line, a line that is no command, a bad PROXY header
};

// Checks a connection whose client address (u.m_PeerAddr) has just become
// known, before anything is sent to it: a banned address, one with
// "Max Connections Per IP" connections open or "Max Connections Per IP Per
// Minute" accepted within the last minute is refused with one 421 reply and
// a LOG_SECURITY line, and the connection closes (false). Otherwise true;
// the connection then counts for its address until it is destroyed.
bool AdmitConnection(CUserSock& u);
// The connection is being destroyed: it no longer counts for its address.
void ConnectionGone(CUserSock& u);
// One event of kind on u raises the score of u's address (RefusedCommand
// only beyond the first kFreeRefusals of u). True when the address is
// banned, by this event or before: the caller ends the connection with 421
// kBannedText instead of its usual answer.
bool NoteAbuse(CUserSock& u, Abuse kind);
// The same for an address whose connection is gone.
bool NoteAbuseFrom(const std::string& peerAddr, Abuse kind);
// A refusal that scores: replies code and text, or, when the address is
// banned, 421 kBannedText and closes. The result is the handlers' one
// (false once the connection closes).
bool RefuseScored(CUserSock& u, Abuse kind, int code, const std::string& text);

// Reads the ban file at start: bans still in force come back, ended ones
// are dropped; a damaged file is logged and written anew. Never fails.
void LoadBans();
// The one-second tick: ends bans whose time is over, forgets quiet
// addresses now and then, writes the ban file when it changed.
void AbuseControlTick();
// Writes the ban file when it changed (at exit).
void SaveBansIfChanged();

// A ban as the console lists it.
struct BanEntry {
  std::string address;  // the AddressKey
  int score = 0;        // the score that started the ban
  int count = 0;        // 1 for a first ban, 2 for the first repeat, ...
  time_t until = 0;     // its end, wall time
  long seconds = 0;     // seconds left
};
// The bans in force, the soonest end first.
std::vector<BanEntry> ListBans();
// Lifts the ban of address (as listed) and forgets its score and repeats,
// with a LOG_SECURITY line; false when it is not banned.
bool LiftBan(const std::string& address);

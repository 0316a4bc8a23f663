// Abuse control: the limits and bans applied to new connections, scoring,
// and the ban file, written through the replacing save at the one-second
// tick after a change (never more than once a second).
#include "control/abuse_control.h"

#include <fmt/printf.h>

#include <cstring>

#include "control/address_limits.h"
#include "control/ban_list.h"
#include "control/user_sock.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {
CAddressLimits g_Limits;
CBanList g_Bans;
bool g_BansChanged = false;
time_t g_LastPrune = 0;
time_t g_SaveFailedAt = 0;  // MonoNow() of the last failed save; retried a minute later
bool g_SaveSkipLogged = false;

// Addresses forgotten and bans expired are looked at this often (seconds).
constexpr time_t kPruneInterval = 60;

bool Bannable(const std::string& peerAddr) {
  return g_Network.banLoopback == 1 || !IsLoopbackAddress(peerAddr);
}

void BansChanged() {
  g_BansChanged = true;
  g_Counters.bansActive = static_cast<int64_t>(g_Bans.ActiveBans());
}

const char* EventName(Abuse kind) {
  switch (kind) {
    case Abuse::FailedLogin:
      return "a failed login";
    case Abuse::RefusedCommand:
      return "a refused command";
    case Abuse::ProtocolViolation:
      return "a protocol violation";
  }
  return "";
}

void Log(CUserSock* u, int category, const std::string& text) {
  if (u)
    u->LogMsg(category, text.c_str());
  else
    LogMsg(category, text);
}

// Scores one event of peerAddr; logs through u when given. True when the
// address is banned.
bool Score(const std::string& peerAddr, Abuse kind, CUserSock* u) {
  if (g_Network.banThreshold <= 0 && g_Bans.ActiveBans() == 0) return false;
  if (!Bannable(peerAddr)) return false;
  time_t now = MonoNow();
  std::string key = AddressKey(peerAddr);
  CBanList::Policy policy{g_Network.banThreshold, g_Network.banWindow, g_Network.banTime};
  CBanList::Outcome outcome = g_Bans.Score(key, now, policy);
  if (outcome == CBanList::kBannedNow) {
    BansChanged();
    CBanList::Ban ban;
    g_Bans.Find(key, ban);
    Log(u, LOG_SECURITY,
        fmt::sprintf("NoteAbuse(): %s banned for %ld seconds (ban %d): score %d within %d "
                     "seconds, the last one %s.",
                     key, static_cast<long>(ban.until - now), ban.count, ban.score,
                     g_Network.banWindow, EventName(kind)));
  }
  return outcome == CBanList::kBannedNow || outcome == CBanList::kAlreadyBanned;
}

// 421 with the ban text and the close of a connection whose address is banned.
bool CloseBanned(CUserSock& u) {
  if (u.Closing()) return false;
  u.LogMsg(LOG_SECURITY, "The client's address is banned. Connection closed.");
  return u.CloseAfterReply(421, kBannedText);
}

// Refuses a new connection with one 421 reply and a security line.
bool Refuse(CUserSock& u, const char* reply, const std::string& why) {
  u.LogMsg(LOG_SECURITY, ("AdmitConnection(): " + why + " Connection refused.").c_str());
  return u.CloseAfterReply(421, reply);
}
}  // namespace

bool AdmitConnection(CUserSock& u) {
  const NetworkValues& n = g_Network;
  bool limits = n.maxConnectionsPerIp > 0 || n.maxConnectionsPerIpPerMinute > 0;
  if (!limits && g_Bans.ActiveBans() == 0) return true;
  time_t now = MonoNow();
  std::string key = AddressKey(u.m_PeerAddr);
  if (g_Bans.ActiveBans() && Bannable(u.m_PeerAddr) && g_Bans.Banned(key, now))
    return Refuse(u, kBannedText, key + " is banned.");
  if (!limits) return true;
  switch (g_Limits.Admit(key, n.maxConnectionsPerIp, n.maxConnectionsPerIpPerMinute, now)) {
    case CAddressLimits::kAdmitted:
      u.m_LimitKey = key;
      u.m_LimitCounted = true;
      return true;
    case CAddressLimits::kTooMany:
      return Refuse(u, kTooManyText,
                    fmt::sprintf("%s has %d connections open (Max Connections Per IP).", key,
                                 n.maxConnectionsPerIp));
    case CAddressLimits::kTooFast:
      break;
  }
  return Refuse(u, kTooFastText,
                fmt::sprintf("%s had %d connections within the last minute (Max Connections Per "
                             "IP Per Minute).",
                             key, n.maxConnectionsPerIpPerMinute));
}

void ConnectionGone(CUserSock& u) {
  if (!u.m_LimitCounted) return;
  u.m_LimitCounted = false;
  g_Limits.Release(u.m_LimitKey);
}

bool NoteAbuse(CUserSock& u, Abuse kind) {
  if (kind == Abuse::RefusedCommand && ++u.m_Refusals <= kFreeRefusals) return false;
  return Score(u.m_PeerAddr, kind, &u);
}

bool NoteAbuseFrom(const std::string& peerAddr, Abuse kind) {
  return Score(peerAddr, kind, nullptr);
}

bool RefuseScored(CUserSock& u, Abuse kind, int code, const std::string& text) {
  if (NoteAbuse(u, kind)) return CloseBanned(u);
  return u.SendCtrlMsg(code, text);
}

void LoadBans() {
  g_Bans.Clear();
  g_Limits.Clear();
  g_BansChanged = false;
  g_SaveFailedAt = 0;
  g_SaveSkipLogged = false;
  g_LastPrune = MonoNow();
  std::string text;
  if (FsExists(kBanFile)) {
    if (!FsReadWholeFile(kBanFile, text)) {
      LogMsg(LOG_ERROR, fmt::sprintf("LoadBans(): %s cannot be read (%s). It is written anew.",
                                     kBanFile, std::strerror(FsLastErrno())));
      g_BansChanged = true;
    }
    int damaged = 0, expired = 0;
    g_Bans.Load(text, MonoNow(), Now(), &damaged, &expired);
    if (damaged)
      LogMsg(LOG_ERROR,
             fmt::sprintf("LoadBans(): %s is damaged: %d line(s) could not be read and were "
                          "dropped. It is written anew.",
                          kBanFile, damaged));
    if (damaged || expired) g_BansChanged = true;
    if (g_Bans.ActiveBans())
      LogMsg(LOG_SECURITY, fmt::sprintf("LoadBans(): %d address(es) banned.", g_Bans.ActiveBans()));
  }
  g_Counters.bansActive = static_cast<int64_t>(g_Bans.ActiveBans());
}

void SaveBansIfChanged() {
  if (!g_BansChanged) return;
  if (!WorkDirWritable(kBanFile)) {
    if (!g_SaveSkipLogged)
      LogMsg(LOG_SECURITY,
             "SaveBans(): The working directory has been moved or replaced. Skipping update.");
    g_SaveSkipLogged = true;
    return;
  }
  g_SaveSkipLogged = false;
  FsReplaceOptions opt;
  opt.perm = 0600;
  FsReplaceError error;
  if (FsReplaceFile(kBanFile, g_Bans.Text(MonoNow(), Now()), opt, &error)) {
    g_BansChanged = false;
    g_SaveFailedAt = 0;
    return;
  }
  if (!g_SaveFailedAt)
    LogMsg(LOG_ERROR, fmt::sprintf("SaveBans(): %s cannot be written: %s. Trying again later.",
                                   kBanFile, error.Text()));
  g_SaveFailedAt = MonoNow();
}

void AbuseControlTick() {
  time_t now = MonoNow();
  for (const std::string& key : g_Bans.Expire(now)) {
    LogMsg(LOG_SECURITY, fmt::sprintf("AbuseControlTick(): The ban of %s has ended.", key));
    BansChanged();
  }
  if (now - g_LastPrune >= kPruneInterval) {
    g_Bans.Prune(now, g_Network.banWindow);
    g_Limits.Prune(now);
    g_LastPrune = now;
  }
  if (g_BansChanged && (!g_SaveFailedAt || now - g_SaveFailedAt >= kPruneInterval))
    SaveBansIfChanged();
}

std::vector<BanEntry> ListBans() {
  time_t now = MonoNow(), wall = Now();
  std::vector<BanEntry> out;
  for (const CBanList::Ban& b : g_Bans.Bans(now))
    out.push_back(
        {b.address, b.score, b.count, wall + (b.until - now), static_cast<long>(b.until - now)});
  return out;
}

bool LiftBan(const std::string& address) {
  if (!g_Bans.Lift(address)) return false;
  LogMsg(LOG_SECURITY,
         fmt::sprintf("LiftBan(): The ban of %s was lifted in the console.", address));
  BansChanged();
  return true;
}

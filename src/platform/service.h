// Running as a system service: the one-way switch from root to the
// service's user, and the state messages to the service manager (systemd's
// notification socket, spoken directly: one datagram per message).
#pragma once
#include <string>
#include <vector>

// A user and an optional group, as "user" or "user:group" names them.
struct RunAsName {
  std::string user;
  std::string group;  // empty: the user's primary group
};
// Parses "user" or "user:group". False with a message for an empty text or
// part, a second ":", blanks or control characters.
bool ParseRunAs(const std::string& text, RunAsName& name, std::string& error);

// The ids a RunAsName stands for.
struct RunAsIds {
  std::string user;
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // supplementary groups, gid among them
};
// Looks the names up in the system's user and group databases (a name of
// digits only that names no entry is taken as a numeric id). The groups are
// the user's memberships with gid added. False with a message naming what
// was not found.
bool LookUpRunAs(const RunAsName& name, RunAsIds& ids, std::string& error);

// Switches the whole process to ids for good: supplementary groups, group,
// then user (real, effective and saved ids), and no new privileges from
// then on. With keepBindService the capability to bind ports below 1024 is
// kept as the only one (as the service unit grants it); every other
// capability is gone. False with a message when any step fails or the
// result does not hold (root could be regained): the process must then end.
// Call it before any thread starts: capabilities belong to each thread.
bool SwitchUser(const RunAsIds& ids, bool keepBindService, std::string& error);

// The effective user id of the process.
unsigned EffectiveUid();

// Sends state ("READY=1", "STOPPING=1", "STATUS=...", lines joined by "\n")
// to the service manager named by NOTIFY_SOCKET (a path, or "@name" for an
// abstract socket). False when there is none or the datagram cannot be sent.
bool NotifyServiceManager(const std::string& state);

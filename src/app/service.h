// The user a start runs as: a server started as root switches to "Run As"
// (section [Service]) before it touches the working directory, or refuses
// to serve as root unless "Allow Root" says so. The switch keeps only the
// capability to bind ports below 1024, so the listeners, bound later, still
// get port 21, and every file the server makes belongs to the service user.
#pragma once
#include <functional>
#include <string>

#include "core/settings.h"
#include "platform/service.h"

// What a start does about its user.
struct UserPlan {
  enum Action { kStay, kSwitch, kRefuse };
  Action action = kStay;
  RunAsIds ids;         // kSwitch: whom to become
  std::string message;  // kRefuse: why (for stderr); kStay: a warning to log, or empty
};

using RunAsLookUp = std::function<bool(const RunAsName&, RunAsIds&, std::string&)>;

// Decides from the effective user id and the settings. serving is false
// for the accounts tool, which may run as root (it then switches when
// "Run As" is set, so the files it writes belong to the service user).
// lookUp resolves the names (LookUpRunAs for the process).
UserPlan PlanUser(unsigned euid, const ServiceValues& service, bool serving,
                  const RunAsLookUp& lookUp);

// PlanUser for this process with g_Service, carried out. False (the reason
// on stderr) when the start must end. What happened (a switch, a warning)
// is kept for LogPendingUserLine.
bool TakeServiceUser(bool serving);
// Logs the line of the last TakeServiceUser, if any (once the log exists).
void LogPendingUserLine();

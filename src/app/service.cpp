// The start's user: stay, switch to "Run As", or refuse to serve as root.
#include "app/service.h"

#include <cstdio>

#include "log/log.h"

namespace {
constexpr const char* kRunAs = "\"Run As\" in section [Service]";
// The line to log once the log exists, and its categories.
std::string g_PendingLine;
int g_PendingCategory = 0;
}  // namespace

UserPlan PlanUser(unsigned euid, const ServiceValues& service, bool serving,
                  const RunAsLookUp& lookUp) {
  UserPlan plan;
  const bool root = euid == 0;
  if (service.runAs.empty()) {
    if (root && serving && !service.allowRoot) {
      plan.action = UserPlan::kRefuse;
      plan.message = std::string("vireo: refusing to serve as root. Set ") + kRunAs + " of " +
                     kSettingsFile +
                     " to the user to serve as (or \"Allow Root\" to 1 to serve as root).";
    } else if (root && serving) {
      plan.message = "The server runs as root (\"Allow Root\" is set).";
    }
    return plan;
  }
  RunAsName name;
  std::string error;
  if (!ParseRunAs(service.runAs, name, error) || !lookUp(name, plan.ids, error)) {
    plan.action = UserPlan::kRefuse;
    plan.message = std::string("vireo: ") + kRunAs + ": " + error;
    return plan;
  }
  if (plan.ids.uid == 0 && serving && !service.allowRoot) {
    plan.action = UserPlan::kRefuse;
    plan.message = std::string("vireo: ") + kRunAs + " names root; refusing to serve as root.";
    return plan;
  }
  if (root) {
    plan.action = plan.ids.uid == 0 ? UserPlan::kStay : UserPlan::kSwitch;
  } else if (plan.ids.uid != euid) {
    plan.message = std::string(kRunAs) + " (" + service.runAs +
                   ") is not applied: the server was not started as root.";
  }
  return plan;
}

bool TakeServiceUser(bool serving) {
  g_PendingLine.clear();
  UserPlan plan = PlanUser(EffectiveUid(), g_Service, serving, LookUpRunAs);
  if (plan.action == UserPlan::kRefuse) {
    std::fprintf(stderr, "%s\n", plan.message.c_str());
    return false;
  }
  if (plan.action == UserPlan::kSwitch) {
    std::string error;
    if (!SwitchUser(plan.ids, serving, error)) {
      std::fprintf(stderr, "vireo: cannot switch to the user %s (%s): %s\n", plan.ids.user.c_str(),
                   kRunAs, error.c_str());
      return false;
    }
    g_PendingLine = "Switched to the user " + plan.ids.user + " (uid " +
                    std::to_string(plan.ids.uid) + ", gid " + std::to_string(plan.ids.gid) +
                    ") of " + kRunAs + ".";
    g_PendingCategory = LOG_SYSTEM;
    return true;
  }
  g_PendingLine = plan.message;
  g_PendingCategory = LOG_SYSTEM | LOG_WARNING;
  return true;
}

void LogPendingUserLine() {
  if (!g_PendingLine.empty()) LogMsg(g_PendingCategory, g_PendingLine);
  g_PendingLine.clear();
}

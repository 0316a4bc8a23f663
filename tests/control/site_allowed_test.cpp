// The SITE authorisation rule on the class lists.
#include <gtest/gtest.h>

#include "control/commands.h"
#include "core/hooks.h"
#include "core/settings.h"

namespace {
// Stand-ins for accounts: the hook reads the class name from the address.
char g_User, g_Admin, g_NoClass;

TEST(SiteAllowed, ClassListsAndEverybody) {
  Hooks().accountClassName = [](const CAccount& a) -> std::string {
    const void* p = &a;
    if (p == &g_User) return "user";
    if (p == &g_Admin) return "Sysadmin";
    return "";
  };
  auto* user = reinterpret_cast<const CAccount*>(&g_User);
  auto* admin = reinterpret_cast<const CAccount*>(&g_Admin);
  auto* none = reinterpret_cast<const CAccount*>(&g_NoClass);
  g_SiteAuth = DefaultSiteAuth();
  const struct {
    const char* verb;
    const CAccount* account;
    bool allowed;
  } cases[] = {
      {"WHO", user, true},    {"who", user, true},   {"KICK", user, false},
      {"MSG", user, true},    {"KICK", admin, true}, {"HELP", admin, false},
      {"ICON", admin, false}, {"MSG", none, false},  {"MSG", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SiteAllowed(c.verb, c.account), c.allowed) << c.verb;
  g_SiteAuth[0].classes = ";;Other;USER;";
  EXPECT_TRUE(SiteAllowed("MSG", user));
  g_SiteAuth[0].classes = "Other";
  EXPECT_FALSE(SiteAllowed("MSG", user));
  g_SiteAuth = DefaultSiteAuth();
  Hooks().accountClassName = nullptr;
}
}  // namespace

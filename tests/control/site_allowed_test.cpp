// The SITE authorisation rule on the class lists.
#include <gtest/gtest.h>

#include "control/commands.h"
#include "accounts/account.h"
#include "core/settings.h"

namespace {
// Checks SiteAllowed, which looks up a SITE verb in the global g_SiteAuth and compares its class
// list with the account's class record, m_pChain[2]. An account without a class, or a null
// account, is refused. The test edits the global list and restores the defaults at the end.
TEST(SiteAllowed, ClassListsAndEverybody) {
  // Users whose resolved class records are "user", "Sysadmin" and none.
  CAccount userClass, adminClass, userRec, adminRec, noClassRec;
  userClass.m_Name = "user";
  adminClass.m_Name = "Sysadmin";
  userRec.m_pChain[2] = &userClass;
  adminRec.m_pChain[2] = &adminClass;
  const CAccount* user = &userRec;
  const CAccount* admin = &adminRec;
  const CAccount* none = &noClassRec;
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
  // Entry 0 governs MSG. Classes are parted by semicolons, empty parts are skipped and case is
  // ignored, so USER matches the class "user".
  g_SiteAuth[0].classes = ";;Other;USER;";
  EXPECT_TRUE(SiteAllowed("MSG", user));
  g_SiteAuth[0].classes = "Other";
  EXPECT_FALSE(SiteAllowed("MSG", user));
  g_SiteAuth = DefaultSiteAuth();
}
}  // namespace

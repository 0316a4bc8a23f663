// The account reports and the bug report on a small database.
#include "reports/account_reports.h"

#include <fmt/printf.h>
#include <sys/stat.h>

#include "reports_fixture.h"
#include "accounts/paths.h"
#include "core/build_info.h"
#include "core/settings.h"

namespace {

// Builds one set of accounts whose users differ in class, group, password mode and login setting,
// so that a single report shows many cases side by side. The tests compare whole texts; a user
// added here, or a flag changed, alters the expected strings of several reports at once.
class AccountReports : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    CAccount* sys = Make("System", UG_DEFAULT);
    // The flag is negative: TS_NO means login is allowed. It gives the Y in column D, and alice,
    // who has no setting of her own, gets her final Y from it.
    sys->m_LoginDisabled = TS_NO;
    Make("Sysadmin", UG_CLASS);
    Make("User", UG_CLASS);

    CAccount* alice = MakeUser("alice", "staff", "User");
    alice->SetPassword(kSecret);
    // The entry flagged as root fills the "Root dir." column and the one flagged as home the "Home
    // dir." column. Users without such entries show a backslash and a slash instead.
    PathEntry root;
    root.m_Path = "c:\\ftp";
    root.m_Flags.m_Root = 1;
    root.m_Flags.m_Map = 1;
    InsertPathEntry(alice->Paths(), root);
    PathEntry home;
    home.m_Path = "c:\\ftp\\pub";
    home.m_Flags.m_Home = 1;
    InsertPathEntry(alice->Paths(), home);

    CAccount* bob = MakeUser("bob", "staff", "Sysadmin");
    bob->m_LoginDisabled = TS_NO;
    bob->SetPassword(kSecret);
    CAccount* carol = MakeUser("carol", "nogroup", "");  // no group, no class
    carol->m_Security.m_PasswordDisabled = 1;
    CAccount* dave = MakeUser("dave", "staff", "User");
    // Both flags together print as "Email (validiate)"; erin, with m_UseEmail alone, prints as
    // "Email".
    dave->m_Security.m_UseEmail = dave->m_Security.m_ValidateEmail = 1;
    // An explicit TS_YES on the user outweighs the default record: column U shows N and the final
    // column is N although D says Y.
    dave->m_LoginDisabled = TS_YES;
    CAccount* erin = MakeUser("erin", "staff", "Sysadmin");
    erin->m_Security.m_UseEmail = 1;
    // carol was created with this group, so deleting it leaves her naming a group that no longer
    // exists, which the reports show as [unassigned]. The deletion comes before ResolveAllUsers so
    // that she is resolved without it.
    DeleteAccount("nogroup", UG_GROUP);
    ResolveAllUsers();
    CreateUser("zed", UG_USER);  // uncommitted: in no report
  }

  // The S column of each user line of an access report, in order.
  static std::string ConsoleColumn(const std::string& report) {
    std::string column;
    // The searched text is the end of the dashed line and is 6 characters long, so pos lands on
    // the first user line.
    size_t pos = report.find("-  -\r\n") + 6;
    // The legend begins with an empty line, where end equals pos and the loop stops. Offset 49 is
    // the S column: three 15-character columns plus separators of 1, 1 and 2.
    for (size_t end; (end = report.find("\r\n", pos)) != std::string::npos && end > pos;
         pos = end + 2)
      column += report[pos + 49];
    return column;
  }

  static constexpr const char* kSecret = "s3cret-pass";
};

// Columns G and C show a dash for carol because she has no group or class that could hold a
// setting; a blank means the record exists but leaves the setting undefined.
const char* kAccessLines =
    "User            Group           Class            S U G C D  =\r\n"
    "--------------- --------------- ---------------  - - - - -  -\r\n"
    "alice           staff           User                     Y  Y\r\n"
    "bob             staff           Sysadmin           Y     Y  Y\r\n"
    "carol           [unassigned]    [unassigned]         - - Y  Y\r\n"
    "dave            staff           User               N     Y  N\r\n"
    "erin            staff           Sysadmin                 Y  Y\r\n";
const char* kAccessLegend =
    "\r\n\r\nS = System Console   U = User       G = User Group"
    "\r\nC = User Class       D = Default    = Login Permission"
    "\r\n\r\nY = Yes              N = No         [blank] = not defined     - = not available\r\n";

TEST_F(AccountReports, AccessReportLayoutAndConsoleColumn) {
  EXPECT_EQ(BuildAccessReport(LoginSwitches{}), std::string(kAccessLines) + kAccessLegend);
  // denyAll puts N on everyone outside the class Sysadmin, so bob and erin stay blank. noAnon puts
  // N on the users who log in without a password: carol, dave and erin. With both on, erin gets N
  // despite her class, and only bob stays blank.
  const struct {
    bool denyAll, noAnon;
    const char* column;  // alice bob carol dave erin
  } cases[] = {{false, false, "     "},
               {true, false, "N NN "},
               {false, true, "  NNN"},
               {true, true, "N NNN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(ConsoleColumn(BuildAccessReport(LoginSwitches{c.denyAll, c.noAnon})), c.column);
  }
}

TEST_F(AccountReports, HomeDirAndPasswordReportLayouts) {
  EXPECT_EQ(BuildHomeDirReport(),
            "User            Group           Class            Root dir.            Home dir.       "
            "    \r\n"
            "--------------- --------------- ---------------  -------------------- "
            "--------------------\r\n"
            "alice           staff           User             c:\\ftp               c:\\ftp\\pub   "
            "       \r\n"
            "bob             staff           Sysadmin         \\                    /              "
            "     \r\n"
            "carol           [unassigned]    [unassigned]     \\                    /              "
            "     \r\n"
            "dave            staff           User             \\                    /              "
            "     \r\n"
            "erin            staff           Sysadmin         \\                    /              "
            "     \r\n");
  // The login without password is decided before the class: erin belongs to Sysadmin but is listed
  // as Anonymous, while bob, who needs a password, is Administrator.
  EXPECT_EQ(BuildPasswordReport(),
            "User            Login class     Password status          \r\n"
            "--------------- --------------- ------------------------- \r\n"
            "alice           Normal          Password Required        \r\n"
            "bob             Administrator   Password Required        \r\n"
            "carol           Anonymous       Disabled                 \r\n"
            "dave            Anonymous       Email (validiate)        \r\n"
            "erin            Anonymous       Email                    \r\n"
            "\r\nLogin classes:\r\n"
            "    Anonymous     - All users without password enabled.\r\n"
            "    Normal        - All regular users.\r\n"
            "    Administrator - All users in the class 'Sysadmin'\r\n"
            "The 'login classes' only applies when the user is logging on.\r\n");
}

TEST_F(AccountReports, UserPathsReportAndFilter) {
  // Each user's name, then the summary of its assigned paths.
  auto entry = [](const char* name) {
    std::string out = std::string(name) + "\r\n";
    // The expected text takes each summary from GetPermissionSummary itself, so this test fixes
    // the heading, the order of users and the blank lines, not the wording of a summary.
    GetPermissionSummary(*FindAccount(name, UG_USER, false), out);
    return out + "\r\n";
  };
  // Guards the comparison below, which an empty summary for everyone could otherwise satisfy.
  EXPECT_NE(entry("alice"), "alice\r\n\r\n");  // alice has paths
  EXPECT_EQ(BuildUserPathsReport(), "USERS AND THEIR ASSIGNED PATHS\r\n\r\n\r\n" + entry("alice") +
                                        entry("bob") + entry("carol") + entry("dave") +
                                        entry("erin"));
  // The filter returns true for users to keep. It removes user lines only; heading and legend
  // stay.
  ReportUserFilter onlyAlice = [](const CAccount& u) { return u.m_Name == "alice"; };
  EXPECT_EQ(BuildUserPathsReport(onlyAlice),
            "USERS AND THEIR ASSIGNED PATHS\r\n\r\n\r\n" + entry("alice"));
  EXPECT_EQ(BuildAccessReport(LoginSwitches{}, onlyAlice),
            "User            Group           Class            S U G C D  =\r\n"
            "--------------- --------------- ---------------  - - - - -  -\r\n"
            "alice           staff           User                     Y  Y\r\n" +
                std::string(kAccessLegend));
}

TEST_F(AccountReports, BugReportHoldsWhatTheFormAsks) {
  g_Options.serverName = "test site";
  BugReportForm form;
  // Mixes a bare line feed with a CR LF pair. In the report both become a single CR LF, so the
  // pair must not be doubled.
  form.description = "Line one\nline two\r\nend";
  std::string head =
      fmt::sprintf("BUG REPORT FROM test site\r\nRunning %s %s %s\r\nSend this report to %s\r\n",
                   build_info::kProgramName, build_info::kVersion, OperatingSystemName(),
                   build_info::kContact) +
      "\r\nLine one\r\nline two\r\nend\r\n\r\n--------------------\r\n\r\n";
  EXPECT_EQ(BuildBugReport(form), head);
  EXPECT_EQ(OperatingSystemName().rfind("Linux ", 0), 0u);

  form.pathsProblem = true;
  // The user paths report without its heading.
  std::string paths = BuildUserPathsReport().substr(
      std::string("USERS AND THEIR ASSIGNED PATHS\r\n\r\n\r\n").size());
  // Confirms that exactly the heading was cut off, so that the paths text starts with the first
  // user.
  EXPECT_EQ(paths.rfind("alice\r\n", 0), 0u);
  EXPECT_EQ(BuildBugReport(form), head + paths);
  form.accessProblem = true;
  // The access part must follow the live console switches: noLogin arrives as denyAll, so the S
  // column is filled here, unlike in a report made with default switches.
  g_Console.noLogin = 1;
  EXPECT_EQ(BuildBugReport(form),
            head + paths + BuildAccessReport(LoginSwitches{true, g_Console.noAnon != 0}));
  form.pathsProblem = false;
  EXPECT_EQ(BuildBugReport(form), head + BuildAccessReport(ConsoleLoginSwitches()));
  // Both are global, so they go back to their defaults instead of carrying over into a later test.
  // The checks above are EXPECTs, which do not return early, so this point is reached even when
  // one fails.
  g_Console = ConsoleValues{};
  g_Options = OptionsTab{};
}

TEST_F(AccountReports, ReportsAreWrittenToTheirFilesWithoutSecrets) {
  const struct {
    AccountReport which;
    const char* file;
  } cases[] = {{AccountReport::kAccess, "AccessReport.txt"},
               {AccountReport::kHomeDir, "HomeDirReport.txt"},
               {AccountReport::kPassword, "PasswordReport.txt"},
               {AccountReport::kUserPaths, "UserPathsReport.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The old content shows whether the file is truncated: if the new text were merely written
    // over it, the tail would remain and the comparison with r.text would fail.
    m_Site.Write(c.file,
                 "an older report that is longer than the new one ... ... ... ... ... "
                 "... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... "
                 "... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ...");
    ReportResult r = MakeAccountReport(c.which);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.path, c.file);
    EXPECT_EQ(m_Site.Read(c.file), r.text);
    // alice and bob have this password set, so a report that printed it would be caught here.
    EXPECT_EQ(r.text.find(kSecret), std::string::npos);
  }
  BugReportForm form{true, true, "help"};
  ReportResult bug = MakeBugReport(form);
  ASSERT_TRUE(bug.ok);
  EXPECT_EQ(m_Site.Read(kBugReportFile), bug.text);
  EXPECT_EQ(bug.text.find(kSecret), std::string::npos);

  // A file that cannot be created.
  std::remove(kPasswordReportFile);
  // A directory under the report's name makes opening it for writing fail, even for root, whom
  // permission bits would not stop. The file left by the loop above has to be removed first, or
  // mkdir itself would fail.
  ASSERT_EQ(mkdir(kPasswordReportFile, 0700), 0);
  EXPECT_FALSE(MakeAccountReport(AccountReport::kPassword).ok);
  EXPECT_STREQ(kReportWriteError, "Unable to write report file.");
}

}  // namespace

// The account reports for the operator (login permissions along each user's
// chain, root and home directories, password settings, assigned paths) and
// the bug report, each built as one text with CR LF line ends and written to
// its fixed file in the working directory.
//
// Every builder holds AccountLock() for its whole run and walks the users
// list in its order (sorted by name), leaving out records that are not yet
// committed. No report ever shows a password: the password report names
// only how a user logs in.
#pragma once
#include <functional>
#include <string>

#include "accounts/account.h"
#include "reports/report_file.h"

inline constexpr const char* kAccessReportFile = "AccessReport.txt";
inline constexpr const char* kHomeDirReportFile = "HomeDirReport.txt";
inline constexpr const char* kPasswordReportFile = "PasswordReport.txt";
inline constexpr const char* kUserPathsReportFile = "UserPathsReport.txt";
inline constexpr const char* kBugReportFile = "BugReport.txt";
// What the console shows when a report file cannot be written.
inline constexpr const char* kReportWriteError = "Unable to write report file.";

enum class AccountReport { kAccess, kHomeDir, kPassword, kUserPaths };

// Which users a report lists; an empty filter lists every committed user.
using ReportUserFilter = std::function<bool(const CAccount& user)>;

// The console's login switches that the access report shows.
struct LoginSwitches {
  bool denyAllLogins = false;  // "Deny all logins (except for administrator)"
  bool noAnonymous = false;    // "No anonymous logins"
};
// The switches as the console holds them now.
LoginSwitches ConsoleLoginSwitches();

// Report texts. Each returns the complete text of its file.
std::string BuildAccessReport(const LoginSwitches& sw, const ReportUserFilter& filter = {});
std::string BuildHomeDirReport(const ReportUserFilter& filter = {});
std::string BuildPasswordReport(const ReportUserFilter& filter = {});
std::string BuildUserPathsReport(const ReportUserFilter& filter = {});

// Builds the report (the access report with ConsoleLoginSwitches()) and
// writes it to its file; the result names the file and holds the text. Not
// ok when the file cannot be created or written (the console then shows
// kReportWriteError and opens nothing).
ReportResult MakeAccountReport(AccountReport which, const ReportUserFilter& filter = {});

// The values of the "Bug report form".
struct BugReportForm {
  bool pathsProblem = false;   // "Problem is related to directory/permissions/flags/mapping"
  bool accessProblem = false;  // "Problem is related to user access to the system"
  std::string description;     // line ends of any kind; written with CR LF
};
// The header block (server name, program, version, operating system, where
// to send it), the description, then the users' path summaries and the
// access report as the form asks.
std::string BuildBugReport(const BugReportForm& form);
ReportResult MakeBugReport(const BugReportForm& form);

// "Linux <release> (<machine>)".
std::string OperatingSystemName();

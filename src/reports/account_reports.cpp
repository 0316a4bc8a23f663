// The access, home and root directory, password and user paths reports and
// the bug report.
#include "reports/account_reports.h"

#include <fmt/printf.h>
#include <sys/utsname.h>

#include "accounts/paths.h"
#include "core/build_info.h"
#include "core/settings.h"

namespace {

// Builds the account reports as whole texts and hands them to WriteReport, which writes the file
// and returns the text with the outcome. ForEachReportUser drives the per-user lines: it follows
// the m_pNext links, skips uncommitted records before the filter sees them, and takes no lock, so
// the public builders hold AccountLock() around it. Small helpers turn a record into one column.
// MakeAccountReport picks builder and file by enum value, and the bug report reuses the paths and
// access texts.
template <typename F>
void ForEachReportUser(const ReportUserFilter& filter, F&& f) {
  for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext)
    if (!u->m_Uncommitted && (!filter || filter(*u))) f(*u);
}

// The reports show level 1 as the group and level 2 as the class; an empty link gives the
// placeholder instead of a blank column.
const char* ChainName(const CAccount& user, int level) {
  return user.m_pChain[level] ? user.m_pChain[level]->m_Name.c_str() : "[unassigned]";
}

// A record's own login permission: "Y" allowed, "N" denied, blank not
// defined, "-" no such record.
const char* LoginLetter(const CAccount* rec) {
  if (!rec) return "-";
  // The field says disabled while the column says allowed, so the letters are turned round: TS_NO
  // gives Y.
  switch (rec->m_LoginDisabled) {
    case TS_NO:
      return "Y";
    case TS_YES:
      return "N";
    default:
      return " ";
  }
}

// The system console column: the console's switches that refuse this user.
const char* ConsoleLetter(const CAccount& user, const LoginSwitches& sw) {
  if (sw.denyAllLogins && !user.IsAdministrator()) return "N";
  if (sw.noAnonymous && user.IsAnonymous()) return "N";
  return " ";
}

// The header and the rows share one format so that the columns line up. The widths pad but do not
// cut: a name of 20 characters in a 15-wide column pushes the rest of its line to the right.
const char* kAccessFormat = "%-15s %-15s %-15s  %s %s %s %s %s  %s\r\n";
const char* kDirFormat = "%-15s %-15s %-15s  %-20s %-20s\r\n";
const char* kPasswordFormat = "%-15s %-15s %-25s\r\n";

const char* LoginClass(const CAccount& user) {
  // Asked first, so an account that is both anonymous and administrator is listed as Anonymous.
  if (user.IsAnonymous()) return "Anonymous";
  return user.IsAdministrator() ? "Administrator" : "Normal";
}

const char* PasswordStatus(const CAccount& user) {
  const SecuritySection& s = user.m_Security;
  // The order decides: a disabled password hides the email settings, and m_ValidateEmail counts
  // only while m_UseEmail is set.
  if (s.m_PasswordDisabled) return "Disabled";
  if (s.m_UseEmail) return s.m_ValidateEmail ? "Email (validiate)" : "Email";
  return "Password Required";
}

// Name, CR LF, path summary, CR LF for each user.
std::string UserPathsBody(const ReportUserFilter& filter) {
  std::string out;
  ForEachReportUser(filter, [&](CAccount& u) {
    out += u.m_Name + "\r\n";
    GetPermissionSummary(u, out);
    out += "\r\n";
  });
  return out;
}

// Every line end of the text as CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
      // CR LF counts as one line end, so its LF is skipped; a lone CR or a lone LF also gives one
      // CR LF.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

ReportResult WriteReport(const char* file, std::string text) {
  ReportResult r;
  r.path = file;
  r.text = std::move(text);
  // The text and path stay in the result even when writing fails; only ok tells the two cases
  // apart.
  r.ok = WriteReportFile(r.path, r.text);
  return r;
}

}  // namespace

LoginSwitches ConsoleLoginSwitches() {
  return LoginSwitches{g_Console.noLogin != 0, g_Console.noAnon != 0};
}

std::string BuildAccessReport(const LoginSwitches& sw, const ReportUserFilter& filter) {
  AccountGuard g(AccountLock());
  std::string out =
      fmt::sprintf(kAccessFormat, "User", "Group", "Class", "S", "U", "G", "C", "D", "=");
  out += "--------------- --------------- ---------------  - - - - -  -\r\n";
  ForEachReportUser(filter, [&](CAccount& u) {
    // U, G, C and D show what the records say one by one, whereas the last column asks CanLogin
    // for its own answer and is not worked out from the letters.
    out += fmt::sprintf(kAccessFormat, u.m_Name, ChainName(u, 1), ChainName(u, 2),
                        ConsoleLetter(u, sw), LoginLetter(&u), LoginLetter(u.m_pChain[1]),
                        LoginLetter(u.m_pChain[2]), LoginLetter(u.m_pChain[3]),
                        u.CanLogin(false, false) ? "Y" : "N");
  });
  out += "\r\n\r\nS = System Console   U = User       G = User Group";
  out += "\r\nC = User Class       D = Default    = Login Permission";
  out +=
      "\r\n\r\nY = Yes              N = No         [blank] = not defined     - = not available\r\n";
  return out;
}

std::string BuildHomeDirReport(const ReportUserFilter& filter) {
  AccountGuard g(AccountLock());
  std::string out = fmt::sprintf(kDirFormat, "User", "Group", "Class", "Root dir.", "Home dir.");
  out +=
      "--------------- --------------- ---------------  -------------------- "
      "--------------------\r\n";
  ForEachReportUser(filter, [&](CAccount& u) {
    out += fmt::sprintf(kDirFormat, u.m_Name, ChainName(u, 1), ChainName(u, 2),
                        u.m_pRoot ? u.m_pRoot->m_Path : "\\", u.GetHomePath());
  });
  return out;
}

std::string BuildPasswordReport(const ReportUserFilter& filter) {
  AccountGuard g(AccountLock());
  std::string out = fmt::sprintf(kPasswordFormat, "User", "Login class", "Password status");
  out += "--------------- --------------- ------------------------- \r\n";
  ForEachReportUser(filter, [&](CAccount& u) {
    out += fmt::sprintf(kPasswordFormat, u.m_Name, LoginClass(u), PasswordStatus(u));
  });
  out += "\r\nLogin classes:\r\n";
  out += "    Anonymous     - All users without password enabled.\r\n";
  out += "    Normal        - All regular users.\r\n";
  out += "    Administrator - All users in the class 'Sysadmin'\r\n";
  out += "The 'login classes' only applies when the user is logging on.\r\n";
  return out;
}

std::string BuildUserPathsReport(const ReportUserFilter& filter) {
  AccountGuard g(AccountLock());
  return "USERS AND THEIR ASSIGNED PATHS\r\n\r\n\r\n" + UserPathsBody(filter);
}

ReportResult MakeAccountReport(AccountReport which, const ReportUserFilter& filter) {
  // Each builder's guard ends when it returns, so it is no longer held during the file write.
  switch (which) {
    case AccountReport::kAccess:
      return WriteReport(kAccessReportFile, BuildAccessReport(ConsoleLoginSwitches(), filter));
    case AccountReport::kHomeDir:
      return WriteReport(kHomeDirReportFile, BuildHomeDirReport(filter));
    case AccountReport::kPassword:
      return WriteReport(kPasswordReportFile, BuildPasswordReport(filter));
    case AccountReport::kUserPaths:
      return WriteReport(kUserPathsReportFile, BuildUserPathsReport(filter));
  }
  // Reached only for a value outside the enum: not ok, with no path and no text.
  return ReportResult{};
}

std::string BuildBugReport(const BugReportForm& form) {
  AccountGuard g(AccountLock());
  std::string out =
      fmt::sprintf("BUG REPORT FROM %s\r\nRunning %s %s %s\r\n", g_Options.serverName,
                   build_info::kProgramName, build_info::kVersion, OperatingSystemName());
  out += fmt::sprintf("Send this report to %s\r\n", build_info::kContact);
  out += "\r\n" + WithCrLf(form.description) + "\r\n\r\n" + std::string(20, '-') + "\r\n\r\n";
  if (form.pathsProblem) out += UserPathsBody({});
  // BuildAccessReport takes AccountLock() again on this thread, so the nesting relies on a lock
  // that its holder may take twice. UserPathsBody takes none and leans on the guard above.
  if (form.accessProblem) out += BuildAccessReport(ConsoleLoginSwitches());
  return out;
}

ReportResult MakeBugReport(const BugReportForm& form) {
  return WriteReport(kBugReportFile, BuildBugReport(form));
}

std::string OperatingSystemName() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return fmt::sprintf("Linux %s (%s)", u.release, u.machine);
}

// The up/download statistics report: users ranked by files or kilobytes
// transferred over a span of days or months, written as a text file, and the
// ".srp" files that keep report definitions under a name in the working
// directory.
#pragma once
#include <string>
#include <vector>

#include "reports/report_file.h"

// Exception types: whose name in the exclusion list removes a user.
enum : int { SRP_EXCEPT_USERS = 0, SRP_EXCEPT_GROUPS = 1, SRP_EXCEPT_CLASSES = 2 };

// One report definition: the dialog's values and the content of an ".srp" file.
struct StatReportDef {
  std::string name;
  std::string outputPath;            // the working directory + "/StatReport.txt" by default
  std::string numberOfUsers = "10";  // a decimal number; "ALL" (or 0) means no limit
  int history = 0;                   // 0..7, see StatHistoryText
  int exceptionType = SRP_EXCEPT_USERS;
  std::string exclude;  // ";name;name;": every name enclosed in semicolons
  int uploadFiles = 1;  // section switches, 0/1
  int uploadKB = 0;
  int downloadFiles = 0;
  int downloadKB = 0;
};

// A definition with the default values (output path in the current working
// directory).
StatReportDef DefaultStatReportDef();

// The report's text for a history value ("1 week" ... "12 months") and its
// span (number of day or month slots, days true for day spans). False for a
// value outside 0..7.
bool StatHistorySpan(int history, const char*& text, int& count, bool& days);

// The exclusion list text for the given names: ";" then each name and ";".
std::string JoinExclusions(const std::vector<std::string>& names);
// The names of an exclusion list text, in order.
std::vector<std::string> SplitExclusions(const std::string& list);

// Writes the report of def to def.outputPath (replacing an old file), under
// AccountLock: rotates every record's statistics, fills every record's
// report sums (0 for excluded users) and writes the header and each section
// that is switched on, users ranked by that section's sum (equal sums share
// a rank; the limit counts ranks). A file that cannot be opened is logged as
// a warning and nothing is written; an illegal history value is logged and
// leaves the file empty. Returns ok with the path and the text on success.
ReportResult MakeUDStatisticsReport(const StatReportDef& def);

// Report definition files: "<name>.srp" in the working directory, section
// "DATA". A name must be non-empty, not "." or "..", and hold no "/", "\"
// or control character, and be at most 251 bytes long; other names are
// refused (false).
bool ValidReportName(const std::string& name);
// Writes every key of def to its name's file. False for an invalid name or
// when the file cannot be written.
bool SaveReportDefinition(const StatReportDef& def);
// Reads the file of name into def: keys missing from the file take their
// reading defaults; "Number of users", "Output Path" and "Users to exclude"
// keep def's current values when missing. Sets def.name. False (def
// unchanged) for an invalid name or a missing file.
bool LoadReportDefinition(const std::string& name, StatReportDef& def);
// Removes the file of name. False when it is invalid or cannot be removed.
bool DeleteReportDefinition(const std::string& name);
// The names of every ".srp" file of the working directory without the
// extension, sorted without regard to case.
std::vector<std::string> ListReportDefinitions();

// The console's side of the reports: the account reports and the bug report
// made on request, the statistics report dialog's values and its ".srp"
// files, and the texts of the reports made, which the browser shows (served
// as text/plain) in place of a text editor.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "console/console_json.h"
#include "reports/stat_report.h"

class CAccount;

// The texts of the last reports made, by number.
class ReportStore {
 public:
  static constexpr size_t kKept = 16;
  // Keeps text under a new number (dropping the oldest beyond kKept).
  uint64_t Add(const std::string& file, std::string text);
  // The text of number id; false when it is not kept (any more).
  bool Get(uint64_t id, std::string& file, std::string& text) const;

 private:
  struct Entry {
    uint64_t id;
    std::string file, text;
  };
  std::deque<Entry> m_Entries;
  uint64_t m_Next = 1;
};

// A report command's answer: ok with the report's number and file, or a
// message for the operator.
struct ReportCommandResult {
  bool ok = false;
  std::string message;
  uint64_t id = 0;
  std::string file;
};

// Makes the account report named kind ("access", "home", "passwords",
// "paths"); with a user name, only that user is listed. The file is written
// in the working directory; "Unable to write report file." when it cannot be.
// filter (when set) chooses the users instead.
ReportCommandResult MakeConsoleReport(ReportStore& store, const std::string& kind,
                                      const std::string& user,
                                      std::function<bool(const CAccount&)> filter = {});
// The bug report of the form's JSON {paths, access, description}; a field
// of the wrong type is a fault and makes nothing.
ReportCommandResult MakeConsoleBugReport(ReportStore& store, const nlohmann::json& form,
                                         FieldFault& fault);

// The statistics dialog: a definition as JSON and back. Missing keys keep
// def's values; texts are limited as the file keeps them; a key of the wrong
// type or out of range is a fault and leaves def unchanged. The output path
// is shown in DOS form (as every real path) and read back from it.
nlohmann::json StatDefToJson(const StatReportDef& def);
bool StatDefFromJson(const nlohmann::json& j, StatReportDef& def, FieldFault& fault);
// A report file's path as the console shows it (DOS form where the drive
// table has it).
std::string ReportFileShown(const std::string& path);
// The names the exclusion list offers for an exception type (0 users,
// 1 groups, 2 classes), committed records only.
nlohmann::json ExclusionChoices(int exceptionType);
// Runs the report of the definition; the text is kept in store.
ReportCommandResult RunStatisticsReport(ReportStore& store, const StatReportDef& def);

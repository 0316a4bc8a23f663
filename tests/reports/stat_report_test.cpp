// The statistics report: layout, ranking, limits, exclusions, spans and the
// report definition files.
#include "reports/stat_report.h"

#include <fmt/printf.h>

#include "log/log.h"
#include "reports_fixture.h"
#include "core/build_info.h"

namespace {

// Pins the clock to 18 December 2026, so the default span of one week covers the 12th to the 18th.
// Tests fill the rings directly through Put, build a definition with Def, and compare either the
// whole report or one section cut out by SectionOf.
class StatReport : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    SetClock(Utc(2026, 12, 18));
    Make("System", UG_DEFAULT);
  }

  // Sets a record's slot of the given day and adds to its month's slot.
  static void Put(CAccount* rec, int day, int month, StatSlot files, StatSlot kb) {
    // Rotation clears all slots of a record that never logged in. Setting the last login to now
    // and rotating before the values are written makes the record current, so that a later
    // rotation on the same day leaves them alone.
    rec->m_LastLogin = static_cast<uint32_t>(Now());
    RotateStatistics(*rec);
    // The day slot is overwritten while the month slot accumulates. After amy's two calls in the
    // first test, December holds 5 files up and 2 down.
    rec->m_FileStats[DaySlotOf(day)] = files;
    rec->m_KBStats[DaySlotOf(day)] = kb;
    // Callers count months from 1, MonthSlotOf from 0.
    StatSlot& mf = rec->m_FileStats[MonthSlotOf(month - 1)];
    StatSlot& mk = rec->m_KBStats[MonthSlotOf(month - 1)];
    mf = StatSlot{mf.down + files.down, mf.up + files.up};
    mk = StatSlot{mk.down + kb.down, mk.up + kb.up};
  }

  static std::string Header(const char* timeframe) {
    return fmt::sprintf("%s %s %s\nSTATISTICS REPORT  Timeframe %s.\n\n", build_info::kProgramName,
                        build_info::kVersion, build_info::kNotice, timeframe);
  }

  // The lines of one section of a report text.
  static std::string SectionOf(const std::string& text, const std::string& title) {
    size_t b = text.find("******\n" + title + ":\n\n");
    if (b == std::string::npos) return "<missing>";
    // Skips the seven characters of the star line, the title, and the three characters after it.
    b += title.size() + 10;
    // The match begins at the line feed that ends the last line, so one more character is taken to
    // keep it. In an empty section the match is at b itself, which gives "".
    size_t end = text.find("\n\n\n", b);
    return end == b ? "" : text.substr(b, end + 1 - b);
  }

  // Users amy, bob (group staff, class User) and cy (group other).
  void ThreeUsers(uint32_t amy, uint32_t bob, uint32_t cy) {
    CAccount* a = MakeUser("amy", "staff", "User");
    CAccount* b = MakeUser("bob", "staff", "User");
    CAccount* c = MakeUser("cy", "other", "Guest");
    // dan never gets a booking. He is missing from the expected lists because users with a zero
    // sum are left out.
    MakeUser("dan", "other", "Guest");
    ResolveAllUsers();
    Put(a, 18, 12, StatSlot{0, amy}, StatSlot{});
    Put(b, 18, 12, StatSlot{0, bob}, StatSlot{});
    Put(c, 18, 12, StatSlot{0, cy}, StatSlot{});
  }

  // Apart from the number of users the defaults stay: a span of one week and only the section
  // "Files Uploaded".
  StatReportDef Def(const std::string& number = "ALL") {
    StatReportDef def = DefaultStatReportDef();
    def.numberOfUsers = number;
    return def;
  }
};

TEST_F(StatReport, LayoutOfEverySection) {
  CAccount* amy = MakeUser("amy", "staff", "User");
  CAccount* bob = MakeUser("bob", "staff", "User");
  CAccount* cy = MakeUser("cy", "other", "User");
  MakeUser("dan", "other", "User");
  ResolveAllUsers();
  Put(amy, 18, 12, StatSlot{0, 5}, StatSlot{0, 100});
  Put(amy, 10, 12, StatSlot{2, 0}, StatSlot{50, 0});  // outside the week, same month
  Put(bob, 17, 12, StatSlot{2, 3}, StatSlot{1, 3});
  Put(cy, 15, 12, StatSlot{0, 5}, StatSlot{0, 7});

  StatReportDef def = Def();
  def.uploadFiles = def.uploadKB = def.downloadFiles = def.downloadKB = 1;
  ReportResult r = MakeUDStatisticsReport(def);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.path, m_Site.Path() + "/StatReport.txt");
  // Equal sums share a rank and the next smaller sum takes the next number: amy and cy are both 1
  // with 5 files, and bob is 2, not 3. amy is absent from the download sections because her
  // downloads of the 10th lie outside the week.
  std::string expected = Header("1 week") +
                         "******\nFiles Uploaded:\n\n"
                         "  1                  amy 5\n"
                         "  1                   cy 5\n"
                         "  2                  bob 3\n"
                         "\n\n\n"
                         "******\nKiloBytes Uploaded:\n\n"
                         "  1                  amy 100\n"
                         "  2                   cy 7\n"
                         "  3                  bob 3\n"
                         "\n\n\n"
                         "******\nFiles Downloaded:\n\n"
                         "  1                  bob 2\n"
                         "\n\n\n"
                         "******\nKiloBytes Downloaded:\n\n"
                         "  1                  bob 1\n"
                         "\n\n\n";
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(m_Site.Read("StatReport.txt"), expected);
  // The sums computed for the report stay on the account record after the call.
  EXPECT_EQ(amy->m_ReportSums[3], 100u);  // uploaded KB

  // One month: amy's downloads of the 10th count too; only the default
  // section is written.
  def = Def();
  def.history = 3;
  r = MakeUDStatisticsReport(def);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, Header("1 month") +
                        "******\nFiles Uploaded:\n\n"
                        "  1                  amy 5\n"
                        "  1                   cy 5\n"
                        "  2                  bob 3\n"
                        "\n\n\n");
  // amy's 2 files of the 10th are now inside the span and tie with bob's 2, so both get rank 1.
  def.uploadFiles = 0;
  def.downloadFiles = 1;
  EXPECT_EQ(SectionOf(MakeUDStatisticsReport(def).text, "Files Downloaded"),
            "  1                  amy 2\n  1                  bob 2\n");
}

TEST_F(StatReport, LimitCountsRanksNotLines) {
  ThreeUsers(50, 30, 30);
  // With uploads of 50, 30 and 30 there are two ranks. Limit 2 therefore prints three lines, since
  // bob and cy share rank 2. "0" sets no limit, just like "ALL", and a leading space does no harm.
  const struct {
    const char* number;
    const char* lines;
  } cases[] = {
      {"1", "  1                  amy 50\n"},
      {"2",
       "  1                  amy 50\n  2                  bob 30\n  2                   cy 30\n"},
      {"ALL",
       "  1                  amy 50\n  2                  bob 30\n  2                   cy 30\n"},
      {"0",
       "  1                  amy 50\n  2                  bob 30\n  2                   cy 30\n"},
      {" 10",
       "  1                  amy 50\n  2                  bob 30\n  2                   cy 30\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ReportResult r = MakeUDStatisticsReport(Def(c.number));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(SectionOf(r.text, "Files Uploaded"), c.lines);
  }
}

TEST_F(StatReport, ExclusionsByUserGroupAndClass) {
  ThreeUsers(50, 30, 20);
  // The list holds names between semicolons. Names match as a whole and without regard to case:
  // ";CY;" removes cy, but ";c;y;" removes nobody. The type chooses which name is compared, so
  // ";staff;" has no effect on classes. Excluded users leave before ranking: without staff, cy
  // moves up to rank 1.
  const struct {
    int type;
    const char* list;
    const char* lines;
  } cases[] = {
      {SRP_EXCEPT_USERS, ";CY;", "  1                  amy 50\n  2                  bob 30\n"},
      {SRP_EXCEPT_USERS, ";c;y;",
       "  1                  amy 50\n  2                  bob 30\n  3                   cy 20\n"},
      {SRP_EXCEPT_GROUPS, ";staff;", "  1                   cy 20\n"},
      {SRP_EXCEPT_CLASSES, ";x;Guest;",
       "  1                  amy 50\n  2                  bob 30\n"},
      {SRP_EXCEPT_CLASSES, ";staff;",
       "  1                  amy 50\n  2                  bob 30\n  3                   cy 20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    StatReportDef def = Def();
    def.exceptionType = c.type;
    def.exclude = c.list;
    def.uploadFiles = 1;
    def.downloadFiles = 1;
    ReportResult r = MakeUDStatisticsReport(def);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(SectionOf(r.text, "Files Uploaded"), c.lines);
  }
}

TEST_F(StatReport, StaleSlotsAreNotReportedAndMonthsSpanTheYear) {
  SetClock(Utc(2026, 11, 16));
  CAccount* u = MakeUser("amy", "staff", "User");
  ResolveAllUsers();
  // The 16th is chosen because its day slot is read again by the week of 12 to 18 December. The
  // old upload is still in that slot and must be cleared before the sum, or the weekly report
  // would show it.
  RecordUpload(*u, 1);  // a month ago: only the month spans see it
  SetClock(Utc(2026, 12, 18));
  StatReportDef def = Def();
  EXPECT_EQ(SectionOf(MakeUDStatisticsReport(def).text, "Files Uploaded"), "");
  def.history = 4;  // 2 months
  EXPECT_EQ(SectionOf(MakeUDStatisticsReport(def).text, "Files Uploaded"),
            "  1                  amy 1\n");
  // Counting back from January wraps to the end of the month slots, 41 for December and 40 for
  // November.
  SetClock(Utc(2027, 1, 5));
  def.history = 5;  // 3 months: January, December, November
  EXPECT_EQ(SectionOf(MakeUDStatisticsReport(def).text, "Files Uploaded"),
            "  1                  amy 1\n");
  // November 2027 uses the same slot 40 as November 2026, so the old upload would count for the
  // current month if it were not cleared.
  SetClock(Utc(2027, 11, 5));
  def.history = 7;  // a year later the month has been cleared
  EXPECT_EQ(SectionOf(MakeUDStatisticsReport(def).text, "Files Uploaded"), "");
}

TEST_F(StatReport, FailuresAreLoggedAndLeaveNoReport) {
  m_Site.Write("RozEverar.ini", "[IS_LOG]\nLK_WARNINGS =1\n");
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  // The global points at a local object, so it must be reset before log goes out of scope. Only
  // EXPECTs stand in between; an ASSERT that failed there would return with the pointer still set.
  g_pLog = &log;
  StatReportDef def = Def();
  def.history = 9;
  ReportResult r = MakeUDStatisticsReport(def);
  EXPECT_FALSE(r.ok);
  // The output file is opened before the history value is rejected, so an empty file remains.
  EXPECT_TRUE(m_Site.Exists("StatReport.txt"));
  EXPECT_EQ(m_Site.Read("StatReport.txt"), "");
  // A valid span again, so that this failure can come only from the missing directory.
  def.history = 0;
  def.outputPath = "missing/dir/report.txt";
  EXPECT_FALSE(MakeUDStatisticsReport(def).ok);
  g_pLog = nullptr;
  // Flushed before reading, so that messages still held by the log are in the file.
  log.FlushLog();
  std::string text = m_Site.Read("LogFile.txt");
  EXPECT_NE(text.find("MakeUDStatisticsReport(): Illegal history value. Skipping report."),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("MakeUDStatisticsReport(): Unable to open report output file. Skipping report."),
      std::string::npos)
      << text;
}

TEST_F(StatReport, DefinitionFilesRoundTrip) {
  StatReportDef def = Def("25");
  def.name = "weekly";
  def.outputPath = m_Site.Path() + "/weekly.txt";
  def.history = 7;
  def.exceptionType = SRP_EXCEPT_CLASSES;
  def.uploadFiles = 0;
  def.uploadKB = def.downloadFiles = def.downloadKB = 1;
  std::vector<std::string> many;
  // The names alone come to 1290 characters, so a reader with a short line or value buffer would
  // cut the list and fail the comparison below.
  for (int i = 0; i < 200; ++i) many.push_back("user" + std::to_string(i));
  def.exclude = JoinExclusions(many);
  ASSERT_GT(def.exclude.size(), 1000u);
  ASSERT_TRUE(SaveReportDefinition(def));
  EXPECT_NE(m_Site.Read("weekly.srp").find("[DATA]\r\nException Type=2\r\n"), std::string::npos);

  // Starts from the defaults, so that values such as 25, 7 and the changed section flags can only
  // have come from the file.
  StatReportDef back = DefaultStatReportDef();
  ASSERT_TRUE(LoadReportDefinition("weekly", back));
  EXPECT_EQ(back.name, "weekly");
  EXPECT_EQ(back.outputPath, def.outputPath);
  EXPECT_EQ(back.numberOfUsers, "25");
  EXPECT_EQ(back.history, 7);
  EXPECT_EQ(back.exceptionType, SRP_EXCEPT_CLASSES);
  EXPECT_EQ(
      std::vector<int>({back.uploadFiles, back.uploadKB, back.downloadFiles, back.downloadKB}),
      std::vector<int>({0, 1, 1, 1}));
  EXPECT_EQ(back.exclude, def.exclude);
  EXPECT_EQ(SplitExclusions(back.exclude), many);
  EXPECT_EQ(JoinExclusions({}), ";");

  // Missing keys: fixed defaults, except the three that keep the current values.
  m_Site.Write("bare.srp", "[DATA]\r\nHistory=2\r\n");
  // Starts from non-default values to tell the two kinds of missing key apart: the exception type
  // and the section flags fall back to fixed defaults, while the user count, output path and
  // exclusion list survive.
  StatReportDef current = def;
  ASSERT_TRUE(LoadReportDefinition("bare", current));
  EXPECT_EQ(current.history, 2);
  EXPECT_EQ(current.exceptionType, SRP_EXCEPT_USERS);
  EXPECT_EQ(std::vector<int>(
                {current.uploadFiles, current.uploadKB, current.downloadFiles, current.downloadKB}),
            std::vector<int>({1, 1, 0, 0}));
  EXPECT_EQ(current.numberOfUsers, "25");
  EXPECT_EQ(current.outputPath, def.outputPath);
  EXPECT_EQ(current.exclude, def.exclude);

  // The extension has to end the name, so this file must not be listed.
  m_Site.Write("other.SRP.txt", "");
  EXPECT_EQ(ListReportDefinitions(), std::vector<std::string>({"bare", "weekly"}));
  EXPECT_TRUE(DeleteReportDefinition("bare"));
  EXPECT_FALSE(m_Site.Exists("bare.srp"));
  EXPECT_FALSE(LoadReportDefinition("bare", current));
  EXPECT_EQ(ListReportDefinitions(), std::vector<std::string>({"weekly"}));
}

TEST_F(StatReport, DefinitionNamesThatLeaveTheDirectoryAreRefused) {
  // The name becomes a file name, so empty names, dot names, both kinds of slash and control
  // characters are refused. Saving, loading and deleting each have to apply the check.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a\nb", "a\x01"}) {
    SCOPED_TRACE(bad);
    StatReportDef def = Def();
    def.name = bad;
    EXPECT_FALSE(SaveReportDefinition(def));
    EXPECT_FALSE(LoadReportDefinition(bad, def));
    EXPECT_FALSE(DeleteReportDefinition(bad));
  }
  // With ".srp" added, 252 characters make 256, one more than the 255 bytes that Linux file
  // systems commonly allow.
  EXPECT_FALSE(ValidReportName(std::string(252, 'a')));
  // A value cannot add lines to the file.
  StatReportDef def = Def("5\r\nHistory=9");
  def.name = "x";
  ASSERT_TRUE(SaveReportDefinition(def));
  StatReportDef back = Def();
  ASSERT_TRUE(LoadReportDefinition("x", back));
  // The line break is dropped on saving, so the value stays on one line and History keeps its 0.
  // The rest of the injected text ends up inside the user count.
  EXPECT_EQ(back.history, 0);
  EXPECT_EQ(back.numberOfUsers, "5History=9");
}

}  // namespace

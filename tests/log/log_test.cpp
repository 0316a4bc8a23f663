/*
 * Runs the system log against small ini files and compares what reaches the log file, the window
 * lines, the sound callback and the control dump. Each test creates its temporary site first,
 * because the ini and log files are opened by relative names and must be the ones the site writes
 * and reads. Messages are logged, then flushed, and only then is the file compared, with its time
 * stamps masked.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/site_dir.h"

namespace {
// The closing bracket is part of the match, so a date inside a message is left alone: "[S 2026 06
// 15 12:00] x" becomes "[S T] x".
std::string Stamp(const std::string& line) {
  // Drops "YYYY MM DD HH:MM" from a line so the rest can be compared.
  return std::regex_replace(line, std::regex(" \\d{4} \\d\\d \\d\\d \\d\\d:\\d\\d\\]"), " T]");
}
}  // namespace

// One enabled class is enough for a line to pass: 0x41 is written although debug is off, and its
// prefix still shows both letters. A mask of 0 never passes. The blank line inside the last
// message is dropped, and its two remaining lines count separately in the window, newest first.
TEST(Log, FilterLettersAndFileLines) {
  TempSite site;
  site.Write("RozEverar.ini", "[IS_LOG]\nLK_DEBUG=0\nLK_INOUT=1\n");
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  log.LogMsg(0, "never");
  log.LogMsg(LOG_DEBUG, "debug off");
  log.LogMsg(0x41, "system and debug");
  log.LogMsg(LOG_INOUT, "login");
  log.LogMsg(LOG_SECURITY | LOG_WARNING, "two\n\nlines");
  log.FlushLog();
  EXPECT_EQ(Stamp(site.Read("LogFile.txt")),
            "[SD T] system and debug\n[L T] login\n[CW T] two\nlines\n");
  auto win = log.WindowLines();
  ASSERT_EQ(win.size(), 4u);
  EXPECT_EQ(win.front(), "lines");
}

TEST(Log, WindowKeepsNewestWithinLimitAndFileIsRecreated) {
  TempSite site;
  site.Write("RozEverar.ini", "[IS_LOG]\nLK_LOGLINES=3\n");
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  for (int i = 0; i < 10; ++i) log.LogMsg(LOG_SYSTEM, std::to_string(i).c_str());
  log.FlushLog();
  auto win = log.WindowLines();
  ASSERT_EQ(win.size(), 3u);
  EXPECT_EQ(Stamp(win[0]), "[S T] 9");
  EXPECT_EQ(Stamp(win[2]), "[S T] 7");
  // The next flush has to create the file anew, so it holds nothing but "again".
  std::remove("LogFile.txt");
  log.LogMsg(LOG_SYSTEM, "again");
  log.FlushLog();
  EXPECT_EQ(Stamp(site.Read("LogFile.txt")), "[S T] again\n");
}

TEST(Log, UnopenableLogFileStillReachesWindow) {
  TempSite site;
  site.Write("RozEverar.ini", "[IS_LOG]\nLK_LOGFILE=nodir/x.txt\n");
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  log.LogMsg(LOG_SYSTEM, "hello");
  log.FlushLog();
  auto win = log.WindowLines();
  // The failed open adds its own error line during the flush, after "hello", and so stands first.
  ASSERT_EQ(win.size(), 2u);
  EXPECT_EQ(Stamp(win[0]), "[E T] Unable to open logfile for append.");
}

// With two flushes of two lines, /dev/full loses 2 * 2 = 4, and the missing directory loses 2 * (2
// + 1) = 6.
TEST(Log, LinesThatCannotBeWrittenAreCountedAndReportedOnce) {
  const struct {
    const char* file;
    uint64_t lost;  // after two flushes of two lines each
  } cases[] = {
      {"nodir/x.txt", 6},  // each flush adds its "Unable to open" line
      {"/dev/full", 4},    // opens, but every write fails
      {"LogFile.txt", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    TempSite site;
    site.Write("RozEverar.ini", std::string("[IS_LOG]\nLK_LOGFILE=") + k.file + "\n");
    CIniFile ini("RozEverar.ini");
    CSystemLog log(ini);
    testing::internal::CaptureStderr();
    for (int flush = 0; flush < 2; ++flush) {
      log.LogMsg(LOG_SYSTEM, "one");
      log.LogMsg(LOG_SYSTEM, "two");
      log.FlushLog();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.LostLines(), k.lost);
    // The text stops before the reason, which is not compared.
    std::string report =
        std::string("vireo: log lines are lost: cannot write the log file ") + k.file + ": ";
    size_t at = err.find(report);
    if (k.lost > 0) {
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find(report, at + 1), std::string::npos) << err;  // once
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// No ini file is written, so the default filter applies: the warning is filtered out and stays
// silent, and the system line is not of a class that sounds.
TEST(Log, SoundOnlyForPassedWarningClassLines) {
  TempSite site;
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  int played = 0;
  log.soundFile = "beep.wav";
  log.onSound = [&](const std::string&) { ++played; };
  log.LogMsg(LOG_WARNING, "off by default");
  log.LogMsg(LOG_ERROR, "on");
  log.LogMsg(LOG_SYSTEM, "no sound");
  EXPECT_EQ(played, 1);
}

TEST(Log, ControlDumpFormat) {
  TempSite site;
  site.Write("RozEverar.ini", "[IS_LOG]\nLK_DBLOGFILE=ctrl.log\n");
  CIniFile ini("RozEverar.ini");
  {
    CSystemLog log(ini);
    ASSERT_TRUE(log.ControlDumpOn());
    log.LogControlData("<<", "USER a\r\n", 8);
    log.LogControlData(">>", "331 x\r\n", 7);
  }
  EXPECT_EQ(site.Read("ctrl.log"), "[<< 8]USER a\r\n[>> 7]331 x\r\n");
}

// A site whose drive c: is the test's temporary directory, with a log that
// records every category into LogFile.txt, for the tree tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "platform/drives.h"
#include "core/settings.h"
#include "support/site_dir.h"
#include "vfs/vfs.h"
#include "core/ports.h"

class VfsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(Drives().Load("c=" + site.Path(), err)) << err;
    site.Write("RozEverar.ini",
               "[IS_LOG]\nLK_DEBUG=1\nLK_WARNINGS =1\nLK_FILEACCESS=1\nLK_LOGLINES=500\n");
    ini = std::make_unique<CIniFile>("RozEverar.ini");
    log = std::make_unique<CSystemLog>(*ini);
    g_pLog = log.get();
    g_Options.vfsMapSpace = 1;
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
  }
  void TearDown() override {
    StopVfSys(1);
    g_pLog = nullptr;
    log.reset();
    std::string err;
    Drives().Load("c=/", err);
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
  }
  // Everything logged so far.
  std::string Logged() {
    log->FlushLog();
    return site.Read("LogFile.txt");
  }
  // Display names of a level, in order, separated by blanks.
  static std::string Names(const VfSysEntry* first) {
    std::string r;
    for (; first; first = first->m_pNext) r += (r.empty() ? "" : " ") + first->Name();
    return r;
  }

  TempSite site;
  std::unique_ptr<CIniFile> ini;
  std::unique_ptr<CSystemLog> log;
};

// Base fixture of protocol tests: a temporary site with the files a test
// puts there in WriteSite(), the server running in-process on it, and
// helpers to open greeted clients and read the log.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/test_server.h"

class ProtocolTest : public ::testing::Test {
 protected:
  // Override to write site files before the server starts.
  virtual void WriteSite() {}
  void SetUp() override {
    WriteSite();
    server = std::make_unique<TestServer>();
    ASSERT_TRUE(server->Started());
  }
  void TearDown() override { server.reset(); }
  // Connects c (to host, a loopback address) and reads the greeting; the
  // greeting's lines.
  std::vector<std::string> Open(FtpClient& c, const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(c.Connect(server->Port(), host));
    return c.ReadReply();
  }
  // The log file after a flush.
  std::string Log() {
    server->FlushLog();
    return site.Read("LogFile.txt");
  }

  TempSite site;
  std::unique_ptr<TestServer> server;
};

// A demo-like site for the real-client tests: a served tree with files to
// download, a writable area, the accounts "anonymous" (e-mail password,
// read-only) and "demo" (password, full rights below the served root)
// imported with `vireo accounts import`, and the server started as its own
// process with --no-console on a free loopback port.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/site_dir.h"
#include "support/test_server.h"

// Runs cmd under /bin/sh with a hard time limit; returns its exit code
// (124 on time-out) and appends stdout and stderr to *out.
int RunBounded(const std::string& cmd, int seconds, std::string* out = nullptr);
// n bytes of a pattern that depends on seed (no two files alike).
std::string Pattern(size_t n, unsigned seed);
// Reads a whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);
// Success when the file at path holds exactly expected (the bytes are
// never printed: they are binary and large).
::testing::AssertionResult SameBytes(const std::string& path, const std::string& expected);
// "" when the trees hold the same files with the same bytes, else a
// description of the first difference.
std::string CompareTrees(const std::string& a, const std::string& b);

class ClientSite : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool Passive() const { return GetParam(); }
  int Port() const { return m_Port; }
  // The server's working directory; the served root (POSIX) beside it,
  // since no client reaches into the working directory; a scratch
  // directory for the client's files.
  std::string Work() const { return site.Path() + "/work"; }
  std::string Served() const { return site.Path() + "/ftp"; }
  std::string Local() const { return site.Path() + "/local"; }
  // The served bytes of down.bin.
  static const std::string& DownBytes();

  TempSite site;
  std::unique_ptr<VireoProcess> server;

 private:
  int m_Port = 0;
};

// Names the passive and active instances of a client test.
std::string ModeName(const ::testing::TestParamInfo<bool>& info);

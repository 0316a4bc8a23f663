// A demo-like site for the real-client tests: a served tree with files to
// download, a writable area, the accounts "anonymous" (e-mail password,
// read-only) and "demo" (password, full rights below the served root)
// imported with `vireo accounts import`, and the server started as its own
// process with --no-console on a free loopback port, its debug log on so
// that a test can see which commands a client sent.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// "" when the trees hold the same files with the same bytes (and, with
// times, the same modification second), else a description of the first
// difference. The server's own hidden files are not counted.
std::string CompareTrees(const std::string& a, const std::string& b, bool times = false);
// A file's modification time in seconds since 1970 (UTC); -1 when absent.
int64_t MtimeOf(const std::string& path);
void SetMtime(const std::string& path, int64_t seconds);
// True when this machine has the IPv6 loopback address.
bool HaveIpv6Loopback();

// A tree whose names a client must carry through unchanged: blanks, dots,
// mixed case and non-ASCII UTF-8, two levels deep, each file with its own
// modification time (most of them older than six months, where a LIST line
// shows a year and no time, one of them a few days old).
struct TrickyFile {
  std::string path;  // relative, "/"-separated, UTF-8
  size_t size;
  int64_t mtime;  // seconds since 1970, UTC
};
const std::vector<TrickyFile>& TrickyFiles();
// Writes TrickyFiles() below root, with their times.
void WriteTrickyTree(const std::string& root);

// A command as the server logged it ("Command: VERB param" at LOG_DEBUG),
// or a verb it refused as unknown.
struct SentCommand {
  int conn;  // the connection's handle
  std::string verb;
  std::string param;
  bool unknown = false;
};
using SentCommands = std::vector<SentCommand>;
// How often verb was sent.
int CountVerb(const SentCommands& sent, const std::string& verb);
// Success when every verb of used was sent, none of avoided was, and the
// server refused no verb as unknown (the client took no fallback).
::testing::AssertionResult NoFallback(const SentCommands& sent,
                                      const std::vector<std::string>& used,
                                      const std::vector<std::string>& avoided);
// Prints one line for the record: what the client's first connection sent
// first, and how often the extension and data-connection verbs were sent in
// all its connections.
void PrintFirstCommands(const std::string& client, const SentCommands& sent);

// The site and the server process; a test fixture starts it in SetUp.
class ClientSiteBase : public ::testing::Test {
 protected:
  // Writes the site and starts the server. With tree the virtual file
  // system runs and holds the served root as its top-level directory
  // "site", which is the accounts' root.
  void StartSite(bool tree);
  void TearDown() override;
  int Port() const { return m_Port; }
  // The server's working directory; the served root (POSIX) beside it,
  // since no client reaches into the working directory; a scratch
  // directory for the client's files.
  std::string Work() const { return site.Path() + "/work"; }
  std::string Served() const { return site.Path() + "/ftp"; }
  std::string Local() const { return site.Path() + "/local"; }
  // The served bytes of down.bin.
  static const std::string& DownBytes();
  // The commands the server logged since the previous call (waits for the
  // log's once-a-second write).
  SentCommands NewCommands();
  // curl's upload and resume steps over 127.0.0.1, curl being its command
  // line up to the URL: uploads `up` as /incoming/up.bin, completes a
  // download of down.bin cut after 100,000 bytes (REST) and an upload cut
  // after 70,000 bytes (SIZE, then APPE) as /incoming/half.bin, each result
  // byte-compared.
  void CurlUploadsAndResumes(const std::string& curl, const std::string& up);

  TempSite site;
  std::unique_ptr<VireoProcess> server;
  // More sections of the settings file, set before StartSite.
  std::string extraSettings;

 private:
  int m_Port = 0;
  size_t m_LogSeen = 0;
};

// The classic tests: parameter true for passive, false for active mode.
class ClientSite : public ClientSiteBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { StartSite(false); }
  bool Passive() const { return GetParam(); }
};

// Names the passive and active instances of a client test.
std::string ModeName(const ::testing::TestParamInfo<bool>& info);

// The tests of today's protocol surface: over IPv4 or IPv6, from the disk or
// from the virtual file system, with the tricky tree served at /pub/tricky.
struct SiteKind {
  bool ipv6;
  bool tree;
};
class FamilySite : public ClientSiteBase, public ::testing::WithParamInterface<SiteKind> {
 protected:
  void SetUp() override;
  bool V6() const { return GetParam().ipv6; }
  bool Tree() const { return GetParam().tree; }
  // The server's address as a client names it, and in a URL.
  std::string Host() const { return V6() ? "::1" : "127.0.0.1"; }
  std::string UrlHost() const { return V6() ? "[::1]" : "127.0.0.1"; }
  std::string Url(const std::string& path) const {
    return "ftp://" + UrlHost() + ":" + std::to_string(Port()) + path;
  }
  // "lftp (IPv6, tree)" and the like, for the record.
  std::string Label(const std::string& client) const;
  std::string Tricky() const { return Served() + "/pub/tricky"; }
};
std::string SiteKindName(const ::testing::TestParamInfo<SiteKind>& info);
// Both families from the disk; both families from the disk and the tree.
inline auto BothFamilies() {
  return ::testing::Values(SiteKind{false, false}, SiteKind{true, false});
}
inline auto BothFamiliesAndTree() {
  return ::testing::Values(SiteKind{false, false}, SiteKind{true, false}, SiteKind{false, true},
                           SiteKind{true, true});
}

// Expansion of reply texts: message files, address variants, macros, escapes.
#include "messages/expand.h"

#include <gtest/gtest.h>

#include <memory>

#include "control/user_sock.h"
#include "core/build_info.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/text.h"
#include "support/site_dir.h"

namespace {
// Expands texts for a connection object that has no server behind it, just a peer and a local
// address set by hand. The site directory supplies the message files, and the context taken from
// the connection supplies the macro values. Warnings go to the global log, which therefore has to
// exist before a text is expanded. Replies sent through the connection stay in its output buffer,
// where they are compared.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be written before the log is created, which reads its settings from this file.
    site.Write("RozEverar.ini", "[IS_LOG]\r\nLK_WARNINGS =1\r\nLK_DEBUG=1\r\n");
    g_pLog = new CSystemLog(CIniFile("RozEverar.ini"));
    user = std::make_unique<CUserSock>();
    user->m_PeerAddr = "192.0.2.7";
    user->m_LocalAddr = "10.0.0.1";
  }
  void TearDown() override {
    // The connection goes before the log, the reverse of SetUp. The global is then nulled so that
    // it doesn't point to a deleted object.
    user.reset();
    delete g_pLog;
    g_pLog = nullptr;
  }
  std::string Expand(const std::string& text) {
    std::string out;
    ExpandReplyText(ExpandContextOf(*user), text, out, 0);
    return out;
  }
  std::string Log() {
    // Flushed first, so that lines still held back are in the file when it is read.
    g_pLog->FlushLog();
    return site.Read("LogFile.txt");
  }
  TempSite site;
  std::unique_ptr<CUserSock> user;
};

// CR LF becomes a plain line feed, and an escaped bracket stays as text. A macro name that is
// unknown or in the wrong case is kept without its brackets, a missing file gives nothing, and an
// unclosed reference drops the rest.
TEST_F(ExpandTest, TextEscapesAndMacros) {
  g_Options.serverName = "Test Site";
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"plain\r\ntext", "plain\ntext"},
      {"a \\[sysmsg1.txt] b", "a [sysmsg1.txt] b"},
      {"[$user] from [$origin]", "username from 192.0.2.7"},
      {"[$User]", "$User"},
      {"[$nosuch]", "$nosuch"},
      {"[$credit] [$ulcount] [$idletime] [$ulctype]",
       "unavailable unavailable unavailable unavailable"},
      {"[$programname] [$programversion]",
       std::string(build_info::kProgramName) + " " + build_info::kVersion},
      {"[$systemname]/[$restrictions]/[$uniquefileoption]", "Test Site/apply/disabled"},
      {"before [unfinished", "before "},
      {"[missing.txt]after", "after"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;
  g_Options = OptionsTab{};
}

// A file's last line end is kept, so "rest" starts a new line; a file without one is joined to the
// text after it.
TEST_F(ExpandTest, MessageFileLinesAndTheirEnd) {
  site.Write("two.txt", "line one\r\nline two [$origin]\r\n");
  site.Write("open.txt", "no line end");
  EXPECT_EQ(Expand("[two.txt]rest"), "line one\nline two 192.0.2.7\nrest");
  EXPECT_EQ(Expand("[open.txt] joined"), "no line end joined");
}

TEST_F(ExpandTest, AddressVariantIsPreferredUnlessEmpty) {
  EXPECT_EQ(AddressVariant("sysmsg0.txt", "10.0.0.1"), "sysmsg0@10.0.0.1.txt");
  // A name without an extension gets .txt after the address.
  EXPECT_EQ(AddressVariant("welcome", "10.0.0.1"), "welcome@10.0.0.1.txt");
  site.Write("sysmsg0.txt", "general\n");
  EXPECT_EQ(Expand("[sysmsg0.txt]"), "general\n");
  // The variant exists but is empty, so the general file is still used.
  site.Write("sysmsg0@10.0.0.1.txt", "");
  EXPECT_EQ(Expand("[sysmsg0.txt]"), "general\n");
  site.Write("sysmsg0@10.0.0.1.txt", "for ten\n");
  EXPECT_EQ(Expand("[sysmsg0.txt]"), "for ten\n");
}

TEST_F(ExpandTest, Ipv6AddressVariantsWriteDashesForColons) {
  const std::pair<const char*, const char*> forms[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "--1"},
      {"2001:db8::5", "2001-db8--5"},
      {"2001:DB8:0:0:0:0:0:5", "2001-db8--5"},
      {"2001:db8:85a3:1234:5678:8a2e:370:7334", "2001-db8-85a3-1234-5678-8a2e-370-7334"},
      {"fe80::1%eth0", "fe80--1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"unknown", "unknown"},
  };
  for (auto [address, form] : forms) EXPECT_EQ(AddressFileForm(address), form) << address;
  EXPECT_EQ(AddressVariant("sysmsg0.txt", "2001:db8::5"), "sysmsg0@2001-db8--5.txt");
  user->m_LocalAddr = "2001:db8::5";
  user->m_PeerAddr = "2001:db8:85a3:1234:5678:8a2e:370:7334";
  site.Write("sysmsg0.txt", "general\n");
  site.Write("sysmsg0@2001-db8--5.txt", "for six, from [$origin]\n");
  EXPECT_EQ(Expand("[sysmsg0.txt]"), "for six, from 2001:db8:85a3:1234:5678:8a2e:370:7334\n");
  user->m_LocalAddr = "2001:db8::6";
  EXPECT_EQ(Expand("[sysmsg0.txt]"), "general\n");
}

TEST_F(ExpandTest, ChunksOf125CharactersBreakStraddlingReferences) {
  // The reference starts in the first chunk and ends in the second.
  site.Write("long.txt", std::string(120, 'x') + "[$user]\n");
  site.Write("short.txt", std::string(100, 'x') + "[$user]\n");
  // The first chunk holds 120 x and "[$use", which makes 125. That unfinished reference is
  // dropped, and "r]" starts the second chunk as plain text.
  EXPECT_EQ(Expand("[long.txt]"), std::string(120, 'x') + "r]\n");
  EXPECT_EQ(Expand("[short.txt]"), std::string(100, 'x') + "username\n");
}

TEST_F(ExpandTest, NestingStopsAtEightFiles) {
  site.Write("self.txt", "x[self.txt]");
  // The file writes one x per level and then names itself; the ninth level is refused, which
  // leaves eight.
  EXPECT_EQ(Expand("[self.txt]"), std::string(8, 'x'));
  EXPECT_NE(Log().find("SendCtrlMsg(): Message files nested deeper than 8."), std::string::npos);
}

TEST_F(ExpandTest, LongReferenceNamesAreCutWithAWarningPerCharacter) {
  std::string name(101, 'n');
  site.Write(name, "found\n");
  // The name has 101 + 49 = 150 characters. The first 101 are kept and find the file, and the
  // other 49 log a warning each.
  EXPECT_EQ(Expand("[" + name + std::string(49, 'z') + "]"), "found\n");
  std::string log = Log();
  size_t count = 0;
  for (size_t p = 0;
       (p = log.find("SendCtrlMsg(): Filename exeeds 100 chars", p)) != std::string::npos; ++p)
    ++count;
  EXPECT_EQ(count, 49u);
}

TEST_F(ExpandTest, PathBuiltReferencesAndClientTextNeverOpenOtherFiles) {
  site.Write("secret.txt", "SECRET\n");
  site.Write("dir]x[secret.txt/.message.ftp.txt", "dir message\n");
  // The file is handed over resolved: its name holding "]" and "[" is not parsed.
  user->SendCtrlMsgFile(250, "dir]x[secret.txt/.message.ftp.txt", "\"/d\" is current directory.");
  EXPECT_EQ(user->m_OutBuf, "250- dir message\r\n250 \"/d\" is current directory.\r\n");
  // Emptied so that the next comparison sees just the second reply.
  user->m_OutBuf.clear();
  // Client text is escaped before it joins a reply.
  user->SendCtrlMsg(550, EscapeBrackets("[secret.txt]: no such file [$email]"));
  EXPECT_EQ(user->m_OutBuf, "550 [secret.txt]: no such file [$email]\r\n");
}

TEST(MacroList, OneLinePerMacroInTableOrder) {
  std::string list;
  MacroList(list);
  // A match at position 0 means that the list begins with these two lines.
  EXPECT_EQ(
      list.rfind(
          "[$user] Username of the current user.\r\n[$origin] IP address of the current user.\r\n",
          0),
      0u);
  size_t lines = 0;
  for (char c : list) lines += c == '\n';
  EXPECT_EQ(lines, 23u);
  // Two neighbours from further down are searched as one string, so a line between them or a
  // changed order fails.
  EXPECT_NE(
      list.find("[$udrestrictions] Are Upload/Download restrictions enabled?\r\n[$ulcounttrash]"),
      std::string::npos);
}
}  // namespace

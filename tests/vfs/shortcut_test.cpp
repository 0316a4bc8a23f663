// Shortcut files read from the Shell Link format, built here byte by byte.
#include "platform/shortcut.h"

#include <gtest/gtest.h>

#include "lnk_fixture.h"
#include "vfs_fixture.h"

namespace {

// Feeds the shortcut parser with complete files, then with files cut short or changed in a single
// byte, and finally reads shortcuts from disk by path. A good file yields base path and suffix
// joined, on a drive the site knows; C: is known here and E: is not. Each result is checked
// together with the target, because a failed call must empty it.
TEST(Shortcut, ParsesTheLocalBasePathAndRejectsDamage) {
  std::string good = BuildLnk("C:\\pub\\file.zip");
  struct Case {
    const char* what;
    std::string bytes;
    int32_t result;
    const char* target;
  } cases[] = {
      {"plain", good, SC_OK, "C:\\pub\\file.zip"},
      {"no item list", BuildLnk("c:\\a", "", false), SC_OK, "c:\\a"},
      {"suffix", BuildLnk("c:\\pub\\", "sub\\x.txt"), SC_OK, "c:\\pub\\sub\\x.txt"},
      {"drive root", BuildLnk("C:\\"), SC_OK, "C:\\"},
      {"unknown drive", BuildLnk("E:\\x"), SC_FAIL, ""},
      {"relative", BuildLnk("pub\\x"), SC_FAIL, ""},
      {"too long", BuildLnk("c:\\" + std::string(300, 'x')), SC_FAIL, ""},
      {"empty", "", SC_FAIL, ""},
      {"header only", good.substr(0, 0x4C), SC_FAIL, ""},
      {"cut in link info", good.substr(0, good.size() - 12), SC_FAIL, ""},
  };
  for (const auto& c : cases) {
    // Preset so that a failure which leaves the old target in place is noticed.
    std::string target = "stale";
    uint32_t attrs = 99;
    EXPECT_EQ(ParseShortcut(c.bytes, target, attrs), c.result) << c.what;
    EXPECT_EQ(target, c.target) << c.what;
  }
  auto damaged = [&](size_t at, char v) {
    std::string b = good;
    b[at] = v;
    std::string t;
    uint32_t a;
    return ParseShortcut(b, t, a);
  };
  EXPECT_EQ(damaged(0, 0x4D), SC_FAIL);              // header size
  EXPECT_EQ(damaged(4, 0x02), SC_FAIL);              // class id
  EXPECT_EQ(damaged(20, 0x01), SC_FAIL);             // no link info
  // The low length byte becomes 127 instead of 6, more than the 72 bytes that follow. The header's
  // 76 bytes and the list's 2 + 6 put the link info at 84; its flags are at +8 and the base path
  // offset at +16.
  EXPECT_EQ(damaged(0x4C, 0x7F), SC_FAIL);           // item list running past the end
  EXPECT_EQ(damaged(0x4C + 8 + 8, 0x00), SC_FAIL);   // no local base path flag
  EXPECT_EQ(damaged(0x4C + 8 + 16, 0x7F), SC_FAIL);  // base path offset outside
  std::string t;
  uint32_t attrs = 0;
  ASSERT_EQ(ParseShortcut(BuildLnk("c:\\d", "", true, 0x10), t, attrs), SC_OK);
  EXPECT_EQ(attrs, 0x10u);
}

class ShortcutFile : public VfsSite {};

TEST_F(ShortcutFile, ResolvesFilesOnDisk) {
  site.Write("pub/t.lnk", BuildLnk("C:\\pub\\x"));
  site.Write("pub/big.lnk", std::string(2 << 20, 'x'));
  std::string target;
  uint32_t attrs;
  EXPECT_EQ(ResolveShortcut("c:\\pub\\T.LNK", target, attrs), SC_OK);
  EXPECT_EQ(target, "C:\\pub\\x");
  EXPECT_EQ(ResolveShortcut("c:\\pub\\big.lnk", target, attrs), SC_FAIL);
  EXPECT_EQ(ResolveShortcut("c:\\pub\\none.lnk", target, attrs), SC_FAIL);
  EXPECT_EQ(ResolveShortcut("c:\\pub", target, attrs), SC_FAIL);
  // The target held a path after the first call, so the failures cleared it.
  EXPECT_EQ(target, "");
}

}  // namespace

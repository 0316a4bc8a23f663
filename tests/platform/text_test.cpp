/*
 * Checks text shortening, case folding limited to ASCII, and bracket escaping.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

TEST(Text, ShortenText) {
  EXPECT_EQ(ShortenText("abcdef", 6), "abcdef");
  // With limit 5 the last six characters stay behind the star.
  EXPECT_EQ(ShortenText("abcdefgh", 5), "*cdefgh");
  EXPECT_EQ(ShortenText("", 0), "");
}

TEST(Text, FoldingOnlyTouchesAscii) {
  EXPECT_EQ(FoldCompare("ABC", "abc"), 0);
  EXPECT_LT(FoldCompare("abc", "abd"), 0);
  EXPECT_LT(FoldCompare("ab", "abc"), 0);
  EXPECT_FALSE(FoldEqual("\xc3\x84", "\xc3\xa4"));  // UTF-8 bytes are not folded
  EXPECT_EQ(EscapeBrackets("a[b]["), "a\\[b]\\[");
}

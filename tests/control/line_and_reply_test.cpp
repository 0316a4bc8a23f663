// The command line cutter and the reply formatter.
#include <gtest/gtest.h>

#include "control/commands.h"

namespace {
// Checks two pure text functions against tables: CutCommandLine, which splits a received line into
// an upper-case verb and its parameter, and FormatReply, which turns a code and a text into reply
// lines.
struct CutCase {
  std::string line;
  bool syntaxError;
  std::string verb;
  std::string param;
};

TEST(CutCommandLine, Table) {
  // One space after the verb is eaten and the rest kept, so "CWD  a b" gives " a b". The rows with
  // a NUL pass an explicit length, or the string would end at the NUL and lose what follows.
  const CutCase cases[] = {
      {"noop\r\n", false, "NOOP", ""},
      {"CWD  a b\r\n", false, "CWD", " a b"},
      {"PwD x\r\n", false, "PWD", "x"},
      {"ABCDEFGH\r\n", false, "ABCDEFGH", ""},
      {"ABCDEFGHIJ\r\n", true, "", ""},
      {"NOOP1\r\n", true, "", ""},
      {"NOOP\tx\r\n", true, "", ""},
      {"NOOP", false, "NOOP", ""},
      {"\r\n", false, "", ""},
      {std::string("USER a\0b\r\n", 10), false, "USER", "a"},
      {std::string("NOOP\0x\r\n", 8), false, "NOOP", ""},
      {"RETR a\nb\r\n", false, "RETR", "a"},
      {"NOOP\nQUIT\r\n", false, "NOOP", ""},
      {"USER \r\n", false, "USER", ""},
      {"\xff\xfe\r\n", true, "", ""},
  };
  for (const auto& c : cases) {
    CutLine r = CutCommandLine(c.line);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.kind == CutLine::SyntaxError, c.syntaxError);
    // Verb and parameter go unchecked after a syntax error, so the empty fields in those rows
    // claim nothing.
    if (!c.syntaxError) {
      EXPECT_EQ(r.verb, c.verb);
      EXPECT_EQ(r.param, c.param);
    }
  }
}

// The last line has a space after the code and those before it a dash. One trailing LF is dropped,
// so "X\n\n" still ends in an empty last line, and an empty text gives no reply at all.
TEST(FormatReply, Table) {
  const struct {
    int code;
    std::string text;
    std::string out;
  } cases[] = {
      {230, "A\nB", "230- A\r\n230 B\r\n"},
      {230, "A\n\nB", "230- A\r\n230- \r\n230 B\r\n"},
      {200, "A\n", "200 A\r\n"},
      {200, "", ""},
      {5, "x", "005 x\r\n"},
      {214, "\nX", "214- \r\n214 X\r\n"},
      {214, "X\n\n", "214- X\r\n214 \r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatReply(c.code, c.text), c.out) << c.text;
}
}  // namespace

// Text helpers shared by every subsystem: ASCII case folding (names are bytes,
// compared with single-byte folding) and the shortening of long texts for
// replies and log lines.
#pragma once
#include <string>
#include <string_view>

inline char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// <0, 0, >0 as a and b compare with upper case folded to lower case.
int FoldCompare(std::string_view a, std::string_view b);
inline bool FoldEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldCompare(a, b) == 0;
}
std::string FoldLower(std::string_view s);
std::string FoldUpper(std::string_view s);
// True when s starts with prefix, without regard to case.
bool FoldStartsWith(std::string_view s, std::string_view prefix);

// A text of at most n characters unchanged; a longer one as "*" and its last
// n + 1 characters.
std::string ShortenText(std::string_view text, size_t n);

// Puts a backslash before every "[" so that client text can never open a
// message file or a macro when it joins a reply.
std::string EscapeBrackets(std::string_view text);

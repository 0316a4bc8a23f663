// Case folding and shortening helpers.
#include "platform/text.h"

// Folds, compares, shortens and escapes text byte by byte, changing the case of ASCII letters
// only. FoldCompare folds both sides as it goes, so it needs no copies, and FoldStartsWith builds
// on it.
int FoldCompare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII instead of before it.
    unsigned char x = static_cast<unsigned char>(FoldChar(a[i]));
    unsigned char y = static_cast<unsigned char>(FoldChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string FoldLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = FoldChar(c);
  return r;
}

std::string FoldUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = UpperChar(c);
  return r;
}

bool FoldStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && FoldCompare(s.substr(0, prefix.size()), prefix) == 0;
}

std::string ShortenText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // With n = 3, "abcdef" becomes "*cdef"; the size is above n here, so the subtraction cannot
  // wrap.
  return "*" + std::string(text.substr(text.size() - (n + 1)));
}

std::string EscapeBrackets(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    if (c == '[') r += '\\';
    r += c;
  }
  return r;
}

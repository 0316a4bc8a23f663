// The field scanner of the index files: a small pattern-driven reader of the
// lines of ".Index.txt" files (SOH-enclosed names, blank-separated words,
// octal or decimal numbers). Exposed for the loader, the tests and the fuzzer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where the scanner puts what it reads: each "%s" fills the next text slot
// (at most limit - 1 characters kept), each "%O", "%d" or "%ld" the next
// number slot. Slots that the line does not reach keep their values.
struct ScanSlots {
  std::vector<std::pair<std::string*, size_t>> texts;
  std::vector<uint64_t*> numbers;
};

// Walks pattern and line together: a literal c skips the line past the next
// c (or to its end); "%s" copies up to the pattern character that follows it;
// "%O" and "%ld" read octal digits after a leading "0", else decimal; "%d"
// reads decimal. Numbers wrap silently; nothing else is accepted.
void ScanFields(std::string_view line, std::string_view pattern, ScanSlots& slots);

// One line of an index file, taken apart.
struct IndexLine {
  std::string name, owner, cls, text;  // text: the comment, or the link target
  uint64_t mode = 0, type = 0, downloads = 0;
};
// Entry line: "\x01name\x01 0mode owner class type downloads \x01comment\x01".
void ScanEntryLine(std::string_view line, IndexLine& out);
// Link line after its leading "*": "\x01name\x01 0mode owner class \x01target\x01".
void ScanLinkLine(std::string_view rest, IndexLine& out);

// Splits a file's bytes into the lines the loader reads: CR LF counts as LF;
// a line is at most 2047 bytes including its LF (a longer one gives several).
// Calls fn(line) without the LF for each; stops when fn returns false.
template <class Fn>
void ForEachIndexLine(std::string_view bytes, Fn&& fn) {
  std::string line;
  size_t i = 0;
  while (i < bytes.size()) {
    line.clear();
    while (i < bytes.size() && line.size() < 2047) {
      char c = bytes[i];
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++i;
        continue;
      }
      ++i;
      if (c == '\n') break;
      line += c;
      if (line.size() == 2047) break;
    }
    if (!fn(std::string_view(line))) return;
  }
}

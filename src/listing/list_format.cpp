// Listing formats: long, one per line, columns, index; recursive sub-listings.
#include "listing/list_format.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <iterator>

#include "accounts/paths.h"
#include "platform/clock.h"
#include "core/build_info.h"

namespace {

// Turns the collected node lists into the text sent to the client. FormatListing writes one
// directory's list in a single pass, with the options choosing which fields each entry gets, and
// then calls itself for the child lists, so a subdirectory's lines follow the complete list of its
// parent. All output goes to one ListingText, whose room is extended before each entry. The
// current year is settled once at the top and handed down, so that all dates of a listing are
// judged alike.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kIndexNameWidth = 25;
constexpr int kColumnWidth = 20;
constexpr int kLastColumn = 79;

// Hand-made field writers: the long format is written for every entry, and
// these keep a line free of format-string parsing.
void AppendNumber(std::string& s, uint64_t v, size_t width = 0, char fill = ' ') {
  // A 64-bit value has at most 20 digits, and to_chars writes no terminator.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  size_t len = static_cast<size_t>(r.ptr - buf);
  // The width is a minimum: longer values are written whole and push the rest of the line to the
  // right.
  if (len < width) s.append(width - len, fill);
  s.append(buf, len);
}
void AppendSigned(std::string& s, int64_t v, size_t width, char fill = ' ') {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  size_t len = static_cast<size_t>(r.ptr - buf);
  if (len < width) s.append(width - len, fill);
  s.append(buf, len);
}
void AppendLeft(std::string& s, std::string_view text, size_t width) {
  s.append(text);
  if (text.size() < width) s.append(width - text.size(), ' ');
}

// "rwxr-xr-x" from the permission bits.
void AppendPermissions(std::string& s, uint32_t mode) {
  static constexpr char kLetters[3] = {'r', 'w', 'x'};
  // Bit 8 is the owner's read bit, and the letters repeat every three bits: octal 754 gives
  // "rwxr-xr--".
  for (int bit = 8; bit >= 0; --bit) s.push_back((mode >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-');
}

char TypeIndicator(const ListNode& n) {
  // The link test comes first, so a link to a directory gets "@" rather than "/".
  if (n.IsLink()) return '@';
  if (n.directory) return '/';
  if (n.tree && (n.tree->mode & kListModeExec)) return '*';
  return 0;
}

// The date field of the last minute formatted: listings repeat times often,
// and the local time conversion is the dearest part of a line.
struct DateCache {
  // No file time divided down to minutes can reach this value, so the first call always formats.
  uint64_t minute = ~0ULL;
  std::string text;
  void Append(std::string& s, uint64_t fileTime, int currentYear) {
    // File times count units of 100 ns, so 600,000,000 of them make a minute, the finest step the
    // date field shows. The year is not part of the key; one cache must serve a single
    // currentYear.
    const uint64_t m = fileTime / 600000000ULL;
    if (m != minute) {
      text.clear();
      AppendFileTime(text, fileTime, currentYear);
      minute = m;
    }
    s.append(text);
  }
};

void AppendLongLine(std::string& s, const ListNode& n, const ListFormat& fmt, DateCache& dates) {
  // With followLinks a link is shown as what it points to, "d" or "-", and without the arrow.
  const bool showLink = n.IsLink() && !fmt.options.followLinks;
  const char type = showLink ? 'l' : n.directory ? 'd' : '-';
  if (const ListTreeData* t = n.tree) {
    s.push_back(type);
    AppendPermissions(s, t->mode);
    s.push_back(' ');
    AppendSigned(s, t->refs, 2);
    s.push_back(' ');
    AppendLeft(s, t->owner.empty() ? std::string_view("root") : t->owner, 8);
    s.push_back(' ');
    AppendLeft(s, t->className.empty() ? std::string_view("sysadmin") : t->className, 8);
    s.push_back(' ');
    AppendNumber(s, n.size, 8);
    s.push_back(' ');
    dates.Append(s, n.time, fmt.currentYear);
    s.push_back(' ');
    s.append(n.name);
    if (showLink) {
      s.append(" -> ");
      s.append(t->linkTarget);
    }
    return;
  }
  s.push_back(type);
  // The fixed text has the same widths as the tree branch, a count of 2 and two names of 8, so the
  // sizes line up in both forms.
  s.append("rwxrwxrwx  1 ftp      ftp      ");
  AppendNumber(s, n.size, 8);
  s.push_back(' ');
  dates.Append(s, n.time, fmt.currentYear);
  s.push_back(' ');
  s.append(n.name);
  if (showLink) {
    s.append(" -> ");
    s.append(n.linkTarget);
  }
}

}  // namespace

void ListingText::Room(size_t n) {
  if (m_Text.capacity() - m_Text.size() >= n) return;
  // Doubling keeps the number of reallocations low: with 3900 of 4096 bytes used, a request for
  // 324 finds 196 free and grows the text to 8192. A larger request gets exactly what it needs.
  m_Text.reserve(std::max(m_Text.capacity() * 2, m_Text.size() + n));
}

int CurrentListYear() {
  time_t now = Now();
  struct tm tm {};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

void AppendFileTime(std::string& out, uint64_t fileTime, int currentYear) {
  if (currentYear == 0) currentYear = CurrentListYear();
  // A zero or unconvertible time leaves these at zero and comes out as "Jan  1  1990".
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (fileTime != 0) {
    time_t t = FileTimeToUnix(fileTime);
    struct tm tm {};
    if (localtime_r(&t, &tm)) {
      year = tm.tm_year + 1900;
      month = tm.tm_mon;
      day = tm.tm_mday;
      hour = tm.tm_hour;
      minute = tm.tm_min;
    }
  }
  if (day == 0) day = 1;
  out.append(kMonths[month]);
  out.push_back(' ');
  AppendSigned(out, day, 2);
  out.push_back(' ');
  if (year != 0 && year == currentYear) {
    AppendSigned(out, hour, 2, '0');
    out.push_back(':');
    AppendSigned(out, minute, 2, '0');
  } else {
    // The extra space makes the year as wide as "hh:mm", so names after either form start in the
    // same column.
    out.push_back(' ');
    AppendSigned(out, year < 1971 ? 1990 : year, 4, '0');
  }
}

std::string FormatFileTime(uint64_t fileTime, int currentYear) {
  std::string s;
  AppendFileTime(s, fileTime, currentYear);
  return s;
}

std::string ListClientPath(std::string_view path, int vfsType) {
  // Listed paths are already in real (or virtual) form: DOS style keeps them.
  return vfsType == 1 ? std::string(path) : ConvertPathStyle(path, PS_UNIX);
}

void FormatListing(ListingText& out, std::string_view subPath, const ListNode* list,
                   const ListFormat& fmt) {
  if (fmt.currentYear == 0) {
    ListFormat withYear = fmt;
    withYear.currentYear = CurrentListYear();
    FormatListing(out, subPath, list, withYear);
    return;
  }
  const ListOptions& o = fmt.options;
  const std::string_view le = fmt.lineEnd;
  // Drives, aliases and generated index entries have no tree data, so the access flag is looked
  // for on the first node that has.
  const ListNode* firstTree = list;
  while (firstTree && !firstTree->tree) firstTree = firstTree->next;
  // An unreadable directory loses its header and lines, but the recursion below still visits its
  // children.
  if (!(firstTree && firstTree->tree->parentUnreadable)) {
    std::string& s = out.Text();
    if (!subPath.empty()) {
      out.Room(subPath.size() + 2 * le.size() + 1);
      s.append(le);
      s.append(ListClientPath(subPath, fmt.vfsType));
      s.push_back(':');
      s.append(le);
    }
    if (o.longFormat && o.dirListing) {
      s.append("total 123");
      s.append(le);
    }
    int column = 0;
    DateCache dates;
    for (const ListNode* n = list; n; n = n->next) {
      if (fmt.cancel && fmt.cancel->load(std::memory_order_relaxed)) return;
      out.Room(ListingText::kEntryRoom);
      if (o.fileIds && n->tree) {
        AppendNumber(s, n->tree->fileId);
        s.push_back(' ');
      }
      if (o.blocks) {
        // Whole units of 512 bytes, rounded down: 1000 gives 1 and 511 gives 0.
        AppendNumber(s, n->size / 512);
        s.push_back(' ');
      }
      size_t nameLength = 0;
      if (o.one || o.columns) {
        if (o.index && n->tree)
          AppendLeft(s, n->name, kIndexNameWidth);
        else
          s.append(n->name);
        // The padded width has to be counted for the columns: in index format a name of 10
        // characters takes 25, one of 30 takes 30.
        nameLength = std::max(n->name.size(), o.index && n->tree ? kIndexNameWidth : size_t{0});
      }
      if (o.longFormat) AppendLongLine(s, *n, fmt, dates);
      if (o.typeIndicator) {
        if (char c = TypeIndicator(*n)) {
          s.push_back(c);
          ++nameLength;
        }
      }
      if (o.columns) {
        column += static_cast<int>(nameLength);
        // At least one space always separates two names. A name of 8 is padded to column 20, while
        // one of 20 moves on to 40. Padding stops at 79, where the row ends, so four names of up
        // to 18 characters fit on a row.
        do {
          s.push_back(' ');
          ++column;
        } while (column % kColumnWidth != 0 && column < kLastColumn);
        if (column >= kLastColumn) {
          s.append(le);
          column = 0;
        }
        // Entries in columns skip the index fields and the line end below.
        continue;
      }
      if (o.index && n->tree) {
        // The count is padded with zeros to four digits, so 7 downloads appear as 0007; zero
        // downloads print nothing.
        if (!fmt.disableDlCounter && n->tree->downloads != 0) {
          s.push_back(' ');
          AppendSigned(s, n->tree->downloads, 4, '0');
        }
        if (!n->tree->comment.empty()) {
          s.push_back(' ');
          s.append(n->tree->comment);
        }
      }
      s.append(le);
    }
    // Closes a row that the last entry left unfinished.
    if (o.columns && column != 0) s.append(le);
  }
  if (!o.recursive) return;
  for (const ListNode* n = list; n; n = n->next) {
    if (!n->child) continue;
    // Sub-paths are relative to the top of the listing, such as "pub\docs", and keep backslashes
    // until the header is written.
    std::string sub =
        subPath.empty() ? std::string(n->name) : fmt::format("{}\\{}", subPath, n->name);
    FormatListing(out, sub, n->child, fmt);
  }
}

void WriteIndexHeader(ListingText& out, std::string_view listedDir, std::string_view serverName,
                      std::string_view lineEnd) {
  out.Room(ListingText::kEntryRoom + listedDir.size() + serverName.size());
  fmt::format_to(std::back_inserter(out.Text()), "{} {}: Index of {} at {}{}{}",
                 build_info::kProgramName, build_info::kVersion, listedDir, serverName, lineEnd,
                 lineEnd);
}

ListNode* MakeGeneratedIndexNode(ListArena& arena, std::string_view name) {
  // The fields left at their defaults matter: without an entry ReleaseNodes has nothing to give
  // back, and without tree data the index format adds no padding, count or comment.
  ListNode* n = arena.New<ListNode>();
  n->name = arena.Copy(name);
  return n;
}

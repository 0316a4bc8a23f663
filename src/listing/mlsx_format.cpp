// The MLSD and MLST line format and the perm fact of each object.
#include "listing/mlsx_format.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "listing/mlst_facts.h"
#include "platform/clock.h"

namespace {

void AppendNumber(std::string& s, uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
}

// A fact value may hold neither blanks, ";" nor control characters; an
// owner or class name that does would break the line, so it is left out.
bool FitsFact(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c == ';' || c == 0x7f) return false;
  return true;
}

void AppendFact(std::string& out, const char* name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  out.append(value);
  out.push_back(';');
}

// The account's side of a followed symbolic link: what the link's own path
// and its target both allow, and nothing that changes either.
PathRights ViaLink(const PathRights& link, const PathRights& target) {
  PathRights r;
  r.read = link.read && target.read;
  r.enter = link.enter && target.enter;
  r.list = link.list && target.list;
  return r;
}

}  // namespace

std::string MachineTime(uint64_t fileTime) {
  time_t t = FileTimeToUnix(fileTime);
  // Entries of one directory often share their second; the conversion is
  // the dearest part of a line.
  thread_local time_t s_Last = -1;
  thread_local std::string s_Text;
  if (t == s_Last) return s_Text;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  s_Last = t;
  s_Text = buf;
  return s_Text;
}

bool ParseMachineTime(std::string_view text, uint64_t& fileTime) {
  if (text.size() < 14) return false;
  auto digits = [&](size_t from, size_t n, int& v) {
    v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d) || !digits(8, 2, h) ||
      !digits(10, 2, mi) || !digits(12, 2, sec))
    return false;
  long nsec = 0;
  if (text.size() > 14) {
    if (text[14] != '.' || text.size() == 15) return false;
    long scale = 100000000;
    for (size_t i = 15; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      nsec += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  // A day beyond the month's end comes back as another date.
  if (t < 0 || tm.tm_mday != d || tm.tm_mon != mo - 1) return false;
  fileTime = UnixToFileTime(t, nsec);
  return true;
}

std::string PermLetters(const PathRights& r, unsigned access, unsigned dirAccess, bool isDir) {
  std::string s;
  auto add = [&](bool on, char c) {
    if (on) s.push_back(c);
  };
  if (isDir) {
    add(r.storeInside && (access & LA_INSIDE), 'c');
    add(r.remove && (access & LA_WRITE), 'd');
    add(r.enter && (access & LA_EXEC), 'e');
    add(r.remove && (access & LA_WRITE), 'f');
    add(r.list && (access & LA_LIST), 'l');
    add(r.mkdirInside && (access & LA_INSIDE), 'm');
    add(r.deleteInside && (access & LA_INSIDE), 'p');
    return s;
  }
  const bool write = r.overwrite && (access & LA_WRITE) && (dirAccess & LA_INSIDE);
  add(write, 'a');
  add(r.remove && (access & LA_WRITE), 'd');
  add(r.remove && (access & LA_WRITE), 'f');
  add(r.read && (access & LA_READ), 'r');
  add(write, 'w');
  return s;
}

void AppendMachineLine(std::string& out, const MachineEntry& e, unsigned facts) {
  for (const MlstFact& f : kMlstFacts) {
    if (!(facts & f.bit)) continue;
    switch (f.bit) {
      case MF_TYPE:
        AppendFact(out, f.name, e.type);
        break;
      case MF_SIZE:
        if (e.type == "file") {
          out.append(f.name);
          out.push_back('=');
          AppendNumber(out, e.size);
          out.push_back(';');
        }
        break;
      case MF_MODIFY:
        if (e.time != 0) AppendFact(out, f.name, MachineTime(e.time));
        break;
      case MF_PERM:
        if (e.hasPerm) AppendFact(out, f.name, e.perm);
        break;
      case MF_UNIQUE:
        if (e.volumeId != 0 || e.fileId != 0) {
          out.append(f.name);
          out.push_back('=');
          AppendNumber(out, e.volumeId, 16);
          out.push_back('U');
          AppendNumber(out, e.fileId, 16);
          out.push_back(';');
        }
        break;
      case MF_UNIX_MODE:
        if (e.tree) {
          out.append(f.name);
          out.append("=0");
          char buf[8];
          snprintf(buf, sizeof buf, "%03o", e.tree->mode & 0777u);
          out.append(buf);
          out.push_back(';');
        }
        break;
      case MF_UNIX_OWNER:
        if (e.tree) {
          std::string_view v = e.tree->owner.empty() ? std::string_view("root") : e.tree->owner;
          if (FitsFact(v)) AppendFact(out, f.name, v);
        }
        break;
      case MF_UNIX_GROUP:
        if (e.tree) {
          std::string_view v =
              e.tree->className.empty() ? std::string_view("sysadmin") : e.tree->className;
          if (FitsFact(v)) AppendFact(out, f.name, v);
        }
        break;
      default:
        break;
    }
  }
  out.push_back(' ');
  out.append(e.name);
  out.append("\r\n");
}

namespace {

// The parts of one line that the source, the rights and the node give.
class LineMaker {
 public:
  LineMaker(const MachineListing& m, DirectorySource& source) : m_M(m), m_Source(source) {
    const bool vfs = source.HasTree();
    EntryFacts self;
    m_HasSelf = m.self && source.FactsOf(m.self->entry, self);
    if (m_HasSelf) m_DirAccess = self.access;
    if (m.account) m_Rights.emplace(*m.account, m.dir, m_HasSelf ? self.realPath : m.dir, vfs);
  }

  void Self(std::string& out) {
    const PathRights r = m_Rights ? m_Rights->Self() : PathRights{};
    Append(out, m_M.self, "cdir", ".", r, m_HasSelf ? m_DirAccess : LA_ALL, LA_ALL);
  }

  void Parent(std::string& out) {
    EntryFacts facts;
    const bool has = m_Source.FactsOf(m_M.parent->entry, facts);
    PathRights r;
    if (m_M.account)
      r = CDirRights(*m_M.account, m_M.parentDir, has ? facts.realPath : m_M.parentDir,
                     m_Source.HasTree())
              .Self();
    Append(out, m_M.parent, "pdir", "..", r, has ? facts.access : LA_ALL, LA_ALL);
  }

  void Entry(std::string& out, const ListNode& n) {
    EntryFacts facts;
    const bool has = n.entry && m_Source.FactsOf(n.entry, facts);
    std::string_view name =
        has && !facts.diskName.empty() ? std::string_view(facts.diskName) : n.name;
    PathRights r;
    unsigned access = has ? facts.access : LA_ALL;
    if (m_Rights) {
      if (!n.sourcePath.empty()) {
        // A drive or a mapped alias: the path it stands for.
        const std::string path(n.sourcePath);
        r = m_Rights->At(path, true, path);
        access = AliasAccess(path);
      } else if (!n.linkReal.empty()) {
        const std::string target(n.linkReal);
        r = ViaLink(m_Rights->Entry(n.name, n.directory, std::string()),
                    m_Rights->At(target, n.directory, target));
      } else if (n.tree || n.linkTarget.empty()) {
        r = m_Rights->Entry(n.name, n.directory, has ? facts.realPath : std::string());
      }
      // A shortcut file's target is not judged here: no letters.
    }
    Append(out, &n, n.directory ? "dir" : "file", name, r, access, m_DirAccess);
  }

 private:
  // The tree's test of the directory an alias names: every test passes
  // without a tree, none when the tree does not find it.
  unsigned AliasAccess(const std::string& path) {
    if (!m_Source.HasTree()) return LA_ALL;
    ListArena arena;
    ListNode* n = CollectSelf(m_Source, path, arena);
    EntryFacts facts;
    unsigned access = n && m_Source.FactsOf(n->entry, facts) ? facts.access : 0;
    ReleaseNodes(m_Source, n);
    return access;
  }

  void Append(std::string& out, const ListNode* n, std::string_view type, std::string_view name,
              const PathRights& r, unsigned access, unsigned dirAccess) {
    MachineEntry e;
    e.type = type;
    e.name = name;
    const bool isDir = type != "file";
    std::string perm;
    if (m_M.account) {
      perm = PermLetters(r, access, dirAccess, isDir);
      e.hasPerm = true;
      e.perm = perm;
    }
    if (n) {
      e.size = n->size;
      e.time = n->time;
      e.volumeId = n->volumeId;
      e.fileId = n->fileId;
      e.tree = n->tree;
    }
    AppendMachineLine(out, e, m_M.facts);
  }

  const MachineListing& m_M;
  DirectorySource& m_Source;
  std::optional<CDirRights> m_Rights;
  bool m_HasSelf = false;
  unsigned m_DirAccess = LA_ALL;
};

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

}  // namespace

void FormatMachineListing(ListingText& out, const MachineListing& m, DirectorySource& source) {
  const ListNode* firstTree = m.list;
  while (firstTree && !firstTree->tree) firstTree = firstTree->next;
  if (firstTree && firstTree->tree->parentUnreadable) return;
  LineMaker lines(m, source);
  std::string& s = out.Text();
  out.Room(ListingText::kEntryRoom);
  lines.Self(s);
  if (m.parent) {
    out.Room(ListingText::kEntryRoom);
    lines.Parent(s);
  }
  for (const ListNode* n = m.list; n; n = n->next) {
    if (Cancelled(m.cancel)) return;
    out.Room(ListingText::kEntryRoom + n->name.size());
    lines.Entry(s, *n);
  }
}

// Index files: one text file per level of the tree holding what the disk
// cannot (owner, class, permission bits, comment, type bits, download count,
// links). Read once after a start; a changed level is replaced whole
// (FsReplaceFile: a temporary file flushed to disk and renamed over it), so
// a crash never leaves a half-written index.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <cerrno>
#include <unordered_map>

#include "log/log.h"
#include "platform/drives.h"
#include "platform/system.h"
#include "platform/text.h"
#include "core/build_info.h"
#include "vfs/index_scan.h"
#include "vfs/vfs.h"

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Both patterns mirror what FlushLevel prints: SOH encloses the fields that may contain blanks,
// while owner and class end at the next blank. A link line has neither type bits nor a download
// count, because those belong to the target's record.
constexpr const char* kEntryPattern = "\x01%s\x01 %O %s %s %d %ld \x01%s\x01";
constexpr const char* kLinkPattern = "\x01%s\x01 %O %s %s \x01%s\x01";
// ScanFields keeps limit - 1 characters, so a name is cut after 259 of them and an owner or class
// after 63.
constexpr size_t kNameLimit = 260, kTargetLimit = 260, kCommentLimit = 256, kWordLimit = 64;
constexpr size_t kMaxIndexBytes = 64u << 20;  // larger files are not read
constexpr size_t kMaxLinksPerFile = 65536;

// Index files are named by DOS paths or relative to the working directory.
bool IndexPosixPath(const std::string& file, std::string& posix) {
  if (file.size() >= 2 && file[1] == ':') return Drives().DosToPosix(file, posix);
  posix = file;
  return true;
}

// SOH, CR and LF cannot stand inside a field of the file.
std::string FieldText(const std::string& s) {
  // Each such character becomes one blank. A line break left in a comment would split the record
  // into two lines, and a stray SOH would end the field early.
  std::string r = s;
  for (char& c : r)
    if (c == '\x01' || c == '\r' || c == '\n') c = ' ';
  return r;
}

}  // namespace

// Walks pattern and line side by side. A literal skips forward to its next occurrence in the line,
// so a line that ends early leaves the remaining texts empty and the remaining numbers 0 instead
// of failing.
void ScanFields(std::string_view line, std::string_view pat, ScanSlots& slots) {
  size_t li = 0, ti = 0, ni = 0;
  for (size_t pi = 0; pi < pat.size(); ++pi) {
    char c = pat[pi];
    if (c != '%') {
      size_t f = line.find(c, li);
      li = f == std::string_view::npos ? line.size() : f + 1;
      continue;
    }
    char d = pi + 1 < pat.size() ? pat[pi + 1] : '\0';
    if (d == 's') {
      ++pi;
      // The text runs up to the pattern character that follows "%s", or to the end of the line if
      // there is none. The stop character is not consumed here; the literal step that comes next
      // passes over it.
      char stop = pi + 1 < pat.size() && pat[pi + 1] != '%' ? pat[pi + 1] : '\0';
      size_t end = stop ? line.find(stop, li) : std::string_view::npos;
      if (end == std::string_view::npos) end = line.size();
      if (ti < slots.texts.size()) {
        auto& [out, limit] = slots.texts[ti];
        size_t n = end - li;
        // Only the stored copy is shortened. li still moves to the real end of the field, so an
        // overlong name does not shift the fields behind it.
        if (limit > 0 && n > limit - 1) n = limit - 1;
        out->assign(line.substr(li, n));
      }
      ++ti;
      li = end;
      continue;
    }
    // "%O" and "%ld" take a leading 0 as octal, "%d" is always decimal: "0644" read by "%O" gives
    // 420, while "644" gives 644. FlushLevel therefore prints the mode with a 0 in front.
    bool octalAllowed = d == 'O' || d == 'l';
    pi += d == 'l' ? 2 : 1;
    uint64_t v = 0;
    if (li < line.size() && line[li] >= '0' && line[li] <= '9') {
      unsigned base = (octalAllowed && line[li] == '0') ? 8 : 10;
      while (li < line.size() && line[li] >= '0' && line[li] <= '9')
        v = v * base + static_cast<unsigned>(line[li++] - '0');
    }
    if (ni < slots.numbers.size()) *slots.numbers[ni] = v;
    ++ni;
  }
}

void ScanEntryLine(std::string_view line, IndexLine& o) {
  ScanSlots s;
  s.texts = {{&o.name, kNameLimit},
             {&o.owner, kWordLimit},
             {&o.cls, kWordLimit},
             {&o.text, kCommentLimit}};
  s.numbers = {&o.mode, &o.type, &o.downloads};
  ScanFields(line, kEntryPattern, s);
}

// rest is the line without its leading "*"; the last field goes to o.text and holds the target's
// real path.
void ScanLinkLine(std::string_view rest, IndexLine& o) {
  ScanSlots s;
  s.texts = {
      {&o.name, kNameLimit}, {&o.owner, kWordLimit}, {&o.cls, kWordLimit}, {&o.text, kTargetLimit}};
  s.numbers = {&o.mode};
  ScanFields(rest, kLinkPattern, s);
}

std::string CvfSys::IndexFileName(VfSysEntry* dir, VfSysEntry*& first) const {
  VfSysEntry* parent = dir ? dir : m_pRoot;
  first = parent ? parent->m_pChild : nullptr;
  if (!dir) return ".Index.root.txt";
  // The first child decides for the whole level: when it is virtual, the file goes to the working
  // directory under the directory's display name, otherwise into the real directory itself.
  // Slashes become "_" so that the name stays a single path component.
  if (first && (first->m_pFile->m_Type & VFT_VIRTUAL)) {
    std::string name = dir->Name();
    for (char& c : name)
      if (c == '/' || c == '\\') c = '_';
    return ".Index.v." + name + ".txt";
  }
  return RealPathOf(dir) + "\\.Index.txt";
}

void CvfSys::LoadIndexes(VfSysEntry* dir) {
  Guard g(VfsTreeLock());
  VfSysEntry* first = nullptr;
  std::string file = IndexFileName(dir, first);
  if (first) LoadLevel(first, file);
}

void CvfSys::LoadLevel(VfSysEntry* first, const std::string& file) {
  Guard g(VfsTreeLock());
  VfSysEntry* dir = first->m_pParent;
  std::string posix, bytes;
  CPlatformFile in;
  bool opened = IndexPosixPath(file, posix) && in.OpenPosix(posix, FsOpenMode::ReadDenyWrite);
  if (opened) {
    uint64_t size = in.Size();
    // At most the first 64 MiB are taken; entries described beyond that keep what the scan gave
    // them.
    if (size > kMaxIndexBytes) size = kMaxIndexBytes;
    bytes.resize(size);
    size_t got = 0;
    // A read may return fewer bytes than asked for, hence the loop. An error or an early end keeps
    // what has arrived, and the buffer is cut to that length.
    while (got < size) {
      long r = in.Read(bytes.data() + got, size - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    in.Close();
  }
  if (opened) {
    // First entry of each name, and first shortcut link of each name.
    std::unordered_map<std::string, VfSysEntry*> byName, shortcuts;
    // emplace keeps the first entry of a name, and directories stand before files, so a directory
    // wins over a file of the same name. Shortcuts get a map of their own because they have lost
    // their ".lnk" and may share a name with an ordinary entry.
    for (VfSysEntry* e = dir->m_pChild; e; e = e->m_pNext) {
      std::string key = FoldLower(e->Name());
      byName.emplace(key, e);
      if (e->m_Mode & VFS_SHORTCUT) shortcuts.emplace(key, e);
    }
    bool header = true, known = false;
    size_t links = 0;
    ForEachIndexLine(bytes, [&](std::string_view line) {
      if (header) {
        header = false;
        // Two words and a number; the number must be 2.
        size_t p = 0;
        for (int w = 0; w < 2; ++w) {
          while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) ++p;
          while (p < line.size() && !isspace(static_cast<unsigned char>(line[p]))) ++p;
        }
        while (p < line.size() && isspace(static_cast<unsigned char>(line[p]))) ++p;
        bool negative = p < line.size() && line[p] == '-';
        if (p < line.size() && (line[p] == '+' || line[p] == '-')) ++p;
        long n = 0;
        bool digits = false;
        while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) {
          // The value stops growing once it reaches 1000, so a long run of digits can neither
          // overflow nor end up as 2.
          if (n < 1000) n = n * 10 + (line[p] - '0');
          ++p;
          digits = true;
        }
        known = digits && !negative && n == 2;
        if (!known) {
          LogMsg(LOG_DEBUG, "CvfSys::LoadLevel(): Unknown .Index.txt file format.");
          return false;
        }
        return true;
      }
      IndexLine l;
      if (!line.empty() && line[0] == '*') {
        ScanLinkLine(line.substr(1), l);
        // FlushLevel writes "(null)" for a missing owner or class. An emptied word means that the
        // link keeps what CreateLink copied from its target.
        if (!l.owner.empty() && l.owner[0] == '(') l.owner.clear();
        if (!l.cls.empty() && l.cls[0] == '(') l.cls.clear();
        if (l.mode == 0 || l.text.empty() || l.text[0] == '(') return true;
        if (links >= kMaxLinksPerFile) return true;
        VfSysEntry* target = FindByRealPath(l.text);
        // Targets that have left the tree are passed over, and so is the root, the entry without a
        // parent.
        if (!target || !target->m_pParent) return true;
        VfSysEntry* link = CreateLink(target, dir, l.name);
        ++links;
        // Only the low 12 bits come from the file; the state flags above them, such as VFS_LINK,
        // must survive.
        link->m_Mode = (link->m_Mode & ~0xFFFu) | (static_cast<uint32_t>(l.mode) & 0xFFF);
        if (!l.owner.empty()) link->m_Owner = InternName(l.owner);
        if (!l.cls.empty()) link->m_Class = InternName(l.cls);
        // The link now stands before a same-named entry of its group.
        std::string key = FoldLower(link->Name());
        auto it = byName.find(key);
        // The map has to keep naming the first entry in level order. A link to a file is inserted
        // behind the directories, so it does not displace a directory of that name.
        if (it == byName.end() || !(it->second->IsDir() && !link->IsDir())) byName[key] = link;
        return true;
      }
      ScanEntryLine(line, l);
      if (!l.owner.empty() && l.owner[0] == '(') l.owner.clear();
      if (!l.cls.empty() && l.cls[0] == '(') l.cls.clear();
      if (FoldEqual(l.text, "(null)")) l.text.clear();
      if (l.name.empty()) return true;
      VfSysEntry* e = nullptr;
      auto it = byName.find(FoldLower(l.name));
      if (it != byName.end()) e = it->second;
      // A resolved shortcut is shown as "docs" but written as "docs.lnk". The full name is tried
      // first, which finds an unresolved ".lnk" file; only then is the suffix taken off to look
      // for the shortcut.
      if (!e && l.name.size() >= 5 && FoldEqual(l.name.substr(l.name.size() - 4), ".lnk")) {
        auto s = shortcuts.find(FoldLower(l.name.substr(0, l.name.size() - 4)));
        if (s != shortcuts.end()) e = s->second;
      }
      if (!e) return true;
      e->m_Mode = (e->m_Mode & ~0xFFFu) | (static_cast<uint32_t>(l.mode) & 0xFFF);
      if (!l.owner.empty()) e->m_Owner = InternName(l.owner);
      if (!l.cls.empty()) e->m_Class = InternName(l.cls);
      // Comment, type bits and download count live in the file record. For a shortcut that is the
      // target's record, whereas mode, owner and class above belong to the entry alone.
      if (!l.text.empty()) e->m_pFile->m_Comment = std::make_unique<std::string>(l.text);
      // The directory bit always follows the disk.
      uint32_t dirBit = e->m_pFile->m_Type & VFT_DIR;
      e->m_pFile->m_Type = (static_cast<uint32_t>(l.type) & ~VFT_DIR) | dirBit;
      e->m_pFile->m_nDownloads = static_cast<int32_t>(l.downloads);
      return true;
    });
  }
  // Runs even when this level had no readable file, since the levels below have their own. Links
  // are skipped; their target's level is loaded at its own place.
  for (VfSysEntry* e = dir->m_pChild; e; e = e->m_pNext)
    if (e->IsDir() && !e->IsLink() && e->m_pChild) LoadIndexes(e);
}

void CvfSys::FlushLevel(VfSysEntry* first, const std::string& file) {
  Guard g(VfsTreeLock());
  VfSysEntry* dir = first->m_pParent;
  if (!dir || !(dir->m_Mode & VFS_LEVEL_DIRTY)) return;
  // Cleared before the walk, so that a mark set during it, as by DeleteFile for a pending entry,
  // remains for the next flush.
  dir->m_Mode &= ~VFS_LEVEL_DIRTY;
  std::string posix;
  // The logged cause is the last system error, so paths on which no system call failed set one
  // before calling this.
  auto fail = [&](const char* what) {
    LogMsg(LOG_WARNING, fmt::sprintf("CvfSys::FlushLevel(%s): %s (%s)", file, what,
                                     FileCauseText(FileCauseCode(FsLastErrno()))));
  };
  // The top-level files live in the working directory (names without a drive).
  const bool inWorkDir = !(file.size() > 1 && file[1] == ':');
  if (inWorkDir && !WorkDirIntact()) {
    FsSetLastErrno(EACCES);
    fail("The working directory has been moved or replaced.");
    // Marking the level and the tree again makes a later flush try once more.
    dir->m_Mode |= VFS_LEVEL_DIRTY;
    m_Dirty |= 1;
    return;
  }
  if (!IndexPosixPath(file, posix)) {
    FsSetLastErrno(ENOENT);
    fail("Unable to create output file.");
    return;
  }
  // Entries pending deletion go while the level is written, once its
  // temporary file exists.
  FsReplaceError error;
  bool ok = FsReplaceFile(posix, FsReplaceOptions{}, [&](CPlatformFile& out) {
    // LoadLevel skips exactly two words before it reads the format number, so program name and
    // version must each be free of blanks.
    std::string text = fmt::sprintf("%s %s 2\r\n", build_info::kProgramName, build_info::kVersion);
    for (VfSysEntry* e = dir->m_pChild; e;) {
      // Fetched first because DeleteFile may free e. A pending entry that is still locked survives
      // the call but is left out of the file.
      VfSysEntry* next = e->m_pNext;
      if (e->m_Mode & VFS_DELETE_PENDING) {
        DeleteFile(e);
        e = next;
        continue;
      }
      unsigned mode = e->m_Mode & ~(VFS_LINK | VFS_LEVEL_DIRTY | VFS_SHORTCUT);
      const char* owner = e->m_Owner ? e->m_Owner->c_str() : "(null)";
      const char* cls = e->m_Class ? e->m_Class->c_str() : "(null)";
      // A plain link exists only in the index, so its line carries the target path. A shortcut is
      // found again through its ".lnk" file on disk and is written like a file. The leading "*"
      // tells the two apart, as other lines begin with SOH.
      if (e->IsLink() && !(e->m_Mode & VFS_SHORTCUT)) {
        text += fmt::sprintf("*\x01%s\x01 0%o %s %s \x01%s\x01\r\n", FieldText(e->Name()), mode,
                             FieldText(owner), FieldText(cls), FieldText(RealPathOf(e)));
      } else {
        const VfSysFile* f = e->m_pFile;
        text += fmt::sprintf("\x01%s%s\x01 0%o %s %s %d %ld \x01%s\x01\r\n", FieldText(e->Name()),
                             (e->m_Mode & VFS_SHORTCUT) ? ".lnk" : "", mode, FieldText(owner),
                             FieldText(cls), static_cast<int>(f->m_Type),
                             static_cast<long>(f->m_nDownloads),
                             f->m_Comment ? FieldText(*f->m_Comment) : std::string("(null)"));
      }
      e = next;
    }
    return out.Write(text.data(), text.size());
  }, &error);
  // Nothing was walked or written in this case, and the mark stays cleared: the level is tried
  // again only after its next change.
  if (!ok && error.step == FsReplaceStep::kCreate) {
    fail("Unable to create output file.");
    return;
  }
  if (!ok) {
    fail("Unable to write output file.");
    // The old file stays; the level is written again at the next flush.
    dir->m_Mode |= VFS_LEVEL_DIRTY;
    m_Dirty |= 1;
  }
}

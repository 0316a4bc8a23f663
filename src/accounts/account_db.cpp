// Reading and writing the scrambled account database. The scrambler XORs
// each byte with (A[i] + B[j] + C[k] + counter) mod 256, the three key
// positions and the counter advancing by one per byte in file order.
#include "accounts/account_db.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "accounts/account.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/ini_file.h"
#include "platform/system.h"
#include "platform/text.h"
#include "vfs/vfs.h"

namespace {
// Output is flushed once the buffer holds this many bytes, and input is fetched in requests of
// this size.
constexpr size_t kIoChunk = 64 * 1024;
// Longest string item accepted from a file; longer ones mark the file corrupt.
constexpr int32_t kMaxStringItem = 16 * 1024 * 1024;
// Most path entries kept per record; the rest of a longer list is read and dropped.
constexpr size_t kMaxPathEntries = 100000;

}  // namespace

// These three texts are part of the file format wherever the settings supply no keys of their own:
// changing one byte makes such databases unreadable, because ReadHeader then no longer finds its
// marker. Their lengths matter as well, since each key repeats at its own length.
ScrambleKeys DefaultScrambleKeys() {
  return {
      "Vireo account store: the records are scrambled so nobody reads them as text \xe6 keep the "
      "key "
      "safe",
      "Every byte of the database passes through this key, the header included too.",
      "Pelican keys!"};
}

// Each key is replaced independently, so the settings may override one and leave two at their
// defaults. An entry that is present but empty also falls back, because the scrambler indexes into
// every key. Reading and saving both come through here; changed settings therefore make an
// existing file fail its header check.
ScrambleKeys ScrambleKeysFromSettings(const CIniFile& ini) {
  ScrambleKeys def = DefaultScrambleKeys();
  ScrambleKeys k;
  k.a = ini.GetString("Platform", "Database Key A", def.a);
  k.b = ini.GetString("Platform", "Database Key B", def.b);
  k.c = ini.GetString("Platform", "Database Key C", def.c);
  if (k.a.empty()) k.a = def.a;
  if (k.b.empty()) k.b = def.b;
  if (k.c.empty()) k.c = def.c;
  return k;
}

// --- CScrambledFile ---

CScrambledFile::CScrambledFile(ScrambleKeys keys) : m_Keys(std::move(keys)) {
  // Keys may be passed in directly, so the fallback for empty ones is repeated here. Without it
  // the lcm below would be 0 and the modulo in the loop would divide by zero.
  ScrambleKeys def = DefaultScrambleKeys();
  if (m_Keys.a.empty()) m_Keys.a = def.a;
  if (m_Keys.b.empty()) m_Keys.b = def.b;
  if (m_Keys.c.empty()) m_Keys.c = def.c;
  // The three positions return to their common start after the least common multiple of the key
  // lengths: lengths 4, 6 and 5 repeat after 60 bytes. Up to 1048576 entries the sums are
  // tabulated (at most 2 MiB); beyond that m_Period stays empty and Scramble steps through the
  // keys itself.
  size_t period = std::lcm(std::lcm(m_Keys.a.size(), m_Keys.b.size()), m_Keys.c.size());
  if (period <= (1u << 20)) {
    // Each entry is the plain sum of three key bytes, at most 765, which is why uint16_t is
    // enough. The counter is left out because it does not repeat with this period.
    m_Period.resize(period);
    for (size_t i = 0; i < period; ++i)
      m_Period[i] =
          static_cast<uint16_t>(static_cast<unsigned char>(m_Keys.a[i % m_Keys.a.size()]) +
                                static_cast<unsigned char>(m_Keys.b[i % m_Keys.b.size()]) +
                                static_cast<unsigned char>(m_Keys.c[i % m_Keys.c.size()]));
  }
}

// Nothing is flushed here. Buffered output reaches the file through FlushOut, so a writer has to
// call Close and check its result.
CScrambledFile::~CScrambledFile() = default;

// The key positions and the counter must start at 0 for every file, or reader and writer would
// disagree from the first byte. m_Version starts as the current version and is replaced when
// ReadHeader succeeds.
void CScrambledFile::Reset(Mode mode) {
  m_PosA = m_PosB = m_PosC = 0;
  m_PeriodPos = 0;
  m_Counter = 0;
  m_Failed = false;
  m_Io.clear();
  m_IoPos = 0;
  m_Pos = m_Size = 0;
  m_Mode = mode;
  m_Version = kAccountDbVersion;
}

// An open file is closed first, which flushes it if it was being written. The state is reset
// before the open is tried, so a failed open leaves an empty object with m_File null, on which
// Read and Write do nothing.
bool CScrambledFile::Open(const std::string& name, Mode mode) {
  if (m_File) Close();
  Reset(mode);
  bool ok = mode == kWrite ? m_Own.OpenPosix(name, FsOpenMode::WriteCreate, 0600, true)
                           : m_Own.OpenPosix(name, FsOpenMode::ReadDenyWrite, 0666, true);
  if (!ok) return false;
  m_File = &m_Own;
  if (mode == kWrite)
    m_Io.reserve(kIoChunk);
  else
    m_Size = m_Own.Size();
  return true;
}

// Writes into a file that the caller owns and has already opened. Close later flushes into it but
// neither syncs nor closes it, and the caller must keep it alive until then.
void CScrambledFile::Attach(CPlatformFile& out) {
  if (m_File) Close();
  Reset(kWrite);
  m_File = &out;
  m_Io.reserve(kIoChunk);
}

// XOR undoes itself, so this one routine serves both directions. Key bytes 65, 66 and 67 with
// counter 100 sum to 298, which is 42 mod 256; byte 65 becomes 107, and 107 with 42 gives 65
// again. Every byte must pass through exactly once and in file order, since skipping or repeating
// one shifts the key for all that follow.
void CScrambledFile::Scramble(unsigned char* p, size_t n) {
  // The table path gives the same bytes as the loop further down. Position and counter are kept in
  // locals during the loop and must be stored back before returning, so the next call continues
  // where this one ended.
  if (!m_Period.empty()) {
    const uint16_t* t = m_Period.data();
    const size_t period = m_Period.size();
    size_t pos = m_PeriodPos;
    uint32_t counter = m_Counter;
    for (size_t i = 0; i < n; ++i) {
      p[i] ^= static_cast<unsigned char>((t[pos] + counter++) & 0xff);
      if (++pos == period) pos = 0;
    }
    m_PeriodPos = pos;
    m_Counter = counter;
    return;
  }
  const std::string &a = m_Keys.a, &b = m_Keys.b, &c = m_Keys.c;
  for (size_t i = 0; i < n; ++i) {
    unsigned k = static_cast<unsigned char>(a[m_PosA]) + static_cast<unsigned char>(b[m_PosB]) +
                 static_cast<unsigned char>(c[m_PosC]) + m_Counter;
    if (++m_PosA == a.size()) m_PosA = 0;
    if (++m_PosB == b.size()) m_PosB = 0;
    if (++m_PosC == c.size()) m_PosC = 0;
    ++m_Counter;
    p[i] ^= static_cast<unsigned char>(k & 0xff);
  }
}

// A failed write sets m_Failed for good: later calls write nothing and keep returning false. The
// buffer is emptied in either case.
bool CScrambledFile::FlushOut() {
  if (!m_Failed && !m_Io.empty() && !m_File->Write(m_Io.data(), m_Io.size())) m_Failed = true;
  m_Io.clear();
  return !m_Failed;
}

// True means the bytes were accepted into the buffer, not that they are on disk; a write error may
// surface only in a later call or in Close.
bool CScrambledFile::Write(const void* bytes, size_t count) {
  if (!m_File || m_Mode != kWrite || m_Failed) return false;
  if (count <= sizeof m_Work && m_Io.size() + count < kIoChunk) {
    // Small item: scrambled straight into the output buffer.
    size_t at = m_Io.size();
    // The caller's bytes are const, so they are copied first and scrambled in the buffer. The
    // pointer is taken after the append because growing the string can move its storage.
    m_Io.append(static_cast<const char*>(bytes), count);
    Scramble(reinterpret_cast<unsigned char*>(m_Io.data() + at), count);
    return true;
  }
  // Larger items, or ones that would fill the buffer, go through m_Work piece by piece. The buffer
  // can pass kIoChunk by less than one piece before it is flushed.
  const auto* src = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    size_t piece = std::min(count, sizeof m_Work);
    std::memcpy(m_Work, src, piece);
    Scramble(m_Work, piece);
    m_Io.append(reinterpret_cast<const char*>(m_Work), piece);
    if (m_Io.size() >= kIoChunk && !FlushOut()) return false;
    src += piece;
    count -= piece;
  }
  return true;
}

// Returns fewer bytes than asked for when the file ends or a read fails; callers compare the count
// and treat both alike. Bytes already delivered stay unscrambled in the caller's buffer.
size_t CScrambledFile::Read(void* bytes, size_t count) {
  if (!m_File || m_Mode != kRead) return 0;
  if (count <= sizeof m_Work && m_Io.size() - m_IoPos >= count) {
    // Small item already buffered: unscrambled straight into the caller's bytes.
    std::memcpy(bytes, m_Io.data() + m_IoPos, count);
    m_IoPos += count;
    Scramble(static_cast<unsigned char*>(bytes), count);
    m_Pos += count;
    return count;
  }
  auto* dst = static_cast<unsigned char*>(bytes);
  size_t total = 0;
  while (count > 0) {
    // A refill happens only when the buffer is used up, because it overwrites what is there. The
    // bytes stay scrambled in m_Io until they are handed out, which keeps the key in step with
    // m_Pos rather than with the read-ahead.
    if (m_IoPos == m_Io.size()) {
      m_Io.resize(kIoChunk);
      long n;
      // A read interrupted by a signal is repeated. Any other error ends the loop just as the end
      // of the file does.
      do n = m_File->Read(m_Io.data(), kIoChunk);
      while (n < 0 && FsLastErrno() == EINTR);
      if (n <= 0) {
        m_Io.clear();
        m_IoPos = 0;
        break;
      }
      m_Io.resize(static_cast<size_t>(n));
      m_IoPos = 0;
    }
    size_t piece = std::min({count, sizeof m_Work, m_Io.size() - m_IoPos});
    std::memcpy(m_Work, m_Io.data() + m_IoPos, piece);
    m_IoPos += piece;
    Scramble(m_Work, piece);
    std::memcpy(dst, m_Work, piece);
    dst += piece;
    count -= piece;
    total += piece;
  }
  m_Pos += total;
  return total;
}

// The byte order is fixed as lowest byte first, whatever the machine uses: 258 is written as 2, 1,
// 0, 0 and -2 as 254, 255, 255, 255.
bool CScrambledFile::WriteInt(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  return Write(b, 4);
}

// On a short read v keeps its previous value.
bool CScrambledFile::ReadInt(int32_t& v) {
  unsigned char b[4];
  if (Read(b, 4) != 4) return false;
  v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                           uint32_t(b[3]) << 24);
  return true;
}

// A string is its length as an integer followed by the bytes without a terminator: "ftp" takes 4 +
// 3 bytes, an empty string just the 4. A length that does not fit sets m_Failed, because
// WriteRecord ignores the results of single items and the error has to show up in Close.
bool CScrambledFile::WriteString(const std::string& s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) {
    m_Failed = true;
    return false;
  }
  return WriteInt(static_cast<int32_t>(s.size())) && Write(s.data(), s.size());
}

// Returns the length, 0 for an empty string, or -1 on failure, so callers that allow empty strings
// must test for < 0 and not for <= 0.
long CScrambledFile::ReadString(std::string& s) {
  s.clear();
  int32_t len;
  if (!ReadInt(len)) return -1;
  // The length is checked before the resize, so a corrupt value cannot trigger a huge allocation.
  if (len < 0 || len > kMaxStringItem || static_cast<uint64_t>(len) > Remaining()) return -1;
  s.resize(static_cast<size_t>(len));
  if (Read(s.data(), s.size()) != s.size()) return -1;
  return len;
}

// The result covers the whole session: FlushOut reports any earlier failure too. Calling it again
// does nothing and returns true, so the first result is the one to keep.
bool CScrambledFile::Close(bool sync) {
  if (!m_File) return true;
  bool ok = true;
  if (m_Mode == kWrite) {
    ok = FlushOut();
    if (ok && sync && m_File == &m_Own && !m_Own.Sync()) ok = false;
  }
  if (m_File == &m_Own) m_Own.Close();
  m_File = nullptr;
  return ok;
}

// --- Records ---

namespace {

// Each slot takes 8 bytes, down and then up, lowest byte first; the 43 slots form one block of 344
// bytes. Changing kStatSlots changes the file format.
void WriteStats(CScrambledFile& f, const StatRing& ring) {
  unsigned char block[kStatSlots * 8];
  for (int i = 0; i < kStatSlots; ++i) {
    for (int b = 0; b < 4; ++b) {
      block[i * 8 + b] = static_cast<unsigned char>(ring[i].down >> (8 * b));
      block[i * 8 + 4 + b] = static_cast<unsigned char>(ring[i].up >> (8 * b));
    }
  }
  f.Write(block, sizeof block);
}

bool ReadStats(CScrambledFile& f, StatRing& ring) {
  unsigned char block[kStatSlots * 8];
  if (f.Read(block, sizeof block) != sizeof block) return false;
  for (int i = 0; i < kStatSlots; ++i) {
    uint32_t d = 0, u = 0;
    for (int b = 0; b < 4; ++b) {
      d |= uint32_t(block[i * 8 + b]) << (8 * b);
      u |= uint32_t(block[i * 8 + 4 + b]) << (8 * b);
    }
    ring[i] = {d, u};
  }
  return true;
}

// The path as stored: real form for active entries of a record in virtual form.
std::string StoredPath(const CAccount& rec, const PathEntry& e) {
  if (!rec.m_FileAccess.m_VfsForm || e.IsSpecial() || e.m_Flags.m_Inactive || e.m_Path == "\\")
    return e.m_Path;
  // SaveAccounts has already taken the tree lock before AccountLock, so the lock below is a
  // re-entrant one and the order of the two is kept. Another caller of WriteAccounts must do the
  // same while a virtual file system runs. A path with no entry in the tree is written unchanged.
  if (!IsVfsRunningForAccounts()) return e.m_Path;
  std::lock_guard<std::recursive_mutex> lock(VfsTreeLock());
  VfSysEntry* entry = g_pVfSys ? g_pVfSys->FindEntry(e.m_Path) : nullptr;
  return entry ? RealPathOf(entry) : e.m_Path;
}

void WriteRecord(CScrambledFile& f, const CAccount& r) {
  f.WriteString(r.m_Name);
  f.WriteInt(r.m_Kind);
  f.WriteInt(r.m_LoginDisabled);
  f.WriteInt(r.m_BuiltIn ? 1 : 0);
  f.WriteInt(static_cast<int32_t>(r.m_Created));
  f.WriteInt(static_cast<int32_t>(r.m_FirstLogin));
  f.WriteInt(static_cast<int32_t>(r.m_LastLogin));
  WriteStats(f, r.m_FileStats);
  WriteStats(f, r.m_KBStats);
  for (const PathEntry& e : r.Paths()) {
    const PathFlags& p = e.m_Flags;
    f.WriteInt(1);
    for (uint32_t v : std::initializer_list<uint32_t>{
             p.m_Create, p.m_Delete, p.m_Deny, p.m_Execute, p.m_Home, p.m_List, p.m_Map, p.m_Read,
             p.m_Recursive, p.m_Remove, p.m_Root, p.m_Write})
      f.WriteInt(static_cast<int32_t>(v));
    f.WriteString(StoredPath(r, e));
    f.WriteString(e.m_Alias);
  }
  f.WriteInt(0);
  const SecuritySection& s = r.m_Security;
  f.WriteString(s.m_Password);
  f.WriteString(s.m_ClassName);
  f.WriteString(s.m_GroupName);
  for (int32_t v : {s.m_PasswordDisabled, s.m_UseEmail, s.m_RatioMode, s.m_ValidateEmail,
                    s.m_RatioForEach, s.m_RatioPut, s.m_RatioUnit})
    f.WriteInt(v);
  f.WriteInt(r.m_Greeting.m_DeleteWhenSent);
  f.WriteString(r.m_Greeting.m_Greeting);
  const HistorySection& h = r.m_History;
  for (int32_t v : {h.m_FailedDownloads, h.m_KBDownloaded, h.m_FailedSequence, h.m_FailedTotal,
                    h.m_FailLimitSequence, h.m_Logins})
    f.WriteInt(v);
  f.WriteString(h.m_Summary);
  for (int32_t v : {h.m_FailedUploads, h.m_KBUploaded, h.m_FilesUploaded, h.m_FailLimitTotal,
                    h.m_FilesDownloaded})
    f.WriteInt(v);
  f.WriteInt(0);  // reserved
  f.WriteInt(h.m_MaxIdle);
  f.WriteInt(h.m_MaxLogins);
  f.WriteString(r.m_Personal.m_NameCaption);
  f.WriteString(r.m_Personal.m_Memo);
  f.WriteString(r.m_Personal.m_FullName);
  f.WriteString(r.m_AccessList.m_AllowMasks);
  f.WriteString(r.m_AccessList.m_DenyMasks);
  f.WriteInt(r.m_AccessList.m_Absolute);
  f.WriteInt(r.m_BannedFiles.m_DenyOverwrite);
  f.WriteString(r.m_BannedFiles.m_BannedFiles);
  f.WriteInt(r.m_Tls.m_RequireTls);
  f.WriteInt(r.m_Tls.m_RequireProtectedData);
}

// The target fields are two bits wide, so an unchecked 5 would be cut to 1 and turn into a yes.
// Anything outside 0..2 becomes undefined instead, leaving the decision to the next level.
uint32_t TriState(int32_t v) {
  return (v >= 0 && v <= 2) ? uint32_t(v) : uint32_t(TS_UNDEFINED);
}
// A one-bit field keeps just the lowest bit, so a stored 2 would turn into 0 without this.
uint32_t Bit(int32_t v) {
  return v != 0 ? 1u : 0u;
}

// Reads a path entry list up to its closing 0. Entries come sorted by a
// save; any order is sorted here in n log n (equal paths keep file order).
bool ReadPathEntries(CScrambledFile& f, PathList& list, bool& dropped) {
  std::vector<PathEntry> read;
  bool ok = true;
  for (;;) {
    int32_t more, x[12];
    if (!f.ReadInt(more)) {
      ok = false;
      break;
    }
    if (more == 0) break;
    for (int32_t& v : x)
      if (!f.ReadInt(v)) ok = false;
    PathEntry e;
    // An entry that is cut short is discarded whole, while the complete ones before it are still
    // inserted below.
    if (!ok || f.ReadString(e.m_Path) < 0 || f.ReadString(e.m_Alias) < 0) {
      ok = false;
      break;
    }
    PathFlags& p = e.m_Flags;
    p.m_Create = TriState(x[0]);
    p.m_Delete = TriState(x[1]);
    p.m_Deny = Bit(x[2]);
    p.m_Execute = TriState(x[3]);
    p.m_Home = Bit(x[4]);
    p.m_List = TriState(x[5]);
    p.m_Map = Bit(x[6]);
    p.m_Read = TriState(x[7]);
    p.m_Recursive = Bit(x[8]);
    p.m_Remove = TriState(x[9]);
    p.m_Root = Bit(x[10]);
    p.m_Write = TriState(x[11]);
    // Entries over the limit are still read in full, since the next item can be found only by
    // reading past them.
    if (read.size() + list.size() < kMaxPathEntries)
      read.push_back(std::move(e));
    else
      dropped = true;
  }
  auto less = [](const PathEntry& a, const PathEntry& b) {
    return FoldCompare(a.m_Path, b.m_Path) < 0;
  };
  // Insertion keeps the order of equal paths only if they arrive in file order, hence the stable
  // sort and the true passed for afterEqual.
  if (!std::is_sorted(read.begin(), read.end(), less))
    std::stable_sort(read.begin(), read.end(), less);
  for (PathEntry& e : read) InsertPathEntry(list, std::move(e), true);
  return ok;
}

// Reads items 2..30 of a record (and from version 5 on the two TLS
// requirements) into r. False when the file ends (or turns
// out corrupt) inside the record; r keeps what was read.
bool ReadRecordBody(CScrambledFile& f, CAccount& r, bool& droppedPaths) {
  const int ver = f.m_Version;
  int32_t v;
  auto rd = [&](int32_t& out) { return f.ReadInt(out); };
  auto rs = [&](std::string& out) { return f.ReadString(out) >= 0; };
  if (!rd(r.m_LoginDisabled)) return false;
  if (!rd(v)) return false;
  r.m_BuiltIn = v != 0;
  if (!rd(v)) return false;
  r.m_Created = static_cast<uint32_t>(v);
  if (!rd(v)) return false;
  r.m_FirstLogin = static_cast<uint32_t>(v);
  if (!rd(v)) return false;
  r.m_LastLogin = static_cast<uint32_t>(v);
  if (ver >= 2) {
    if (!ReadStats(f, r.m_FileStats)) return false;
    if (!ReadStats(f, r.m_KBStats)) return false;
    if (ver == 3)
      for (StatSlot& s : r.m_KBStats) {
        if (s.down) s.down = s.down / 1024 + 1;
        if (s.up) s.up = s.up / 1024 + 1;
      }
  }
  if (!ReadPathEntries(f, r.Paths(), droppedPaths)) return false;
  SecuritySection& s = r.m_Security;
  if (!rs(s.m_Password) || !rs(s.m_ClassName) || !rs(s.m_GroupName)) return false;
  for (int32_t* p : {&s.m_PasswordDisabled, &s.m_UseEmail, &s.m_RatioMode, &s.m_ValidateEmail,
                     &s.m_RatioForEach, &s.m_RatioPut, &s.m_RatioUnit})
    if (!rd(*p)) return false;
  if (!rd(r.m_Greeting.m_DeleteWhenSent) || !rs(r.m_Greeting.m_Greeting)) return false;
  HistorySection& h = r.m_History;
  for (int32_t* p : {&h.m_FailedDownloads, &h.m_KBDownloaded, &h.m_FailedSequence, &h.m_FailedTotal,
                     &h.m_FailLimitSequence, &h.m_Logins})
    if (!rd(*p)) return false;
  if (ver == 3) h.m_KBDownloaded /= 1024;
  if (!rs(h.m_Summary)) return false;
  for (int32_t* p : {&h.m_FailedUploads, &h.m_KBUploaded, &h.m_FilesUploaded, &h.m_FailLimitTotal,
                     &h.m_FilesDownloaded})
    if (!rd(*p)) return false;
  if (ver == 3) h.m_KBUploaded /= 1024;
  if (!rd(v)) return false;  // reserved
  if (!rd(h.m_MaxIdle) || !rd(h.m_MaxLogins)) return false;
  PersonalSection& pe = r.m_Personal;
  if (!rs(pe.m_NameCaption) || !rs(pe.m_Memo) || !rs(pe.m_FullName)) return false;
  AccessListSection& a = r.m_AccessList;
  if (!rs(a.m_AllowMasks) || !rs(a.m_DenyMasks)) return false;
  if (ver >= 3 && !rd(a.m_Absolute)) return false;
  if (!rd(r.m_BannedFiles.m_DenyOverwrite) || !rs(r.m_BannedFiles.m_BannedFiles)) return false;
  if (ver >= 5) {
    if (!rd(v)) return false;
    r.m_Tls.m_RequireTls = static_cast<int32_t>(TriState(v));
    if (!rd(v)) return false;
    r.m_Tls.m_RequireProtectedData = static_cast<int32_t>(TriState(v));
  }
  return true;
}

// This is also where wrong keys show up, as the unscrambled bytes will not match the marker. The
// header is not a terminated string, so every step is bounded by its size.
bool ReadHeader(CScrambledFile& f) {
  char header[kAccountDbHeaderSize];
  if (f.Read(header, sizeof header) != sizeof header) return false;
  static const char kMarker[] = "Pelican file version";
  if (std::memcmp(header, kMarker, sizeof kMarker - 1) != 0) return false;
  size_t i = sizeof kMarker - 1;
  while (i < sizeof header && header[i] == ' ') ++i;
  long version = 0;
  bool digits = false;
  while (i < sizeof header && header[i] >= '0' && header[i] <= '9') {
    digits = true;
    // Further digits are skipped once the value reaches 100000, so it never exceeds 999999 and
    // cannot overflow. Leading zeros do no harm: "0003" gives 3.
    if (version < 100000) version = version * 10 + (header[i] - '0');
    ++i;
  }
  if (!digits || version == 0) return false;
  f.m_Version = static_cast<int>(version);
  return true;
}

bool WriteHeader(CScrambledFile& f) {
  // Zero-filled because the whole array is written, including the bytes behind the text.
  char header[kAccountDbHeaderSize] = {};
  std::snprintf(header, sizeof header, "%s %04d", "Pelican file version", kAccountDbVersion);
  return f.Write(header, sizeof header);
}

}  // namespace

// The lists are built through CreateUser's rules, but in bulk: duplicates are
// found with a hash set and each kind is sorted once, so that a large file
// loads in n log n.
void ReadAccounts(CScrambledFile& f) {
  // Expects ReadHeader to have run, since the records begin right behind the header and their
  // layout depends on m_Version. Records already in the lists stay, and their names count as
  // taken.
  AccountGuard g(AccountLock());
  std::vector<CAccount*> recs[kAccountKinds];
  std::unordered_set<std::string> names[kAccountKinds];
  for (int k = 0; k < kAccountKinds; ++k)
    for (CAccount* a = FirstAccount(k); a; a = a->m_pNext) names[k].insert(FoldLower(a->m_Name));
  for (;;) {
    std::string name;
    if (f.ReadString(name) <= 0) break;  // end of file, cut short, or empty name
    int32_t kind;
    if (!f.ReadInt(kind)) break;
    auto* rec = new CAccount;
    rec->m_Name = name;
    rec->m_Kind = kind;
    rec->m_Uncommitted = false;
    rec->m_FileAccess.m_VfsForm = false;  // stored paths are real paths
    bool droppedPaths = false;
    // The body is read before the kind and name are judged, because a rejected record must still
    // be consumed to reach the next one.
    bool complete = ReadRecordBody(f, *rec, droppedPaths);
    if (droppedPaths)
      LogMsg(LOG_ERROR, "LoadAccounts(): Too many path entries in " + name + ". Rest dropped.");
    bool validKind = kind >= 0 && kind < kAccountKinds;
    // The kind is tested first so that a bad value never indexes names. Of two records with the
    // same name and kind, ignoring case, the earlier one stays.
    if (!validKind || !names[kind].insert(FoldLower(name)).second) {
      LogMsg(LOG_ERROR, "LoadAccounts(): Record " + name + " of kind " + std::to_string(kind) +
                            (validKind ? " is a duplicate." : " has an unknown kind.") +
                            " Dropped.");
      delete rec;
    } else {
      recs[kind].push_back(rec);
    }
    // The cut-off record has been kept if its kind and name were acceptable; what was not read has
    // its new-record values. Nothing after it can be read, so loading stops there.
    if (!complete) {
      LogMsg(LOG_ERROR, "LoadAccounts(): The database ends inside record " + name + ".");
      break;
    }
  }
  for (int k = 0; k < kAccountKinds; ++k) {
    std::stable_sort(recs[k].begin(), recs[k].end(), [](const CAccount* a, const CAccount* b) {
      return FoldCompare(a->m_Name, b->m_Name) < 0;
    });
    // Hands the records over to the lists, which own them from here on. The sort above is a
    // precondition of the merge.
    LinkSortedAccounts(k, recs[k]);
  }
}

// Kinds are written in the order users, groups, classes, defaults; the reader depends on no such
// order because each record carries its kind. The result reflects the header alone, so the caller
// must also check Close for errors in the records.
bool WriteAccounts(CScrambledFile& f) {
  AccountGuard g(AccountLock());
  bool ok = WriteHeader(f);
  for (int k = 0; k < kAccountKinds && ok; ++k)
    for (CAccount* r = FirstAccount(k); r; r = r->m_pNext) WriteRecord(f, *r);
  return ok;
}

namespace {

bool Fail(std::string* error, const std::string& text) {
  LogMsg(LOG_ERROR, text);
  if (error) *error = text;
  return false;
}
}  // namespace

void SetRenameForTest(std::function<int(const char*, const char*)> fn) {
  FsSetReplaceRenameForTest(std::move(fn));
}

bool LoadAccounts(std::string* error, LoadOptions opt) {
  AccountGuard g(AccountLock());
  FreeAllAccounts();
  const std::string db = kAccountDbFile;
  const std::string bak = db + ".bak";
  std::string source = db;
  if (!FsExists(db) && FsExists(bak)) {
    LogMsg(LOG_WARNING, "LoadAccounts(): " + db + " is missing. Loading the backup " + bak + ".");
    source = bak;
  }
  bool readAny = false;
  if (FsExists(source)) {
    CScrambledFile f(ScrambleKeysFromSettings(SettingsIni()));
    if (!f.Open(source, CScrambledFile::kRead))
      return Fail(error,
                  "Unable to read user database " + source + ": " + std::strerror(FsLastErrno()));
    if (!ReadHeader(f)) {
      f.Close();
      return Fail(error, "Unknown file format for user database");
    }
    ReadAccounts(f);
    f.Close();
    readAny = true;
    if (DefaultAccount()) {
      LogMsg(LOG_DEBUG, "User database loaded OK.");
      ResolveAllUsers();
      return true;
    }
  }
  LogMsg(LOG_SYSTEM, "Unable to open user database. Autocreating new file.");
  CreateBuiltinAccounts();
  // A new database is written at once, so the file is always complete; a file
  // that lacked a default record is replaced only through a full save.
  if (opt.saveNew && !SaveAccounts()) {
    std::string text = "Unable to create new user database.";
    if (readAny) LogMsg(LOG_ERROR, "LoadAccounts(): " + source + " is left as it was.");
    return Fail(error, text);
  }
  return true;
}

bool SaveAccounts() {
  if (!WorkDirWritable(kAccountDbFile)) {
    LogMsg(LOG_SECURITY,
           "SaveAccounts(): The working directory has been moved or replaced. Skipping update.");
    return false;
  }
  // The tree lock of a running virtual file system comes before AccountLock.
  std::recursive_mutex* tree = IsVfsRunningForAccounts() ? &VfsTreeLock() : nullptr;
  std::unique_lock<std::recursive_mutex> treeGuard;
  if (tree) treeGuard = std::unique_lock<std::recursive_mutex>(*tree);
  AccountGuard g(AccountLock());
  const std::string db = kAccountDbFile;
  const std::string tmp = db + ".tmp";
  FsReplaceOptions opt;
  opt.backupSuffix = ".bak";
  opt.perm = 0600;
  FsReplaceError error;
  // The old file is kept as the backup (a hard link) and the temporary file,
  // flushed to disk, is renamed over it: the database name always holds a
  // complete file.
  bool ok = FsReplaceFile(
      db, opt,
      [&](CPlatformFile& out) {
        CScrambledFile f(ScrambleKeysFromSettings(SettingsIni()));
        f.Attach(out);
        bool written = WriteAccounts(f);
        return f.Close() && written;
      },
      &error);
  if (ok) return true;
  switch (error.step) {
    case FsReplaceStep::kCreate:
      LogMsg(LOG_ERROR, "Unable to open user database file. Skipping update.");
      break;
    case FsReplaceStep::kWrite:
      LogMsg(LOG_ERROR, "SaveAccounts(): Writing " + tmp + " failed. The database is unchanged.");
      break;
    default:
      LogMsg(LOG_ERROR,
             "SaveAccounts(): Unable to rename " + tmp + " to " + db + ": " + error.Text());
  }
  return false;
}

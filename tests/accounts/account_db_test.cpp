// The scrambled database: format, round trips, older versions, saves and
// hostile files.
#include "accounts/account_db.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "accounts/account.h"
#include "accounts_fixture.h"
#include "platform/ini_file.h"
#include "vfs/vfs.h"

using ::testing::ElementsAre;

namespace {
// Every stored field set to a value of its own.
void Fill(CAccount& a, int seed) {
  a.m_LoginDisabled = seed % 3;
  a.m_BuiltIn = seed % 2;
  a.m_Created = 1000 + seed;
  a.m_FirstLogin = 2000 + seed;
  a.m_LastLogin = 3000 + seed;
  for (int i = 0; i < kStatSlots; ++i) {
    a.m_FileStats[i] = {uint32_t(i + seed), uint32_t(i * 2 + seed)};
    a.m_KBStats[i] = {uint32_t(i * 3 + seed), 0xfffffff0u + i % 15};
  }
  HistorySection& h = a.m_History;
  int v = seed * 100;
  for (int32_t* p : {&h.m_FailedDownloads, &h.m_KBDownloaded, &h.m_FailedSequence, &h.m_FailedTotal,
                     &h.m_FailLimitSequence, &h.m_Logins, &h.m_FailedUploads, &h.m_KBUploaded,
                     &h.m_FilesUploaded, &h.m_FailLimitTotal, &h.m_FilesDownloaded, &h.m_MaxIdle,
                     &h.m_MaxLogins})
    *p = ++v;
  h.m_Summary = "Created: x\r\nLocks: 0";
  SecuritySection& s = a.m_Security;
  s.m_Password = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$" + std::to_string(seed);
  s.m_GroupName = "g" + std::to_string(seed);
  s.m_ClassName = "c" + std::to_string(seed);
  s.m_PasswordDisabled = 1;
  s.m_UseEmail = 1;
  s.m_RatioMode = 2;
  s.m_ValidateEmail = 1;
  s.m_RatioForEach = 7 + seed;
  s.m_RatioPut = 3;
  s.m_RatioUnit = 1;
  a.m_Greeting = {1, "hello\r\nthere"};
  a.m_Personal = {"Real Name", "memo " + std::to_string(seed), "Full Name"};
  a.m_AccessList = {"1.2.3.4;10.*.*.*", "5.6.7.8", 1};
  a.m_BannedFiles = {1, "*.exe\r\ncore"};
  a.m_Tls = {seed % 3, (seed + 1) % 3};
  const char* paths[] = {"c:\\srv\\b", " [default permissions]", "\\", "c:\\srv\\a", "c:\\srv\\A"};
  uint32_t w = 0x1;
  for (const char* p : paths) {
    PathEntry e;
    e.m_Path = p;
    e.m_Alias = std::string("al") + p;
    e.m_Flags = PathFlags::FromWord(w & ~0x10u);
    PathFlags& f = e.m_Flags;  // keep every field in its valid range
    f.m_Map &= 1;
    if (f.m_Create == 3) f.m_Create = 2;
    if (f.m_Delete == 3) f.m_Delete = 2;
    if (f.m_Execute == 3) f.m_Execute = 2;
    if (f.m_List == 3) f.m_List = 2;
    if (f.m_Read == 3) f.m_Read = 2;
    if (f.m_Remove == 3) f.m_Remove = 2;
    if (f.m_Write == 3) f.m_Write = 2;
    w = w * 3 + 0x2a5;
    w &= 0x1fffef;
    InsertPathEntry(a.Paths(), e);
  }
}

void ExpectSameRecord(const CAccount& a, const CAccount& b) {
  EXPECT_EQ(a.m_Name, b.m_Name);
  EXPECT_EQ(a.m_Kind, b.m_Kind);
  EXPECT_EQ(a.m_LoginDisabled, b.m_LoginDisabled);
  EXPECT_EQ(a.m_BuiltIn, b.m_BuiltIn);
  EXPECT_EQ(a.m_Created, b.m_Created);
  EXPECT_EQ(a.m_FirstLogin, b.m_FirstLogin);
  EXPECT_EQ(a.m_LastLogin, b.m_LastLogin);
  EXPECT_EQ(a.m_FileStats, b.m_FileStats);
  EXPECT_EQ(a.m_KBStats, b.m_KBStats);
  HistorySection ha = a.m_History, hb = b.m_History;
  ha.m_Reserved = hb.m_Reserved = 0;
  ha.m_ChangedMask = hb.m_ChangedMask = 0;  // not stored
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(a.m_Security, b.m_Security);
  EXPECT_EQ(a.m_Greeting, b.m_Greeting);
  EXPECT_EQ(a.m_Personal, b.m_Personal);
  EXPECT_EQ(a.m_AccessList, b.m_AccessList);
  EXPECT_EQ(a.m_BannedFiles, b.m_BannedFiles);
  EXPECT_EQ(a.m_Tls, b.m_Tls);
  EXPECT_EQ(a.Paths(), b.Paths());
}

struct Snapshot {
  std::vector<std::unique_ptr<CAccount>> recs;
};

// A deep copy of every list, in order.
Snapshot Take() {
  Snapshot s;
  for (int k = 0; k < kAccountKinds; ++k)
    for (CAccount* a = FirstAccount(k); a; a = a->m_pNext) {
      auto c = std::make_unique<CAccount>();
      c->m_Name = a->m_Name;
      c->m_Kind = a->m_Kind;
      c->m_LoginDisabled = a->m_LoginDisabled;
      c->m_BuiltIn = a->m_BuiltIn;
      c->m_Created = a->m_Created;
      c->m_FirstLogin = a->m_FirstLogin;
      c->m_LastLogin = a->m_LastLogin;
      c->m_FileStats = a->m_FileStats;
      c->m_KBStats = a->m_KBStats;
      c->m_History = a->m_History;
      *c->m_FileAccess.m_pPaths = a->Paths();
      c->m_Security = a->m_Security;
      c->m_Greeting = a->m_Greeting;
      c->m_Personal = a->m_Personal;
      c->m_AccessList = a->m_AccessList;
      c->m_BannedFiles = a->m_BannedFiles;
      c->m_Tls = a->m_Tls;
      s.recs.push_back(std::move(c));
    }
  return s;
}

void ExpectListsEqual(const Snapshot& s) {
  size_t i = 0;
  for (int k = 0; k < kAccountKinds; ++k)
    for (CAccount* a = FirstAccount(k); a; a = a->m_pNext, ++i) {
      ASSERT_LT(i, s.recs.size());
      ExpectSameRecord(*a, *s.recs[i]);
    }
  EXPECT_EQ(i, s.recs.size());
}

// Writes one record in the layout of an older version.
void WriteOld(CScrambledFile& f, const CAccount& r, int version) {
  f.WriteString(r.m_Name);
  f.WriteInt(r.m_Kind);
  f.WriteInt(r.m_LoginDisabled);
  f.WriteInt(r.m_BuiltIn);
  f.WriteInt(r.m_Created);
  f.WriteInt(r.m_FirstLogin);
  f.WriteInt(r.m_LastLogin);
  if (version >= 2) {
    for (const StatRing* ring : {&r.m_FileStats, &r.m_KBStats})
      for (const StatSlot& s : *ring) {
        f.WriteInt(int32_t(s.down));
        f.WriteInt(int32_t(s.up));
      }
  }
  for (const PathEntry& e : r.Paths()) {
    const PathFlags& p = e.m_Flags;
    f.WriteInt(1);
    for (uint32_t v : std::initializer_list<uint32_t>{
             p.m_Create, p.m_Delete, p.m_Deny, p.m_Execute, p.m_Home, p.m_List, p.m_Map, p.m_Read,
             p.m_Recursive, p.m_Remove, p.m_Root, p.m_Write})
      f.WriteInt(int32_t(v));
    f.WriteString(e.m_Path);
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
                    h.m_FilesDownloaded, 0, h.m_MaxIdle, h.m_MaxLogins})
    f.WriteInt(v);
  f.WriteString(r.m_Personal.m_NameCaption);
  f.WriteString(r.m_Personal.m_Memo);
  f.WriteString(r.m_Personal.m_FullName);
  f.WriteString(r.m_AccessList.m_AllowMasks);
  f.WriteString(r.m_AccessList.m_DenyMasks);
  if (version >= 3) f.WriteInt(r.m_AccessList.m_Absolute);
  f.WriteInt(r.m_BannedFiles.m_DenyOverwrite);
  f.WriteString(r.m_BannedFiles.m_BannedFiles);
}

void WriteHeader(CScrambledFile& f, int version, const char* marker = "Pelican file version") {
  char h[kAccountDbHeaderSize] = {};
  std::snprintf(h, sizeof h, "%s %04d", marker, version);
  f.Write(h, sizeof h);
}

std::string Slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

class AccountDbTest : public AccountsTest {
 protected:
  void TearDown() override {
    SetRenameForTest(nullptr);
    AccountsTest::TearDown();
  }
};

TEST_F(AccountDbTest, ScramblerXorsWithKeySumAndCounter) {
  ScrambleKeys k = DefaultScrambleKeys();
  ASSERT_EQ(k.a.size(), 95u);
  ASSERT_EQ(k.b.size(), 76u);
  ASSERT_EQ(k.c.size(), 13u);
  int high = 0;
  for (unsigned char c : k.a) high += c > 0x7f;
  EXPECT_EQ(high, 1);
  std::string plain(3000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i * 7);
  CScrambledFile f(k);
  ASSERT_TRUE(f.Open("x", CScrambledFile::kWrite));
  f.Write(plain.data(), 10);  // odd piece sizes do not change the result
  f.Write(plain.data() + 10, plain.size() - 10);
  ASSERT_TRUE(f.Close());
  std::string file = Slurp("x");
  ASSERT_EQ(file.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    unsigned key = (unsigned char)k.a[i % 95] + (unsigned char)k.b[i % 76] +
                   (unsigned char)k.c[i % 13] + unsigned(i);
    ASSERT_EQ((unsigned char)file[i], (unsigned char)(plain[i] ^ (key & 0xff))) << i;
  }
  CScrambledFile r(k);
  ASSERT_TRUE(r.Open("x", CScrambledFile::kRead));
  std::string back(plain.size() + 5, '\0');
  EXPECT_EQ(r.Read(back.data(), back.size()), plain.size());
  back.resize(plain.size());
  EXPECT_EQ(back, plain);
}

TEST_F(AccountDbTest, KeysComeFromSettings) {
  m_Site.Write("RozEverar.ini", "[Platform]\r\nDatabase Key C=short\r\n");
  ScrambleKeys k = ScrambleKeysFromSettings(CIniFile("RozEverar.ini"));
  EXPECT_EQ(k.c, "short");
  EXPECT_EQ(k.a, DefaultScrambleKeys().a);
}

TEST_F(AccountDbTest, SaveLoadReproducesEveryFieldAndOrder) {
  int seed = 1;
  for (int k = 0; k < kAccountKinds; ++k)
    for (const char* n : {"zed", "Bob", "alice", "_u"}) Fill(*CreateUser(n, k), seed++);
  Snapshot before = Take();
  ASSERT_TRUE(SaveAccounts());
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  // Loading resolves users, which normalises their group and class names.
  for (auto& r : before.recs) {
    if (r->m_Kind != UG_USER) continue;
    CAccount* a = FindAccount(r->m_Name, UG_USER, false);
    ASSERT_NE(a, nullptr);
    r->m_Security.m_GroupName = a->m_Security.m_GroupName;
    r->m_Security.m_ClassName = a->m_Security.m_ClassName;
    r->m_Security.m_UseEmail = 0;  // password disabled clears it
    r->m_Security.m_ValidateEmail = 0;
  }
  ExpectListsEqual(before);
  EXPECT_THAT(Names(UG_USER), ElementsAre("_u", "alice", "Bob", "zed"));
}

TEST_F(AccountDbTest, OlderVersionsAreConverted) {
  CAccount src;
  src.m_Name = "old";
  src.m_Kind = UG_DEFAULT;
  Fill(src, 5);
  src.m_KBStats[0] = {1, 1024};
  src.m_KBStats[1] = {0, 1025};
  src.m_History.m_KBDownloaded = 2047;
  src.m_History.m_KBUploaded = 5000;
  for (int version : {1, 2, 3, 4}) {
    FreeAllAccounts();
    CScrambledFile f(DefaultScrambleKeys());
    ASSERT_TRUE(f.Open(kAccountDbFile, CScrambledFile::kWrite));
    WriteHeader(f, version);
    WriteOld(f, src, version);
    ASSERT_TRUE(f.Close());
    ASSERT_TRUE(LoadAccounts()) << version;
    CAccount* a = FindAccount("old", UG_DEFAULT, false);
    ASSERT_NE(a, nullptr) << version;
    EXPECT_EQ(a->Paths(), src.Paths());
    EXPECT_EQ(a->m_BannedFiles, src.m_BannedFiles);
    EXPECT_EQ(a->m_AccessList.m_Absolute, version >= 3 ? 1 : 0) << version;
    EXPECT_EQ(a->m_Tls, TlsSection{}) << version;  // before version 5: undefined
    if (version == 1) {
      EXPECT_EQ(a->m_FileStats, StatRing{});
    }
    if (version == 2) {
      EXPECT_EQ(a->m_KBStats, src.m_KBStats);
    }
    if (version == 3) {
      EXPECT_EQ(a->m_KBStats[0], (StatSlot{1, 2}));
      EXPECT_EQ(a->m_KBStats[1], (StatSlot{0, 2}));
      EXPECT_EQ(a->m_History.m_KBDownloaded, 1);
      EXPECT_EQ(a->m_History.m_KBUploaded, 4);
      EXPECT_EQ(a->m_FileStats, src.m_FileStats);
    }
    if (version != 3) {
      EXPECT_EQ(a->m_History.m_KBDownloaded, 2047);
    }
  }
}

TEST_F(AccountDbTest, UnknownKindAndDuplicateAreReadAndDropped) {
  CScrambledFile f(DefaultScrambleKeys());
  ASSERT_TRUE(f.Open(kAccountDbFile, CScrambledFile::kWrite));
  WriteHeader(f, 4);
  CAccount r;
  Fill(r, 1);
  auto put = [&](const char* name, int kind) {
    r.m_Name = name;
    r.m_Kind = kind;
    WriteOld(f, r, 4);
  };
  put("a", UG_USER);
  put("bad", 9);
  put("A", UG_USER);  // duplicate of "a"
  put("b", UG_USER);
  put("Sys", UG_DEFAULT);
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(LoadAccounts());
  EXPECT_THAT(Names(UG_USER), ElementsAre("a", "b"));
  EXPECT_THAT(Names(UG_DEFAULT), ElementsAre("Sys"));
  EXPECT_EQ(FindAccount("a", UG_USER, false)->m_Created, 1001u);
}

TEST_F(AccountDbTest, RecordCutShortKeepsWhatWasRead) {
  CAccount r;
  Fill(r, 2);
  r.m_Name = "Sys";
  r.m_Kind = UG_DEFAULT;
  CScrambledFile f(DefaultScrambleKeys());
  ASSERT_TRUE(f.Open("full", CScrambledFile::kWrite));
  WriteHeader(f, 4);
  WriteOld(f, r, 4);
  r.m_Name = "cut";
  r.m_Kind = UG_USER;
  WriteOld(f, r, 4);
  ASSERT_TRUE(f.Close());
  std::string full = Slurp("full");
  // Cut inside the second record's greeting (after its path entries).
  std::string cut = full.substr(0, full.size() - 150);
  m_Site.Write(kAccountDbFile, cut);
  ASSERT_TRUE(LoadAccounts());
  CAccount* a = FindAccount("cut", UG_USER, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Paths(), r.Paths());
  EXPECT_EQ(a->m_Personal.m_FullName, "");  // default of the part not read
  EXPECT_EQ(a->m_AccessList.m_DenyMasks, "");
}

TEST_F(AccountDbTest, HostileFilesLoadWhatIsValid) {
  auto scrambled = [](const std::string& plain) {
    CScrambledFile f(DefaultScrambleKeys());
    f.Open(kAccountDbFile, CScrambledFile::kWrite);
    f.Write(plain.data(), plain.size());
    f.Close();
  };
  auto le = [](int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((uint32_t(v) >> (8 * i)) & 0xff);
    return s;
  };
  std::string header(kAccountDbHeaderSize, '\0');
  std::memcpy(header.data(), "Pelican file version 0004", 25);
  // A string length of 2^31 - 1 and a negative one.
  for (int32_t len : {INT32_MAX, INT32_MIN, -1}) {
    scrambled(header + le(len) + "garbage");
    std::string err;
    EXPECT_TRUE(LoadAccounts(&err)) << err;
    EXPECT_NE(DefaultAccount(), nullptr);  // built-ins instead
  }
  // A path list that never ends: entries until the end of the file.
  std::string body = le(4) + "user" + le(UG_USER) + std::string(5 * 4 + 688, '\0');
  // Entries in falling order: they are sorted on reading.
  for (int i = 0; i < 20000; ++i)
    body += le(1) + std::string(48, '\0') + le(6) + std::to_string(999999 - i) + le(0);
  scrambled(header + body);
  EXPECT_TRUE(LoadAccounts());
  CAccount* user = FindAccount("user", UG_USER, true);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Paths().size(), 20000u);
  EXPECT_EQ(user->Paths().front().m_Path, "980000");
  EXPECT_EQ(user->Paths().back().m_Path, "999999");
  // Random bytes after a valid header.
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) junk += char((x = x * 1103515245 + 12345) >> 16);
  scrambled(header + junk);
  EXPECT_TRUE(LoadAccounts());
}

TEST_F(AccountDbTest, UnknownFormatIsUnusable) {
  for (const char* content : {"", "not a database", "Pelican file version 0000"}) {
    CScrambledFile f(DefaultScrambleKeys());
    f.Open(kAccountDbFile, CScrambledFile::kWrite);
    std::string h(kAccountDbHeaderSize, '\0');
    std::memcpy(h.data(), content, std::strlen(content));
    if (*content) f.Write(h.data(), h.size());
    f.Close();
    std::string err;
    EXPECT_FALSE(LoadAccounts(&err)) << content;
    EXPECT_EQ(err, "Unknown file format for user database");
  }
}

TEST_F(AccountDbTest, NewDatabaseIsSavedCompleteAndReloads) {
  ASSERT_TRUE(LoadAccounts());
  EXPECT_TRUE(m_Site.Exists(kAccountDbFile));
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  EXPECT_THAT(Names(UG_CLASS), ElementsAre("Guest", "Sysadmin", "User", "Visitor"));
  EXPECT_NE(FindAccount("anonymous", UG_USER, false), nullptr);
}

TEST_F(AccountDbTest, FileWithoutDefaultRecordIsNotTruncated) {
  CScrambledFile f(DefaultScrambleKeys());
  ASSERT_TRUE(f.Open(kAccountDbFile, CScrambledFile::kWrite));
  WriteHeader(f, 4);
  CAccount r;
  Fill(r, 3);
  r.m_Name = "keeper";
  r.m_Kind = UG_USER;
  WriteOld(f, r, 4);
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(LoadAccounts());
  ASSERT_NE(FindAccount("System", UG_DEFAULT, false), nullptr);
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());  // the saved file holds both
  EXPECT_NE(FindAccount("keeper", UG_USER, false), nullptr);
  EXPECT_NE(FindAccount("System", UG_DEFAULT, false), nullptr);
}

TEST_F(AccountDbTest, BackupHoldsPreviousSaveAndIsLoadedWhenDatabaseIsMissing) {
  ASSERT_TRUE(LoadAccounts());
  Make("first", UG_USER);
  ASSERT_TRUE(SaveAccounts());
  Make("second", UG_USER);
  ASSERT_TRUE(SaveAccounts());
  EXPECT_FALSE(m_Site.Exists(std::string(kAccountDbFile) + ".tmp"));
  std::rename(kAccountDbFile, "newest");
  ASSERT_TRUE(LoadAccounts());  // from the backup: the first save
  EXPECT_NE(FindAccount("first", UG_USER, false), nullptr);
  EXPECT_EQ(FindAccount("second", UG_USER, false), nullptr);
}

TEST_F(AccountDbTest, BackupIsALinkOfThePreviousFileAndTheDatabaseIsPrivate) {
  ASSERT_TRUE(LoadAccounts());
  ASSERT_TRUE(SaveAccounts());
  struct stat previous, backup, now;
  ASSERT_EQ(::stat(kAccountDbFile, &previous), 0);
  ASSERT_TRUE(SaveAccounts());
  ASSERT_EQ(::stat((std::string(kAccountDbFile) + ".bak").c_str(), &backup), 0);
  ASSERT_EQ(::stat(kAccountDbFile, &now), 0);
  EXPECT_EQ(backup.st_ino, previous.st_ino);
  EXPECT_NE(now.st_ino, previous.st_ino);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
}

TEST_F(AccountDbTest, FailedRenameLosesNothing) {
  ASSERT_TRUE(LoadAccounts());
  Make("kept", UG_USER);
  ASSERT_TRUE(SaveAccounts());
  std::string saved = Slurp(kAccountDbFile);
  Make("pending", UG_USER);
  SetRenameForTest([](const char*, const char*) { return -1; });
  EXPECT_FALSE(SaveAccounts());
  EXPECT_EQ(Slurp(kAccountDbFile), saved);  // the database is the complete previous save
  EXPECT_NE(FindAccount("pending", UG_USER, true), nullptr);  // still in memory
  SetRenameForTest(nullptr);
  ASSERT_TRUE(SaveAccounts());
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  EXPECT_NE(FindAccount("pending", UG_USER, false), nullptr);
  EXPECT_NE(FindAccount("kept", UG_USER, false), nullptr);
}

TEST_F(AccountDbTest, TemporaryFileThatCannotBeCreatedSkipsTheSave) {
  ASSERT_TRUE(LoadAccounts());
  ::mkdir((std::string(kAccountDbFile) + ".tmp").c_str(), 0700);  // a directory in the way
  EXPECT_FALSE(SaveAccounts());
  EXPECT_TRUE(m_Site.Exists(kAccountDbFile));
}

TEST_F(AccountDbTest, VirtualPathsAreSavedAsRealPaths) {
  ASSERT_TRUE(LoadAccounts());
  // A running tree whose \pub is the real c:\srv\pub.
  auto tree = std::make_unique<CvfSys>();
  FindData pub;
  pub.cFileName = "pub";
  pub.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  tree->CreateRoot();
  tree->AddEntry("c:\\srv\\*.*", tree->Root(), pub);
  g_pVfSys = tree.get();
  SetVfsRunningForAccounts(true);
  CAccount* u = Make("v", UG_USER);
  u->m_FileAccess.m_VfsForm = true;
  for (const char* p : {"\\pub", "\\gone"}) {
    PathEntry e;
    e.m_Path = p;
    InsertPathEntry(u->Paths(), e);
  }
  ASSERT_TRUE(SaveAccounts());
  SetVfsRunningForAccounts(false);
  tree.reset();
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  std::vector<std::string> paths;
  for (auto& e : FindAccount("v", UG_USER, false)->Paths()) paths.push_back(e.m_Path);
  EXPECT_THAT(paths, ElementsAre(kDefaultPermissions, "\\gone", "c:\\srv\\pub"));
}

// The account model: users, groups, classes and default records in four
// name-sorted lists, the re-entrant lock that guards them, a user's resolved
// chain (user, group, class, default record) and the inheritance rule of
// every setting along that chain.
//
// Every operation here takes AccountLock() for its whole run; callers that
// need several operations to see one consistent state take it around them.
// Records are owned by the lists: a CAccount* stays valid until DeleteAccount
// removes it or FreeAllAccounts runs. Path entry lists are shared
// (std::shared_ptr) so that the console's working copy and the record edit
// the same list.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Record kinds (a 32-bit value in the database).
enum : int { UG_USER = 0, UG_GROUP = 1, UG_CLASS = 2, UG_DEFAULT = 3 };
inline constexpr int kAccountKinds = 4;
// "User", "Group", "Class", "Default", indexed by kind.
extern const char* const g_KindNames[kAccountKinds];
// The kind's name, or "" for a value outside 0..3.
const char* KindName(int kind);

// Tri-state values.
enum : int { TS_NO = 0, TS_YES = 1, TS_UNDEFINED = 2 };

// Names with a meaning of their own.
inline constexpr const char* kDefaultPermissions = " [default permissions]";
inline constexpr const char* kUseDefaultClass = " [use default]";

// The flags word of a path entry; the same layout serves as the permission
// set computed for a path (UserPerms). Tri-state fields hold 0, 1 or 2.
struct PathFlags {
  uint32_t m_Root : 1;
  uint32_t m_Recursive : 1;
  uint32_t m_Home : 1;
  uint32_t m_Deny : 1;
  uint32_t m_Inactive : 1;
  uint32_t m_Create : 2;
  uint32_t m_Delete : 2;
  uint32_t m_Execute : 2;
  uint32_t m_List : 2;
  uint32_t m_Map : 2;
  uint32_t m_Read : 2;
  uint32_t m_Remove : 2;
  uint32_t m_Write : 2;
  uint32_t m_Unused : 11;

  // A new entry: every tri-state undefined, every single bit 0.
  PathFlags();
  // The 32-bit word (bit 0 m_Root ... bits 19-20 m_Write) and back.
  uint32_t Word() const;
  static PathFlags FromWord(uint32_t word);
  bool operator==(const PathFlags& o) const { return Word() == o.Word(); }
};
using UserPerms = PathFlags;

struct PathEntry {
  PathFlags m_Flags;
  std::string m_Path;   // real path in DOS form, "\", or a special entry (leading blank)
  std::string m_Alias;  // the name under which a mapped entry is shown
  bool IsSpecial() const { return !m_Path.empty() && m_Path[0] == ' '; }
  bool operator==(const PathEntry& o) const = default;
};
// Kept sorted by path (case-folded compare); see InsertPathEntry.
using PathList = std::list<PathEntry>;

// Inserts e in front of the first entry whose path compares >= its own and
// returns the inserted entry. With afterEqual (the database loader) e goes
// behind entries of an equal path instead, so a saved order is kept.
PathEntry& InsertPathEntry(PathList& list, PathEntry e, bool afterEqual = false);

// One slot of a statistics ring: downloads and uploads.
struct StatSlot {
  uint32_t down = 0;
  uint32_t up = 0;
  bool operator==(const StatSlot&) const = default;
};
inline constexpr int kStatSlots = 43;
using StatRing = std::array<StatSlot, kStatSlots>;

// Bits of the changed mask (counters edited in the maintenance window).
enum : int {
  CM_FILES_UP = 0x01,
  CM_FILES_DOWN = 0x02,
  CM_KB_UP = 0x04,
  CM_KB_DOWN = 0x08,
  CM_FAILED_UP = 0x10,
  CM_FAILED_DOWN = 0x20,
  CM_LOGINS = 0x40,
  CM_FAILED_SEQ = 0x80,
  CM_FAILED_TOTAL = 0x100,
  CM_ALL = 0x1ff,
};

struct HistorySection {
  int32_t m_ChangedMask = 0;
  int32_t m_FailedDownloads = 0;
  int32_t m_KBDownloaded = 0;
  int32_t m_FailedSequence = 0;  // failed logins since the last successful one
  int32_t m_FailedTotal = 0;
  int32_t m_FailLimitSequence = 0;  // 0 undefined
  int32_t m_Logins = 0;
  std::string m_Summary;
  int32_t m_FailedUploads = 0;
  int32_t m_KBUploaded = 0;
  int32_t m_FilesUploaded = 0;
  int32_t m_FailLimitTotal = 0;  // 0 undefined
  int32_t m_FilesDownloaded = 0;
  int32_t m_MaxIdle = 0;    // minutes; <= 0 undefined
  int32_t m_MaxLogins = 0;  // simultaneous; <= 0 undefined
  int32_t m_Reserved = 0;
  bool operator==(const HistorySection&) const = default;
};

struct FileAccessSection {
  std::shared_ptr<PathList> m_pPaths = std::make_shared<PathList>();
  bool m_VfsForm = false;  // entries hold virtual-file-system paths
};

// Ratio modes and units.
enum : int { RATIO_NONE = 0, RATIO_SESSION = 1, RATIO_NORMAL = 2, RATIO_DEFAULT = 3 };
enum : int { RATIO_FILES = 0, RATIO_BYTES = 1 };

struct SecuritySection {
  // An Argon2id hash ("$argon2id$...") of the case-folded password, or the
  // clear text of an older database until it has been hashed; empty matches
  // nothing. See password.h.
  std::string m_Password;
  std::string m_GroupName = "Visitor";
  int32_t m_PasswordDisabled = 0;
  int32_t m_UseEmail = 0;
  int32_t m_RatioMode = RATIO_DEFAULT;
  int32_t m_ValidateEmail = 0;
  std::string m_ClassName = kUseDefaultClass;
  int32_t m_RatioForEach = 1;
  int32_t m_RatioPut = 1;
  int32_t m_RatioUnit = RATIO_FILES;
  bool operator==(const SecuritySection&) const = default;
};

struct GreetingSection {
  int32_t m_DeleteWhenSent = 0;
  std::string m_Greeting;
  bool operator==(const GreetingSection&) const = default;
};

struct PersonalSection {
  std::string m_NameCaption = "Real Name";
  std::string m_Memo;
  std::string m_FullName;
  bool operator==(const PersonalSection&) const = default;
};

struct AccessListSection {
  std::string m_AllowMasks;  // IP masks separated by ";"
  std::string m_DenyMasks;
  int32_t m_Absolute = 0;  // used on a default record only
  bool operator==(const AccessListSection&) const = default;
};

struct BannedFilesSection {
  int32_t m_DenyOverwrite = TS_UNDEFINED;
  std::string m_BannedFiles;  // one pattern per line
  bool operator==(const BannedFilesSection&) const = default;
};

// TLS requirements of the account; each TS_UNDEFINED leaves the decision
// to the next level of the chain and, at the end, to the server setting.
struct TlsSection {
  int32_t m_RequireTls = TS_UNDEFINED;            // no login in the clear
  int32_t m_RequireProtectedData = TS_UNDEFINED;  // data connections need PROT P
  bool operator==(const TlsSection&) const = default;
};

class CAccount {
 public:
  // A record with the values of a new record; created = Now(); the path list
  // is in virtual form when IsVfsRunning() says so.
  CAccount();
  CAccount(const CAccount&) = delete;
  CAccount& operator=(const CAccount&) = delete;

  std::string m_Name;
  int32_t m_LoginDisabled = TS_UNDEFINED;
  uint32_t m_Created = 0;
  uint32_t m_FirstLogin = 0;
  uint32_t m_LastLogin = 0;
  StatRing m_FileStats{};  // files downloaded / uploaded per day and month slot
  StatRing m_KBStats{};    // KBytes downloaded / uploaded, same slots
  int32_t m_InUse = 0;     // connections and listings using the record; not stored
  CAccount* m_pNext = nullptr;
  bool m_Uncommitted = true;
  bool m_BuiltIn = false;
  // Users only, filled by ResolveAccount: user, group, class, default record.
  CAccount* m_pChain[4] = {nullptr, nullptr, nullptr, nullptr};
  PathEntry* m_pHome = nullptr;
  PathEntry* m_pRoot = nullptr;

  HistorySection m_History;
  FileAccessSection m_FileAccess;
  SecuritySection m_Security;
  GreetingSection m_Greeting;
  PersonalSection m_Personal;
  AccessListSection m_AccessList;
  BannedFilesSection m_BannedFiles;
  TlsSection m_Tls;
  int32_t m_Kind = -1;

  // Only for the maintenance window's working copy.
  int m_WindowMode = 0;
  bool m_WorkingCopy = false;

  // Sums filled by a statistics report run; not stored.
  uint32_t m_ReportSums[4] = {0, 0, 0, 0};

  // Remembered successful password check (a keyed hash; see password.h);
  // not stored, cleared whenever the password changes.
  std::array<unsigned char, 32> m_PassCache{};
  bool m_PassCacheValid = false;

  PathList& Paths() { return *m_FileAccess.m_pPaths; }
  const PathList& Paths() const { return *m_FileAccess.m_pPaths; }

  // --- Accessors on a resolved user (each takes AccountLock). ---
  // Max idle minutes: the first level above 0, else the last existing level's value.
  int GetMaxIdleMinutes() const;
  int GetFilesUploaded() const;
  int GetFilesDownloaded() const;
  int GetKBUploaded() const;
  int GetKBDownloaded() const;
  // 0 none, 1 per connection, 2 over the account's totals.
  int GetRatioMode() const;
  // X and Y of the level that supplies the ratio mode; 0 when that mode is 0
  // or no level supplies one.
  int GetRatioPut() const;
  int GetRatioForEach() const;
  // 1 Files, 0 Bytes, 255 when no level supplies a mode.
  int RatioCountsFiles() const;
  // The resolved class is the class named "Sysadmin".
  bool IsAdministrator() const;
  // The home entry's path; "/" when there is none.
  std::string GetHomePath() const;
  // The resolved class's name, or "" when the user has no class.
  std::string GetClassName() const;
  std::string GetName() const;
  // The TLS requirements: the first level whose value is not TS_UNDEFINED
  // decides (TS_NO or TS_YES); TS_UNDEFINED when no level does.
  int GetRequireTls() const;
  int GetRequireProtectedData() const;

  // --- Login operations on a resolved user (each takes AccountLock). ---
  // Anonymous accounts are refused while noAnon; non-administrators while
  // noLogin; otherwise the first level whose login-disabled is not 2 decides.
  bool CanLogin(bool noAnon, bool noLogin) const;
  // The same with the console's CK_NOANON and CK_NOLOGIN.
  bool CanLogin() const;
  // False when a level's positive max simultaneous logins is below the
  // user's in-use count (AddLock has counted the new connection already).
  bool CheckMaxLogins() const;
  bool PasswordRequired() const { return m_Security.m_PasswordDisabled == 0; }
  bool UsesEmailPassword() const { return m_Security.m_UseEmail != 0; }
  // Anonymous: needs no password or takes the e-mail address.
  bool IsAnonymous() const { return !PasswordRequired() || UsesEmailPassword(); }
  // True at once without e-mail validation; otherwise text must be non-empty,
  // not begin with "@" and contain one; a trailing "@" gets clientAddress
  // appended.
  bool CheckEmailPassword(std::string& text, const std::string& clientAddress) const;
  // The stored password item (a hash, or the clear text of an older file).
  std::string GetPassword() const;
  void ResetFailedSequence();
  // Failed logins in sequence and in total + 1 at every level of the chain.
  void RecordFailedLogin();
  int GetFailLimitSequence() const;
  int GetFailLimitTotal() const;
  int GetFailedSequence() const;
  int GetFailedTotal() const;
  void SetLoginDisabled(int value);
  // At every level: logins + 1, first login (if unset) and last login := now,
  // failed in sequence := 0. Returns the user's own logins.
  int RecordLogin();
  // Appends the non-empty greetings of default record, class, group and user,
  // each followed by "\r\n"; empties those marked delete-when-sent.
  void GetGreetings(std::string& out);

  // Replaces the password item and forgets a remembered verification.
  void SetPassword(std::string stored);

  // Builds the History page's summary text.
  void BuildSummary();
};

// The lock that guards the lists and every record field. Re-entrant. When the
// virtual file system's tree lock is needed too, take it first.
std::recursive_mutex& AccountLock();
using AccountGuard = std::lock_guard<std::recursive_mutex>;

// Head of a kind's list (sorted by case-folded name), or null. Walk the list
// through m_pNext while holding AccountLock.
CAccount* FirstAccount(int kind);

// Creates a record with the new-record values, sets name and kind and
// inserts it at its sorted place. Returns null (and logs at LOG_DEBUG) when
// the kind already holds that name (case-insensitive, uncommitted included)
// or the kind is not 0..3. The record is uncommitted and has no path entries.
CAccount* CreateUser(const std::string& name, int kind);
// The record of kind whose name equals name without regard to case; an
// uncommitted record is not found unless includeUncommitted.
CAccount* FindAccount(const std::string& name, int kind, bool includeUncommitted);
// Unlinks and destroys the record. Users whose chain or home/root entry
// referred to it are resolved again at once, so no chain dangles. Returns
// false (and logs a warning) when there is no such record or it is in use.
bool DeleteAccount(const std::string& name, int kind);
// For the database loader: takes ownership of records sorted by name (and
// not present in the list) and merges them into the kind's list in order.
void LinkSortedAccounts(int kind, const std::vector<CAccount*>& recs);
// Destroys every record of every list (end of the program, tests).
void FreeAllAccounts();

// Fills the user's chain, home and root entries after the security
// normalisation; clears its uncommitted flag.
void ResolveAccount(CAccount& user);
// ResolveAccount for every user, in list order.
void ResolveAllUsers();
// The normalisation of one record's security section (also used by the
// maintenance window when its Security page is shown or changed).
void NormalizeSecurity(CAccount& rec);

// Copies one record's settings into another (between a record and the
// maintenance window's working copy). The path list is shared afterwards.
// Counters are copied only where the source's changed mask says so, unless
// the target is the working copy (then all are copied).
void CopyAccountFrom(CAccount& target, const CAccount& source);

// In-use count + 1 / - 1 (never below 0).
void AddLock(CAccount& user);
void ReleaseLock(CAccount& user);

// Creates the records of a new database in their order ("System",
// "Visitor", "Guest", "User", "Sysadmin", "ftp", "anonymous"); a name that
// already exists in its kind keeps its record. Then ResolveAllUsers.
void CreateBuiltinAccounts();

// The default record every rule uses: the first of the defaults list.
CAccount* DefaultAccount();

// Whether a virtual file system runs, as the accounts see it: new records
// start with their paths in virtual form and the database writer takes the
// tree lock and stores real paths. Set when the paths follow a start or stop.
void SetVfsRunningForAccounts(bool running);
bool IsVfsRunningForAccounts();

// The machine-readable listing format of MLSD and MLST: one line per object,
// "fact=value;fact=value; name" and CR LF, with the facts the connection
// selected (mlst_facts.h). Names go out as they are on disk, byte for byte.
// The perm fact tells what the account may really do with each object: the
// rights of its path entries (CDirRights) joined with the tree's own test.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/paths.h"
#include "listing/dir_source.h"
#include "listing/list_format.h"

class CAccount;

// One object of a machine-readable listing.
struct MachineEntry {
  std::string_view type;  // "file", "dir", "cdir" or "pdir"
  std::string_view name;  // the pathname part, sent as it is
  uint64_t size = 0;      // sent for files only
  uint64_t time = 0;      // file time; 0: no modify fact
  bool hasPerm = false;
  std::string_view perm;  // the letters of the perm fact
  uint64_t volumeId = 0;  // with fileId the unique fact; both 0: none
  uint64_t fileId = 0;
  // The UNIX.* facts come from the tree's owner, class and mode; null: none
  // are sent (without a tree the server keeps no owner, class or mode, and
  // the host's own would tell clients nothing they could act on).
  const ListTreeData* tree = nullptr;
};

// Appends the line of e with the facts of the MF_* bits facts.
void AppendMachineLine(std::string& out, const MachineEntry& e, unsigned facts);

// A file time (100 ns since 1601) as the modify fact writes it: UTC
// "YYYYMMDDHHMMSS".
std::string MachineTime(uint64_t fileTime);

// Reads a time as MFMT gives it: UTC "YYYYMMDDHHMMSS", optionally followed
// by "." and fractions of a second, for a year from 1970 on; false for
// anything else (a day the month does not have included).
bool ParseMachineTime(std::string_view text, uint64_t& fileTime);

// The letters of the perm fact (RFC 3659 order a c d e f l m p r w) for an
// object with the account's rights r, the tree's test on it (access, LA_*)
// and on the directory that holds it (dirAccess; a file's replacement is
// made inside it).
std::string PermLetters(const PathRights& r, unsigned access, unsigned dirAccess, bool isDir);

// What one MLSD text is made of.
struct MachineListing {
  const ListNode* self = nullptr;     // the listed directory (null: only its type is known)
  const ListNode* parent = nullptr;   // its parent as the client reaches it (null: no pdir line)
  const ListNode* list = nullptr;     // its entries
  std::string dir;                    // the listed directory as the source searched it
  std::string parentDir;              // the parent's path, when parent is set
  unsigned facts = 0;                 // MF_* bits
  const CAccount* account = nullptr;  // whose rights the perm fact shows (null: no perm fact)
  const std::atomic<bool>* cancel = nullptr;  // stops at the next line when set
};

// Writes the "cdir" line, the "pdir" line and one line per entry, each
// ending in CR LF. A list whose directory the account may not read (the
// first tree node says so) gives no lines, as in the other formats.
void FormatMachineListing(ListingText& out, const MachineListing& m, DirectorySource& source);

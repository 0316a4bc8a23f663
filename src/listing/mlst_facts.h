// The facts of machine-readable listings (MLSD, MLST): their names in the
// order they are offered, and the per-connection selection that OPTS MLST
// changes.
#pragma once
#include <string>
#include <string_view>

enum : unsigned {
  MF_TYPE = 0x01,
  MF_SIZE = 0x02,
  MF_MODIFY = 0x04,
  MF_PERM = 0x08,
  MF_UNIQUE = 0x10,
  MF_UNIX_MODE = 0x20,
  MF_UNIX_OWNER = 0x40,
  MF_UNIX_GROUP = 0x80,
  MF_ALL = 0xff,
};

struct MlstFact {
  unsigned bit;
  const char* name;
};
inline constexpr MlstFact kMlstFacts[] = {
    {MF_TYPE, "type"},
    {MF_SIZE, "size"},
    {MF_MODIFY, "modify"},
    {MF_PERM, "perm"},
    {MF_UNIQUE, "unique"},
    {MF_UNIX_MODE, "UNIX.mode"},
    {MF_UNIX_OWNER, "UNIX.owner"},
    {MF_UNIX_GROUP, "UNIX.group"},
};

// Every fact followed by ";", a selected one marked with "*" before it
// (the FEAT line: "type*;size*;...").
std::string MlstFeatureFacts(unsigned selected);
// The selected facts, each followed by ";" ("type;size;"), as OPTS MLST
// confirms them.
std::string MlstSelectedFacts(unsigned selected);
// Parses the fact list of OPTS MLST ("type;size;" in any case, unknown
// names ignored, an empty list selects none).
unsigned ParseMlstFacts(std::string_view list);

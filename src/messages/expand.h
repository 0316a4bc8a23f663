// Expansion of reply texts: "[name]" pulls in the lines of a message file
// (a variant for the connection's server address is preferred), "[$name]"
// inserts the value of a macro, "\[" is an ordinary bracket. Message files
// are read in chunks of 125 characters and may hold further references, up
// to kMaxMessageDepth files deep.
#pragma once
#include <string>
#include <string_view>

class CAccount;

// What an expansion reads of the connection it expands for. The connection
// fills one for each reply; it refers to the connection's strings and holds
// no copies, so it costs no allocation.
struct ExpandContext {
  const std::string& peerAddr;   // [$origin]
  const std::string& localAddr;  // the server address of the address variants
  const CAccount* account;       // the account named by USER, or none
  // The transfer counters of this connection ("Session only" ratios).
  long filesUp, filesDown, kbUp, kbDown;
  // The connection's log (its lines carry the connection's name).
  void (*log)(void* connection, int category, const char* text);
  void* connection;

  void Log(int category, const char* text) const {
    if (log) log(connection, category, text);
  }
};

inline constexpr int kMaxMessageDepth = 8;
inline constexpr size_t kMaxReferenceName = 101;
inline constexpr size_t kMessageChunk = 125;

// Expands text for connection u and appends the result to out. depth is the
// number of message files the text is already nested in (0 for a reply).
void ExpandReplyText(const ExpandContext& u, std::string_view text, std::string& out, int depth);
// Appends the expansion of the message file name (relative to the working
// directory, or a real path in DOS form) as the file at nesting depth
// `depth` (1 for a file named by a reply). False when neither the address
// variant nor the file itself can be used (logged at debug level).
bool ExpandMessageFile(const ExpandContext& u, const std::string& name, std::string& out,
                       int depth);
// An address as it is written in a file name: IPv4 as it stands; IPv6 in
// its compressed form with "-" for every ":" and without a zone
// ("2001:db8::5" gives "2001-db8--5", "::1" gives "--1"), since ":" is no
// character for portable file names; an IPv4-mapped address in its IPv4 form.
std::string AddressFileForm(const std::string& address);
// The address variant of a message file name: the part before its last "."
// (the whole name without one) + "@" + AddressFileForm(address) + ".txt".
std::string AddressVariant(const std::string& name, const std::string& address);

// The value of macro name for u; found is false for an unknown name.
std::string MacroValue(const ExpandContext& u, const std::string& name, bool& found);
// One line "[$name] description" + CR LF per macro, in table order.
void MacroList(std::string& target);

struct MacroInfo {
  const char* name;
  int id;
  const char* description;
  bool needsAccount;  // "unavailable" while no account is attached
};
// The macro table, in its order; ends with a null name.
extern const MacroInfo kMacros[];

// The command tables, the checks every command passes before its handler
// runs, and the handler registry. HELP, NOOP and QUIT are handled here.
#pragma once
#include <string>
#include <string_view>

class CUserSock;
class CAccount;

// Handler numbers; aliases share one id.
enum : int {
  CMD_HELP = 2,
  CMD_NOOP = 3,
  CMD_QUIT = 4,
  CMD_USER = 5,
  CMD_PASS = 6,
  CMD_ACCT = 7,
  CMD_CWD = 8,
  CMD_CDUP = 9,
  CMD_SMNT = 10,
  CMD_REIN = 11,
  CMD_PORT = 12,
  CMD_PASV = 13,
  CMD_TYPE = 14,
  CMD_STRU = 15,
  CMD_MODE = 16,
  CMD_RETR = 17,
  CMD_STOR = 18,
  CMD_STOU = 19,
  CMD_APPE = 20,
  CMD_ALLO = 21,
  CMD_REST = 22,
  CMD_RNFR = 23,
  CMD_RNTO = 24,
  CMD_ABOR = 25,
  CMD_DELE = 26,
  CMD_RMD = 27,
  CMD_MKD = 28,
  CMD_PWD = 29,
  CMD_LIST = 30,
  CMD_NLST = 31,
  CMD_SITE = 32,
  CMD_SYST = 33,
  CMD_STAT = 34,
  CMD_SIZE = 35,
  CMD_SITE_MSG = 36,
  CMD_SITE_ICON = 37,
  CMD_SITE_CHOWN = 38,
  CMD_SITE_CHGRP = 39,
  CMD_SITE_CHMOD = 40,
  CMD_SITE_LN = 41,
  CMD_MDTM = 42,
  CMD_SITE_WHO = 43,
  CMD_SITE_MSGU = 44,
  CMD_SITE_SHUTDOWN = 45,
  CMD_SITE_DISABLE = 46,
  CMD_SITE_ENABLE = 47,
  CMD_SITE_KICK = 48,
  CMD_SITE_CLOSE = 49,
  CMD_SITE_OPEN = 50,
  CMD_SITE_ANON = 51,
  // Verbs of the extension table.
  CMD_FEAT = 52,
  CMD_OPTS = 53,
  CMD_EPSV = 54,
  CMD_EPRT = 55,
  CMD_MLSD = 56,
  CMD_MLST = 57,
  CMD_MFMT = 58,
  CMD_HASH = 59,
  CMD_RANG = 60,
  CMD_AUTH = 61,
  CMD_PBSZ = 62,
  CMD_PROT = 63,
  CMD_CCC = 64,
};

struct CommandEntry {
  const char* verb;  // upper case; "" ends a table
  int id;
  bool needsParam;
  bool noParam;
  int level;        // lowest connection state allowed
  bool hidesParam;  // the parameter is secret
  int previousId;   // 0, or the id the command directly before must have
  const CommandEntry* subTable;
  bool implemented;
};

extern const CommandEntry FtpCommands[];
extern const CommandEntry SiteCommands[];
// Verbs beyond the classic set (FEAT, EPSV, MLSD, ...). Consulted only for a
// verb FtpCommands does not know, so the classic verbs, HELP's list and
// every classic reply stay as they are. A verb here whose id has no handler
// is answered as an unknown verb.
extern const CommandEntry ExtCommands[];

// A handler runs one command for a connection (its parameter is in
// m_Param) and answers through SendCtrlMsg. It returns false when the
// connection may have been destroyed.
using CommandHandler = bool (*)(CUserSock&);
// Sets the handler of an id (null removes it). An implemented verb whose id
// has no handler answers 502 "Command not implemented.".
void RegisterCommandHandler(int id, CommandHandler handler);
CommandHandler FindCommandHandler(int id);

// Result of cutting the verb off a command line.
struct CutLine {
  enum Kind { Ok, SyntaxError } kind = Ok;
  std::string verb;  // upper case
  std::string param;
};
// Folds the verb of line (at most 8 letters A-Z) to upper case and splits
// off the parameter: after one space up to the first CR, LF or NUL.
CutLine CutCommandLine(std::string_view line);
// Formats an expanded reply text into "%03d%s %s\r\n" lines. With final
// false every line, the last one too, carries the hyphen (the opening of a
// reply whose remaining lines follow).
std::string FormatReply(int code, std::string_view text, bool final = true);

// Looks the line's verb up and runs every check; on a refusal the reply is
// sent and null returned. Updates the connection's command ids, name and
// parameter.
const CommandEntry* LookupAndCheck(CUserSock& u, const CutLine& cut);
// Runs the handler of an entry that passed the checks. False when the
// connection may have been destroyed.
bool Dispatch(CUserSock& u, const CommandEntry& entry);

// True when the account's class may run the SITE verb: its entry lists the
// class (without regard to case) or a name starting with "[". False without
// account, without entry or without class.
bool SiteAllowed(const std::string& verb, const CAccount* account);
// Every SITE entry's help text followed by "\n\n", in list order.
void SiteHelpText(std::string& target);

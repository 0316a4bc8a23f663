// The file and status commands: PORT, PASV, TYPE, STRU, MODE, SYST, SIZE,
// MDTM, DELE, RNFR, RNTO, REST, ABOR and the command side of RETR, STOR,
// STOU and APPE (path checks, ratio and overwrite rules, the 150 replies),
// which then hand over to the transfer engine.
#pragma once
#include <cstdint>
#include <string>

class CUserSock;
class CAccount;
struct GetPathResult;
struct FindData;

// Registers the handlers of these commands with the dispatcher.
void InstallFileCommands();

// RETR's refusals, for the commands that read a file as RETR does. The path
// of a download: GetPath with read access; false when it is refused, after
// RETR's refusal reply.
bool ResolveDownload(CUserSock& u, const std::string& param, GetPathResult& r);
// The status of a resolved download's file; false when it cannot be had,
// after RETR's log line and reply.
bool StatDownload(CUserSock& u, const std::string& realPath, FindData& st);

// The download rule of an account for a file of size bytes: true when the
// download is allowed. sessionUp/Down are the connection's counters in the
// account's ratio unit (files or KB). Without a ratio mode always true.
bool DownloadAllowed(const CAccount& account, long sessionFilesUp, long sessionFilesDown,
                     long sessionKbUp, long sessionKbDown, uint64_t size);

// REST's number: text read as a plain decimal number (digits only); -1 for
// anything else, a number beyond the 63-bit range included.
int64_t ParseRestOffset(const std::string& text);

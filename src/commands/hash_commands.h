// HASH and RANG (draft-bryan-ftpext-hash, draft-bryan-ftp-range): the digest
// of a file, or of an octet range of it, in the connection's algorithm (OPTS
// HASH). A HASH is refused exactly as RETR refuses a download, but it is no
// download: no ratio applies and nothing is counted. The file is read by the
// hashing worker (platform/file_hasher.h); meanwhile the connection's
// further command lines wait, except that QUIT and ABOR cut the hash short.
#pragma once

// Registers the handlers of HASH and RANG.
void InstallHashCommands();

// The transfer engine's entry points: the command handlers and the listing
// delivery call these once their checks and 150 replies are done. Every
// failure sends its one reply on the control connection and logs; the
// control connection stays usable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs.h"

class CUserSock;
class CDataSock;

// What a download knows about its file before it opens it.
struct XmitFileInfo {
  uint64_t size = 0;
};

// RETR: sends the file at path (a real path, or a virtual one while a tree
// runs) over the data connection for the next transfer. False when nothing
// was started (the reply has been sent).
bool SendFile(CUserSock& u, const std::string& path, const XmitFileInfo& info);
// STOR, STOU, APPE: receives into path (the connection's restart offset and
// append flag apply). False when nothing was started.
bool ReceiveFile(CUserSock& u, const std::string& path);
// A finished listing: replies 150 "Opening <type> mode data connection for
// ls <the command's parameter or -l>." (for a machine listing "... for MLSD"
// and the parameter, if any) and sends the first length bytes of text over
// the data connection for the next transfer; request names it in the log.
// The text is owned by the transfer from here on. sent is kept by the data
// connection that sends the text and released with it (at once when no data
// connection took the text).
void SendListing(CUserSock& u, std::string text, size_t length, const std::string& request,
                 std::shared_ptr<void> sent = nullptr, bool machine = false);
// Starts a transfer on ds (sending: a file or, with listing set, the
// control connection's listing text). False means ds has been destroyed
// and the failure reply sent.
bool XmitFile(CDataSock* ds, const std::string& path, bool sending, const XmitFileInfo* info,
              bool listing);

// The reply-side names of the transfer settings.
const char* TypeName(int type);  // "ASCII NO-PRINT" / "BINARY"
const char* ModeName(int mode);  // "STREAM" / "BLOCK"

// Pieces of the fast path (data dump off): the most one zero-copy send or
// receive moves, and how much a download may send per event before it
// yields to the other connections. Uploads read and write in 2 MiB pieces:
// with parallel uploads to a memory file system, 256 KiB pieces moved a
// quarter less.
inline constexpr size_t kFastPiece = 1 << 20;
inline constexpr size_t kRecvPiece = 2 << 20;
inline constexpr uint64_t kSendPerEvent = 8u << 20;
// A plain download or listing of at most this many bytes is sent on the
// main loop when the process has one core: handing it to an I/O thread that
// shares the core would cost more than the send. With more cores it is
// handed off like any other, which takes its sends, close and wake-ups of
// the client off the main thread.
inline constexpr uint64_t kMainLoopSend = 16 * 1024;
// The dump-on pieces.
inline constexpr int kDumpPiece = 2048;
inline constexpr int kBufferSize = 4096;

// CUserSock: one FTP control connection and everything the server keeps
// about its user while connected. It reads command lines, hands them to the
// dispatcher and queues the formatted replies. Handlers never write to the
// socket: they call SendCtrlMsg.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/line_reader.h"
#include "listing/mlst_facts.h"
#include "platform/sock.h"

class CAccount;

// Connection states and their texts.
enum : int {
  US_PRELOGIN = 0,
  US_LOGIN = 1,
  US_IDLE = 2,
  US_HOLD = 3,
  US_DOWNLOAD = 4,
  US_UPLOAD = 5,
  US_QUITTING = 6,
};
const char* StateText(int state);

// What the console's spy window shows of one connection.
struct SpyData {
  std::string title;            // display name
  std::string clientDir;        // current directory as the client sees it
  std::string serverDir;        // or "The Virtual File System is not running."
  std::string command;          // current command and parameter (PASS without it)
  std::string doneText;         // "Done" / "Working"
  std::string idleTime;         // "%02ld:%02ld:%02ld"
  std::string pendingMessages;  // "Yes" / "No"
  std::string peerAddress;
  std::string resolvedName;  // name, "*Looking up IP name*" or "*Unkown name*"
  std::string history;       // transfer history lines
  // "TLSv1.3 TLS_AES_128_GCM_SHA256", "TLS handshake" or "Not protected".
  std::string controlTls;
  // "PROT P" (data connections are TLS) or "Not protected".
  std::string dataTls;
};

// Bytes of unsent output after which a connection that does not read is
// closed: a reply finished while more than this is still queued closes it.
// One reply may be larger (a SITE WHO of thousands of users) and is sent.
inline constexpr size_t kOutputQueueCap = 256 * 1024;

// How a connection is protected, as the spy window shows it: "Not
// protected", "TLS handshake", or the TLS version and cipher (and
// " (resumed)" for a resumed session).
std::string TlsProtectionText(const CSock& s);

class CUserSock : public CSock {
 public:
  // Registers the connection: next handle, counters, list head, console row.
  CUserSock();
  // Unregisters and releases everything the connection owns; unsent output
  // still goes out through the orderly close.
  ~CUserSock() override;

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
  void OnConnect(int error) override;
  // Logs "<display name> cntr <text>", cut to 255 characters.
  void LogMsg(int category, const char* text) override;

  // Reads what has arrived and runs every complete command line in it, in
  // order; bytes after the last CR LF wait for more. An over-long line is
  // dropped whole and answered with 500 once its CR LF has come. False when
  // the connection is closing (a command asked for its close). While command execution is paused,
  // arriving bytes are only kept (up to the buffer's capacity; then reading stops until the pause
  // ends).
  bool ParseCommand();
  // Stops running command lines (a handler waits for work done elsewhere,
  // such as a password verification); later lines stay in the buffer.
  void PauseCommands() { m_CommandsPaused = true; }
  // The same for work that QUIT and ABOR cut short (a HASH): once a
  // complete QUIT or ABOR line is held while paused, interrupt runs (it ends
  // the work and answers the command that waits for it), the pause ends and
  // the held lines run in order. Resuming first drops interrupt unrun.
  void PauseCommandsUntilQuit(std::function<void()> interrupt);
  bool CommandsPaused() const { return m_CommandsPaused; }
  // Ends the pause: runs the buffered complete lines in order, then reads
  // on. False when the connection is closing.
  bool ResumeCommands();
  // Command lines and the peer's close also wait for transfers, apart from
  // the pause: while a transfer's end has happened on its I/O thread but is
  // not handled yet (so that they meet it as if it had ended on the loop),
  // and between HoldLines and its ReleaseLines (a transfer's reply waiting
  // for its file to be closed).
  void HoldLines() { ++m_LineHolds; }
  // Ends one HoldLines, then as ContinueLines. False when closing.
  bool ReleaseLines();
  // Once nothing holds them any more, runs the lines (and the close) that
  // waited for a transfer; a call without any waiting does nothing. False
  // when the connection is closing.
  bool ContinueLines();
  // Appends a reply. The text is expanded (message files, macros); with
  // continued false the collected text is cut into reply lines, queued and
  // sent. Returns true; false (and nothing is queued) once the connection
  // is closing.
  bool SendCtrlMsg(int code, const std::string& text, bool continued = false);
  // The same with the lines of an already resolved message file (a real
  // path in DOS form or a path relative to the working directory) placed in
  // front of text. The file's name is never parsed as reply text. With
  // confined (a file in a served directory, which clients may have written)
  // the file's macros are expanded but its own file references are not
  // followed.
  bool SendCtrlMsgFile(int code, const std::string& file, const std::string& text,
                       bool continued = false, bool confined = false);
  // A multi-line reply whose inner lines go out as they are: the expanded
  // head as "code-..." lines, then lines (each already ending in CR LF, sent
  // without expansion or reply code, as FEAT and MLST need them), then
  // "code tail". Returns as SendCtrlMsg.
  bool SendLinesReply(int code, const std::string& head, const std::string& lines,
                      const std::string& tail);
  // Writes queued output while the socket accepts it. False on a send error
  // other than would-block.
  bool SendMsg();
  // A transfer's replies go out together: while held, replies are queued
  // and not sent; ReleaseReplies sends what is queued. A small download
  // keeps its 150 until its end, so that the 150 and the 226 leave in one
  // write. A new command, the held transfer's last event (or its send
  // having to wait for the client) and the connection's end release them.
  void HoldReplies() { m_HoldReplies = true; }
  void ReleaseReplies();

  // Enters state and shows it: the console row (and an open spy window) is
  // updated.
  void SetState(int state);
  // Rebuilds the display name (see BuildDisplayName), then enters state and
  // shows both.
  void SetStateAndName(int state);
  // Appends text to the messages sent in front of the next reply and shows
  // it to an open spy window.
  void QueueMessage(const std::string& text);
  // Rebuilds the display name from handle, user name and e-mail address,
  // without showing it: for a name the next SetState shows.
  void BuildDisplayName();
  // The display name with every "[" escaped, for use inside reply texts.
  std::string ReplyDisplayName() const;
  // Updates this connection's console row (state text) and the spy window.
  void UpdateConsoleRow();
  // The spy window's fields.
  SpyData Spy() const;

  // Ends the connection with a last reply. The reply is queued behind what
  // is already queued and all of it is sent before the socket closes. From
  // here on the connection runs no command line, discards its input, sends
  // no other reply and is out of the user list (FindUser and passes over
  // g_Server.firstUser no longer see it; it still counts in usersOnline and
  // keeps its console row until its end); it is destroyed on
  // the event loop once the running handler has returned, so the caller may
  // still use it (to log, say) until it returns. A connection already
  // closing ignores the call. Returns false, the handlers' "closing" result.
  bool CloseAfterReply(int code, const std::string& text);
  // The same without a reply (the peer has gone, the output overflowed).
  void CloseLater();
  // True once a close has been asked for.
  bool Closing() const { return m_Closing; }

  // ---- control connection: identity, command lines, replies, output ----
  long m_Handle = 0;
  CUserSock* m_pNext = nullptr;  // user list (or closing list), newest first
  // The client's address and the server address it connected to; for a
  // connection through a trusted proxy the ones its PROXY header named.
  std::string m_PeerAddr = "unknown";
  std::string m_LocalAddr;
  std::string m_ProxyAddr;  // the trusted proxy the connection came through; empty: direct
  // The first bytes were seen not to start with a PROXY header (which only
  // trusted proxies may send, before the connection reaches here).
  bool m_NoProxyHeader = false;
  int m_LookupHandle = 0;      // pending reverse look-up, 0 none
  std::string m_LookupResult;  // resolved name
  time_t m_LastActivity = 0;   // MonoNow() of the client's last activity
  time_t m_ConnectedAt = 0;    // MonoNow() at creation: the login deadline counts from here
  CLineReader m_Lines;         // received bytes, cut into command lines
  bool m_AwaitingFollowup = false;
  bool m_CommandsPaused = false;
  int m_LineHolds = 0;                     // see HoldLines
  bool m_LinesWaiting = false;             // lines or the close wait for a transfer (see HoldLines)
  bool m_CloseWaiting = false;             // the peer closed while lines waited so
  std::function<void()> m_PauseInterrupt;  // see PauseCommandsUntilQuit
  std::string m_CommandName = "*none*";
  std::string m_Param;
  bool m_HideParam = false;  // the current command's parameter is secret
  int m_PrevCmdId = 0;
  int m_CurCmdId = 0;
  bool m_Done = true;
  std::string m_OutBuf;
  std::string m_ExpandBuf;
  std::string m_SendChunk;
  size_t m_SendOff = 0;
  size_t m_SendLen = 0;
  bool m_ClearToSend = false;
  bool m_Overflowed = false;  // output cap passed; closing without sending the rest
  bool m_Closing = false;     // a close was asked for; destroyed at the next safe point
  // Replies queued without being sent (see HoldReplies); m_HeldFor names
  // the data connection whose next event sends them, 0 none.
  bool m_HoldReplies = false;
  uint64_t m_HeldFor = 0;

  // ---- login and account ----
  // The state; changed only through SetState / SetStateAndName, which show
  // it and keep the count of connections per state (core/metrics.h).
  int m_State = US_PRELOGIN;
  std::string m_UserName = "prelogin";
  std::string m_Email;             // e-mail address given at PASS
  CAccount* m_pAccount = nullptr;  // the account named by USER (not owned)
  bool m_Anonymous = false;
  time_t m_LoginTime = 0;  // wall time: shown
  std::string m_CurDirServer;
  std::string m_CurDirClient;
  // Work a handler keeps pending for this connection (the login's delay
  // timer, a HASH); released, and so cancelled, with the connection.
  std::shared_ptr<void> m_pPendingWork;

  // ---- abuse control (control/abuse_control.h) ----
  std::string m_LimitKey;       // the address the per-address limits count this connection under
  bool m_LimitCounted = false;  // counted there (given back at destruction)
  int m_Refusals = 0;           // refused commands so far (the first few do not score)

  // ---- transfer state ----
  int m_Type = 0;  // 0 ASCII, 1 image
  int m_Structure = 0;
  int m_Mode = 0;
  std::string m_PortParam;
  bool m_Passive = false;
  std::unique_ptr<CSock> m_pPassive;  // passive data listener
  std::vector<std::unique_ptr<CSock>> m_DataSocks;
  bool m_Append = false;
  int64_t m_RestartOffset = 0;
  bool m_FreeDownload = false;
  std::string m_RenameFrom;
  long m_FilesUp = 0, m_FilesDown = 0, m_KbUp = 0, m_KbDown = 0;
  std::string m_History;
  std::string m_ListingResult;
  // The connection's listing state (list commands); released with the
  // connection, which cancels a listing still out.
  std::shared_ptr<void> m_pListing;

  // ---- protocol extensions ----
  bool m_Utf8 = false;            // OPTS UTF8 ON was given (names are bytes either way)
  unsigned m_MlstFacts = MF_ALL;  // facts of MLSD / MLST
  int m_HashAlgo = 0;             // HASH algorithm (HASH_* of control/features.h)
  bool m_EpsvAll = false;         // EPSV ALL: only EPSV may set up data connections
  int64_t m_RangeStart = 0;       // RANG for the next HASH: first octet and one past
  int64_t m_RangeEnd = 0;         // the last (0: no range, the whole file)

  // ---- TLS ----
  bool m_TlsAuth = false;  // AUTH TLS accepted: the control connection is TLS
  bool m_Pbsz = false;     // PBSZ given after AUTH
  bool m_ProtP = false;    // PROT P: data connections are TLS
  // Turns the connection into TLS after the reply just queued (AUTH's 234):
  // that reply and anything queued before it go out plain, and command
  // lines that arrived behind AUTH are dropped (they came in the clear).
  // False when the connection is closing.
  bool StartTlsAfterReply();
  // Implicit FTPS: TLS from the first byte, before the greeting; the
  // connection counts as after AUTH TLS, PBSZ 0 and PROT P. False when TLS
  // could not start (logged).
  bool StartImplicitTls();
  // The context of this connection's TLS session, which its data
  // connections use so that they can resume it (a reloaded certificate
  // serves new connections only).
  std::shared_ptr<CTlsContext> m_TlsCtx;
  void OnTlsHandshake(int error, const std::string& reason) override;
  // The peer's address is in "Plain Allowed From" (exempt from the TLS
  // requirements).
  bool PlainAllowed() const;
  // A login must come over TLS / data connections must be PROT P for this
  // connection: the account's requirement where its chain defines one (the
  // account USER named, or for LoginNeedsTls the one given), else the
  // server's setting; never from an address in "Plain Allowed From".
  bool LoginNeedsTls(const CAccount* account) const;
  bool LoginNeedsTls() const { return LoginNeedsTls(m_pAccount); }
  bool DataNeedsProtection() const;

  // ---- console and spy ----
  std::string m_DisplayName;
  bool m_SpyOpen = false;
  std::string m_PendingMsgs;  // sent in front of the next reply; see QueueMessage

 private:
  // Moves the connection to state in the per-state counts, without showing it.
  void EnterState(int state);
  // Closes the socket, sending first what is queued (nothing after an
  // overflow); a second call does nothing.
  void CloseControlSocket();
  void ExpandInto(const std::string& text);
  void FlushPending();
  bool Finish(int code, bool continued);
  // Queues formatted reply lines unless the output cap is passed (then the
  // connection closes), sends, and ends the command for a final code.
  bool QueueFormatted(int code, std::string formatted);
  bool RunLine(char* line, size_t len);
  // True when the buffered lines must not run yet: the connection's first
  // bytes may still turn out to be a PROXY header, or are one (then the
  // connection is refused and closing). A client may not speak for a proxy.
  bool HoldForProxyHeader();
  bool RunBufferedLines();
  // Whether lines wait for a transfer now (see HoldLines); notes that
  // something waits when so.
  bool LinesHeld();
  // Runs the pause's interrupt when a held line asks for it; true when the
  // pause ended so.
  bool InterruptPause();
  mutable int m_PlainAllowed = -1;  // PlainAllowed's answer once known
};

// Holds a command's replies (CUserSock::HoldReplies) and releases them at
// the end of the scope unless a transfer took them over.
class CReplyHold {
 public:
  explicit CReplyHold(CUserSock& u) : m_User(u) { u.HoldReplies(); }
  ~CReplyHold() {
    if (m_User.m_HeldFor == 0) m_User.ReleaseReplies();
  }
  CReplyHold(const CReplyHold&) = delete;
  CReplyHold& operator=(const CReplyHold&) = delete;

 private:
  CUserSock& m_User;
};

struct ExpandContext;
// What the reply expansion reads of u (messages/expand.h).
ExpandContext ExpandContextOf(CUserSock& u);

// The user connection with this handle, or null.
CUserSock* FindUser(long handle);
// Queues text + CR LF for one user (handle) or every user (0), sent in front
// of the next reply. False when the handle names no connection.
bool QueueUserMessage(long handle, const std::string& text);
// Gives every user connection its last reply and destroys each in turn
// before returning (going offline). Only for callers outside any
// connection's handler: the timer, a signal, the console.
void CloseAllUsers(int code, const std::string& text);
// Destroys every user connection (used at exit).
void DestroyAllUsers();

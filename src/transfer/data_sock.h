// Data connections: CDataSock carries one file transfer or listing for a
// control connection, CUserLSock is the one-shot passive listener of PASV.
// Both live on the event loop thread; once a transfer has started and its
// connection is up, its bytes move on an I/O thread (io_job.h). A control connection owns its data
// connections (CUserSock::m_DataSocks, newest first) and its current
// listener (CUserSock::m_pPassive); neither outlives it.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/sock.h"
#include "transfer/passive_settings.h"

class CUserSock;
struct TransferJob;
struct JobEvent;
class CUserLSock;

// Kind names of a data connection; only the first two occur on one.
enum : int { XK_FILE = 0, XK_LIST = 1 };
const char* XmitKindName(int kind);

class CDataSock : public CSock {
 public:
  // Creates a data connection for owner and pushes it at the head of the
  // owner's list (which owns it); counts it in the transfer figure and logs
  // "created". The pointer stays valid until Destroy() or the owner's end.
  static CDataSock* Create(CUserSock& owner);
  // Unlinks this connection from its owner's list and ends it at once (see
  // End); the memory is freed on the event loop after the running handler
  // has returned, so a handler may call this on its own connection. The
  // caller must not use the connection afterwards.
  void Destroy();
  // Ends the connection unless Destroy did. Does not touch the owner's list
  // (Destroy unlinks).
  ~CDataSock() override;
  // Destroy, then the reply to the owner: the file is closed before the
  // client reads it (a replacing upload's temporary file removed), a file
  // still on an I/O thread once it is back (the owner's command lines wait
  // for it).
  void EndWithReply(int code, const char* reply);

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnConnect(int error) override;
  void OnClose(int error) override;
  // Under PROT P: a data connection that is not TLS, or does not resume the
  // control connection's session where that is required, is refused.
  void OnTlsHandshake(int error, const std::string& reason) override;
  // Makes this connection TLS (server side) under its control connection's
  // session context; false when TLS cannot start.
  bool StartDataTls();
  // Logs "<display name> data <file name, 64 at most> <text>".
  void LogMsg(int category, const char* text) override;

  // Active connect to the address of the PORT argument (or the default one);
  // false when the argument is bad, names another address than the control
  // connection's peer, or the connect cannot start.
  bool OpenConnection();
  // The rate so far in Kbytes per second (at least one second).
  double RateSoFar() const;
  // The transfer's start on the monotonic clock, or now when none yet.
  time_t StartTime() const;
  // Moves a started transfer whose connection is up to an I/O thread
  // (io_job.h); false when it stays on this loop: no I/O threads, the data
  // dump on, no connection yet, or (on one core) a plain send of
  // kMainLoopSend bytes at most.
  bool HandOff();
  // Takes the progress of a transfer on an I/O thread: bytes (into the
  // server's counters too), activity times, the spy.
  void SyncProgress();
  // Bytes moved so far.
  int64_t Transferred() const;
  // The TLS of the data connection once its handshake is done (see
  // TlsProtectionText); empty before or without TLS.
  std::string DataTlsText() const;
  // Ends a running transfer that moved nothing for `seconds`: the abort
  // reply, a log line, counted as aborted, destroyed.
  void TimeOut(long seconds);

  // ---- fields ----
  bool m_FreeDownload = false;
  int m_Kind = XK_FILE;
  std::string m_ListingText;  // the listing being sent
  int64_t m_ListingLeft = 0;  // bytes of the listing not sent yet
  // The listing side's mark of a send in progress, released with this
  // connection (SendListing).
  std::shared_ptr<void> m_pListingSent;
  bool m_Connected = false;
  std::string m_FileName = "*noname*";
  CPlatformFile m_File;
  bool m_Sending = false;
  int m_Type = 0, m_Structure = 0, m_Mode = 0;
  bool m_CanSend = false;
  bool m_CanReceive = false;
  bool m_Started = false;
  bool m_Done = false;
  bool m_Passive = false;
  std::string m_PortParam;
  // The dump-on send path's buffer (allocated only while in use; 2048-byte
  // pieces), with its filled and sent counts.
  std::unique_ptr<char[]> m_Buffer;
  int m_BufFilled = 0, m_BufSent = 0;
  int64_t m_Transferred = 0;
  time_t m_Created = 0, m_LastActivity = 0, m_Start = 0;  // MonoNow() seconds
  int64_t m_Size = 0;
  uint64_t m_FilePos = 0;  // read position of a file being sent
  CUserSock* m_pOwner = nullptr;
  CUserLSock* m_pListener = nullptr;
  bool m_PeerClosed = false;  // the peer closed before the transfer started
  uint64_t m_Serial = 0;      // names this connection in posted continuations
  // The transfer while an I/O thread moves its bytes (the file is there).
  std::shared_ptr<TransferJob> m_pJob;

 private:
  explicit CDataSock(CUserSock& owner);
  // Books an unfinished transfer as aborted, closes the file and the
  // socket, lowers the transfer figure, destroys a listener that is still
  // attached and lets go of the owner. No notification comes afterwards.
  void End();
  bool m_Ended = false;
  // Counts a file transfer that ended, complete or not, and writes its
  // transfer log line; once per transfer (a listing is no file transfer).
  void BookEnd(bool complete);
  bool m_Booked = false;
  // The shared start of every data notification: activity times, spy.
  void Touch();
  // The failure rows: the log line, then as EndWithReply.
  void Fail(int code, const char* reply, const char* socketLine);
  void CompleteSend();
  // The end of an upload's stream; tls and closeNotify: whether it came over
  // TLS, and with the client's close_notify.
  void CompleteReceive(bool tls, bool closeNotify);
  // Under PROT P: a data connection whose handshake failed (handshakeError)
  // or that resumed no session of the control connection.
  void RefuseTls(bool handshakeError, const std::string& reason);
  // An event of the I/O thread for the connection with job's serial.
  static void Deliver(const std::shared_ptr<TransferJob>& job, JobEvent& ev);
  void OnJobEvent(JobEvent& ev);
  // Drains the socket into the file; false when this object is gone.
  bool ReceiveLoop();
  bool SendFileData();
  // After a send that failed: true (waiting) when it would block, else the
  // socket-error row (false: this object is gone).
  bool SendStopped();
  bool SendBuffered();
  time_t m_LastSpy = 0;
  std::string m_TlsText;  // DataTlsText of a connection on an I/O thread
  friend class CUserLSock;
};

class CUserLSock : public CSock {
 public:
  explicit CUserLSock(CUserSock& owner);
  // Clears the back pointers (the data connection's, the owner's current).
  ~CUserLSock() override;
  // Opens the listener on a free port (within "Passive Ports" when set), in
  // the family and on the local address of the control connection, creates
  // its passive data connection and replies 227 "Entering Passive Mode
  // (...)" with the address "Passive Address" gives for the client (else
  // the one the client connected to), or with extended 229 "Entering
  // Extended Passive Mode (|||port|)". On failure (an exhausted range
  // among them, logged) replies 425 "Can't open passive connection.",
  // destroys this listener and returns false.
  bool Prepere(bool extended = false);
  void OnAccept(int error) override;

  CUserSock* m_pOwner = nullptr;
  CDataSock* m_pData = nullptr;
  int m_Reserved = 0;
  unsigned m_RangePort = 0;  // the port of "Passive Ports" this listener holds

 private:
  // Creates the socket on a free port: one of "Passive Ports" when the
  // setting has ranges, else any; the last error set when it fails.
  PortPick CreateOnFreePort();
  // The data connection takes the connection from over; this listener's
  // one accept is done and it destroys itself.
  void TakeConnection(CSock& from);
  // Deletes this listener through its owner (it is the current one).
  void DestroySelf();
};

// The data connection for the next transfer: the first passive, unstarted
// one in passive mode, a new one in active mode. None, or a transfer of u
// still running (a control connection runs one at a time): logged, 425
// "Can't open data connection." sent.
CDataSock* GetSockForXmit(CUserSock& u);
// Seconds a running transfer of u may go without moving a byte: the shorter
// of the "Data Timeout" setting and the account's idle limit, each where
// set; 0 for no limit.
long DataTimeoutSeconds(const CUserSock& u);
// For the one-second timer: ends the running transfers of every user that
// have made no progress for their DataTimeoutSeconds (CDataSock::TimeOut).
void CheckIdleTransfers();
// In passive mode, destroys the first passive data connection that has not
// started (only that one).
void DropIdlePassive(CUserSock& u);
// Destroys the current passive listener, if any.
void DestroyPassiveListener(CUserSock& u);
// Aborts every data connection of u (logged "ABOR command received. Xfer
// aborted."), then calls reply with their number once the files that were
// on I/O threads are back and closed (at once when none was); u's command
// lines wait meanwhile. reply does not run when u has gone by then.
void AbortDataSocks(CUserSock& u, std::function<void(CUserSock&, int)> reply);
// Fills the port through which a control connection asks whether one of
// its transfers has ended on an I/O thread unhandled (core/ports.h).
void InstallTransferPort();
// Parses "h1,h2,h3,h4,p1,p2" (six numbers 0..255, nothing else) into a
// dotted address and a port; false for anything else.
bool ParsePortArgument(const std::string& arg, std::string& ip, unsigned& port);
// Parses an extended address "<d>family<d>address<d>port<d>": d any
// character from '!' to '~' that no field holds, family 1 with a dotted
// IPv4 address or 2 with an IPv6 address, port 1..65535 in decimal. Ok
// gives the family, the address in NormalIpText form and the port; Family
// is a well-formed number naming another family; Syntax anything else.
enum class EprtParse { Ok, Syntax, Family };
EprtParse ParseEprtArgument(const std::string& arg, int& family, std::string& ip, unsigned& port);
// The extended argument "|family|address|port|" of an address and port.
std::string EprtArgument(const std::string& ip, unsigned port);
// The address and port of an active-mode argument as the control
// connection keeps it: six PORT numbers or the extended form ("|..."); false
// when it is neither.
bool ParseActiveArgument(const std::string& arg, std::string& ip, unsigned& port);
// Passive mode for u (PASV, EPSV): drops the idle passive connection and
// the current listener, then opens a new listener, which replies (see
// CUserLSock::Prepere).
void OpenPassive(CUserSock& u, bool extended);
// Active mode for u (PORT, EPRT): keeps arg (a form ParseActiveArgument
// reads) for the next transfers, drops the idle passive connection and the
// current listener. Sends no reply.
void UseActiveArgument(CUserSock& u, const std::string& arg);

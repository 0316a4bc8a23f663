// Data connections and the byte pump. A download sends with the kernel's
// zero-copy send straight from the file (no buffer at all); a listing is
// sent straight from its text; with the data dump on, both go through one
// 4096-byte buffer in 2048-byte pieces so that every piece is recorded. An
// upload drains the socket through one buffer shared by the whole event
// loop, writing each piece to the file at once. A connection moves at most
// kSendPerEvent bytes per event and then yields to the others.
#include "transfer/data_sock.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/proxy_header.h"
#include "control/user_sock.h"
#include "core/console_model.h"
#include "core/metrics.h"
#include "core/ports.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/event_loop.h"
#include "platform/io_threads.h"
#include "platform/sock_errors.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "reports/statistics.h"
#include "transfer/io_job.h"
#include "transfer/passive_settings.h"
#include "transfer/transfer.h"
#include "vfs/vfs.h"

namespace {
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

uint64_t g_NextSerial = 0;
// Live data connections by serial, for continuations posted to the loop.
std::unordered_map<uint64_t, CDataSock*>& Live() {
  static std::unordered_map<uint64_t, CDataSock*> live;
  return live;
}

// The receive buffer of the event loop thread: uploads are written to their
// files before the next receive, so one buffer serves them all.
char* ReceiveBuffer() {
  static std::unique_ptr<char[]> buf(new char[kRecvPiece]);
  return buf.get();
}

bool DumpOn() {
  return g_pLog && g_pLog->DataDumpOn();
}

double Rate(int64_t bytes, time_t start) {
  time_t elapsed = MonoNow() - start;
  if (elapsed <= 0) elapsed = 1;
  return static_cast<double>(bytes) / 1024.0 / static_cast<double>(elapsed);
}

// Data connections ended but not yet freed: Destroy may run inside the
// connection's own handler, so the memory goes at the next safe point, a
// task of its own on the event loop. Never destroyed itself, so what is
// parked when the loop stops for good stays reachable.
std::vector<std::unique_ptr<CSock>>& Ended() {
  static auto* ended = new std::vector<std::unique_ptr<CSock>>;
  return *ended;
}

void FreeLater(std::unique_ptr<CSock> ds) {
  if (Ended().empty()) PostToMain([] { Ended().clear(); });
  Ended().push_back(std::move(ds));
}

// Runs reply on u once the file of every job in jobs is back from its I/O
// thread and closed (at once when jobs is empty); u's command lines wait
// meanwhile. Nothing runs when u has gone by then.
void ReplyAfterHandBack(CUserSock& u, const std::vector<std::shared_ptr<TransferJob>>& jobs,
                        std::function<void(CUserSock&)> reply) {
  if (jobs.empty()) return reply(u);
  struct Wait {
    long handle;
    size_t left;
    std::function<void(CUserSock&)> reply;
  };
  auto wait = std::make_shared<Wait>(Wait{u.m_Handle, jobs.size(), std::move(reply)});
  u.HoldLines();
  for (const auto& job : jobs)
    job->handedBack = [wait] {
      if (--wait->left > 0) return;
      CUserSock* owner = FindUser(wait->handle);
      if (!owner) return;
      wait->reply(*owner);
      owner->ReleaseLines();
    };
}

bool TransferEndPending(const CUserSock& u) {
  for (const auto& p : u.m_DataSocks) {
    const auto* ds = static_cast<const CDataSock*>(p.get());
    if (ds->m_pJob && ds->m_pJob->ended.load(std::memory_order_acquire)) return true;
  }
  return false;
}

// Runs fn on the data connection with this serial later, if it still lives.
void Continue(uint64_t serial, bool send) {
  PostToMain([serial, send] {
    auto it = Live().find(serial);
    if (it == Live().end()) return;
    if (send)
      it->second->OnSend(0);
    else
      it->second->OnReceive(0);
  });
}
}  // namespace

const char* XmitKindName(int kind) {
  static constexpr const char* kNames[] = {"FILE", "LIST", "LIST_S", "INDEX", "SYSINDEX"};
  return (kind >= 0 && kind <= 4) ? kNames[kind] : "";
}

// ---------------------------------------------------------------- CDataSock

CDataSock::CDataSock(CUserSock& owner) : m_pOwner(&owner) {
  m_Created = m_LastActivity = MonoNow();
  m_Serial = ++g_NextSerial;
  Live()[m_Serial] = this;
  ++g_Server.fileTransfers;
  RefreshCounterDisplays();
}

CDataSock* CDataSock::Create(CUserSock& owner) {
  auto* ds = new CDataSock(owner);
  owner.m_DataSocks.insert(owner.m_DataSocks.begin(), std::unique_ptr<CSock>(ds));
  ds->LogMsg(LOG_DEBUG, "created");
  return ds;
}

void CDataSock::Destroy() {
  if (m_Ended) return;
  // Whichever path ends a connection whose TLS failed, the reason is logged.
  const std::string failure = TlsFailure();
  if (!failure.empty()) LogMsg(LOG_SECURITY, ("TLS connection failed: " + failure).c_str());
  std::unique_ptr<CSock> self;
  auto& list = m_pOwner->m_DataSocks;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->get() == this) {
      self = std::move(*it);
      list.erase(it);
      break;
    }
  if (!self) self.reset(this);
  End();
  FreeLater(std::move(self));
}

CDataSock::~CDataSock() {
  if (!m_Ended) End();
}

void CDataSock::End() {
  m_Ended = true;
  LogMsg(LOG_DEBUG, "Connection closed. Socket deleted.");
  if (m_pJob) SyncProgress();
  if (!m_Done) BookEnd(false);
  CAccount* acct = m_pOwner->m_pAccount;
  if (!m_Done && (m_File.IsOpen() || m_pJob) && acct) {
    if (m_Sending)
      RecordAbortedDownload(*acct);
    else
      RecordAbortedUpload(*acct);
  }
  // The I/O thread closes the connection; the file comes back with its
  // answer, which finds this connection gone.
  if (m_pJob) CancelJob(std::exchange(m_pJob, nullptr));
  if (m_pOwner->m_HeldFor == m_Serial) m_pOwner->ReleaseReplies();
  m_File.Close();
  std::string().swap(m_ListingText);
  Live().erase(m_Serial);
  --g_Server.fileTransfers;
  RefreshCounterDisplays();
  if (m_pOwner->m_SpyOpen) Console().SpyChanged(m_pOwner->m_Handle);
  if (CUserLSock* l = m_pListener) {
    m_pListener = nullptr;
    l->m_pData = nullptr;
    if (m_pOwner->m_pPassive.get() == l)
      m_pOwner->m_pPassive.reset();
    else
      delete l;
  }
  m_pListingSent.reset();
  Close();
  m_pOwner = nullptr;
}

void CDataSock::BookEnd(bool complete) {
  if (m_Kind != XK_FILE || !m_Started || m_Booked) return;
  m_Booked = true;
  --g_Counters.transfersActive;
  if (!complete)
    ++g_Counters.transfersAborted;
  else if (m_Sending)
    ++g_Counters.filesOut;
  else
    ++g_Counters.filesIn;
  if (!g_pLog || !g_pLog->TransferLogOn()) return;
  const CUserSock& u = *m_pOwner;
  TransferRecord r;
  r.end = Now();
  r.seconds = m_Start ? static_cast<long>(MonoNow() - m_Start) : 0;
  r.remoteHost = u.m_PeerAddr;
  r.bytes = static_cast<uint64_t>(m_Transferred);
  if (!Drives().DosToPosix(m_FileName, r.fileName)) r.fileName = m_FileName;
  r.binary = m_Type != 0;
  r.incoming = !m_Sending;
  r.anonymous = u.m_Anonymous;
  r.user = u.m_Anonymous && !u.m_Email.empty() ? u.m_Email : u.m_UserName;
  r.complete = complete;
  g_pLog->LogTransfer(r);
}

void CDataSock::LogMsg(int category, const char* text) {
  std::string line =
      fmt::sprintf("%s data %s %s", m_pOwner->m_DisplayName, ShortenText(m_FileName, 64), text);
  if (line.size() > 255) line.resize(255);
  ::LogMsg(category, line.c_str());
}

time_t CDataSock::StartTime() const {
  return m_Start ? m_Start : MonoNow();
}

double CDataSock::RateSoFar() const {
  time_t start = m_Start;
  if (!start && m_pJob) start = m_pJob->start.load(std::memory_order_relaxed);
  return Rate(Transferred(), start ? start : MonoNow());
}

std::string CDataSock::DataTlsText() const {
  return TlsEstablished() ? TlsProtectionText(*this) : m_TlsText;
}

int64_t CDataSock::Transferred() const {
  return m_pJob ? m_pJob->transferred.load(std::memory_order_relaxed) : m_Transferred;
}

void CDataSock::Touch() {
  time_t now = MonoNow();
  m_pOwner->m_LastActivity = now;
  m_LastActivity = now;
  if (m_pOwner->m_SpyOpen && now != m_LastSpy) {
    m_LastSpy = now;
    Console().SpyChanged(m_pOwner->m_Handle);
  }
}

void CDataSock::TimeOut(long seconds) {
  AsyncSelect(0);
  LogMsg(LOG_FILEACCESS,
         fmt::sprintf("No data moved for %ld seconds. Transfer aborted.", seconds).c_str());
  Fail(426, "Data-connection unexpectally closed. Transfer aborted", nullptr);
}

void CDataSock::Fail(int code, const char* reply, const char* socketLine) {
  if (socketLine) LogMsg(LOG_FILEACCESS, socketLine);
  EndWithReply(code, reply);
}

void CDataSock::EndWithReply(int code, const char* reply) {
  CUserSock& u = *m_pOwner;
  std::vector<std::shared_ptr<TransferJob>> jobs;
  if (m_pJob) jobs.push_back(m_pJob);
  Destroy();
  ReplyAfterHandBack(u, jobs, [code, text = std::string(reply)](CUserSock& owner) {
    owner.SendCtrlMsg(code, text);
  });
}

bool CDataSock::OpenConnection() {
  std::string arg = m_PortParam;
  if (arg.empty()) {
    arg = m_pOwner->m_LocalAddr + ",20,0";
    std::replace(arg.begin(), arg.end(), '.', ',');
  }
  std::string ip;
  unsigned port = 0;
  if (!ParseActiveArgument(arg, ip, port)) {
    LogMsg(LOG_WARNING, "OpenConnection(): Bad PORT argument.");
    return false;
  }
  LogMsg(LOG_DEBUG, fmt::sprintf("OpenConnection() to %s port= %ld", ip, long(port)).c_str());
  if (!SameIpAddress(ip, m_pOwner->m_PeerAddr)) return false;
  if (!CreateOn(IpFamilyOf(ip) == 6 ? "::" : "0.0.0.0", 0)) {
    LogSocketError(LOG_WARNING, "OpenConnection(): Create() failed.");
    return false;
  }
  // The connect starts before the events are selected: the socket layer then
  // reports its completion and watches reading only once it has connected.
  if (!Connect(ip, port) && GetLastSocketError() != WSAEWOULDBLOCK) {
    LogSocketError(LOG_ERROR, "OpenConnection(): Connect() failed.");
    return false;
  }
  if (m_pOwner->m_ProtP && !StartDataTls()) return false;
  if (!AsyncSelect(kAllEvents)) {
    LogSocketError(LOG_WARNING, "OpenConnection(): AsyncSelect() failed.");
    return false;
  }
  return true;
}

bool CDataSock::StartDataTls() {
  const auto& ctx = m_pOwner->m_TlsCtx;
  if (ctx && StartTls(*ctx, m_pOwner->TlsSessionContext(), false)) return true;
  LogMsg(LOG_ERROR, "StartDataTls(): TLS could not start.");
  return false;
}

void CDataSock::OnTlsHandshake(int error, const std::string& reason) {
  if (!error && (TlsResumed() || !g_Tls.requireSessionReuse)) {
    LogMsg(LOG_DEBUG, fmt::sprintf("TLS %s %s%s", TlsVersion(), TlsCipher(),
                                   TlsResumed() ? ", session resumed" : "")
                          .c_str());
    return;
  }
  RefuseTls(error != 0, reason);
}

void CDataSock::RefuseTls(bool handshakeError, const std::string& reason) {
  std::string why = handshakeError ? "TLS handshake failed: " + reason
                                   : std::string("its TLS session is not the control connection's");
  m_pOwner->LogMsg(LOG_SECURITY, ("Data connection refused: " + why + ".").c_str());
  AsyncSelect(0);
  if (!m_Started || m_Done) return Destroy();
  EndWithReply(425, handshakeError ? "Can't open data connection: TLS handshake failed."
                                   : "Can't open data connection: TLS session reuse required.");
}

bool CDataSock::HandOff() {
  if (IoThreadCount() == 0 || DumpOn() || !m_Started || m_Done || m_pJob) return false;
  if (!IsOpen() || (m_Passive ? m_pListener != nullptr : !m_Connected)) return false;
  bool small = false;
  if (m_Sending && !TlsActive()) {
    uint64_t left = m_Kind == XK_LIST
                        ? static_cast<uint64_t>(m_ListingLeft)
                        : static_cast<uint64_t>(m_Size) - std::min<uint64_t>(m_FilePos, m_Size);
    small = left <= kMainLoopSend;
    if (small && !IoThreadsBesideMain()) return false;
  }
  std::string tls = TlsEstablished() ? TlsProtectionText(*this) : std::string();
  auto conn = Detach();
  if (!conn) return false;
  m_TlsText = std::move(tls);
  auto job = std::make_shared<TransferJob>();
  job->serial = m_Serial;
  job->sending = m_Sending;
  job->listing = m_Kind == XK_LIST;
  job->requireSessionReuse = g_Tls.requireSessionReuse != 0;
  job->size = m_Size;
  job->startPos = m_FilePos;
  job->filePos.store(m_FilePos, std::memory_order_relaxed);
  job->file = std::move(m_File);
  // Nothing went out yet: the hand-off comes before the first send.
  if (job->listing) job->text = std::move(m_ListingText);
  job->lastActivity.store(m_LastActivity, std::memory_order_relaxed);
  job->start.store(m_Start, std::memory_order_relaxed);
  job->owner = m_pOwner->m_Handle;
  job->deliver = &CDataSock::Deliver;
  // A small send ends at once: the owner's held replies (the 150) wait for
  // its end and leave with the 226.
  if (small && m_pOwner->m_HoldReplies) {
    job->replyHeld = true;
    m_pOwner->m_HeldFor = m_Serial;
  }
  m_CanSend = true;  // the connection is up
  m_pJob = job;
  StartJob(job, std::move(conn));
  return true;
}

// Adds the bytes a job's file transfer moved since the last call to the
// server's counters; the bytes moved so far.
static int64_t CountMoved(TransferJob& job) {
  int64_t moved = job.transferred.load(std::memory_order_relaxed);
  if (!job.listing) {
    auto delta = static_cast<uint64_t>(moved - job.counted);
    (job.sending ? g_Counters.bytesOut : g_Counters.bytesIn) += delta;
  }
  job.counted = moved;
  return moved;
}

void CDataSock::SyncProgress() {
  TransferJob& job = *m_pJob;
  int64_t moved = CountMoved(job);
  m_Transferred = moved;
  if (!m_Sending) m_Size = moved;
  if (m_Kind == XK_LIST) m_ListingLeft = m_Size - moved;
  m_FilePos = job.filePos.load(std::memory_order_relaxed);
  if (!m_Start) m_Start = job.start.load(std::memory_order_relaxed);
  time_t active = job.lastActivity.load(std::memory_order_relaxed);
  if (active > m_pOwner->m_LastActivity) m_pOwner->m_LastActivity = active;
  if (active > m_LastActivity) {
    m_LastActivity = active;
    if (m_pOwner->m_SpyOpen && active != m_LastSpy) {
      m_LastSpy = active;
      Console().SpyChanged(m_pOwner->m_Handle);
    }
  }
}

void CDataSock::Deliver(const std::shared_ptr<TransferJob>& job, JobEvent& ev) {
  auto it = Live().find(job->serial);
  CDataSock* ds = it == Live().end() ? nullptr : it->second;
  if (ds && ds->m_pJob == job) {
    ds->OnJobEvent(ev);
  } else if (ev.kind != JobEventKind::Lines) {
    // The connection went before the job's end: the bytes moved meanwhile
    // still count, and the file closes here.
    CountMoved(*job);
    job->file.Close();
    if (auto then = std::exchange(job->handedBack, nullptr)) then();
  }
  if (ev.kind == JobEventKind::Lines) return;
  // Command lines that met this end before it was handled run now.
  if (CUserSock* u = FindUser(job->owner)) u->ContinueLines();
}

void CDataSock::OnJobEvent(JobEvent& ev) {
  for (const auto& line : ev.lines) LogMsg(line.category, line.text.c_str());
  if (!ev.tlsText.empty()) m_TlsText = std::move(ev.tlsText);
  SyncProgress();
  if (ev.kind == JobEventKind::Lines) {
    // A held send waits for the client: the owner's held replies go now.
    // Otherwise they go with the last event, which ends this connection (End).
    if (ev.waiting && m_pOwner->m_HeldFor == m_Serial) m_pOwner->ReleaseReplies();
    return;
  }
  m_File = std::move(m_pJob->file);
  m_pJob.reset();
  switch (ev.kind) {
    case JobEventKind::Refused:
      return RefuseTls(ev.handshakeError, ev.reason);
    case JobEventKind::Failed:
      return Fail(ev.code, ev.reply.c_str(),
                  ev.socketLine.empty() ? nullptr : ev.socketLine.c_str());
    case JobEventKind::Sent:
      return CompleteSend();
    case JobEventKind::Received:
      return CompleteReceive(ev.tls, ev.closeNotify);
    default:
      return;
  }
}

void CDataSock::OnConnect(int error) {
  if (error) {
    SetLastSocketError(error);
    LogSocketError(LOG_WARNING,
                   fmt::sprintf("OnConnect(): Received error notification. (%d)", error).c_str());
    Fail(426, "Data connection error. Connection closed. Transfer aborted", nullptr);
    return;
  }
  LogMsg(LOG_DEBUG, "Connected.");
  m_Connected = true;
  if (m_Started) HandOff();
}

void CDataSock::OnSend(int error) {
  if (m_pJob) return;
  Touch();
  if (error) {
    SetLastSocketError(error);
    LogSocketError(LOG_WARNING, "OnSend(): Received error notification.");
    Fail(426, "Data connection error. Data-connection closed. Transfer aborted", kSocketAborted);
    return;
  }
  m_CanSend = true;
  if (!m_Started) {
    LogMsg(LOG_DEBUG, "OnSend(): Not ready to start yet...");
    return;
  }
  if (!m_Sending) {
    LogMsg(LOG_DEBUG, "OnSend(): Wrong mode. File marked as Receive mode.");
    return;
  }
  if (m_Start == 0) m_Start = m_LastActivity;
  if (m_Kind == XK_FILE && !m_Buffer)
    SendFileData();
  else
    SendBuffered();
}

bool CDataSock::SendStopped() {
  if (GetLastSocketError() == WSAEWOULDBLOCK) {
    m_CanSend = false;  // the next write-ready notification goes on
    return true;
  }
  LogSocketError(LOG_WARNING, "OnSend(): Send() failed.");
  Fail(426, "Socket error. Data-connection closed. Transfer aborted", kSocketAborted);
  return false;
}

bool CDataSock::SendFileData() {
  uint64_t moved = 0;
  for (;;) {
    long n = SendFromFile(m_File.Handle(), &m_FilePos, kFastPiece);
    if (n == SOCKET_ERROR) return SendStopped();
    if (n == 0) {
      CompleteSend();
      return false;
    }
    m_Transferred += n;
    g_Counters.bytesOut += static_cast<uint64_t>(n);
    moved += static_cast<uint64_t>(n);
    if (moved >= kSendPerEvent) {
      Continue(m_Serial, true);
      return true;
    }
  }
}

bool CDataSock::SendBuffered() {
  for (;;) {
    while (m_BufSent < m_BufFilled) {
      const char* base =
          m_Buffer ? m_Buffer.get() : m_ListingText.data() + (m_Size - m_ListingLeft - m_BufFilled);
      int n = Send(base + m_BufSent, m_BufFilled - m_BufSent);
      if (n == SOCKET_ERROR) return SendStopped();
      if (DumpOn()) g_pLog->LogTransferData(">>", base + m_BufSent, static_cast<size_t>(n));
      m_Transferred += n;
      if (m_Kind == XK_FILE) g_Counters.bytesOut += static_cast<uint64_t>(n);
      m_BufSent += n;
    }
    m_BufSent = m_BufFilled = 0;
    long got = 0;
    if (m_Kind == XK_LIST) {
      int64_t piece = m_Buffer ? kDumpPiece : static_cast<int64_t>(kFastPiece);
      got = static_cast<long>(std::min<int64_t>(piece, m_ListingLeft));
      if (m_Buffer) memcpy(m_Buffer.get(), m_ListingText.data() + (m_Size - m_ListingLeft), got);
      m_ListingLeft -= got;
    } else {
      got = m_File.Seek(m_FilePos) ? m_File.Read(m_Buffer.get(), kDumpPiece) : -1;
      if (got > 0) m_FilePos += static_cast<uint64_t>(got);
    }
    if (got < 0) {
      LogMsg(LOG_WARNING, "OnSend(): Read() failed.");
      Fail(426, "Read error. Data-connection closed. Transfer aborted", kSocketAborted);
      return false;
    }
    if (got == 0) {
      CompleteSend();
      return false;
    }
    m_BufFilled = static_cast<int>(got);
  }
}

void CDataSock::CompleteSend() {
  CUserSock& u = *m_pOwner;
  // A file that ended before the size announced has shrunk under the
  // transfer: the client did not get the file.
  if (m_Kind == XK_FILE && m_FilePos < static_cast<uint64_t>(m_Size)) {
    LogMsg(LOG_WARNING, "OnSend(): File ended before its size. Transfer aborted.");
    Fail(426, "Read error. Data-connection closed. Transfer aborted", kSocketAborted);
    return;
  }
  double rate = Rate(m_Transferred, m_Start);
  m_File.Close();
  m_Done = true;
  BookEnd(true);
  if (m_Kind == XK_FILE) {
    if (!m_FreeDownload) {
      if (u.m_pAccount) RecordDownload(*u.m_pAccount, static_cast<uint64_t>(m_Size));
      u.m_FilesDown += 1;
      u.m_KbDown += static_cast<long>(m_Size / 1024 + 1);
      VfsCountDownload(g_pVfSys, m_FileName);
    }
    u.m_History +=
        fmt::sprintf("Get %s %ld bytes, %.3f Kb/sec\r\n", m_FileName, long(m_Size), rate);
  }
  LogMsg(
      m_Kind == XK_FILE ? LOG_FILEACCESS : LOG_DEBUG,
      fmt::sprintf("File sent successfully. Size: %ld bytes. %.3f Kbytes/sec", long(m_Size), rate)
          .c_str());
  AsyncSelect(0);
  u.SendCtrlMsg(226, "Transfer finished successfully. Data connection closed.[sysmsg9.txt]");
  Destroy();
}

void CDataSock::OnReceive(int error) {
  if (m_pJob) return;
  Touch();
  if (error) {
    SetLastSocketError(error);
    LogSocketError(LOG_WARNING, "OnReceive(): Received error notification.");
    Fail(426, "Data connection error. Data-onnection closed. Transfer aborted", kSocketAborted);
    return;
  }
  m_CanReceive = true;
  if (!m_Started) return;  // the data waits in the socket until the transfer starts
  if (m_Sending) {
    LogMsg(LOG_WARNING,
           "OnReceive(): Can't receive data over the data connection during file send operation.");
    return;
  }
  if (m_Start == 0) m_Start = m_LastActivity;
  AsyncSelect(0);
  ReceiveLoop();
}

bool CDataSock::ReceiveLoop() {
  char* buf = ReceiveBuffer();
  const bool dump = DumpOn();
  const int piece = dump ? kDumpPiece : static_cast<int>(kRecvPiece);
  uint64_t moved = 0;
  for (;;) {
    int n = Receive(buf, piece);
    if (n > 0) {
      if (dump) g_pLog->LogTransferData("<<", buf, static_cast<size_t>(n));
      m_Size += n;
      m_Transferred = m_Size;
      g_Counters.bytesIn += static_cast<uint64_t>(n);
      if (!m_File.Write(buf, static_cast<size_t>(n))) {
        LogMsg(LOG_WARNING, "Onreceive(): Write() failed.");
        Fail(426, "Write error. Data-connection closed. Transfer aborted", kSocketAborted);
        return false;
      }
      moved += static_cast<uint64_t>(n);
      if (moved >= kSendPerEvent) {
        Continue(m_Serial, false);
        return true;
      }
      continue;
    }
    if (n == 0) {
      LogMsg(LOG_DEBUG, "OnReceive(): 0 bytes read. Assume EOF.");
      CompleteReceive(TlsActive(), TlsCloseNotifyReceived());
      return false;
    }
    if (GetLastSocketError() == WSAEWOULDBLOCK) {
      m_CanReceive = false;
      AsyncSelect(FD_READ | FD_CLOSE);
      return true;
    }
    LogSocketError(LOG_WARNING, "Onreceive(): receice() failed.");
    Fail(426, "Socket error. Data-connection closed. Transfer aborted", kSocketAborted);
    return false;
  }
}

void CDataSock::CompleteReceive(bool tls, bool closeNotify) {
  CUserSock& u = *m_pOwner;
  // Over TLS only the client's close_notify proves that the file is whole.
  if (tls && !closeNotify) {
    if (!g_Tls.allowMissingCloseNotify) {
      LogMsg(LOG_FILEACCESS,
             "Upload ended without the client's TLS close_notify. Transfer aborted.");
      Fail(426, "Data-connection unexpectally closed. Transfer aborted", nullptr);
      return;
    }
    LogMsg(LOG_DEBUG, "Upload ended without the client's TLS close_notify; taken as its end.");
  }
  // An upload that replaces a file takes the file's place only now, whole;
  // the file is closed before the tree looks at it, so its size is final.
  bool replaced = m_File.Replacing();
  if (!m_File.Commit()) {
    LogMsg(
        LOG_WARNING,
        fmt::sprintf("OnReceive(): Rename over the old file failed. (%u)", FsLastError()).c_str());
    Fail(426, "Write error. Data-connection closed. Transfer aborted", kSocketAborted);
    return;
  }
  double rate = Rate(m_Transferred, m_Start ? m_Start : MonoNow());
  m_Done = true;
  BookEnd(true);
  if (u.m_pAccount) RecordUpload(*u.m_pAccount, static_cast<uint64_t>(m_Size));
  u.m_FilesUp += 1;
  u.m_KbUp += static_cast<long>(m_Size / 1024 + 1);
  u.m_History += fmt::sprintf("Put %s %ld bytes, %.3f Kb/sec\r\n", m_FileName, long(m_Size), rate);
  LogMsg(LOG_FILEACCESS,
         fmt::sprintf("Received file successfully. Size: %ld bytes. %.3f Kbytes/sec", long(m_Size),
                      rate)
             .c_str());
  AsyncSelect(0);
  Close();
  VfsAccount va = u.m_pAccount ? MakeVfsAccount(*u.m_pAccount) : VfsAccount{};
  if (replaced)
    VfsReplaceFile(g_pVfSys, &va, m_FileName, m_Size);
  else
    VfsAddFile(g_pVfSys, &va, m_FileName, m_Size);
  u.SendCtrlMsg(226, "Transfer finished successfully. Closing data connection.[sysmsg9.txt]");
  Destroy();
}

void CDataSock::OnClose(int error) {
  LogMsg(LOG_DEBUG, "OnClose(): Connection closed by remote host.");
  if (error) LogSocketError(LOG_WARNING, "OnClose(): Received error notification.");
  if (!error && !m_Started) {
    // Closed before the command arrived (an empty upload): the receive
    // finds the end at once when the transfer starts.
    m_PeerClosed = true;
    m_CanReceive = true;
    return;
  }
  if (!error && !m_Sending) {
    Touch();
    if (m_Start == 0) m_Start = m_LastActivity;
    AsyncSelect(0);
    ReceiveLoop();
    return;
  }
  if (m_Started && !m_Done)
    return Fail(426, "Data-connection unexpectally closed. Transfer aborted",
                "Socket error. Transfer aborted.");
  Destroy();
}

// --------------------------------------------------------------- CUserLSock

CUserLSock::CUserLSock(CUserSock& owner) : m_pOwner(&owner) {}

CUserLSock::~CUserLSock() {
  if (m_pData) m_pData->m_pListener = nullptr;
  m_pData = nullptr;
  if (m_RangePort) ReleasePassivePort(m_RangePort);
}

void CUserLSock::DestroySelf() {
  if (m_pOwner->m_pPassive.get() == this)
    m_pOwner->m_pPassive.reset();
  else
    delete this;
}

PortPick CUserLSock::CreateOnFreePort() {
  const auto& ranges = CurrentPassiveSettings().ports;
  if (!ranges.empty())
    return PickPassivePort(
        ranges,
        [this](unsigned port) {
          if (CreateBeside(*m_pOwner, port)) return BindResult::kBound;
          return GetLastSocketError() == WSAEADDRINUSE ? BindResult::kInUse : BindResult::kFailed;
        },
        m_RangePort);
  // A port picked at random and bound directly: letting the system choose
  // scans every port still holding closed connections, which costs more
  // than the transfer itself once thousands of them wait out their time.
  static std::minstd_rand rng(static_cast<unsigned>(Now()) ^ static_cast<unsigned>(getpid()));
  for (int tries = 0; tries < 32; ++tries) {
    unsigned port = 1024 + static_cast<unsigned>(rng() % (65536 - 1024));
    if (CreateBeside(*m_pOwner, port)) return PortPick::kBound;
  }
  return CreateBeside(*m_pOwner, 0) ? PortPick::kBound : PortPick::kFailed;
}

bool CUserLSock::Prepere(bool extended) {
  CUserSock& u = *m_pOwner;
  const char* failure = nullptr;
  unsigned port = 0;
  std::string ip;
  // Listening comes before the event selection: the socket layer starts
  // watching for connections when they are selected on a listener.
  PortPick pick = CreateOnFreePort();
  if (pick == PortPick::kExhausted) {
    u.LogMsg(LOG_ERROR, fmt::sprintf("CUserLSock::Prepere(): Every port of Passive Ports %s "
                                     "is in use.",
                                     CurrentPassiveSettings().portsText)
                            .c_str());
    u.SendCtrlMsg(425, "Can't open passive connection.");
    DestroySelf();
    return false;
  }
  if (pick == PortPick::kFailed)
    failure = "CUserLSock::Prepere(): Create() failed.";
  else if (!Listen(1) || !GetSockName(ip, port))
    failure = "CUserLSock::Prepere(): Listen() failed.";
  else if (!AsyncSelect(FD_ACCEPT))
    failure = "CUserLSock::Prepere(): AsyncSelect() failed.";
  if (failure) {
    LogSocketError(LOG_WARNING, failure);
    u.SendCtrlMsg(425, "Can't open passive connection.");
    DestroySelf();
    return false;
  }
  CDataSock* ds = CDataSock::Create(u);
  ds->m_Passive = true;
  ds->m_pListener = this;
  m_pData = ds;
  if (extended)
    return u.SendCtrlMsg(229, fmt::sprintf("Entering Extended Passive Mode (|||%u|)", port));
  // The address of the settings for the client's network, else the one
  // the client connected to.
  std::string addr = PassiveAddressFor(CurrentPassiveSettings().address, u.m_PeerAddr);
  if (addr.empty()) {
    addr = u.m_LocalAddr;
    if (addr.empty() || addr.rfind("0.", 0) == 0 || addr == "0") addr = "127.0.0.1";
  }
  std::replace(addr.begin(), addr.end(), '.', ',');
  u.SendCtrlMsg(227, fmt::sprintf("Entering Passive Mode (%s,%d,%d)", addr, int(port >> 8),
                                  int(port & 0xff)));
  return true;
}

void CUserLSock::TakeConnection(CSock& from) {
  CDataSock* ds = m_pData;
  if (!ds->Adopt(from)) {
    LogMsg(LOG_WARNING, "CUserLSock::OnAccept(): Adopt() failed.");
    return;
  }
  // Under PROT P the data connection speaks TLS; one that cannot start is
  // closed and the listener keeps waiting.
  if (m_pOwner->m_ProtP && !ds->StartDataTls()) {
    ds->Abort();
    return;
  }
  ds->m_pListener = nullptr;
  m_pData = nullptr;
  // A transfer that waited for its connection moves to an I/O thread at once.
  if (!ds->HandOff() && !ds->AsyncSelect(kAllEvents))
    LogMsg(LOG_WARNING, "CUserLSock::OnAccept(): AsyncSelect() failed.");
  DestroySelf();
}

void CUserLSock::OnAccept(int error) {
  if (error) {
    SetLastSocketError(error);
    LogSocketError(LOG_WARNING, "CUserLSock::OnAccept(): Received error notification.");
    DestroySelf();
    return;
  }
  if (!m_pData) {
    LogMsg(LOG_ERROR, "CUserLSock::OnAccept(): Missing data socket.");
    DestroySelf();
    return;
  }
  CSock accepted;
  if (!Accept(accepted)) {
    if (GetLastSocketError() == WSAEWOULDBLOCK) return;  // gone before we took it
    LogMsg(LOG_WARNING, "CUserLSock::OnAccept(): Accept() failed.");
    DestroySelf();
    return;
  }
  // Only the client's own address may connect to its passive port; anyone
  // else is turned away and the listener keeps waiting. A trusted proxy
  // forwarding the client's data connection says whose it is in a PROXY
  // header, which must name the client.
  std::string ip;
  unsigned port = 0;
  bool known = accepted.GetPeerName(ip, port);
  if (known && SameIpAddress(ip, m_pOwner->m_PeerAddr)) return TakeConnection(accepted);
  if (known && IsTrustedProxy(ip)) {
    uint64_t serial = m_pData->m_Serial;
    ReadProxyHeader(accepted, ip, "data", [serial, ip](CSock& s, const ProxyHeader& h) {
      auto it = Live().find(serial);
      // The listener took another connection, or went.
      if (it == Live().end() || !it->second->m_pListener) return;
      CUserLSock* l = it->second->m_pListener;
      const std::string& client = l->m_pOwner->m_PeerAddr;
      if (!h.local && SameIpAddress(h.source, client)) return l->TakeConnection(s);
      l->m_pOwner->LogMsg(
          LOG_SECURITY,
          fmt::sprintf("CUserLSock::OnAccept(): Data connection through the proxy %s for %s "
                       "refused: not the client's address %s.",
                       ip, h.local ? ip : h.source, client)
              .c_str());
      s.Abort();
    });
    return;
  }
  m_pOwner->LogMsg(
      LOG_SECURITY,
      fmt::sprintf("CUserLSock::OnAccept(): Data connection from %s refused: not the client's "
                   "address %s.",
                   ip, m_pOwner->m_PeerAddr)
          .c_str());
  accepted.Abort();
}

// ------------------------------------------------------------ set-up helpers

bool ParsePortArgument(const std::string& arg, std::string& ip, unsigned& port) {
  int v[6];
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= arg.size() || arg[pos] != ',') return false;
      ++pos;
    }
    while (pos < arg.size() && arg[pos] == ' ') ++pos;
    size_t start = pos;
    long n = 0;
    while (pos < arg.size() && arg[pos] >= '0' && arg[pos] <= '9' && pos - start < 4)
      n = n * 10 + (arg[pos++] - '0');
    if (pos == start || n > 255) return false;
    v[i] = static_cast<int>(n);
  }
  while (pos < arg.size() && arg[pos] == ' ') ++pos;
  if (pos != arg.size()) return false;
  port = static_cast<unsigned>((v[4] << 8) | v[5]);
  if (port == 0) return false;
  ip = fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
  return true;
}

EprtParse ParseEprtArgument(const std::string& arg, int& family, std::string& ip, unsigned& port) {
  // <d>family<d>address<d>port<d>, d one printable character that none of
  // the fields holds.
  if (arg.size() < 2 || arg[0] < '!' || arg[0] > '~' || arg.back() != arg[0])
    return EprtParse::Syntax;
  const char d = arg[0];
  std::string field[3];
  size_t pos = 1;
  for (auto& f : field) {
    size_t end = arg.find(d, pos);
    if (end == std::string::npos) return EprtParse::Syntax;
    f = arg.substr(pos, end - pos);
    pos = end + 1;
  }
  if (pos != arg.size()) return EprtParse::Syntax;
  auto number = [](const std::string& t, size_t maxDigits, unsigned long& v) {
    if (t.empty() || t.size() > maxDigits) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
  };
  unsigned long fam = 0, p = 0;
  if (!number(field[0], 5, fam)) return EprtParse::Syntax;
  if (fam != 1 && fam != 2) return EprtParse::Family;
  if (!number(field[2], 5, p) || p == 0 || p > 65535) return EprtParse::Syntax;
  if (IpFamilyOf(field[1]) != (fam == 1 ? 4 : 6)) return EprtParse::Syntax;
  family = static_cast<int>(fam);
  ip = NormalIpText(field[1]);
  port = static_cast<unsigned>(p);
  return EprtParse::Ok;
}

std::string EprtArgument(const std::string& ip, unsigned port) {
  return fmt::format("|{}|{}|{}|", IpFamilyOf(ip) == 6 ? 2 : 1, NormalIpText(ip), port);
}

bool ParseActiveArgument(const std::string& arg, std::string& ip, unsigned& port) {
  int family = 0;
  if (!arg.empty() && arg[0] == '|')
    return ParseEprtArgument(arg, family, ip, port) == EprtParse::Ok;
  return ParsePortArgument(arg, ip, port);
}

void OpenPassive(CUserSock& u, bool extended) {
  DropIdlePassive(u);
  DestroyPassiveListener(u);
  u.m_Passive = true;
  auto* l = new CUserLSock(u);
  u.m_pPassive.reset(l);
  l->Prepere(extended);
}

void UseActiveArgument(CUserSock& u, const std::string& arg) {
  u.m_PortParam = arg;
  DropIdlePassive(u);
  DestroyPassiveListener(u);
  u.m_Passive = false;
}

CDataSock* GetSockForXmit(CUserSock& u) {
  bool running = std::any_of(u.m_DataSocks.begin(), u.m_DataSocks.end(), [](const auto& p) {
    auto* ds = static_cast<CDataSock*>(p.get());
    return ds->m_Started && !ds->m_Done;
  });
  if (running) {
    u.LogMsg(LOG_WARNING, "GetSockForXmit(): A transfer is still running.");
    u.SendCtrlMsg(425, "Can't open data connection.");
    return nullptr;
  }
  if (u.m_Passive) {
    for (auto& p : u.m_DataSocks) {
      auto* ds = static_cast<CDataSock*>(p.get());
      if (ds->m_Passive && !ds->m_Started) return ds;
    }
  } else if (!u.m_PortParam.empty()) {
    // Without PORT there is no address the client asked for: refused.
    return CDataSock::Create(u);
  }
  u.LogMsg(LOG_WARNING, "GetSockForXmit(): Unable to find/allocate data socket.");
  u.SendCtrlMsg(425, "Can't open data connection.");
  return nullptr;
}

long DataTimeoutSeconds(const CUserSock& u) {
  long limit = g_Network.dataTimeout > 0 ? g_Network.dataTimeout : 0;
  long idle = u.m_pAccount ? u.m_pAccount->GetMaxIdleMinutes() * 60L : 0;
  if (idle > 0 && (limit == 0 || idle < limit)) limit = idle;
  return limit;
}

void CheckIdleTransfers() {
  time_t now = MonoNow();
  for (CUserSock* u = g_Server.firstUser; u; u = u->m_pNext) {
    if (u->m_DataSocks.empty()) continue;
    for (auto& p : u->m_DataSocks) {
      auto* ds = static_cast<CDataSock*>(p.get());
      if (ds->m_pJob) ds->SyncProgress();
    }
    long limit = DataTimeoutSeconds(*u);
    if (limit <= 0) continue;
    std::vector<CDataSock*> stalled;
    for (auto& p : u->m_DataSocks) {
      auto* ds = static_cast<CDataSock*>(p.get());
      // A job that has ended on its thread is handled next, not timed out.
      bool ended = ds->m_pJob && ds->m_pJob->ended.load(std::memory_order_acquire);
      if (ds->m_Started && !ds->m_Done && !ended && now - ds->m_LastActivity > limit)
        stalled.push_back(ds);
    }
    for (CDataSock* ds : stalled) ds->TimeOut(limit);
  }
}

void DropIdlePassive(CUserSock& u) {
  if (!u.m_Passive) return;
  for (auto& p : u.m_DataSocks) {
    auto* ds = static_cast<CDataSock*>(p.get());
    if (ds->m_Passive && !ds->m_Started) {
      // Nothing was sent on it: closed at once, not drained, so that a
      // client repeating PASV cannot pile up closing sockets.
      ds->Abort();
      ds->Destroy();
      return;
    }
  }
}

void DestroyPassiveListener(CUserSock& u) {
  u.m_pPassive.reset();
}

void AbortDataSocks(CUserSock& u, std::function<void(CUserSock&, int)> reply) {
  int count = 0;
  std::vector<std::shared_ptr<TransferJob>> jobs;
  while (!u.m_DataSocks.empty()) {
    auto* ds = static_cast<CDataSock*>(u.m_DataSocks.front().get());
    ds->LogMsg(LOG_FILEACCESS, "ABOR command received. Xfer aborted.");
    ds->AsyncSelect(0);
    if (ds->m_pJob) jobs.push_back(ds->m_pJob);
    ds->Destroy();
    ++count;
  }
  ReplyAfterHandBack(u, jobs,
                     [count, reply = std::move(reply)](CUserSock& owner) { reply(owner, count); });
}

void InstallTransferPort() {
  Ports().transferEndPending = &TransferEndPending;
}

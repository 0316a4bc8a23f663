// CUserSock: registration, line reading and cutting, reply queue and output.
#include "control/user_sock.h"

#include <fmt/printf.h>

#include <cstring>

#include "accounts/account.h"
#include "accounts/ip_rules.h"
#include "control/abuse_control.h"
#include "control/commands.h"
#include "control/name_lookup.h"
#include "control/proxy_header.h"
#include "core/console_model.h"
#include "core/metrics.h"
#include "core/ports.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "messages/expand.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/sock_errors.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "vfs/vfs.h"

namespace {
long g_LastHandle = 0;

// Connections that are closing, out of the user list and waiting for their
// destruction, newest first.
CUserSock* g_FirstClosing = nullptr;

bool Unlink(CUserSock*& head, CUserSock* u) {
  for (CUserSock** pp = &head; *pp; pp = &(*pp)->m_pNext)
    if (*pp == u) {
      *pp = u->m_pNext;
      u->m_pNext = nullptr;
      return true;
    }
  return false;
}

// The received bytes as the control dump records them: a PASS line keeps
// its verb but not its parameter.
std::string DumpForm(const char* bytes, size_t n) {
  std::string out;
  size_t pos = 0;
  while (pos < n) {
    const char* lf = static_cast<const char*>(memchr(bytes + pos, '\n', n - pos));
    size_t end = lf ? static_cast<size_t>(lf - bytes) + 1 : n;
    std::string_view line(bytes + pos, end - pos);
    if (line.size() >= 4 && FoldStartsWith(line, "PASS") &&
        (line.size() == 4 || line[4] == ' ' || line[4] == '\r' || line[4] == '\n')) {
      out += "PASS";
      size_t eol = line.find_first_of("\r\n");
      if (eol != std::string_view::npos) out.append(line.substr(eol));
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}
}  // namespace

const char* StateText(int state) {
  static constexpr const char* kTexts[] = {"PRELOGIN", "Login",  "Idle",    "Hold",
                                           "Download", "Upload", "Quitting"};
  return (state >= 0 && state <= 6) ? kTexts[state] : "";
}

CUserSock::CUserSock() {
  m_Handle = ++g_LastHandle;
  m_LoginTime = Now();
  m_LastActivity = m_ConnectedAt = MonoNow();
  BuildDisplayName();
  ++g_Counters.usersByState[m_State];
  ++g_Server.usersOnline;
  m_pNext = g_Server.firstUser;
  g_Server.firstUser = this;
  UpdateConsoleRow();
  RefreshCounterDisplays();
  if (!g_Options.loginSound.empty()) Console().PlaySound(g_Options.loginSound);
}

CUserSock::~CUserSock() {
  if (m_LookupHandle) CancelNameLookup(*this);
  m_LookupHandle = 0;
  m_pPassive.reset();
  ConnectionGone(*this);
  EnterState(US_QUITTING);
  --g_Counters.usersByState[m_State];
  --g_Server.usersOnline;
  if (m_Anonymous) --g_Server.anonUsersOnline;
  Console().UpdateUserRow(m_Handle, m_LoginTime, m_DisplayName, StateText(m_State), true);
  LogMsg(LOG_INOUT, fmt::sprintf("User from %s logged out", m_PeerAddr).c_str());
  m_DataSocks.clear();
  if (!Unlink(g_Server.firstUser, this)) Unlink(g_FirstClosing, this);
  RefreshCounterDisplays();
  if (m_pAccount) ReleaseLock(*m_pAccount);
  m_pAccount = nullptr;
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
  m_ListingResult.clear();
  CloseControlSocket();
}

void CUserSock::CloseControlSocket() {
  // What is still queued goes out before the connection closes.
  std::string tail;
  if (!m_Overflowed) {
    if (m_SendOff < m_SendChunk.size()) tail = m_SendChunk.substr(m_SendOff);
    tail += m_OutBuf;
  }
  m_SendChunk.clear();
  m_SendOff = 0;
  m_OutBuf.clear();
  Close(std::move(tail));
}

void CUserSock::BuildDisplayName() {
  m_DisplayName = m_Email.empty() ? fmt::sprintf("%05ld %s ", m_Handle, m_UserName)
                                  : fmt::sprintf("%05ld %s [%s]", m_Handle, m_UserName, m_Email);
  if (m_DisplayName.size() > 127) m_DisplayName.resize(127);
}

std::string CUserSock::ReplyDisplayName() const {
  return EscapeBrackets(m_DisplayName);
}

void CUserSock::EnterState(int state) {
  --g_Counters.usersByState[m_State];
  ++g_Counters.usersByState[state];
  m_State = state;
}

void CUserSock::SetState(int state) {
  EnterState(state);
  UpdateConsoleRow();
}

void CUserSock::SetStateAndName(int state) {
  EnterState(state);
  BuildDisplayName();
  UpdateConsoleRow();
}

void CUserSock::QueueMessage(const std::string& text) {
  m_PendingMsgs += text;
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
}

void CUserSock::UpdateConsoleRow() {
  Console().UpdateUserRow(m_Handle, m_LoginTime, m_DisplayName, StateText(m_State), false);
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
}

void CUserSock::LogMsg(int category, const char* text) {
  std::string line = fmt::sprintf("%s cntr %s", m_DisplayName, text);
  if (line.size() > 255) line.resize(255);
  ::LogMsg(category, line.c_str());
}

void CUserSock::OnReceive(int) {
  if (m_Closing) {
    ParseCommand();  // discards the input
    return;
  }
  m_LastActivity = MonoNow();
  long handle = m_Handle;
  if (ParseCommand() && m_SpyOpen) Console().SpyChanged(handle);
}

void CUserSock::OnSend(int) {
  if (m_Closing) return;  // the close sends what is still queued
  LogMsg(LOG_DEBUG, "Clear To Send.");
  m_ClearToSend = true;
  SendMsg();
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
}

void CUserSock::OnClose(int) {
  if (m_Closing) return;
  if (LinesHeld()) {
    m_CloseWaiting = true;
    return;
  }
  const std::string failure = TlsFailure();
  if (!failure.empty())
    LogMsg(LOG_SECURITY, ("TLS connection failed: " + failure).c_str());
  else if (TlsEstablished() && !TlsCloseNotifyReceived())
    LogMsg(LOG_DEBUG, "Connection closed without the client's TLS close_notify.");
  else
    LogMsg(LOG_DEBUG, "Connection closed.");
  CloseLater();
}

void CUserSock::OnConnect(int) {
  LogMsg(LOG_DEBUG, "Connected.");
}

bool CUserSock::ParseCommand() {
  if (m_Closing) {
    char scratch[4096];
    Receive(scratch, sizeof scratch);  // discard; the connection is closing
    return false;
  }
  m_AwaitingFollowup = false;
  size_t room = m_Lines.Room();
  // Paused with a full buffer: read nothing, so no further read event comes
  // until ResumeCommands reads again.
  if ((m_CommandsPaused || LinesHeld()) && room == 0) return true;
  char* into = m_Lines.Tail();
  int n = Receive(into, static_cast<int>(room));
  if (n == SOCKET_ERROR) {
    const int error = GetLastSocketError();
    if (error != WSAEWOULDBLOCK) {
      // A broken connection (TLS failed, or the socket did) ends here: no
      // later read event need come to tell.
      LogSocketError(LOG_WARNING, "ParseGetCommand(): Receive() failed.");
      OnClose(error);
      return false;
    }
    m_AwaitingFollowup = m_Lines.Pending() > 0;
    return true;
  }
  if (n > 0 && g_pLog && g_pLog->ControlDumpOn()) {
    std::string d = DumpForm(into, static_cast<size_t>(n));
    g_pLog->LogControlData("<<", d.data(), d.size());
  }
  if (n == 0) {
    LogMsg(LOG_DEBUG, "ParseGetCommand(): Receive() returned 0.");
    return true;
  }
  m_Lines.Received(static_cast<size_t>(n));
  if (!m_NoProxyHeader && HoldForProxyHeader()) return !m_Closing;
  return RunBufferedLines();
}

bool CUserSock::HoldForProxyHeader() {
  switch (SniffProxySignature(m_Lines.Held())) {
    case ProxyParse::kInvalid:
      m_NoProxyHeader = true;
      return false;
    case ProxyParse::kNeedMore:
      return true;  // too few bytes to tell: the lines wait
    case ProxyParse::kDone:
      break;
  }
  LogMsg(LOG_SECURITY,
         fmt::sprintf("ParseCommand(): PROXY header from %s, which is not a trusted proxy. "
                      "Connection refused.",
                      m_PeerAddr)
             .c_str());
  NoteAbuse(*this, Abuse::ProtocolViolation);
  CloseLater();
  return true;
}

void CUserSock::PauseCommandsUntilQuit(std::function<void()> interrupt) {
  m_CommandsPaused = true;
  m_PauseInterrupt = std::move(interrupt);
}

bool CUserSock::InterruptPause() {
  if (!m_PauseInterrupt) return false;
  bool asked = m_Lines.AnyLine([](std::string_view line) {
    CutLine cut = CutCommandLine(line);
    return cut.kind == CutLine::Ok && (cut.verb == "QUIT" || cut.verb == "ABOR");
  });
  if (!asked) return false;
  std::function<void()> interrupt;
  interrupt.swap(m_PauseInterrupt);
  interrupt();
  m_CommandsPaused = false;
  return true;
}

bool CUserSock::ResumeCommands() {
  if (m_Closing) return false;
  m_PauseInterrupt = nullptr;
  if (!m_CommandsPaused) return true;
  m_CommandsPaused = false;
  if (!RunBufferedLines()) return false;
  // Read on: this also watches the socket again if reading had stopped.
  if (!m_CommandsPaused) return ParseCommand();
  return true;
}

bool CUserSock::LinesHeld() {
  auto pending = Ports().transferEndPending;
  if (m_LineHolds == 0 && !(pending && pending(*this))) return false;
  m_LinesWaiting = true;
  return true;
}

bool CUserSock::ReleaseLines() {
  if (m_LineHolds > 0) --m_LineHolds;
  return ContinueLines();
}

bool CUserSock::ContinueLines() {
  if (m_Closing) return false;
  if (!m_LinesWaiting || LinesHeld()) return true;
  m_LinesWaiting = false;
  if (!RunBufferedLines()) return false;
  if (m_LinesWaiting) return true;
  if (m_CloseWaiting) {
    m_CloseWaiting = false;
    OnClose(0);
    return false;
  }
  // Read on: reading may have stopped on a full buffer.
  if (!m_CommandsPaused) return ParseCommand();
  return true;
}

bool CUserSock::RunBufferedLines() {
  // Run every complete line in order; keep what follows the last CR LF.
  std::string line;
  bool held = false;
  for (;;) {
    if ((held = LinesHeld())) break;
    if (m_CommandsPaused && !InterruptPause()) break;
    if (m_Closing) return false;
    CLineReader::Result r = m_Lines.Next(line);
    if (r == CLineReader::kNone) break;
    if (r == CLineReader::kOverlong) {
      RefuseScored(*this, Abuse::ProtocolViolation, 500, "Syntax error.");
      LogMsg(LOG_DEBUG, "ParseGetCommand(): Line too long. Dropped.");
    } else {
      RunLine(line.data(), line.size());
    }
    if (m_Closing) return false;
  }
  if (m_Lines.Pending() > 0 && !m_CommandsPaused && !held) {
    m_AwaitingFollowup = true;
    LogMsg(LOG_DEBUG, "ParseGetCommand(): Incomplete data (missing CRLF) Awaiting followup.");
  }
  return true;
}

bool CUserSock::RunLine(char* line, size_t len) {
  ReleaseReplies();
  CutLine cut = CutCommandLine(std::string_view(line, len));
  if (cut.kind == CutLine::SyntaxError) {
    RefuseScored(*this, Abuse::ProtocolViolation, 500, "Syntax error.");
    std::string shown(line, strnlen(line, len));
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    LogMsg(LOG_DEBUG,
           fmt::sprintf("ParseGetCommand(): '%s' Syntax error in command verb.", shown).c_str());
    return true;
  }
  const CommandEntry* e = LookupAndCheck(*this, cut);
  if (!e) return true;
  return Dispatch(*this, *e);
}

ExpandContext ExpandContextOf(CUserSock& u) {
  return ExpandContext{u.m_PeerAddr,
                       u.m_LocalAddr,
                       u.m_pAccount,
                       u.m_FilesUp,
                       u.m_FilesDown,
                       u.m_KbUp,
                       u.m_KbDown,
                       [](void* c, int category, const char* text) {
                         static_cast<CUserSock*>(c)->LogMsg(category, text);
                       },
                       &u};
}

void CUserSock::ExpandInto(const std::string& text) {
  ExpandReplyText(ExpandContextOf(*this), text, m_ExpandBuf, 0);
}

void CUserSock::FlushPending() {
  if (m_PendingMsgs.empty()) return;
  std::string pending;
  pending.swap(m_PendingMsgs);
  ExpandInto(pending);
}

bool CUserSock::SendCtrlMsg(int code, const std::string& text, bool continued) {
  if (m_Closing) return false;
  FlushPending();
  ExpandInto(text);
  return Finish(code, continued);
}

bool CUserSock::SendCtrlMsgFile(int code, const std::string& file, const std::string& text,
                                bool continued, bool confined) {
  if (m_Closing) return false;
  FlushPending();
  ExpandMessageFile(ExpandContextOf(*this), file, m_ExpandBuf, confined ? kMaxMessageDepth : 1);
  ExpandInto(text);
  return Finish(code, continued);
}

bool CUserSock::Finish(int code, bool continued) {
  if (continued) return true;
  std::string formatted = FormatReply(code, m_ExpandBuf);
  m_ExpandBuf.clear();
  return QueueFormatted(code, std::move(formatted));
}

bool CUserSock::SendLinesReply(int code, const std::string& head, const std::string& lines,
                               const std::string& tail) {
  if (m_Closing) return false;
  FlushPending();
  ExpandInto(head);
  std::string formatted = FormatReply(code, m_ExpandBuf, false);
  m_ExpandBuf.clear();
  formatted += lines;
  formatted += FormatReply(code, tail);
  return QueueFormatted(code, std::move(formatted));
}

bool CUserSock::QueueFormatted(int code, std::string formatted) {
  // Only output still unsent from earlier replies counts against the cap: a
  // large reply is delivered to a client that reads, and the next reply
  // finds it still queued when the client does not.
  size_t queued = m_OutBuf.size() + (m_SendChunk.size() - m_SendOff);
  if (queued <= kOutputQueueCap) m_OutBuf += formatted;
  if (queued > kOutputQueueCap) {
    m_Overflowed = true;
    m_OutBuf.clear();
    LogMsg(LOG_ERROR,
           "SendMsg(): Output queue limit exceeded. Client does not read its replies. "
           "Closing connection.");
    CloseLater();
  } else if (!m_HoldReplies) {
    SendMsg();
  }
  if ((code >= 200 && code < 300) || (code >= 400 && code < 600)) {
    m_Done = true;
    if (m_State > US_IDLE) SetState(US_IDLE);
  }
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
  return !m_Closing;
}

void CUserSock::ReleaseReplies() {
  m_HeldFor = 0;
  if (!m_HoldReplies) return;
  m_HoldReplies = false;
  if (!m_Closing) SendMsg();
}

bool CUserSock::SendMsg() {
  if (!m_ClearToSend) return true;
  while (m_ClearToSend) {
    if (m_SendOff >= m_SendChunk.size()) {
      m_SendChunk.clear();
      m_SendChunk.swap(m_OutBuf);
      m_SendOff = 0;
      m_SendLen = m_SendChunk.size();
    }
    if (m_SendChunk.empty()) break;
    int n = Send(m_SendChunk.data() + m_SendOff, static_cast<int>(m_SendChunk.size() - m_SendOff));
    if (n == SOCKET_ERROR) {
      m_ClearToSend = false;
      if (GetLastSocketError() == WSAEWOULDBLOCK) break;
      LogSocketError(LOG_WARNING, "SendMsg(): Send() failed.");
      return false;
    }
    if (g_pLog && g_pLog->ControlDumpOn())
      g_pLog->LogControlData(">>", m_SendChunk.data() + m_SendOff, static_cast<size_t>(n));
    m_SendOff += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// The context for a new TLS control connection. At most once a second it
// looks whether the certificate or key file changed and, if so, loads them:
// new connections get the new certificate, connections already open keep
// theirs; files that cannot be used leave the previous context in service.
std::shared_ptr<CTlsContext> ContextForNewConnection() {
  static time_t lastCheck = 0;
  std::shared_ptr<CTlsContext>& ctx = ServerTlsContext();
  time_t now = MonoNow();
  if (!ctx || now == lastCheck) return ctx;
  lastCheck = now;
  if (!ctx->FilesChanged()) return ctx;
  std::string error;
  auto fresh = CTlsContext::Load(ctx->CertificateFile(), ctx->KeyFile(), ctx->AllowsCbc(), error);
  if (!fresh) {
    ::LogMsg(LOG_ERROR, fmt::sprintf("TLS: the changed certificate cannot be used (%s); the "
                                     "previous one stays in service.",
                                     error)
                            .c_str());
    return ctx;
  }
  ctx = fresh;
  Console().ValuesChanged();  // the fingerprint in System Attributes
  ::LogMsg(LOG_SYSTEM, fmt::sprintf("TLS: certificate %s reloaded, SHA-256 fingerprint %s.",
                                    ctx->CertificateFile(), ctx->Fingerprint())
                           .c_str());
  return ctx;
}
}  // namespace

std::string TlsProtectionText(const CSock& s) {
  if (!s.TlsActive()) return "Not protected";
  if (!s.TlsEstablished()) return "TLS handshake";
  return s.TlsVersion() + " " + s.TlsCipher() + (s.TlsResumed() ? " (resumed)" : "");
}

bool CUserSock::StartTlsAfterReply() {
  if (m_Closing) return false;
  std::string plain;
  if (m_SendOff < m_SendChunk.size()) plain = m_SendChunk.substr(m_SendOff);
  plain += m_OutBuf;
  m_SendChunk.clear();
  m_SendOff = 0;
  m_OutBuf.clear();
  m_Lines.Discard();
  m_TlsCtx = ContextForNewConnection();
  if (!m_TlsCtx || !StartTls(*m_TlsCtx, CTlsSession::NewSessionContext(), true, std::move(plain))) {
    LogMsg(LOG_ERROR, "StartTlsAfterReply(): TLS could not start.");
    CloseLater();
    return false;
  }
  m_TlsAuth = true;
  return true;
}

bool CUserSock::StartImplicitTls() {
  m_TlsCtx = ContextForNewConnection();
  if (!m_TlsCtx || !StartTls(*m_TlsCtx, CTlsSession::NewSessionContext(), true)) {
    LogMsg(LOG_ERROR, "StartImplicitTls(): TLS could not start.");
    return false;
  }
  m_TlsAuth = m_Pbsz = m_ProtP = true;
  return true;
}

void CUserSock::OnTlsHandshake(int error, const std::string& reason) {
  if (error) {
    LogMsg(LOG_SECURITY, fmt::sprintf("TLS handshake failed: %s", reason).c_str());
    CloseLater();
    return;
  }
  LogMsg(LOG_SECURITY,
         fmt::sprintf("TLS handshake done: %s %s", TlsVersion(), TlsCipher()).c_str());
  if (m_SpyOpen) Console().SpyChanged(m_Handle);
}

bool CUserSock::PlainAllowed() const {
  if (m_PlainAllowed < 0) m_PlainAllowed = MatchIpList(m_PeerAddr, g_Tls.plainAllowedFrom) ? 1 : 0;
  return m_PlainAllowed == 1;
}

bool CUserSock::LoginNeedsTls(const CAccount* account) const {
  // Without TLS an account that requires it cannot log in at all: refused,
  // never let in in the clear.
  int own = account ? account->GetRequireTls() : TS_UNDEFINED;
  bool required = own == TS_UNDEFINED ? g_Tls.requireTls != 0 : own == TS_YES;
  return required && !PlainAllowed();
}

bool CUserSock::DataNeedsProtection() const {
  int own = m_pAccount ? m_pAccount->GetRequireProtectedData() : TS_UNDEFINED;
  bool required = own == TS_UNDEFINED ? g_Tls.requireProtectedData != 0 : own == TS_YES;
  return required && ServerTlsContext() && !PlainAllowed();
}

SpyData CUserSock::Spy() const {
  SpyData s;
  s.title = m_DisplayName;
  s.clientDir = m_CurDirClient;
  bool vfs = VfsRunning();
  s.serverDir = vfs ? m_CurDirServer : "The Virtual File System is not running.";
  s.command = m_HideParam ? m_CommandName : m_CommandName + " " + m_Param;
  s.doneText = m_Done ? "Done" : "Working";
  long idle = static_cast<long>(MonoNow() - m_LastActivity);
  if (idle < 0) idle = 0;
  s.idleTime = fmt::sprintf("%02ld:%02ld:%02ld", idle / 3600, (idle / 60) % 60, idle % 60);
  s.pendingMessages = m_PendingMsgs.empty() ? "No" : "Yes";
  s.peerAddress = m_PeerAddr;
  s.resolvedName = m_LookupHandle           ? "*Looking up IP name*"
                   : m_LookupResult.empty() ? "*Unkown name*"
                                            : m_LookupResult;
  s.history = m_History;
  s.controlTls = TlsProtectionText(*this);
  s.dataTls = m_ProtP ? "PROT P" : "Not protected";
  return s;
}

bool CUserSock::CloseAfterReply(int code, const std::string& text) {
  if (m_Closing) return false;
  SendCtrlMsg(code, text);
  CloseLater();
  return false;
}

void CUserSock::CloseLater() {
  if (m_Closing) return;
  m_Closing = true;
  EnterState(US_QUITTING);
  // Out of the user list at once: lookups and passes over the users no
  // longer see it.
  Unlink(g_Server.firstUser, this);
  m_pNext = g_FirstClosing;
  g_FirstClosing = this;
  // Nothing more is sent or read: the socket closes now with what is
  // queued, so the peer sees the end without waiting for the safe point.
  CloseControlSocket();
  // The safe point: a task of its own on the event loop, which runs after
  // the handler that asked (and whatever called it) has returned.
  PostToMain([handle = m_Handle] {
    for (CUserSock* u = g_FirstClosing; u; u = u->m_pNext)
      if (u->m_Handle == handle) {
        delete u;
        return;
      }
  });
}

CUserSock* FindUser(long handle) {
  for (CUserSock* u = g_Server.firstUser; u; u = u->m_pNext)
    if (u->m_Handle == handle) return u;
  return nullptr;
}

bool QueueUserMessage(long handle, const std::string& text) {
  bool found = handle == 0;
  for (CUserSock* u = g_Server.firstUser; u; u = u->m_pNext) {
    if (handle != 0 && u->m_Handle != handle) continue;
    u->QueueMessage(text + "\r\n");
    found = true;
  }
  return found;
}

void CloseAllUsers(int code, const std::string& text) {
  while (CUserSock* u = g_Server.firstUser) {
    u->CloseAfterReply(code, text);
    delete u;
  }
  while (g_FirstClosing) delete g_FirstClosing;
}

void DestroyAllUsers() {
  while (g_Server.firstUser) delete g_Server.firstUser;
  while (g_FirstClosing) delete g_FirstClosing;
}

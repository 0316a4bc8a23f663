// The I/O thread's side of a transfer: a socket on the thread's own event
// loop that pumps the bytes with the same rules, pieces and log lines as a
// data connection on the main loop, and posts what happened.
#include "transfer/io_job.h"

#include <fmt/printf.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <unordered_map>

#include "control/user_sock.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/io_threads.h"
#include "platform/log_sink.h"
#include "platform/sock_errors.h"
#include "transfer/transfer.h"

namespace {
int g_Running = 0;  // main thread

class CIoConn;
// The connections of the calling I/O thread by serial, and those ended
// but not freed yet (an end may come inside the connection's own handler).
thread_local std::unordered_map<uint64_t, std::unique_ptr<CIoConn>> t_Conns;
thread_local std::vector<std::unique_ptr<CIoConn>> t_Ended;

char* ThreadReceiveBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kRecvPiece]);
  return buf.get();
}

JobEvent EventOf(JobEventKind kind) {
  JobEvent ev;
  ev.kind = kind;
  return ev;
}

void PostEvent(std::shared_ptr<TransferJob> job, JobEvent ev) {
  PostToMain([job = std::move(job), ev = std::move(ev)]() mutable {
    bool last = ev.kind != JobEventKind::Lines;
    if (last) {
      ReleaseIoThread(job->thread);
      --g_Running;
    }
    job->deliver(job, ev);
  });
}

class CIoConn : public CSock {
 public:
  CIoConn(boost::asio::io_context& ctx, std::shared_ptr<TransferJob> job)
      : CSock(ctx), m_Ctx(ctx), m_Job(std::move(job)), m_Pos(m_Job->startPos) {}

  void Start(std::shared_ptr<CSock::Detached> conn) {
    if (!Attach(std::move(conn))) {
      LogSocketError(LOG_WARNING, "HandOff(): Attach() failed.");
      return Failed(426, "Socket error. Data-connection closed. Transfer aborted", kSocketAborted);
    }
    AsyncSelect(m_Job->sending ? (FD_READ | FD_WRITE | FD_CLOSE) : (FD_READ | FD_CLOSE));
  }

  void Cancel() {
    if (m_Finished) return;
    Finish(EventOf(JobEventKind::Cancelled));
  }

  void LogMsg(int category, const char* text) override { m_Lines.push_back({category, text}); }

  void OnTlsHandshake(int error, const std::string& reason) override {
    if (m_Finished) return;
    if (!error && (TlsResumed() || !m_Job->requireSessionReuse)) {
      LogMsg(LOG_DEBUG, fmt::sprintf("TLS %s %s%s", TlsVersion(), TlsCipher(),
                                     TlsResumed() ? ", session resumed" : "")
                            .c_str());
      return PostLines(TlsProtectionText(*this));
    }
    JobEvent ev = EventOf(JobEventKind::Refused);
    ev.handshakeError = error != 0;
    ev.reason = reason;
    AsyncSelect(0);
    Finish(std::move(ev));
  }

  void OnSend(int error) override {
    if (m_Finished || Cancelled()) return;
    Touch();
    if (error) {
      SetLastSocketError(error);
      LogSocketError(LOG_WARNING, "OnSend(): Received error notification.");
      return Failed(426, "Data connection error. Data-connection closed. Transfer aborted",
                    kSocketAborted);
    }
    if (!m_Job->sending) return;
    MarkStart();
    if (m_Job->listing)
      SendText();
    else
      SendFileData();
  }

  void OnReceive(int error) override {
    if (m_Finished || Cancelled()) return;
    Touch();
    if (error) {
      SetLastSocketError(error);
      LogSocketError(LOG_WARNING, "OnReceive(): Received error notification.");
      return Failed(426, "Data connection error. Data-onnection closed. Transfer aborted",
                    kSocketAborted);
    }
    if (m_Job->sending) {
      LogMsg(LOG_WARNING,
             "OnReceive(): Can't receive data over the data connection during file send "
             "operation.");
      return PostLines();
    }
    MarkStart();
    AsyncSelect(0);
    ReceiveLoop();
  }

  void OnClose(int error) override {
    if (m_Finished) return;
    LogMsg(LOG_DEBUG, "OnClose(): Connection closed by remote host.");
    if (error) LogSocketError(LOG_WARNING, "OnClose(): Received error notification.");
    if (!error && !m_Job->sending) {
      Touch();
      MarkStart();
      AsyncSelect(0);
      ReceiveLoop();
      return;
    }
    Failed(426, "Data-connection unexpectally closed. Transfer aborted",
           "Socket error. Transfer aborted.");
  }

 private:
  // Cancelled: no byte moves any more; the cancel closes the connection.
  bool Cancelled() const { return m_Job->cancelled.load(std::memory_order_relaxed); }
  // Activity; once a second the main thread hears of it (the user's idle
  // time, the spy).
  void Touch() {
    time_t now = MonoNow();
    if (now == m_Job->lastActivity.load(std::memory_order_relaxed)) return;
    m_Job->lastActivity.store(now, std::memory_order_relaxed);
    PostLines();
  }
  void MarkStart() {
    if (m_Job->start.load(std::memory_order_relaxed) == 0)
      m_Job->start.store(m_Job->lastActivity.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
  }
  void Moved(int64_t n) {
    m_Transferred += n;
    m_Job->transferred.store(m_Transferred, std::memory_order_relaxed);
  }
  // The lines so far, with the progress.
  void PostLines(std::string tlsText = {}, bool waiting = false) {
    JobEvent ev = EventOf(JobEventKind::Lines);
    ev.waiting = waiting;
    ev.lines = std::move(m_Lines);
    m_Lines.clear();
    ev.tlsText = std::move(tlsText);
    PostEvent(m_Job, std::move(ev));
  }
  // Another piece after the other connections of this thread had a turn.
  void Continue(bool send) {
    boost::asio::post(m_Ctx, [serial = m_Job->serial, send] {
      auto it = t_Conns.find(serial);
      if (it == t_Conns.end()) return;
      if (send)
        it->second->OnSend(0);
      else
        it->second->OnReceive(0);
    });
  }

  // Closes the connection in order, posts the job's last event and lets
  // this object go at the next turn of the loop.
  void Finish(JobEvent ev) {
    m_Finished = true;
    m_Job->ended.store(true, std::memory_order_release);
    Close();
    ev.lines = std::move(m_Lines);
    m_Lines.clear();
    m_Job->filePos.store(m_Pos, std::memory_order_relaxed);
    if (auto hook = g_JobEndHook.load(std::memory_order_acquire)) hook();
    PostEvent(m_Job, std::move(ev));
    auto it = t_Conns.find(m_Job->serial);
    if (it == t_Conns.end()) return;
    if (t_Ended.empty()) boost::asio::post(m_Ctx, [] { t_Ended.clear(); });
    t_Ended.push_back(std::move(it->second));
    t_Conns.erase(it);
  }
  void Failed(int code, const char* reply, const char* socketLine) {
    // As on the main loop: a connection whose TLS failed says why.
    const std::string failure = TlsFailure();
    if (!failure.empty()) LogMsg(LOG_SECURITY, ("TLS connection failed: " + failure).c_str());
    JobEvent ev = EventOf(JobEventKind::Failed);
    ev.code = code;
    ev.reply = reply;
    if (socketLine) ev.socketLine = socketLine;
    Finish(std::move(ev));
  }

  // After a send that failed: waiting for OnSend when it would block, else
  // the socket-error row.
  void SendStopped() {
    if (GetLastSocketError() == WSAEWOULDBLOCK) {
      // A send that waits for the client: the held replies go out now.
      if (m_Job->replyHeld) {
        m_Job->replyHeld = false;
        PostLines({}, true);
      }
      return;
    }
    LogSocketError(LOG_WARNING, "OnSend(): Send() failed.");
    Failed(426, "Socket error. Data-connection closed. Transfer aborted", kSocketAborted);
  }
  void SendFileData() {
    uint64_t moved = 0;
    for (;;) {
      long n = SendFromFile(m_Job->file.Handle(), &m_Pos, kFastPiece);
      if (n == SOCKET_ERROR) return SendStopped();
      if (n == 0) return CompleteSend();
      Moved(n);
      m_Job->filePos.store(m_Pos, std::memory_order_relaxed);
      moved += static_cast<uint64_t>(n);
      if (moved >= kSendPerEvent) return Continue(true);
    }
  }
  void SendText() {
    const std::string& text = m_Job->text;
    while (m_TextSent < text.size()) {
      size_t piece = std::min(kFastPiece, text.size() - m_TextSent);
      int n = Send(text.data() + m_TextSent, static_cast<int>(piece));
      if (n == SOCKET_ERROR) return SendStopped();
      m_TextSent += static_cast<size_t>(n);
      Moved(n);
    }
    CompleteSend();
  }
  void CompleteSend() {
    // A file that ended before the size announced has shrunk under the
    // transfer: the client did not get the file.
    if (!m_Job->listing && m_Pos < static_cast<uint64_t>(m_Job->size)) {
      LogMsg(LOG_WARNING, "OnSend(): File ended before its size. Transfer aborted.");
      return Failed(426, "Read error. Data-connection closed. Transfer aborted", kSocketAborted);
    }
    Finish(EventOf(JobEventKind::Sent));
  }

  void ReceiveLoop() {
    char* buf = ThreadReceiveBuffer();
    uint64_t moved = 0;
    for (;;) {
      int n = Receive(buf, static_cast<int>(kRecvPiece));
      if (n > 0) {
        Moved(n);
        if (!m_Job->file.Write(buf, static_cast<size_t>(n))) {
          LogMsg(LOG_WARNING, "Onreceive(): Write() failed.");
          return Failed(426, "Write error. Data-connection closed. Transfer aborted",
                        kSocketAborted);
        }
        moved += static_cast<uint64_t>(n);
        if (moved >= kSendPerEvent) return Continue(false);
        continue;
      }
      if (n == 0) {
        LogMsg(LOG_DEBUG, "OnReceive(): 0 bytes read. Assume EOF.");
        JobEvent ev = EventOf(JobEventKind::Received);
        ev.tls = TlsActive();
        ev.closeNotify = TlsCloseNotifyReceived();
        return Finish(std::move(ev));
      }
      if (GetLastSocketError() == WSAEWOULDBLOCK) {
        AsyncSelect(FD_READ | FD_CLOSE);
        return;
      }
      LogSocketError(LOG_WARNING, "Onreceive(): receice() failed.");
      return Failed(426, "Socket error. Data-connection closed. Transfer aborted", kSocketAborted);
    }
  }

  boost::asio::io_context& m_Ctx;
  std::shared_ptr<TransferJob> m_Job;
  std::vector<JobLine> m_Lines;
  bool m_Finished = false;
  uint64_t m_Pos;  // a download's read position
  size_t m_TextSent = 0;
  int64_t m_Transferred = 0;
};
}  // namespace

void StartJob(const std::shared_ptr<TransferJob>& job, std::shared_ptr<CSock::Detached> conn) {
  job->thread = AcquireIoThread();
  ++g_Running;
  boost::asio::io_context& ctx = IoThreadContext(job->thread);
  boost::asio::post(ctx, [&ctx, job, conn = std::move(conn)]() mutable {
    auto c = std::make_unique<CIoConn>(ctx, job);
    CIoConn* p = c.get();
    t_Conns[job->serial] = std::move(c);
    p->Start(std::move(conn));
  });
}

void CancelJob(const std::shared_ptr<TransferJob>& job) {
  job->cancelled.store(true, std::memory_order_relaxed);
  PostToIoThread(job->thread, [serial = job->serial] {
    auto it = t_Conns.find(serial);
    if (it != t_Conns.end()) it->second->Cancel();
  });
}

int JobsRunning() {
  return g_Running;
}

// A transfer on an I/O thread (platform/io_threads.h): the main thread
// prepares it (the connection, an open file or a listing's text, the
// offsets), an I/O thread moves its bytes and closes the connection, and
// what happened comes back as events posted to the main thread, where the
// data connection books it, replies and logs exactly as on the main loop.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/sock.h"

// The log line of a transfer that ended on a socket error.
inline constexpr const char* kSocketAborted = "Socket error. Transmission aborted.";

// What an I/O thread reports. Every job ends with one event of the last
// four kinds; Lines may come before.
enum class JobEventKind {
  Lines,      // log lines, or progress only (once a second while bytes move)
  Refused,    // the TLS handshake failed or resumed no session (TLS refusal)
  Failed,     // the transfer failed: code, reply, socketLine
  Sent,       // a download or listing went out whole
  Received,   // an upload reached its end; tls, closeNotify say how
  Cancelled,  // the main thread cancelled it; the connection is closed
};

struct JobLine {
  int category = 0;
  std::string text;
};

struct JobEvent {
  JobEventKind kind = JobEventKind::Lines;
  std::vector<JobLine> lines;  // logged first, in order
  int code = 0;
  std::string reply, socketLine;          // Failed (socketLine may be empty)
  bool handshakeError = false;            // Refused: the handshake itself failed
  std::string reason;                     // Refused: the library's reason
  bool tls = false, closeNotify = false;  // Received
  std::string tlsText;                    // Lines after the handshake: the data connection's TLS
  bool waiting = false;                   // Lines: a send of a job with held replies waits
};

// The block the data connection and its I/O thread share.
struct TransferJob {
  // Set by the main thread before the start; the I/O thread owns file and
  // text until its last event, which hands them back.
  uint64_t serial = 0;
  bool sending = false;
  bool listing = false;
  bool requireSessionReuse = false;
  // The owner holds its replies until the job's end, or until its send waits
  // (the I/O thread then clears it and says so once).
  bool replyHeld = false;
  int64_t size = 0;       // a download's announced size (a file that ends earlier fails)
  uint64_t startPos = 0;  // a download's first byte
  CPlatformFile file;
  std::string text;  // a listing's text
  int thread = -1;
  long owner = 0;  // the control connection's handle
  // Called on the main thread for every event.
  void (*deliver)(const std::shared_ptr<TransferJob>&, JobEvent&) = nullptr;

  // Progress, written by the I/O thread and read without locks.
  std::atomic<int64_t> transferred{0};
  std::atomic<uint64_t> filePos{0};
  std::atomic<time_t> lastActivity{0};
  std::atomic<time_t> start{0};  // the first byte's time, 0 before
  std::atomic<bool> cancelled{false};
  // Set by the I/O thread before it closes the connection at the job's end:
  // once the client can see the end, the main thread knows that the last
  // event is on its way.
  std::atomic<bool> ended{false};

  // The main thread's: bytes already added to the server's counters.
  int64_t counted = 0;
  // The main thread's: runs once the file is back and closed after the data
  // connection went (see CancelJob).
  std::function<void()> handedBack;
};

// For tests: called on the I/O thread at a job's end, after the connection
// closed and before the last event is posted (null: nothing).
inline std::atomic<void (*)()> g_JobEndHook{nullptr};

// Hands job with its connection to the least busy I/O thread.
void StartJob(const std::shared_ptr<TransferJob>& job, std::shared_ptr<CSock::Detached> conn);
// Cancels job: its thread closes the connection in order and answers with
// Cancelled, unless its last event is already on its way.
void CancelJob(const std::shared_ptr<TransferJob>& job);
// Jobs whose last event the main thread has not handled yet.
int JobsRunning();

// The listing worker: one thread that turns listing requests into listing
// texts, one at a time in arrival order. Requests are built and queued on the
// main thread; the finished request is posted back to the main thread, which
// hands the text to the requesting connection if it still exists and gives
// back the account mark and the tree lock the request held.
//
// A connection has at most one request out (the command side holds its
// further lines meanwhile), so the arrival order is also a fair order between
// connections; the queue is bounded besides. A request of a connection that
// leaves is dropped from the queue, or, while it runs, cancelled at the
// worker's next step (every collected item and every formatted line checks
// the request's cancel flag). Stop cancels the same way before it joins, so
// an exit never waits for a listing.
//
// Memory: the finished text of a listing is held once per connection. The
// command side starts no further listing of a connection while the text of
// the previous one is still being sent, so a client that never reads its
// data connections holds one listing per control connection however many it
// asks for.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "listing/dir_source.h"

class CAccount;
class CvfSys;

inline constexpr int WM_LS_REQUEST = 1086;
inline constexpr int WM_LS_DONE = 1087;
inline constexpr int WM_LS_QUIT = 0x0012;  // the platform's quit message

// The reply to a listing that cannot be handed to the worker, and to one
// that cannot be produced (the listed directory cannot be read).
inline constexpr int kListNotQueuedCode = 451;
inline constexpr const char* kListNotQueuedText =
    "Requested action aborted: local error in processing.";
// Requests the worker keeps waiting at most.
inline constexpr size_t kListQueueLimit = 256;

// The settings a listing reads, taken on the main thread when it is queued.
struct ListSettings {
  int vfsType = 0;
  bool disableIndex = false;
  bool disableRecursiveList = false;
  bool disableDlCounter = false;
  std::string serverName;
  // The current values of g_Options.
  static ListSettings FromOptions();
};

// One listing request, owned by whoever holds the pointer: the main thread
// until queued, the worker until it posts WM_LS_DONE, then the main thread.
struct ListRequest {
  uint32_t userHandle = 0;
  std::string requestText;       // "-opts path[\pattern]"
  CAccount* account = nullptr;   // held in use while the request is out
  CvfSys* tree = nullptr;        // locked while the request is out; null without a tree
  std::string lineEnd = "\r\n";  // "\r\n" for TYPE A, "\n" for TYPE I
  ListSettings settings;
  // A machine-readable listing (MLSD) of the directory the request text
  // names, with the facts of these MF_* bits; parentPath is the directory's
  // parent as the client reaches it (empty: none is shown).
  bool machine = false;
  unsigned facts = 0;
  std::string parentPath;
  std::string result;  // the listing text; its length is the result length
  // Set by the worker: the listed directory exists but cannot be read (the
  // result is empty and is not sent).
  bool failed = false;
  // Set when the requesting connection has gone or the worker stops: the
  // worker stops at its next step and the result is not delivered.
  std::atomic<bool> cancelled{false};
  // When it was queued (QueueListing), for the listing time figure.
  std::chrono::steady_clock::time_point queuedAt{};
};

struct ListMessage {
  int id = 0;
  std::unique_ptr<ListRequest> request;
};

// Posts WM_LS_DONE to the main thread, which then calls ListingDone
// (called on the worker; the process's worker posts to the event loop).
// Results are delivered, and sources made, through the listing ports of
// core/ports.h.
using ListingPostDone = std::function<void(std::unique_ptr<ListRequest>)>;

// Produces the listing text of one request from source into request.result
// (the machine-readable format for a machine request); sets request.failed
// when the listed directory cannot be read. Stops early, with an empty
// result, once request.cancelled is set.
void ListDirectory(ListRequest& request, DirectorySource& source);

class CListingWorker {
 public:
  explicit CListingWorker(ListingPostDone postDone, size_t queueLimit = kListQueueLimit);
  ~CListingWorker();  // Stop()
  CListingWorker(const CListingWorker&) = delete;
  CListingWorker& operator=(const CListingWorker&) = delete;

  // Starts the thread; false when it already runs.
  bool Start();
  // Main thread: takes the waiting requests out of the queue and finishes
  // them at once as failed listings, cancels the running one, posts the
  // quit message and waits for the thread to end. The cancelled request
  // still comes back through postDone.
  void Stop();
  bool Running() const;

  // Queues a thread message; false (the message is dropped) when the worker
  // does not run or has been told to quit.
  bool PostThreadMessage(ListMessage message);

  // Main thread: makes a request, takes a lock on tree and posts it to the
  // worker. The caller has marked account in use. False when the worker does
  // not run, its queue is full or userHandle has a request out already; then
  // nothing is held any more (tree lock and account mark are given back); the
  // caller replies kListNotQueuedCode kListNotQueuedText and leaves the
  // connection's state.
  bool QueueListing(uint32_t userHandle, std::string requestText, CAccount* account, CvfSys* tree,
                    std::string lineEnd, ListSettings settings = ListSettings::FromOptions());

  // The same with a request the caller has filled (its user handle,
  // request text, account, tree, line end, settings and format); the lock
  // on its tree is taken here.
  bool QueueRequest(std::unique_ptr<ListRequest> request);

  // Main thread, when the connection userHandle goes: its waiting request is
  // taken out of the queue and given back at once; a running one is
  // cancelled (it comes back through postDone and is dropped).
  void Cancel(uint32_t userHandle);

  // Main thread, on WM_LS_DONE: delivers the result if the connection still
  // exists (else drops it; a cancelled request is delivered as failed),
  // gives back the account mark and the tree lock, frees the request.
  void ListingDone(std::unique_ptr<ListRequest> request);

  // Requests waiting in the queue (not the running one).
  size_t Waiting() const;
  // Main thread: the requests that came back through ListingDone, and
  // their time from QueueListing to ListingDone, summed.
  struct Times {
    uint64_t done = 0;
    double seconds = 0;
  };
  Times DoneTimes() const { return m_Times; }

 private:
  void LsThreadEntry();
  // Gives back what a request that is not delivered holds (main thread).
  void GiveBack(ListRequest& request);

  ListingPostDone m_PostDone;
  const size_t m_QueueLimit;
  mutable std::mutex m_Mutex;
  std::condition_variable m_Wake;
  std::deque<ListMessage> m_Queue;
  size_t m_Waiting = 0;              // requests in m_Queue
  ListRequest* m_Running = nullptr;  // the request the worker works on
  std::set<uint32_t> m_Out;          // user handles with a request queued or running
  bool m_Accepting = false;
  std::thread m_Thread;
  Times m_Times;  // main thread only
};

// The listing worker of the process: made on first use, its results posted
// to the event loop. Start and stop it with the server.
CListingWorker& ListingWorker();
void StartListingWorker();
void StopListingWorker();

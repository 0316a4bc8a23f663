// The listing worker: one thread that turns listing requests into listing
// texts, one at a time in arrival order. Requests are built and queued on the
// main thread; the finished request is posted back to the main thread, which
// hands the text to the requesting connection if it still exists and gives
// back the account mark and the tree lock the request held.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "listing/dir_source.h"

class CAccount;
class CvfSys;

inline constexpr int WM_LS_REQUEST = 1086;
inline constexpr int WM_LS_DONE = 1087;
inline constexpr int WM_LS_QUIT = 0x0012;  // the platform's quit message

// The reply to a listing that cannot be handed to the worker.
inline constexpr int kListNotQueuedCode = 451;
inline constexpr const char* kListNotQueuedText =
    "Requested action aborted: local error in processing.";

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
  std::string result;  // the listing text; its length is the result length
};

struct ListMessage {
  int id = 0;
  std::unique_ptr<ListRequest> request;
};

// What the worker needs from the rest of the server. Every member may be
// empty, except postDone for a running worker.
struct ListingHooks {
  std::function<void(CvfSys*)> lockTree;          // CvfSys::AddLock (main thread)
  std::function<void(CvfSys*)> releaseTree;       // CvfSys::Release (main thread)
  std::function<void(CAccount*)> releaseAccount;  // give back the in-use mark (main thread)
  // Sends the result over the connection of request.userHandle (SendListing);
  // false when that connection no longer exists (main thread).
  std::function<bool(ListRequest&)> deliver;
  // Posts WM_LS_DONE to the main thread, which then calls ListingDone
  // (called on the worker; e.g. asio::post to the main io_context).
  std::function<void(std::unique_ptr<ListRequest>)> postDone;
  // The directory source for a request (called on the worker). Empty: the
  // real disk through the process's drive table.
  std::function<std::unique_ptr<DirectorySource>(const ListRequest&)> sourceFor;
};

// Produces the listing text of one request from source into request.result.
void ListDirectory(ListRequest& request, DirectorySource& source);

class CListingWorker {
 public:
  explicit CListingWorker(ListingHooks hooks);
  ~CListingWorker();  // Stop()
  CListingWorker(const CListingWorker&) = delete;
  CListingWorker& operator=(const CListingWorker&) = delete;

  // Starts the thread; false when it already runs.
  bool Start();
  // Posts the quit message after every queued request and waits for the
  // thread to end. Finished requests are still delivered through postDone.
  void Stop();
  bool Running() const;

  // Queues a thread message; false (the message is dropped) when the worker
  // does not run or has been told to quit.
  bool PostThreadMessage(ListMessage message);

  // Main thread: makes a request, takes a lock on tree and posts it to the
  // worker. The caller has marked account in use. On false nothing is held
  // any more (tree lock and account mark are given back); the caller replies
  // kListNotQueuedCode kListNotQueuedText and leaves the connection's state.
  bool QueueListing(uint32_t userHandle, std::string requestText, CAccount* account, CvfSys* tree,
                    std::string lineEnd, ListSettings settings = ListSettings::FromOptions());

  // Main thread, on WM_LS_DONE: delivers the result if the connection still
  // exists (else drops it), gives back the account mark and the tree lock,
  // frees the request.
  void ListingDone(std::unique_ptr<ListRequest> request);

 private:
  void LsThreadEntry();

  ListingHooks m_Hooks;
  mutable std::mutex m_Mutex;
  std::condition_variable m_Wake;
  std::deque<ListMessage> m_Queue;
  bool m_Accepting = false;
  std::thread m_Thread;
};

// The listing worker thread and the request round trip.
#include "listing/ls_thread.h"

#include <array>
#include <exception>

#include "accounts/account.h"
#include "core/ports.h"
#include "core/settings.h"
#include "listing/disk_source.h"
#include "listing/list_format.h"
#include "listing/mlsx_format.h"
#include "log/log.h"
#include "platform/event_loop.h"
#include "vfs/vfs.h"

ListSettings ListSettings::FromOptions() {
  ListSettings s;
  s.vfsType = g_Options.vfsType;
  s.disableIndex = g_Options.disableIndex != 0;
  s.disableRecursiveList = g_Options.disableRecursiveList != 0;
  s.disableDlCounter = g_Options.disableDlCounter != 0;
  s.serverName = g_Options.serverName;
  return s;
}

namespace {

// Gives back the entry locks of the nodes however a listing ends.
struct ReleaseOnExit {
  DirectorySource& source;
  std::array<const ListNode*, 3> lists;
  ~ReleaseOnExit() {
    for (const ListNode* l : lists) ReleaseNodes(source, l);
  }
};

// MLSD: every name (those beginning with "." too) but "." and "..", the
// server's own files and the generated indexes, without recursion.
void ListMachine(ListRequest& request, DirectorySource& source) {
  ListRequestParts parts = ParseListRequest(request.requestText, true);
  ListOptions options;
  options.all = true;
  ListArena arena;
  bool unreadable = false;
  CollectContext collect{options, request.settings.vfsType, true, &request.cancelled, &unreadable,
                         true};
  const std::string dir = parts.directory.empty() ? std::string("\\") : parts.directory;
  ListNode* self = CollectSelf(source, dir, arena);
  ListNode* parent =
      request.parentPath.empty() ? nullptr : CollectSelf(source, request.parentPath, arena);
  ListNode* list = CollectEntries(source, parts.directory, parts.pattern, collect, arena);
  ReleaseOnExit release{source, {self, parent, list}};
  if (unreadable) {
    request.failed = true;
    return;
  }
  if (request.cancelled) return;
  MachineListing m;
  m.self = self;
  m.parent = parent;
  m.list = list;
  m.dir = dir;
  m.parentDir = request.parentPath;
  m.facts = request.facts;
  m.account = request.account;
  m.cancel = &request.cancelled;
  ListingText text;
  FormatMachineListing(text, m, source);
  if (!request.cancelled) request.result = text.Take();
}

}  // namespace

void ListDirectory(ListRequest& request, DirectorySource& source) {
  if (request.machine) return ListMachine(request, source);
  const ListSettings& set = request.settings;
  ListRequestParts parts = ParseListRequest(request.requestText, set.disableRecursiveList);
  ListArena arena;
  ListingText text;
  bool unreadable = false;
  CollectContext collect{parts.options, set.vfsType, set.disableIndex, &request.cancelled,
                         &unreadable};
  ListNode* list = CollectEntries(source, parts.directory, parts.pattern, collect, arena);
  ReleaseOnExit release{source, {list, nullptr, nullptr}};
  if (unreadable) {
    request.failed = true;
    return;
  }
  if (request.cancelled) return;
  if (parts.options.index) WriteIndexHeader(text, parts.path, set.serverName, request.lineEnd);
  ListFormat format{parts.options,        request.lineEnd,   set.vfsType,
                    set.disableDlCounter, CurrentListYear(), &request.cancelled};
  FormatListing(text, "", list, format);
  if (!request.cancelled) request.result = text.Take();
}

CListingWorker::CListingWorker(ListingPostDone postDone, size_t queueLimit)
    : m_PostDone(std::move(postDone)), m_QueueLimit(queueLimit) {}

CListingWorker::~CListingWorker() {
  Stop();
}

bool CListingWorker::Start() {
  std::lock_guard lock(m_Mutex);
  if (m_Thread.joinable()) return false;
  m_Accepting = true;
  m_Thread = std::thread([this] { LsThreadEntry(); });
  return true;
}

void CListingWorker::Stop() {
  std::deque<ListMessage> dropped;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Accepting) {
      dropped.swap(m_Queue);
      m_Waiting = 0;
      m_Out.clear();
      if (m_Running) {
        m_Running->cancelled = true;
        m_Out.insert(m_Running->userHandle);
      }
      m_Queue.push_back(ListMessage{WM_LS_QUIT, nullptr});
      m_Accepting = false;
      m_Wake.notify_one();
    }
  }
  // A connection that is still there gets the failure reply.
  for (ListMessage& m : dropped)
    if (m.request) {
      m.request->cancelled = true;
      ListingDone(std::move(m.request));
    }
  if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

size_t CListingWorker::Waiting() const {
  std::lock_guard lock(m_Mutex);
  return m_Waiting;
}

void CListingWorker::GiveBack(ListRequest& request) {
  if (request.account) ReleaseLock(*request.account);
  if (request.tree) request.tree->Release();
  request.account = nullptr;
  request.tree = nullptr;
}

void CListingWorker::Cancel(uint32_t userHandle) {
  std::unique_ptr<ListRequest> dropped;
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Out.count(userHandle)) return;
    if (m_Running && m_Running->userHandle == userHandle) {
      m_Running->cancelled = true;
      return;
    }
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
      if (it->request && it->request->userHandle == userHandle) {
        dropped = std::move(it->request);
        m_Queue.erase(it);
        --m_Waiting;
        m_Out.erase(userHandle);
        break;
      }
  }
  if (dropped) GiveBack(*dropped);
}

bool CListingWorker::Running() const {
  std::lock_guard lock(m_Mutex);
  return m_Accepting;
}

bool CListingWorker::PostThreadMessage(ListMessage message) {
  std::lock_guard lock(m_Mutex);
  if (!m_Accepting) return false;
  if (message.request) {
    // One request out per connection; the queue is bounded.
    if (m_Waiting >= m_QueueLimit || m_Out.count(message.request->userHandle)) return false;
    m_Out.insert(message.request->userHandle);
    ++m_Waiting;
  }
  m_Queue.push_back(std::move(message));
  m_Wake.notify_one();
  return true;
}

bool CListingWorker::QueueListing(uint32_t userHandle, std::string requestText, CAccount* account,
                                  CvfSys* tree, std::string lineEnd, ListSettings settings) {
  auto request = std::make_unique<ListRequest>();
  request->userHandle = userHandle;
  request->requestText = std::move(requestText);
  request->account = account;
  request->tree = tree;
  request->lineEnd = std::move(lineEnd);
  request->settings = std::move(settings);
  return QueueRequest(std::move(request));
}

bool CListingWorker::QueueRequest(std::unique_ptr<ListRequest> request) {
  CvfSys* tree = request->tree;
  CAccount* account = request->account;
  request->queuedAt = std::chrono::steady_clock::now();
  if (tree) tree->AddLock();
  if (PostThreadMessage(ListMessage{WM_LS_REQUEST, std::move(request)})) return true;
  LogMsg(LOG_ERROR, "QueueListing(): The listing thread does not take the request.");
  if (tree) tree->Release();
  if (account) ReleaseLock(*account);
  return false;
}

void CListingWorker::ListingDone(std::unique_ptr<ListRequest> request) {
  if (!request) return;
  if (request->queuedAt != std::chrono::steady_clock::time_point{}) {
    ++m_Times.done;
    m_Times.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - request->queuedAt).count();
  }
  if (request->cancelled) {
    // Its connection has gone (then nothing is delivered), or the worker
    // stopped: a failed listing.
    request->failed = true;
    std::string().swap(request->result);
  }
  if (auto& deliver = Ports().deliverListing) deliver(*request);
  GiveBack(*request);
}

void CListingWorker::LsThreadEntry() {
  for (;;) {
    ListMessage msg;
    {
      std::unique_lock lock(m_Mutex);
      m_Wake.wait(lock, [this] { return !m_Queue.empty(); });
      msg = std::move(m_Queue.front());
      m_Queue.pop_front();
      if (msg.request) {
        --m_Waiting;
        m_Running = msg.request.get();
      }
    }
    if (msg.id == WM_LS_QUIT) break;
    if (msg.id != WM_LS_REQUEST || !msg.request) {
      LogMsg(LOG_ERROR, "LsThreadEntry(): Received illegal message ID.");
      std::lock_guard lock(m_Mutex);
      if (msg.request) m_Out.erase(msg.request->userHandle);
      m_Running = nullptr;
      continue;
    }
    ListRequest& request = *msg.request;
    if (!request.cancelled) {
      try {
        auto& sourceFor = Ports().listingSource;
        std::unique_ptr<DirectorySource> source =
            sourceFor ? sourceFor(request) : std::make_unique<DiskDirectorySource>();
        if (source) ListDirectory(request, *source);
      } catch (const std::exception& e) {
        request.result.clear();
        request.failed = true;
        LogMsg(LOG_ERROR, std::string("LsThreadEntry(): Listing failed: ") + e.what());
      }
    }
    if (request.cancelled) std::string().swap(request.result);
    {
      std::lock_guard lock(m_Mutex);
      m_Running = nullptr;
      m_Out.erase(request.userHandle);
    }
    if (m_PostDone) m_PostDone(std::move(msg.request));
  }
  LogMsg(LOG_DEBUG, "LS Thread: Done.");
}

namespace {
std::unique_ptr<CListingWorker> g_Worker;
// Finished requests on their way to the main thread, in the order the
// worker finished them. Each is posted as a drain of this list, so that
// StopListingWorker can deliver the last ones itself, before the accounts
// they hold are freed, and a drain that runs later finds nothing.
std::mutex g_DoneMutex;
std::deque<std::unique_ptr<ListRequest>> g_Done;

void DeliverDone() {
  std::deque<std::unique_ptr<ListRequest>> done;
  {
    std::lock_guard lock(g_DoneMutex);
    done.swap(g_Done);
  }
  for (auto& r : done) g_Worker->ListingDone(std::move(r));
}
}  // namespace

CListingWorker& ListingWorker() {
  if (!g_Worker)
    g_Worker = std::make_unique<CListingWorker>([](std::unique_ptr<ListRequest> r) {
      {
        std::lock_guard lock(g_DoneMutex);
        g_Done.push_back(std::move(r));
      }
      PostToMain(DeliverDone);
    });
  return *g_Worker;
}

void StartListingWorker() {
  ListingWorker().Start();
}

void StopListingWorker() {
  ListingWorker().Stop();  // joins the worker: nothing is added to g_Done after it
  DeliverDone();
}

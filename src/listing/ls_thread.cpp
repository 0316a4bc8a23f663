// The listing worker thread and the request round trip.
#include "listing/ls_thread.h"

#include <exception>

#include "listing/disk_source.h"
#include "listing/list_format.h"
#include "log/log.h"
#include "server/settings.h"

ListSettings ListSettings::FromOptions() {
  ListSettings s;
  s.vfsType = g_Options.vfsType;
  s.disableIndex = g_Options.disableIndex != 0;
  s.disableRecursiveList = g_Options.disableRecursiveList != 0;
  s.disableDlCounter = g_Options.disableDlCounter != 0;
  s.serverName = g_Options.serverName;
  return s;
}

void ListDirectory(ListRequest& request, DirectorySource& source) {
  const ListSettings& set = request.settings;
  ListRequestParts parts = ParseListRequest(request.requestText, set.disableRecursiveList);
  ListArena arena;
  ListingText text;
  CollectContext collect{parts.options, set.vfsType, set.disableIndex};
  ListNode* list = CollectEntries(source, parts.directory, parts.pattern, collect, arena);
  // The entry locks are given back however formatting ends.
  struct Release {
    DirectorySource& source;
    ListNode* list;
    ~Release() { ReleaseNodes(source, list); }
  } release{source, list};
  if (parts.options.index) WriteIndexHeader(text, parts.path, set.serverName, request.lineEnd);
  ListFormat format{parts.options, request.lineEnd, set.vfsType, set.disableDlCounter,
                    CurrentListYear()};
  FormatListing(text, "", list, format);
  request.result = text.Take();
}

CListingWorker::CListingWorker(ListingHooks hooks) : m_Hooks(std::move(hooks)) {}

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
  {
    std::lock_guard lock(m_Mutex);
    if (m_Accepting) {
      m_Queue.push_back(ListMessage{WM_LS_QUIT, nullptr});
      m_Accepting = false;
      m_Wake.notify_one();
    }
  }
  if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

bool CListingWorker::Running() const {
  std::lock_guard lock(m_Mutex);
  return m_Accepting;
}

bool CListingWorker::PostThreadMessage(ListMessage message) {
  std::lock_guard lock(m_Mutex);
  if (!m_Accepting) return false;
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
  if (tree && m_Hooks.lockTree) m_Hooks.lockTree(tree);
  if (PostThreadMessage(ListMessage{WM_LS_REQUEST, std::move(request)})) return true;
  LogMsg(LOG_ERROR, "QueueListing(): The listing thread does not take requests.");
  if (tree && m_Hooks.releaseTree) m_Hooks.releaseTree(tree);
  if (account && m_Hooks.releaseAccount) m_Hooks.releaseAccount(account);
  return false;
}

void CListingWorker::ListingDone(std::unique_ptr<ListRequest> request) {
  if (!request) return;
  if (m_Hooks.deliver) m_Hooks.deliver(*request);
  if (request->account && m_Hooks.releaseAccount) m_Hooks.releaseAccount(request->account);
  if (request->tree && m_Hooks.releaseTree) m_Hooks.releaseTree(request->tree);
}

void CListingWorker::LsThreadEntry() {
  for (;;) {
    ListMessage msg;
    {
      std::unique_lock lock(m_Mutex);
      m_Wake.wait(lock, [this] { return !m_Queue.empty(); });
      msg = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    if (msg.id == WM_LS_QUIT) break;
    if (msg.id != WM_LS_REQUEST || !msg.request) {
      LogMsg(LOG_ERROR, "LsThreadEntry(): Received illegal message ID.");
      continue;
    }
    ListRequest& request = *msg.request;
    try {
      std::unique_ptr<DirectorySource> source =
          m_Hooks.sourceFor ? m_Hooks.sourceFor(request) : std::make_unique<DiskDirectorySource>();
      if (source) ListDirectory(request, *source);
    } catch (const std::exception& e) {
      request.result.clear();
      LogMsg(LOG_ERROR, std::string("LsThreadEntry(): Listing failed: ") + e.what());
    }
    if (m_Hooks.postDone) m_Hooks.postDone(std::move(msg.request));
  }
  LogMsg(LOG_DEBUG, "LS Thread: Done.");
}

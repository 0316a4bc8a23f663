// The listing worker: the round trip through its queue and back through a
// fake poster, the lock accounting, dropped results and the quit; one
// request per connection, the bounded queue, cancelling the requests of a
// connection that goes, an exit that does not wait for a running listing
// and a directory that cannot be read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "generated_source.h"
#include "accounts/account.h"
#include "core/ports.h"
#include "listing/ls_thread.h"
#include "log/log.h"
#include "support/site_dir.h"
#include "vfs/vfs.h"

namespace {

// Handles whose listings the fixture's sources shape.
constexpr uint32_t kBig = 9;         // 1000 files
constexpr uint32_t kEndless = 7;     // one file per millisecond until told to end
constexpr uint32_t kUnreadable = 8;  // the directory cannot be read

// Yields files slowly until end is set (or a minute has passed).
class EndlessSource : public DirectorySource {
 public:
  explicit EndlessSource(std::atomic<bool>& end) : m_End(end) {}
  bool HasTree() const override { return false; }
  std::unique_ptr<DirSearch> FindFirst(const std::string&) override {
    struct Search : DirSearch {
      std::atomic<bool>& end;
      std::chrono::steady_clock::time_point limit =
          std::chrono::steady_clock::now() + std::chrono::minutes(1);
      explicit Search(std::atomic<bool>& e) : end(e) {}
      bool Next(FoundItem& item) override {
        if (end || std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        item.name = "endless";
        return true;
      }
    };
    return std::make_unique<Search>(m_End);
  }

 private:
  std::atomic<bool>& m_End;
};

// A directory that exists but cannot be read.
class UnreadableSource : public DirectorySource {
 public:
  bool HasTree() const override { return false; }
  std::unique_ptr<DirSearch> FindFirst(const std::string&) override { return nullptr; }
  bool LastSearchFailed() const override { return true; }
};

class Worker : public ::testing::Test {
 protected:
  Worker() {
    // The tree is the running one, so that giving back its last lock keeps it.
    g_pVfSys = &tree;
    Ports().deliverListing = [this](ListRequest& r) {
      if (!alive.count(r.userHandle)) return false;
      delivered.push_back({r.userHandle, r.failed ? "<failed>" : r.result});
      return true;
    };
    Ports().listingSource = [this](const ListRequest& r) -> std::unique_ptr<DirectorySource> {
      if (r.userHandle == kEndless) {
        running = true;
        return std::make_unique<EndlessSource>(endEndless);
      }
      if (r.userHandle == kUnreadable) return std::make_unique<UnreadableSource>();
      return std::make_unique<GeneratedSource>(r.userHandle == kBig ? 1000 : 2);
    };
    auto postDone = [this](std::unique_ptr<ListRequest> r) {
      std::lock_guard lock(mutex);
      mainQueue.push_back(std::move(r));
      wake.notify_one();
    };
    worker = std::make_unique<CListingWorker>(postDone, 4);
  }
  ~Worker() override {
    endEndless = true;
    worker->Stop();
    Ports() = savedPorts;
    g_pVfSys = nullptr;
  }
  // The tree locks and account marks the requests hold.
  int TreeLocks() const { return tree.Locks(); }
  int AccountMarks() const { return account.m_InUse; }
  // Waits (bounded) until the endless listing runs on the worker.
  bool EndlessRuns() {
    for (int i = 0; i < 1000 && !running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running;
  }

  // What the command side does: mark the account in use, then queue.
  bool Queue(uint32_t handle, const std::string& text = "-1 c:\\dir") {
    AddLock(account);
    return worker->QueueListing(handle, text, &account, &tree, "\n", ListSettings{});
  }
  // The main thread: wait for n finished requests and run ListingDone on each.
  std::vector<uint32_t> RunDone(size_t n) {
    std::vector<uint32_t> order;
    while (order.size() < n) {
      std::unique_ptr<ListRequest> r;
      {
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, std::chrono::seconds(30), [&] { return !mainQueue.empty(); }))
          break;
        r = std::move(mainQueue.front());
        mainQueue.pop_front();
      }
      order.push_back(r->userHandle);
      worker->ListingDone(std::move(r));
    }
    return order;
  }

  UpwardPorts savedPorts = Ports();
  CAccount account;
  CvfSys tree;
  std::set<uint32_t> alive = {1, 2, 3, 4, kEndless, kUnreadable, kBig};
  std::atomic<bool> endEndless{false}, running{false};
  std::vector<std::pair<uint32_t, std::string>> delivered;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<ListRequest>> mainQueue;
  std::unique_ptr<CListingWorker> worker;
};

}  // namespace

TEST_F(Worker, RoundTripDeliversAndGivesEverythingBack) {
  ASSERT_TRUE(worker->Start());
  EXPECT_FALSE(worker->Start());
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(TreeLocks(), 1);
  EXPECT_EQ(AccountMarks(), 1);
  ASSERT_EQ(RunDone(1).size(), 1u);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::make_pair(1u, std::string("file-0\nfile-1\n")));
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, ResultOfAGoneConnectionIsDropped) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(5));
  ASSERT_EQ(RunDone(1).size(), 1u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, RequestsComeBackInArrivalOrder) {
  ASSERT_TRUE(worker->Start());
  std::vector<uint32_t> sent;
  for (int round = 0; round < 50; ++round) {
    for (uint32_t handle : {kBig, 1u, 2u}) {
      ASSERT_TRUE(Queue(handle, "-l c:\\dir"));
      sent.push_back(handle);
    }
    ASSERT_EQ(RunDone(3), std::vector<uint32_t>(sent.end() - 3, sent.end()));
  }
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
  const std::string& big = delivered[0].second;
  EXPECT_GT(big.size(), 4096u * 10);
  EXPECT_EQ(big.rfind("total 123\n", 0), 0u);
  EXPECT_NE(big.find(" file-999\n"), std::string::npos);
}

TEST_F(Worker, OneRequestPerConnectionAndABoundedQueue) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(kEndless));
  ASSERT_TRUE(EndlessRuns());
  EXPECT_FALSE(Queue(kEndless));  // its connection has one out already
  for (uint32_t handle = 1; handle <= 4; ++handle) EXPECT_TRUE(Queue(handle)) << handle;
  EXPECT_EQ(worker->Waiting(), 4u);
  EXPECT_FALSE(Queue(5));  // the queue is full
  EXPECT_EQ(AccountMarks(), 5);
  EXPECT_EQ(TreeLocks(), 5);
  endEndless = true;
  EXPECT_EQ(RunDone(5), (std::vector<uint32_t>{kEndless, 1, 2, 3, 4}));
  EXPECT_TRUE(Queue(5));
  EXPECT_TRUE(Queue(kEndless));
  EXPECT_EQ(RunDone(2).size(), 2u);
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, RequestsOfAConnectionThatGoesAreDroppedOrCancelled) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(kEndless));
  ASSERT_TRUE(EndlessRuns());
  ASSERT_TRUE(Queue(1));
  ASSERT_TRUE(Queue(2));
  // A waiting request is taken out and given back at once.
  alive.erase(1);
  worker->Cancel(1);
  EXPECT_EQ(worker->Waiting(), 1u);
  EXPECT_EQ(AccountMarks(), 2);
  EXPECT_EQ(TreeLocks(), 2);
  worker->Cancel(3);  // nothing out: nothing happens
  // The running one stops at its next step (the source would go on for a
  // minute) and is not delivered.
  alive.erase(kEndless);
  worker->Cancel(kEndless);
  EXPECT_EQ(RunDone(2), (std::vector<uint32_t>{kEndless, 2}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, 2u);
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, StopDoesNotWaitForARunningListing) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(kEndless));
  ASSERT_TRUE(EndlessRuns());
  ASSERT_TRUE(Queue(1));
  auto stopped = std::async(std::launch::async, [&] { worker->Stop(); });
  bool quick = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  endEndless = true;  // lets a waiting Stop end, so that a failure does not hang
  stopped.wait();
  EXPECT_TRUE(quick) << "Stop waited for the running listing";
  EXPECT_FALSE(worker->Running());
  // The waiting request was finished by Stop, the cancelled one comes back:
  // both as failed listings to connections that are still there.
  EXPECT_EQ(RunDone(1), std::vector<uint32_t>{kEndless});
  EXPECT_EQ(delivered, (std::vector<std::pair<uint32_t, std::string>>{{1, "<failed>"},
                                                                      {kEndless, "<failed>"}}));
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, DirectoryThatCannotBeReadIsAFailedListing) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(kUnreadable));
  ASSERT_EQ(RunDone(1).size(), 1u);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].second, "<failed>");
  EXPECT_EQ(AccountMarks(), 0);
}

TEST_F(Worker, RequestThatCannotBeQueuedHoldsNothing) {
  EXPECT_FALSE(Queue(1));  // not started
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(RunDone(1).size(), 1u);
  worker->Stop();
  EXPECT_FALSE(worker->Running());
  EXPECT_FALSE(Queue(2));
  EXPECT_EQ(TreeLocks(), 0);
  EXPECT_EQ(AccountMarks(), 0);
  EXPECT_EQ(kListNotQueuedCode / 100, 4);
}

TEST_F(Worker, IllegalMessageIsLoggedAndTheWorkerGoesOn) {
  TempSite site;
  site.Write("RozEverar.ini", "[IS_LOG]\nLK_DEBUG=1\n");
  CIniFile ini("RozEverar.ini");
  CSystemLog log(ini);
  g_pLog = &log;
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(worker->PostThreadMessage(ListMessage{4711, nullptr}));
  ASSERT_TRUE(worker->PostThreadMessage(ListMessage{WM_LS_REQUEST, nullptr}));
  ASSERT_TRUE(Queue(1));
  EXPECT_EQ(RunDone(1).size(), 1u);
  worker->Stop();
  g_pLog = nullptr;
  log.FlushLog();
  std::string text = site.Read("LogFile.txt");
  size_t first = text.find("LsThreadEntry(): Received illegal message ID.");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("LsThreadEntry(): Received illegal message ID.", first + 1),
            std::string::npos);
  EXPECT_NE(text.find("LS Thread: Done."), std::string::npos);
  EXPECT_EQ(delivered.size(), 1u);
}

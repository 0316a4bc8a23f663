// The listing worker: the round trip through its queue and back through a
// fake poster, the lock accounting, dropped results and the quit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "generated_source.h"
#include "listing/ls_thread.h"
#include "log/log.h"
#include "support/site_dir.h"

namespace {

class Worker : public ::testing::Test {
 protected:
  Worker() {
    ListingHooks hooks;
    hooks.lockTree = [this](CvfSys*) { ++treeLocks; };
    hooks.releaseTree = [this](CvfSys*) { --treeLocks; };
    hooks.releaseAccount = [this](CAccount*) { --accountMarks; };
    hooks.deliver = [this](ListRequest& r) {
      if (!alive.count(r.userHandle)) return false;
      delivered.push_back({r.userHandle, r.result});
      return true;
    };
    hooks.postDone = [this](std::unique_ptr<ListRequest> r) {
      std::lock_guard lock(mutex);
      mainQueue.push_back(std::move(r));
      wake.notify_one();
    };
    hooks.sourceFor = [](const ListRequest& r) {
      return std::make_unique<GeneratedSource>(r.userHandle == 9 ? 1000 : 2);
    };
    worker = std::make_unique<CListingWorker>(std::move(hooks));
  }

  // What the command side does: mark the account in use, then queue.
  bool Queue(uint32_t handle, const std::string& text = "-1 c:\\dir") {
    ++accountMarks;
    return worker->QueueListing(handle, text, account, tree, "\n", ListSettings{});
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

  CAccount* account = reinterpret_cast<CAccount*>(0x1000);
  CvfSys* tree = reinterpret_cast<CvfSys*>(0x2000);
  int treeLocks = 0, accountMarks = 0;  // changed on this thread only
  std::set<uint32_t> alive = {1, 2, 9};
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
  EXPECT_EQ(treeLocks, 1);
  EXPECT_EQ(accountMarks, 1);
  ASSERT_EQ(RunDone(1).size(), 1u);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::make_pair(1u, std::string("file-0\nfile-1\n")));
  EXPECT_EQ(treeLocks, 0);
  EXPECT_EQ(accountMarks, 0);
}

TEST_F(Worker, ResultOfAGoneConnectionIsDropped) {
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(5));
  ASSERT_EQ(RunDone(1).size(), 1u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(treeLocks, 0);
  EXPECT_EQ(accountMarks, 0);
}

TEST_F(Worker, ManyRequestsComeBackInArrivalOrder) {
  ASSERT_TRUE(worker->Start());
  std::vector<uint32_t> sent;
  for (uint32_t i = 0; i < 500; ++i) {
    uint32_t handle = i % 3 == 0 ? 9 : i % 3;  // every third a listing of 1000 entries
    ASSERT_TRUE(Queue(handle, "-l c:\\dir"));
    sent.push_back(handle);
  }
  EXPECT_EQ(RunDone(500), sent);
  EXPECT_EQ(treeLocks, 0);
  EXPECT_EQ(accountMarks, 0);
  const std::string& big = delivered[0].second;
  EXPECT_GT(big.size(), 4096u * 10);
  EXPECT_EQ(big.rfind("total 123\n", 0), 0u);
  EXPECT_NE(big.find(" file-999\n"), std::string::npos);
}

TEST_F(Worker, RequestThatCannotBeQueuedHoldsNothing) {
  EXPECT_FALSE(Queue(1));  // not started
  EXPECT_EQ(treeLocks, 0);
  EXPECT_EQ(accountMarks, 0);
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(Queue(1));
  worker->Stop();  // the queued request is still finished
  EXPECT_FALSE(worker->Running());
  EXPECT_FALSE(Queue(2));
  EXPECT_EQ(RunDone(1).size(), 1u);
  EXPECT_EQ(treeLocks, 0);
  EXPECT_EQ(accountMarks, 0);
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

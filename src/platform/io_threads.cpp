// The I/O threads: one io_context per thread, kept busy by a work guard
// until the stop.
#include "platform/io_threads.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <sched.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {
struct IoThread {
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::atomic<int> load{0};
  std::thread thread;
  // A process that ends without StopIoThreads (a test harness returning
  // from main) still stops and joins its threads.
  ~IoThread() {
    if (!thread.joinable()) return;
    guard.reset();
    ctx.stop();
    thread.join();
  }
};

// The main thread's: the threads running and how many may run.
std::vector<std::unique_ptr<IoThread>>& Threads() {
  static std::vector<std::unique_ptr<IoThread>> threads;
  return threads;
}
int g_Limit = 0;
bool g_Beside = false;

void StartOne() {
  auto t = std::make_unique<IoThread>();
  t->guard.emplace(t->ctx.get_executor());
  // The loop's descriptors (epoll, its wake-up and timer) are made now, not
  // with the first connection.
  asio::posix::stream_descriptor warm(t->ctx);
  IoThread* p = t.get();
  t->thread = std::thread([p] { p->ctx.run(); });
  Threads().push_back(std::move(t));
}
}  // namespace

int IoThreadsFor(int setting) {
  if (setting >= 0) return setting;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores - 1);
}

void StartIoThreads(int count) {
  StopIoThreads();
  g_Limit = std::max(count, 0);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  g_Beside = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  if (g_Limit > 0) StartOne();
}

void StopIoThreads() {
  auto& threads = Threads();
  for (auto& t : threads) {
    t->guard.reset();
    t->ctx.stop();
  }
  for (auto& t : threads) t->thread.join();
  threads.clear();
  g_Limit = 0;
}

int IoThreadCount() {
  return g_Limit;
}

bool IoThreadsBesideMain() {
  return g_Beside;
}

int AcquireIoThread() {
  auto& threads = Threads();
  int best = 0;
  for (int i = 1; i < static_cast<int>(threads.size()); ++i)
    if (threads[i]->load.load(std::memory_order_relaxed) <
        threads[best]->load.load(std::memory_order_relaxed))
      best = i;
  // Every running thread is busy: one more while the count allows.
  if (threads[best]->load.load(std::memory_order_relaxed) > 0 &&
      static_cast<int>(threads.size()) < g_Limit) {
    StartOne();
    best = static_cast<int>(threads.size()) - 1;
  }
  threads[best]->load.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void ReleaseIoThread(int index) {
  // A release that comes after a stop (and a new start) finds no thread.
  auto& threads = Threads();
  if (index >= 0 && index < static_cast<int>(threads.size()))
    threads[index]->load.fetch_sub(1, std::memory_order_relaxed);
}

asio::io_context& IoThreadContext(int index) {
  return Threads()[index]->ctx;
}

void PostToIoThread(int index, std::function<void()> fn) {
  asio::post(Threads()[index]->ctx, std::move(fn));
}

// Resolver threads for reverse look-ups of IPv4 and IPv6 addresses: a bounded queue, a set of
// running requests (so a cancel can discard an answer) and PostToMain for results. The state lives
// for the whole process, so threads still blocked in a slow look-up at exit never touch freed
// memory.
#include "platform/reverse_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/event_loop.h"
#include "platform/sock.h"
#include "platform/sock_errors.h"

namespace {
constexpr int kResolverThreads = 4;

struct Request {
  int handle;
  std::string address;  // NormalIpText form
  ReverseLookupDone done;
};

struct Resolver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  std::unordered_set<int> running;
  int lastHandle = 0;
  int threads = 0;
  ReverseLookupFn fn;  // empty: getnameinfo
};

Resolver& State() {
  static Resolver* r = new Resolver;  // never destroyed (see above)
  return *r;
}

int SystemLookup(const std::string& address, std::string& name) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    len = sizeof *a6;
  } else {
    return WSAHOST_NOT_FOUND;
  }
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) return ReverseLookupStatus(rc, errno);
  name = host;
  return 0;
}

void ThreadMain() {
  Resolver& r = State();
  for (;;) {
    Request req;
    ReverseLookupFn fn;
    {
      std::unique_lock lk(r.mu);
      r.cv.wait(lk, [&] { return !r.queue.empty(); });
      req = std::move(r.queue.front());
      r.queue.pop_front();
      r.running.insert(req.handle);
      fn = r.fn;
    }
    std::string name;
    int status = fn ? fn(req.address, name) : SystemLookup(req.address, name);
    bool wanted;
    {
      std::lock_guard lk(r.mu);
      wanted = r.running.erase(req.handle) == 1;
    }
    if (wanted)
      PostToMain([done = std::move(req.done), h = req.handle, status, n = std::move(name)] {
        done(h, status, n);
      });
  }
}
}  // namespace

int ReverseLookupStatus(int gaiResult, int err) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_MEMORY:
    case EAI_OVERFLOW:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      return err ? WinsockFromErrno(err) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

int StartReverseLookup(const std::string& address, ReverseLookupDone done) {
  std::string normal = NormalIpText(address);
  if (normal.empty()) return 0;
  Resolver& r = State();
  int handle;
  bool full;
  {
    std::lock_guard lk(r.mu);
    handle = ++r.lastHandle;
    if (handle <= 0) handle = r.lastHandle = 1;
    full = r.queue.size() >= kMaxQueuedLookups;
    if (!full) {
      r.queue.push_back({handle, std::move(normal), std::move(done)});
      if (r.threads < kResolverThreads) {
        ++r.threads;
        std::thread(ThreadMain).detach();
      }
    }
  }
  if (full) {
    PostToMain([done = std::move(done), handle] { done(handle, WSAENOBUFS, std::string()); });
    return handle;
  }
  r.cv.notify_one();
  return handle;
}

void CancelReverseLookup(int handle) {
  if (handle <= 0) return;
  Resolver& r = State();
  std::lock_guard lk(r.mu);
  if (r.running.erase(handle)) return;
  for (auto it = r.queue.begin(); it != r.queue.end(); ++it)
    if (it->handle == handle) {
      r.queue.erase(it);
      return;
    }
}

void SetReverseLookupFnForTest(ReverseLookupFn fn) {
  Resolver& r = State();
  std::lock_guard lk(r.mu);
  r.fn = std::move(fn);
}

size_t PendingReverseLookups() {
  Resolver& r = State();
  std::lock_guard lk(r.mu);
  return r.queue.size() + r.running.size();
}

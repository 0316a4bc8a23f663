// Reverse name look-up of IPv4 and IPv6 addresses off the event loop: requests queue
// for a few resolver threads that call getnameinfo with NI_NAMEREQD (an
// address without a name is an error, never its own digits); each result is
// posted to the main thread. The threads touch no server state.
#pragma once
#include <functional>
#include <string>

// Status numbers of a finished look-up (0 is success), as Winsock names them.
enum : int {
  WSAENETDOWN = 10050,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// Requests waiting for a resolver thread; more are refused with WSAENOBUFS.
inline constexpr size_t kMaxQueuedLookups = 1024;

// Runs on the main thread with the request handle, the status and, on
// success, the name.
using ReverseLookupDone = std::function<void(int handle, int status, const std::string& name)>;

// Starts looking up the name of a numeric IPv4 or IPv6 address. Returns the
// request handle (> 0, never reused in a run), or 0 when the text is
// neither (done is then never called). done runs once on the main
// thread unless the request is cancelled first; a full queue completes at
// once with WSAENOBUFS.
int StartReverseLookup(const std::string& address, ReverseLookupDone done);
// Cancels a request: a queued one is dropped, a running one's answer is
// thrown away. Unknown or finished handles are ignored. Callable any time.
void CancelReverseLookup(int handle);
// The status number of a getnameinfo result (err is errno for EAI_SYSTEM).
int ReverseLookupStatus(int gaiResult, int err);

// What resolves one address (its NormalIpText form) into name; returns a
// status number. Tests replace it (null restores getnameinfo).
using ReverseLookupFn = std::function<int(const std::string& address, std::string& name)>;
void SetReverseLookupFnForTest(ReverseLookupFn fn);
// Requests queued or running (tests).
size_t PendingReverseLookups();

// The I/O threads: a few threads that each run an event loop of their own.
// Data connections move to one of them while their bytes move; everything
// else stays on the main event loop (event_loop.h). Started once at start-up
// and joined at the exit, both from the main thread.
#pragma once
#include <functional>

namespace boost::asio {
class io_context;
}

// The number of threads a setting asks for: -1 (or below) one per core
// less one, at least one; 0 none; n as given.
int IoThreadsFor(int setting);
// Allows up to count threads (none for count <= 0) and starts the first;
// the others start when a connection finds every running one busy.
void StartIoThreads(int count);
// Stops the loops and joins the threads; what is still queued on them is
// dropped.
void StopIoThreads();
// Threads allowed (0: the I/O threads are off).
int IoThreadCount();
// Whether the process may run on more than one core (read at the start):
// only then does an I/O thread run beside the main thread, not in its turn.
bool IoThreadsBesideMain();
// The least busy thread (fewest connections taken and not released), a new
// one while all are busy and the count allows; the caller releases it with
// ReleaseIoThread when its connection is done.
int AcquireIoThread();
void ReleaseIoThread(int index);
// The event loop of thread index.
boost::asio::io_context& IoThreadContext(int index);
// Runs fn on thread index; callable from any thread.
void PostToIoThread(int index, std::function<void()> fn);

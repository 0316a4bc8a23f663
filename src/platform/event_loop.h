// The process's one event loop. Every socket, timer and signal of the server
// runs its handlers on the thread that runs this io_context.
#pragma once
#include <functional>

namespace boost::asio {
class io_context;
}

// The io_context of the process (created on first use, never destroyed).
boost::asio::io_context& IoContext();
// Runs fn on the event loop thread; callable from any thread.
void PostToMain(std::function<void()> fn);

// The process-wide io_context.
#include "platform/event_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

// PostToMain queues its work on the single io_context that IoContext builds with concurrency hint
// 1.
boost::asio::io_context& IoContext() {
  static auto* ctx = new boost::asio::io_context(1);
  return *ctx;
}

void PostToMain(std::function<void()> fn) {
  boost::asio::post(IoContext(), std::move(fn));
}

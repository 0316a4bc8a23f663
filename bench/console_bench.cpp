// Console push cost with many busy users: 1,000 fake users each change state
// once a second (10 changes every 10 ms) for a fixed time while browser tabs
// (WebSocket clients on their own threads) read the pushes. Prints the
// WebSocket bytes per second per tab and the main thread's CPU share.
//   console_bench [seconds=10] [users=1000] [tabs=3]
#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "console/console_server.h"
#include "console/fake_core.h"  // tests/console
#include "log/log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

// Runs a console server on a fake core and measures what its pushes cost, with server, load and
// clients in one process. The loop thread runs io, which carries both the server and the Load
// timer, while each tab reads on its own thread and adds to shared atomic counters. When the time
// is up, Load records its CPU use and raises stop, which the tabs check between reads and main
// polls. Main then takes the totals, joins the tabs, shuts the server down on its own loop and
// prints the rates.
static double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int users = argc > 2 ? std::atoi(argv[2]) : 1000;
  int tabs = argc > 3 ? std::atoi(argv[3]) : 3;
  auto dir = std::filesystem::temp_directory_path() / ("vireo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  asio::io_context io;
  g_pLog = new CSystemLog(SettingsIni());
  FakeCore core;
  core.GoOnline();
  for (int i = 0; i < users; ++i)
    core.AddUser(fmt::format("user{:04} [user{:04}@example.org]", i, i), "Idle");
  ConsoleServer server(io, core.Actions(), core.Core());
  std::string error;
  // Port 0 lets the system choose a free port, so the real one is known only after Start succeeds.
  if (!server.Start("127.0.0.1:0", error, false)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  uint16_t port = server.Port();

  // Browser tabs: a session cookie each, then a WebSocket read loop.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0}, messages{0};
  std::vector<std::thread> readers;
  std::string token = server.Token();
  // Started after the server, because run() returns at once when io has no work.
  std::thread loop([&] { io.run(); });
  for (int t = 0; t < tabs; ++t) {
    readers.emplace_back([&] {
      asio::io_context cio;
      beast::tcp_stream s(cio);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      namespace http = beast::http;
      http::request<http::string_body> req{http::verb::get, "/?token=" + token, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      http::write(s, req);
      beast::flat_buffer b;
      http::response<http::string_body> res;
      http::read(s, b, res);
      std::string cookie(res[http::field::set_cookie]);
      // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b".
      cookie = cookie.substr(0, cookie.find(';'));
      s.close();
      beast::websocket::stream<beast::tcp_stream> ws(cio);
      beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
      // Set before the handshake, since the decorator adds its headers to the upgrade request.
      ws.set_option(
          beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
            r.set(http::field::cookie, cookie);
            r.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
          }));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
      while (!stop) {
        beast::flat_buffer mb;
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(1));
        beast::error_code ec;
        ws.read(mb, ec);
        if (ec == beast::error::timeout) continue;
        if (ec) break;
        // Counts message payload, without the WebSocket frame headers.
        received += mb.size();
        ++messages;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the tabs get their state
  // Baselines to subtract, so that traffic from connecting does not count as load.
  uint64_t startBytes = received, startMsgs = messages;

  // The load: every 10 ms, users/100 users change state and the counters refresh.
  struct Load {
    asio::steady_timer timer;
    FakeCore& core;
    int users, seconds;
    std::atomic<bool>& stop;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The clock is per thread, so Load must be constructed on the thread that runs Tick.
    double cpuStart = ThreadCpuSeconds(), cpu = 0;
    long next = 1, round = 0, changes = 0;
    void Tick() {
      static const char* kStates[] = {"Idle", "Download", "Upload", "Hold"};
      if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
        // Stored before stop is set, so main sees the final value once it sees stop. Returning
        // without rearming the timer ends the load.
        cpu = ThreadCpuSeconds() - cpuStart;
        stop = true;
        return;
      }
      // With 1000 users this is 10 changes per tick. Below 200 users it stays at 1, so 50 users
      // each change twice a second.
      for (int i = 0; i < std::max(1, users / 100); ++i) {
        // Ids run from 1 to users. Adding round moves a user on at each pass: user 1 gets Download
        // in round 0, then Upload in round 1.
        core.SetState(next, kStates[(next + round) % 4]);
        if (++next > users) next = 1, ++round;
        ++changes;
      }
      core.Refresh();
      // Counts from the previous expiry, not from now, so a late tick does not lower the average
      // rate.
      timer.expires_at(timer.expiry() + std::chrono::milliseconds(10));
      timer.async_wait([this](boost::system::error_code) { Tick(); });
    }
  };
  std::unique_ptr<Load> load;
  // Posted so that the timer, the core and the first CPU reading are all handled on the loop
  // thread.
  asio::post(io, [&] {
    load.reset(new Load{asio::steady_timer(io), core, users, seconds, stop});
    load->timer.expires_after(std::chrono::milliseconds(10));
    load->timer.async_wait([&](boost::system::error_code) { load->Tick(); });
  });
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken before the joins, so messages that arrive while the tabs wind down are mostly left out.
  uint64_t bytes = received - startBytes, msgs = messages - startMsgs;
  for (auto& r : readers) r.join();
  // Stop runs on the loop thread like the server's other work, and io.stop() then lets run()
  // return for the join.
  asio::post(io, [&] {
    server.Stop();
    io.stop();
  });
  loop.join();

  std::printf("console push benchmark (%u cores)\n", std::thread::hardware_concurrency());
  std::printf("%-28s %d\n", "users", users);
  std::printf("%-28s %d\n", "tabs", tabs);
  std::printf("%-28s %d\n", "seconds", seconds);
  std::printf("%-28s %.0f\n", "state changes / s", double(load->changes) / seconds);
  std::printf("%-28s %.0f\n", "WebSocket messages / s / tab", double(msgs) / seconds / tabs);
  std::printf("%-28s %.0f\n", "WebSocket bytes / s / tab", double(bytes) / seconds / tabs);
  // This is the thread running io, not the one printing: 0.5 CPU seconds over 10 s give 5 %.
  std::printf("%-28s %.2f %%\n", "main thread CPU", 100.0 * load->cpu / seconds);
  // Leaves the directory before deleting it.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}

// A scrape of /metrics with 10,000 users online (connections without
// sockets, in every state): the main thread's time for the figures and
// their text alone, and for whole scrapes over HTTP with the bearer token
// (one keep-alive connection from a client thread; the main thread's CPU
// time per scrape, and the client's latency at p50 and p99).
//   bench_metrics [scrapes=5000] [users=10000]
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "console/console_core.h"
#include "console/console_metrics.h"
#include "console/console_server.h"
#include "control/user_sock.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/event_loop.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int users = argc > 2 ? std::atoi(argv[2]) : 10000;
  auto dir = std::filesystem::temp_directory_path() / ("vireo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  InstallSubsystems();
  g_pLog = new CSystemLog(SettingsIni());
  const int states[] = {US_PRELOGIN, US_LOGIN, US_IDLE, US_IDLE, US_IDLE, US_HOLD, US_DOWNLOAD,
                        US_UPLOAD};
  for (int i = 0; i < users; ++i) (new CUserSock)->SetState(states[i % 8]);
  g_Server.online = true;
  ConsoleCore core = DirectCore();

  // The figures and their text, on this (the main) thread.
  std::vector<double> us;
  size_t bytes = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < scrapes; ++i) bytes = MetricsText(core.metrics()).size();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count() /
                 scrapes);
  }
  std::sort(us.begin(), us.end());

  // Whole scrapes over HTTP, served by the main thread's loop.
  g_Service.metricsToken = "bench-token";
  ConsoleServer server(IoContext(), ConsoleActions{}, core);
  std::string error;
  if (!server.Start("127.0.0.1:0", error, false)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const uint16_t port = server.Port();
  std::vector<double> latency;
  std::thread client([&] {
    asio::io_context cio;
    beast::tcp_stream s(cio);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::flat_buffer buf;
    for (int i = 0; i < scrapes; ++i) {
      http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      req.set(http::field::authorization, "Bearer bench-token");
      auto t0 = std::chrono::steady_clock::now();
      http::write(s, req);
      http::response<http::string_body> res;
      http::read(s, buf, res);
      latency.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (res.result_int() != 200) {
        std::fprintf(stderr, "scrape answered %d\n", res.result_int());
        break;
      }
    }
    beast::error_code ec;
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    asio::post(IoContext(), [] { IoContext().stop(); });
  });
  double cpu0 = ThreadCpuSeconds();
  auto work = asio::make_work_guard(IoContext());
  IoContext().run();
  double cpu = ThreadCpuSeconds() - cpu0;
  client.join();
  std::sort(latency.begin(), latency.end());
  auto at = [&](double q) { return latency.empty() ? 0.0 : latency[size_t(q * (latency.size() - 1))]; };

  std::printf("metrics scrape, %u cores, %d users online, %zu-byte page\n",
              std::thread::hardware_concurrency(), users, bytes);
  std::printf("| what | figure |\n|---|---|\n");
  std::printf("| figures + text on the main thread (median of 5 x %d) | %.2f us |\n", scrapes,
              us[2]);
  std::printf("| whole HTTP scrape: main thread CPU per scrape | %.2f us |\n",
              cpu * 1e6 / std::max<size_t>(latency.size(), 1));
  std::printf("| whole HTTP scrape: client latency p50 / p99 | %.1f / %.1f us |\n", at(0.5),
              at(0.99));
  server.Stop();
  std::error_code ec;
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir, ec);
  return 0;
}

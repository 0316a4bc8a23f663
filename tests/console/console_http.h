// Test helpers: a console server on an ephemeral loopback port, run on its
// own thread, and a small blocking HTTP/WebSocket client for it.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console/console_server.h"

// Runs a console server's loop on a thread of its own and talks to it over real loopback sockets
// from the test's thread. Request opens a connection, sends one request and reads one reply, whose
// status stays 0 if reading fails. ConsoleClient logs in through Request and keeps the port,
// cookie and CSRF value that its later calls send. WsClient takes port and cookie from such a
// client, so ConsoleClient::Open has to succeed first.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Exceptions are off, so a body that is not JSON gives a discarded value and the parse does not
  // throw.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The server's loop on a thread; Run executes code on it and waits.
class ServerThread {
 public:
  boost::asio::io_context io;
  // The guard keeps io.run() from returning while nothing is queued. The thread is the last
  // member, so io and the guard exist before it starts.
  explicit ServerThread() : m_Guard(io.get_executor()), m_Thread([this] { io.run(); }) {}
  // stop() makes run() return even if handlers are still pending, and the join must finish before
  // io is destroyed.
  ~ServerThread() {
    m_Guard.reset();
    io.stop();
    m_Thread.join();
  }
  template <class F>
  auto Run(F&& f) -> decltype(f()) {
    // The packaged task hands the result of f, or an exception it throws, to the waiting caller.
    // Never call Run from the loop's own thread: get() would block the thread that has to execute
    // the task.
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    boost::asio::post(io, [&] { task(); });
    return fut.get();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Guard;
  std::thread m_Thread;
};

// One request on a fresh connection. headers: name -> value.
inline HttpReply Request(uint16_t port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {},
                         const std::string& body = "") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // Set before the caller's headers, so a test can replace Host with a value of its own.
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 64u << 20 is 67,108,864 bytes (64 MiB), above Beast's default limit for responses.
  p.body_limit(64u << 20);
  beast::error_code ec;
  http::read(s, buf, p, ec);
  HttpReply r;
  // Only a failed read ends here; connect and write are given no error code and throw.
  if (ec) return r;
  auto res = p.release();
  r.status = res.result_int();
  for (auto& f : res) {
    std::string name(f.name_string());
    // Lower case lets callers look up "set-cookie" however the server spelled it. If a header is
    // repeated, the last value stays.
    for (auto& c : name) c = static_cast<char>(tolower(c));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

// A logged-in browser: the token exchanged for the cookie, the CSRF value read.
struct ConsoleClient {
  uint16_t port = 0;
  std::string cookie, csrf, client;

  bool Open(uint16_t p, const std::string& token) {
    port = p;
    HttpReply r = Request(port, "GET", "/?token=" + token);
    if (r.status != 303) return false;
    std::string sc = r.headers["set-cookie"];
    // Only the name=value pair goes back to the server: "a=b; HttpOnly" becomes "a=b".
    cookie = sc.substr(0, sc.find(';'));
    // Get sends the stored port and cookie, so both must be set by now.
    csrf = Get("/api/session").Json().value("csrf", "");
    return !csrf.empty();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  HttpReply Get(const std::string& target) const {
    return Request(port, "GET", target, {{"Cookie", cookie}, {"X-Vireo-Client", client}});
  }
  HttpReply Post(const std::string& target, const nlohmann::json& body) const {
    return PostRaw(target, body.dump());
  }
  // Sends the body as given, so a test can post text that is not valid JSON.
  HttpReply PostRaw(const std::string& target, const std::string& body) const {
    return Request(port, "POST", target,
                   {{"Cookie", cookie},
                    {"X-Vireo-CSRF", csrf},
                    {"Origin", Origin()},
                    {"X-Vireo-Client", client},
                    {"Content-Type", "application/json"}},
                   body);
  }
};

// A page's WebSocket.
class WsClient {
 public:
  bool Open(const ConsoleClient& c, const std::string& origin = "") {
    namespace beast = boost::beast;
    m_Ws = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(m_Io);
    beast::get_lowest_layer(*m_Ws).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), c.port));
    std::string org = origin.empty() ? c.Origin() : origin;
    // The decorator adds the headers to the upgrade request, so it must be installed before the
    // handshake.
    m_Ws->set_option(
        beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
          req.set(beast::http::field::cookie, c.cookie);
          req.set(beast::http::field::origin, org);
        }));
    beast::error_code ec;
    m_Ws->handshake("127.0.0.1:" + std::to_string(c.port), "/api/ws", ec);
    return !ec;
  }
  // The next message, or null after timeoutMs.
  nlohmann::json Next(int timeoutMs = 3000) {
    namespace beast = boost::beast;
    beast::get_lowest_layer(*m_Ws).expires_after(std::chrono::milliseconds(timeoutMs));
    beast::flat_buffer b;
    beast::error_code ec;
    m_Ws->read(b, ec);
    if (ec) return nullptr;
    return nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
  }
  // Whether the server closes the socket within timeoutMs; messages before are skipped.
  bool ClosedWithin(int timeoutMs) {
    namespace beast = boost::beast;
    bool closed = false;
    beast::flat_buffer b;
    // Removes the deadline that an earlier Next left on the stream, which would otherwise end the
    // asynchronous read.
    beast::get_lowest_layer(*m_Ws).expires_never();
    std::function<void()> next = [&] {
      b.clear();
      m_Ws->async_read(b, [&](beast::error_code ec, size_t) {
        // An aborted read comes from the cancel below and does not count as closing; any other
        // error does. After a message the next read is started.
        if (ec) closed = ec != boost::asio::error::operation_aborted;
        else next();
      });
    };
    next();
    // A context that ran out of work in an earlier call stays stopped until it is restarted.
    m_Io.restart();
    m_Io.run_for(std::chrono::milliseconds(timeoutMs));
    // A read is still pending. It is cancelled and its handler run to completion here, because the
    // handler refers to locals that end with this method.
    if (!closed) {
      beast::get_lowest_layer(*m_Ws).cancel();
      m_Io.restart();
      m_Io.run();
    }
    return closed;
  }
  // Messages until one of the type arrives (bounded); null when none came.
  nlohmann::json Until(const std::string& type, int maxMessages = 50) {
    // Messages of other types are dropped, so a later call cannot find them.
    for (int i = 0; i < maxMessages; ++i) {
      nlohmann::json j = Next();
      if (j.is_null()) return j;
      if (j.value("type", "") == type) return j;
    }
    return nullptr;
  }

 private:
  // Declared before the stream, so that it outlives it.
  boost::asio::io_context m_Io;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> m_Ws;
};

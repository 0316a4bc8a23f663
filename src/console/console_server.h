// The web console's HTTP and WebSocket server on the main io_context. It
// serves the built front end, the JSON API under /api/ and a WebSocket
// (/api/ws) that pushes every change of the console model.
//
// Access: a random token made per run is printed as a URL and written to
// console.token (mode 0600) in the working directory; the token is
// exchanged for a session cookie (HttpOnly, SameSite=Strict) and the
// browser is sent on to a URL without it. Every request's Host must be one
// of the console's own names; every /api/ request needs the session (401
// before routing); every state change also needs the session's CSRF header
// and a matching Origin; the WebSocket checks Origin. Without a session only
// a page telling how to open the console and the static assets are served,
// and /metrics (the Prometheus page) to a request whose bearer token is the
// "Metrics Token" of section [Service].
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "console/console_actions.h"
#include "console/console_core.h"

namespace boost::asio {
class io_context;
}
class ConsoleApi;

class ConsoleServer {
 public:
  // The server uses io for everything; nothing runs before Start. actions
  // reach the lifecycle, core the server below the console.
  ConsoleServer(boost::asio::io_context& io, ConsoleActions actions, ConsoleCore core);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Listens on "ADDR:PORT" (an IPv4 address or "localhost"; port 0 picks a
  // free port), makes the token and writes console.token. A loopback
  // address (127.0.0.0/8) serves plain HTTP, any other HTTPS with the
  // server's TLS context. With announce, prints the URL on stdout. False
  // with a message when the address cannot be parsed or bound, or is not
  // loopback while TLS is off.
  bool Start(const std::string& address, std::string& error, bool announce = true);
  // Closes the listener and every connection; removes console.token.
  void Stop();

  uint16_t Port() const;
  const std::string& Token() const;
  // "http://ADDR:PORT/?token=TOKEN" ("https://" over TLS).
  std::string Url() const;
  // "http://" or "https://".
  std::string Scheme() const;

  // Tells every open page that the server has stopped (sent at once).
  void ServerStopped();
  // Pushes pending model changes now instead of at the next push tick.
  void FlushNow();

  ConsoleApi& Api();
  // Bytes queued on WebSockets since start (for the benchmark).
  uint64_t WebSocketBytes() const;
  // Connections open now (HTTP and WebSocket).
  int OpenConnections() const;

  // Longest time changes wait before they are pushed.
  static constexpr int kPushMillis = 100;
  // Time a connection has for each request until one of its requests shows
  // a live session (afterwards 30 seconds); then it is closed.
  static constexpr int kUntrustedRequestSeconds = 5;
  // Time a new HTTPS connection has for its TLS handshake.
  static constexpr int kHandshakeSeconds = 10;

  // Tests: the loopback address ip is treated as a remote one (HTTPS).
  static void TreatAsRemoteForTests(const std::string& ip);

 private:
  struct Impl;
  std::shared_ptr<Impl> m;
};

// Beast HTTP and WebSocket transport of the web console, with its access rules.
#include "console/console_server.h"

#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "console/console_api.h"
#include "console/console_assets.h"
#include "console/console_http_fields.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/tls.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTokenFile = "console.token";
constexpr const char* kCookie = "vireo_session";
constexpr size_t kBodyLimit = 256 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kWsQueueLimit = 8u << 20;  // a page that reads nothing is closed beyond this
constexpr int kMaxConnections = 256;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

constexpr const char* kHowToOpen =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>VIREO console</title></head>"
    "<body><h1>VIREO console</h1><p>This console opens only with the address that the server "
    "printed when it started. The same access token is in the file <code>console.token</code> "
    "in the server's working directory: open <code>http://HOST:PORT/?token=TOKEN</code> with "
    "it.</p></body></html>";

constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; media-src 'self' blob:; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action "
    "'self'";

bool SameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A connection's stream: plain HTTP on loopback, HTTPS elsewhere.
using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;
template <class S>
constexpr bool kSecure = std::is_same_v<S, SecureStream>;

std::string g_RemoteForTests;  // an address the loopback check treats as remote

// Closes the socket under any of the streams at once.
template <class S>
void CloseSocket(S& stream, tcp::socket::shutdown_type how) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream).socket();
  sock.shutdown(how, ec);
  sock.close(ec);
}
}  // namespace

struct ConsoleServer::Impl : std::enable_shared_from_this<ConsoleServer::Impl> {
  struct WsBase;
  template <class S>
  struct WsSession;
  template <class S>
  struct HttpSession;

  asio::io_context& io;
  ConsoleApi api;
  tcp::acceptor acceptor;
  asio::steady_timer pushTimer;
  bool pushArmed = false;
  bool running = false;
  std::string token, ip;
  uint16_t port = 0;
  std::set<std::string> hosts, origins;
  std::map<uint64_t, std::weak_ptr<WsBase>> sockets;
  uint64_t nextSocket = 1;
  uint64_t wsBytes = 0;
  int connections = 0;
  bool secure = false;  // HTTPS with the server's certificate
  // The asio view of the server's TLS context, made again when the server's
  // context is replaced (a certificate reload).
  std::unique_ptr<asio::ssl::context> ssl;
  void* sslSource = nullptr;

  Impl(asio::io_context& context, ConsoleActions actions, ConsoleCore core)
      : io(context),
        api(Console(), std::move(actions), std::move(core)),
        acceptor(context),
        pushTimer(context) {}

  void Accept();
  void Serve(tcp::socket sock);
  asio::ssl::context* SslContext();
  void SchedulePush();
  void Push();
  void Broadcast(const std::string& text);
  Response Reply(const Request& req, http::status status, const std::string& type,
                 std::string body) const;
};

// What the server does with an open page's WebSocket, whatever its stream.
struct ConsoleServer::Impl::WsBase {
  uint64_t id;
  std::string sessionId, clientId;
  explicit WsBase(uint64_t socketId) : id(socketId), clientId(RandomHex(8)) {}
  virtual ~WsBase() = default;
  virtual void Send(std::shared_ptr<const std::string> msg) = 0;
  virtual void Close() = 0;
};

// One WebSocket of a page: a bounded queue of outgoing messages.
template <class S>
struct ConsoleServer::Impl::WsSession : WsBase, std::enable_shared_from_this<WsSession<S>> {
  std::shared_ptr<Impl> server;
  websocket::stream<S> ws;
  beast::flat_buffer in;
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t queued = 0;
  bool writing = false, closed = false;

  WsSession(std::shared_ptr<Impl> s, S&& stream, uint64_t socketId)
      : WsBase(socketId), server(std::move(s)), ws(std::move(stream)) {}

  void Start(Request req) {
    beast::get_lowest_layer(ws).expires_never();
    auto opt = websocket::stream_base::timeout::suggested(beast::role_type::server);
    opt.idle_timeout = std::chrono::seconds(90);
    opt.keep_alive_pings = true;
    ws.set_option(opt);
    ws.read_message_max(4096);
    ws.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Closed();
      self->server->sockets[self->id] = self;
      self->Send(std::make_shared<const std::string>(console_text::Hello(self->clientId)));
      self->Send(std::make_shared<const std::string>(self->server->api.StateText()));
      self->Read();
    });
  }

  void Read() {
    ws.async_read(in, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Closed();
      self->in.consume(self->in.size());
      // A page's keep-alive: its session stays fresh while it is open.
      if (!self->server->api.FindSession(self->sessionId, MonoNow())) return self->Close();
      self->Read();
    });
  }

  void Send(std::shared_ptr<const std::string> msg) override {
    if (closed) return;
    if (queued + msg->size() > kWsQueueLimit) {
      LogMsg(LOG_WARNING, "Console: closing a page that does not read its updates.");
      return Close();
    }
    queued += msg->size();
    server->wsBytes += msg->size();
    queue.push_back(std::move(msg));
    if (!writing) Write();
  }

  void Write() {
    writing = true;
    ws.text(true);
    auto msg = queue.front();  // kept alive by the handler while the write runs
    ws.async_write(asio::buffer(*msg),
                   [self = this->shared_from_this(), msg](beast::error_code ec, size_t) {
                     self->writing = false;
                     if (ec) return self->Closed();
                     if (self->closed) return;
                     self->queued -= msg->size();
                     self->queue.pop_front();
                     if (!self->queue.empty()) self->Write();
                   });
  }

  void Close() override {
    if (closed) return;
    CloseSocket(ws, tcp::socket::shutdown_both);
    Closed();
  }

  void Closed() {
    if (closed) return;
    closed = true;
    queue.clear();
    queued = 0;
    if (server->sockets.erase(id)) server->api.ClientClosed(sessionId, clientId);
  }

  ~WsSession() { --server->connections; }
};

// One HTTP connection with keep-alive; upgrades to a WebSocket on /api/ws.
template <class S>
struct ConsoleServer::Impl::HttpSession : std::enable_shared_from_this<HttpSession<S>> {
  std::shared_ptr<Impl> server;
  S stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool upgraded = false;
  // Until a request shows a live session the connection gets only a short
  // time for each request, so idle sockets cannot hold the connection cap.
  bool trusted = false;
  bool answered = false;  // the current request has its response

  template <class... A>
  HttpSession(std::shared_ptr<Impl> s, A&&... args)
      : server(std::move(s)), stream(std::forward<A>(args)...) {}

  ~HttpSession() {
    if (!upgraded) --server->connections;
  }

  // HTTPS begins with the handshake, which has a time limit of its own.
  void Start() {
    if constexpr (kSecure<S>) {
      beast::get_lowest_layer(stream).expires_after(
          std::chrono::seconds(ConsoleServer::kHandshakeSeconds));
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self = this->shared_from_this()](beast::error_code ec) {
                               if (ec) return CloseSocket(self->stream, tcp::socket::shutdown_both);
                               self->Read();
                             });
    } else {
      Read();
    }
  }

  void Read() {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    parser->header_limit(kHeaderLimit);
    answered = false;
    beast::get_lowest_layer(stream).expires_after(
        trusted ? kHttpTimeout : std::chrono::seconds(ConsoleServer::kUntrustedRequestSeconds));
    http::async_read(
        stream, buffer, *parser, [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec == http::error::body_limit || ec == http::error::header_limit) {
            Request r;
            r.version(11);
            return self->Send(
                self->server->Reply(r, http::status::payload_too_large, "application/json",
                                    console_text::Error("The request is too large.")),
                true);
          }
          if (ec) return self->Shutdown();
          self->Guarded(self->parser->release());
        });
  }

  void Send(Response res, bool close = false) {
    answered = true;
    if (close) res.keep_alive(false);
    auto sp = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    http::async_write(stream, *sp,
                      [self = this->shared_from_this(), sp](beast::error_code ec, size_t) {
                        if (ec || !sp->keep_alive()) return self->Shutdown();
                        self->Read();
                      });
  }

  // The end of the connection; HTTPS sends its close_notify first (for a
  // short time at most).
  void Shutdown() {
    if constexpr (kSecure<S>) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        CloseSocket(self->stream, tcp::socket::shutdown_both);
      });
    } else {
      CloseSocket(stream, tcp::socket::shutdown_send);
    }
  }

  Response Error(const Request& req, http::status st, const std::string& text) {
    return server->Reply(req, st, "application/json", console_text::Error(text));
  }

  // The request boundary: whatever escapes is logged and answered with 500.
  void Guarded(Request req) {
    std::string target(req.target().substr(0, 200));
    std::string what;
    try {
      return OnRequest(std::move(req));
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    for (char& c : target)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    LogMsg(LOG_ERROR, "ConsoleServer: the request " + target + " failed: " + what);
    if (answered) return Shutdown();
    Request r;
    r.version(11);
    Send(server->Reply(r, http::status::internal_server_error, "application/json",
                       console_text::Error("The request failed on the server.")),
         true);
  }

  void OnRequest(Request req) {
    Impl& s = *server;
    std::string host(req[http::field::host]);
    if (!s.hosts.count(host))
      return Send(s.Reply(req, http::status::forbidden, "text/plain; charset=utf-8",
                          "This host name is not one of the console's.\n"),
                  true);
    std::string_view target = req.target();
    size_t qm = target.find('?');
    std::string path(target.substr(0, qm));
    auto query = qm == std::string_view::npos ? std::map<std::string, std::string>()
                                              : ParseQuery(target.substr(qm + 1));
    time_t now = MonoNow();  // session ages only

    if (path == "/" && query.count("token")) {
      if (!SameSecret(query["token"], s.token)) {
        LogMsg(LOG_SECURITY, "Console: a request with a wrong access token was refused.");
        return Send(s.Reply(req, http::status::forbidden, "text/html; charset=utf-8", kHowToOpen));
      }
      // A browser that has a live session keeps it: its tabs share the one
      // cookie, so a new session would leave the open tabs with a CSRF value
      // that no longer matches it.
      ConsoleSession* cs = s.api.FindSession(CookieValue(req[http::field::cookie], kCookie), now);
      if (!cs) cs = &s.api.NewSession(now);
      Response r = s.Reply(req, http::status::see_other, "text/plain; charset=utf-8", "");
      r.set(http::field::location, "/");
      r.set(http::field::set_cookie, std::string(kCookie) + "=" + cs->id +
                                         "; Path=/; HttpOnly; SameSite=Strict" +
                                         (s.secure ? "; Secure" : ""));
      return Send(std::move(r));
    }

    if (path == "/metrics") return Scrape(std::move(req), now);

    ConsoleSession* session =
        s.api.FindSession(CookieValue(req[http::field::cookie], kCookie), now);
    if (session) trusted = true;
    bool isApi = path.rfind("/api/", 0) == 0;
    if (!isApi) return Static(req, path, session != nullptr);
    if (!session)
      return Send(Error(req, http::status::unauthorized,
                        "No console session: open the console with its address."));

    if (path == "/api/ws") {
      std::string origin(req[http::field::origin]);
      if (!websocket::is_upgrade(req) || !s.origins.count(origin) || !session->authorised)
        return Send(Error(req, http::status::forbidden, "WebSocket refused."), true);
      upgraded = true;
      auto ws = std::make_shared<WsSession<S>>(server, std::move(stream), s.nextSocket++);
      ws->sessionId = session->id;
      ws->Start(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::post)
      return Send(Error(req, http::status::method_not_allowed, "Method not allowed."));
    ApiRequest ar;
    ar.method = req.method() == http::verb::post ? "POST" : "GET";
    ar.path = path.substr(5);
    // A command that changes anything comes from the console's own page.
    const ApiRoute* route = FindConsoleRoute(ar.method, ar.path);
    if (route && route->ChangesState()) {
      if (!s.origins.count(std::string(req[http::field::origin])))
        return Send(Error(req, http::status::forbidden, "Origin refused."));
      if (!SameSecret(std::string(req["X-Vireo-CSRF"]), session->csrf))
        return Send(Error(req, http::status::forbidden, "Missing or wrong CSRF header."));
    }
    ar.query = std::move(query);
    ar.body = std::move(req.body());
    ar.clientId = std::string(req["X-Vireo-Client"]).substr(0, 64);
    beast::error_code ec;
    ar.peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec).address().to_string();
    auto reqHead = std::make_shared<Request>(std::move(req));
    s.api.Handle(*session, ar, [self = this->shared_from_this(), reqHead](ApiReply r) {
      self->Send(self->server->Reply(*reqHead, static_cast<http::status>(r.status), r.contentType,
                                     std::move(r.body)));
    });
  }

  // /metrics: the route "metrics" for a console session, or without one for
  // a request whose bearer token is the "Metrics Token" (compared in
  // constant time; a wrong one is refused and logged).
  void Scrape(Request req, time_t now) {
    Impl& s = *server;
    if (req.method() != http::verb::get)
      return Send(Error(req, http::status::method_not_allowed, "Method not allowed."));
    ApiRequest ar;
    ar.method = "GET";
    ar.path = "metrics";
    beast::error_code ec;
    ar.peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec).address().to_string();
    std::string auth(req[http::field::authorization]);
    std::string cookie(req[http::field::cookie]);
    auto head = std::make_shared<Request>(std::move(req));
    auto done = [self = this->shared_from_this(), head](ApiReply r) {
      self->Send(self->server->Reply(*head, static_cast<http::status>(r.status), r.contentType,
                                     std::move(r.body)));
    };
    if (!auth.empty()) {
      const std::string& expected = g_Service.metricsToken;
      if (expected.empty() || !SameSecret(BearerToken(auth), expected)) {
        LogMsg(LOG_SECURITY, "Console: a metrics request with a wrong bearer token was refused.");
        Response r = Error(*head, http::status::unauthorized, "Wrong bearer token.");
        r.set(http::field::www_authenticate, "Bearer");
        return Send(std::move(r));
      }
      trusted = true;
      return s.api.HandleBearer(ar, done);
    }
    ConsoleSession* session = s.api.FindSession(CookieValue(cookie, kCookie), now);
    if (!session)
      return Send(Error(*head, http::status::unauthorized,
                        "No console session: open the console with its address."));
    trusted = true;
    s.api.Handle(*session, ar, done);
  }

  void Static(const Request& req, const std::string& path, bool hasSession) {
    Impl& s = *server;
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return Send(
          s.Reply(req, http::status::method_not_allowed, "text/plain", "Method not allowed.\n"));
    bool isAsset = path.rfind("/assets/", 0) == 0;
    if (!hasSession && !isAsset) {
      auto st = path == "/" ? http::status::ok : http::status::unauthorized;
      return Send(s.Reply(req, st, "text/html; charset=utf-8", kHowToOpen));
    }
    const ConsoleAsset* a = FindConsoleAsset(path == "/" ? "/index.html" : path);
    if (!a) return Send(s.Reply(req, http::status::not_found, "text/plain", "Not found.\n"));
    bool gzip = a->gzData && AcceptsGzip(req[http::field::accept_encoding]);
    Response r = s.Reply(req, http::status::ok, a->contentType,
                         gzip ? std::string(reinterpret_cast<const char*>(a->gzData), a->gzSize)
                              : std::string(reinterpret_cast<const char*>(a->data), a->size));
    r.set(http::field::cache_control, isAsset ? "public, max-age=31536000, immutable" : "no-cache");
    if (a->gzData) r.set(http::field::vary, "Accept-Encoding");
    if (gzip) r.set(http::field::content_encoding, "gzip");
    Send(std::move(r));
  }
};

Response ConsoleServer::Impl::Reply(const Request& req, http::status status,
                                    const std::string& type, std::string body) const {
  Response r{status, req.version() ? req.version() : 11};
  r.set(http::field::server, "VIREO console");
  r.set(http::field::content_type, type);
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("X-Frame-Options", "DENY");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy", kCsp);
  r.keep_alive(req.keep_alive());
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

void ConsoleServer::Impl::Accept() {
  acceptor.async_accept([self = this->shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (!self->running) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly, not in a busy loop.
      auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::seconds(1));
      t->async_wait([self, t](beast::error_code) {
        if (self->running) self->Accept();
      });
      return;
    }
    if (self->connections >= kMaxConnections) {
      beast::error_code ignore;
      sock.close(ignore);
    } else {
      ++self->connections;
      self->Serve(std::move(sock));
    }
    self->Accept();
  });
}

void ConsoleServer::Impl::Serve(tcp::socket sock) {
  if (!secure)
    return std::make_shared<HttpSession<PlainStream>>(shared_from_this(), std::move(sock))->Start();
  asio::ssl::context* ctx = SslContext();
  if (!ctx) {
    beast::error_code ignore;
    sock.close(ignore);
    --connections;
    return;
  }
  std::make_shared<HttpSession<SecureStream>>(shared_from_this(), PlainStream(std::move(sock)),
                                              *ctx)
      ->Start();
}

asio::ssl::context* ConsoleServer::Impl::SslContext() {
  const auto& current = ServerTlsContext();
  if (current && current->Native() != sslSource) {
    auto* native = static_cast<SSL_CTX*>(current->Native());
    SSL_CTX_up_ref(native);  // the asio context frees its reference
    ssl = std::make_unique<asio::ssl::context>(native);
    sslSource = native;
  }
  return ssl.get();
}

void ConsoleServer::Impl::SchedulePush() {
  if (pushArmed || !running) return;
  pushArmed = true;
  pushTimer.expires_after(std::chrono::milliseconds(kPushMillis));
  pushTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    self->pushArmed = false;
    if (!ec) self->Push();
  });
}

void ConsoleServer::Impl::Push() {
  std::string delta = api.TakeDeltaText();
  if (!delta.empty()) Broadcast(delta);
  auto spies = api.SpyUpdates();
  if (spies.empty()) return;
  for (auto& [id, w] : sockets)
    if (auto ws = w.lock())
      for (auto& [client, text] : spies)
        if (client == ws->clientId) ws->Send(std::make_shared<const std::string>(text));
}

void ConsoleServer::Impl::Broadcast(const std::string& text) {
  auto msg = std::make_shared<const std::string>(text);
  std::vector<std::shared_ptr<WsBase>> live;
  for (auto& [id, w] : sockets)
    if (auto ws = w.lock()) live.push_back(ws);
  for (auto& ws : live) ws->Send(msg);
}

ConsoleServer::ConsoleServer(asio::io_context& io, ConsoleActions actions, ConsoleCore core)
    : m(std::make_shared<Impl>(io, std::move(actions), std::move(core))) {}

ConsoleServer::~ConsoleServer() {
  Stop();
}

bool ConsoleServer::Start(const std::string& address, std::string& error, bool announce) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "The console address must be ADDR:PORT.";
    return false;
  }
  std::string ip = address.substr(0, colon), portText = address.substr(colon + 1);
  if (ip == "localhost") ip = "127.0.0.1";
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(ip, ec);
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (ec || portText.empty() || *end || port < 0 || port > 65535) {
    error = "The console address \"" + address + "\" cannot be read.";
    return false;
  }
  // Loopback may stay plain HTTP; any other address only over HTTPS.
  bool secure = !addr.is_loopback() || ip == g_RemoteForTests;
  if (secure && (!g_Tls.enable || !ServerTlsContext())) {
    error = "The console listens only on a loopback address (127.x.x.x) until it speaks TLS.";
    return false;
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  m->acceptor.open(ep.protocol(), ec);
  if (!ec) m->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m->acceptor.bind(ep, ec);
  if (!ec) m->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "The console cannot listen on " + address + ": " + ec.message();
    beast::error_code ignore;
    m->acceptor.close(ignore);
    return false;
  }
  m->ip = ip;
  m->secure = secure;
  if (secure) m->SslContext();
  m->port = m->acceptor.local_endpoint().port();
  m->token = RandomHex(32);
  std::string p = std::to_string(m->port);
  m->hosts = {ip + ":" + p, "localhost:" + p, "127.0.0.1:" + p};
  m->origins.clear();
  for (auto& h : m->hosts) m->origins.insert(Scheme() + h);

  // Replaced whole with mode 0600, whatever an older file's mode was.
  FsReplaceOptions tokenOpt;
  tokenOpt.perm = 0600;
  if (!FsReplaceFile(kTokenFile, m->token + "\n", tokenOpt))
    LogMsg(LOG_ERROR, "ConsoleServer: Unable to write console.token.");

  std::weak_ptr<Impl> weak = m;
  m->api.Feed().onDirty = [weak] {
    if (auto s = weak.lock()) s->SchedulePush();
  };
  m->api.broadcast = [weak](const std::string& text) {
    if (auto s = weak.lock()) s->Broadcast(text);
  };
  m->api.runLater = [weak](int ms, std::function<void()> f) {
    auto s = weak.lock();
    if (!s) return;
    auto t = std::make_shared<asio::steady_timer>(s->io, std::chrono::milliseconds(ms));
    // The server (and its API) lives until the timer has run.
    t->async_wait([t, s, f = std::move(f)](beast::error_code) { f(); });
  };
  m->api.onStopped = [weak] {
    if (auto s = weak.lock()) s->Broadcast(console_text::Stopped());
  };
  // The pages of an ended session are closed; they find the session gone
  // (401) when they try to reconnect and say so.
  m->api.onSessionEnded = [weak](const std::string& id) {
    auto s = weak.lock();
    if (!s) return;
    auto sockets = s->sockets;
    for (auto& [n, w] : sockets)
      if (auto ws = w.lock(); ws && ws->sessionId == id) ws->Close();
  };
  m->running = true;
  m->Accept();
  if (announce) {
    std::printf("Console: %s\n", Url().c_str());
    std::fflush(stdout);
  }
  return true;
}

void ConsoleServer::Stop() {
  if (!m->running) return;
  m->running = false;
  beast::error_code ec;
  m->acceptor.close(ec);
  m->pushTimer.cancel();
  auto sockets = m->sockets;
  for (auto& [id, w] : sockets)
    if (auto ws = w.lock()) ws->Close();
  m->api.Feed().onDirty = nullptr;
  FsRemoveFile(kTokenFile);
}

uint16_t ConsoleServer::Port() const {
  return m->port;
}
const std::string& ConsoleServer::Token() const {
  return m->token;
}
std::string ConsoleServer::Scheme() const {
  return m->secure ? "https://" : "http://";
}
std::string ConsoleServer::Url() const {
  return Scheme() + m->ip + ":" + std::to_string(m->port) + "/?token=" + m->token;
}

void ConsoleServer::ServerStopped() {
  m->Push();
  m->Broadcast(console_text::Stopped());
}

void ConsoleServer::FlushNow() {
  m->Push();
}
ConsoleApi& ConsoleServer::Api() {
  return m->api;
}
uint64_t ConsoleServer::WebSocketBytes() const {
  return m->wsBytes;
}
void ConsoleServer::TreatAsRemoteForTests(const std::string& ip) {
  g_RemoteForTests = ip;
}
int ConsoleServer::OpenConnections() const {
  return m->connections;
}

// Fuzzes the console's JSON command handlers behind the transport over a
// stand-in core with the built-in accounts. Two kinds of input:
//  - routed (first byte even): the next byte picks a route of the API's
//    table, then one byte per field of that route picks what the field
//    holds (absent, a text, an integer, true/false, null, a list, an object,
//    a fraction) with texts and numbers taken from the bytes that follow;
//    after a line feed comes JSON for the route's object and list fields.
//    Every route is reached with typed garbage, with the dialogs (the
//    examiner on a small tree) held open by a long-lived session so that
//    their commands run.
//  - raw (first byte odd): "path\nquery\nbody" of any bytes, GET or POST by
//    the first byte's second bit.
// Inputs holding "/" or ".." are skipped: the commands write report,
// message and settings files where their values say, and the drive table
// keeps DOS paths inside the target's directory.
// Every reply must be a status with a JSON body (or a file the API serves),
// never 500, and the handler must answer exactly once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/account.h"
#include "console/console_api.h"
#include "console/fake_core.h"  // tests/console
#include "log/log.h"
#include "platform/drives.h"
#include "platform/ini_file.h"
#include "core/settings.h"
#include "vfs/vfs.h"

using nlohmann::json;

namespace {

struct World {
  FakeCore core;
  ConsoleApi* api = nullptr;
  std::string held;  // the session that keeps the dialogs open
  World() {
    char tmpl[] = "/tmp/vireo-fuzz-console-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
    std::string error;
    if (!Drives().Load(std::string("c=") + tmpl, error)) std::abort();
    g_pLog = new CSystemLog(CIniFile(kSettingsFile));
    CreateBuiltinAccounts();
    // A small tree for the examiner.
    for (const char* d : {"pub", "pub/sub"}) mkdir(d, 0755);
    for (const char* f : {"pub/a.txt", "pub/sub/b.txt"}) close(open(f, O_CREAT | O_WRONLY, 0644));
    if (!StartVfSys("c:\\pub")) std::abort();
    core.vfs = true;
    ConsoleCore direct = core.Core();
    // Argon2id under the sanitizers takes seconds a run; the hash is not what is fuzzed here.
    direct.hashPassword = [](const std::string&, std::function<void(std::string)> done) {
      done("$argon2id$v=19$m=8,t=1,p=1$fuzz$fuzz");
    };
    api = new ConsoleApi(core.model, core.Actions(), std::move(direct));
    core.AddUser("anonymous [a@b.c]", "Idle");
    core.AddUser("demo", "Download");
    ConsoleSession& s = api->NewSession(1000);
    s.authorised = true;
    held = s.id;
  }
  // The long-lived session with every dialog it can hold open.
  ConsoleSession& Held() {
    ConsoleSession* s = api->FindSession(held, 1000);
    if (!s) std::abort();
    for (const char* d : {"options", "logoptions", "messages", "accounts", "examiner"})
      if (api->DialogOwner(d).empty())
        Call(*s, "POST", "dialog/open", json{{"name", d}, {"mode", 4}}.dump());
    return *s;
  }
  void Call(ConsoleSession& s, const std::string& method, const std::string& path,
            const std::string& body, std::map<std::string, std::string> query = {}) {
    ApiRequest req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.body = body;
    req.clientId = "tab1";
    req.peer = "127.0.0.1";
    int answers = 0;
    api->Handle(s, req, [&](ApiReply r) {
      ++answers;
      if (r.status < 100 || r.status > 599 || r.status == 500) std::abort();
      if (r.contentType == "application/json" && !json::accept(r.body)) std::abort();
    });
    if (answers != 1) std::abort();
  }
};

// Splits "k=v&k=v" into a map.
std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    m[std::string(kv.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

// Bytes taken one by one from the input; zero once it is used up.
struct Bytes {
  std::string_view in;
  uint8_t Next() {
    if (in.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  std::string Take(size_t n) {
    std::string s(in.substr(0, n));
    in.remove_prefix(s.size());
    return s;
  }
};

// A value of the kind picked by k; tail is JSON for objects and lists.
json Value(uint8_t k, Bytes& b, const json& tail) {
  switch (k % 8) {
    case 1:
      return b.Take(b.Next() % 24);
    case 2: {
      int64_t n = 0;
      std::string raw = b.Take(8);
      std::memcpy(&n, raw.data(), raw.size());
      return (k & 0x80) ? json(static_cast<int64_t>(static_cast<int8_t>(n))) : json(n);
    }
    case 3:
      return (k & 0x10) != 0;
    case 4:
      return nullptr;
    case 5:
      return tail.is_array() ? tail : json::array({tail});
    case 6:
      return tail.is_object() ? tail : json{{"x", tail}};
    case 7:
      return 0.5;
  }
  return json();  // absent
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty() || in.find('/') != std::string_view::npos ||
      in.find("..") != std::string_view::npos)
    return 0;
  bool raw = in[0] & 1;
  in.remove_prefix(1);
  if (!raw) {
    size_t nl = in.find('\n');
    Bytes b{in.substr(0, nl)};
    json tail =
        nl == std::string_view::npos ? json() : json::parse(in.substr(nl + 1), nullptr, false);
    if (tail.is_discarded()) tail = std::string(in.substr(nl + 1, 64));
    const auto& routes = ConsoleRoutes();
    const ApiRoute& route = routes[b.Next() % routes.size()];
    if (std::strcmp(route.path, "exit") == 0) return 0;  // ends the fake core's world
    json fields = json::object();
    for (const ApiField& f : route.fields) {
      uint8_t k = b.Next();
      if (k % 8 != 0) fields[f.key] = Value(k, b, tail);
    }
    std::map<std::string, std::string> query;
    if (std::string(route.method) == "GET") {
      std::string q = b.Take(32);  // the commands read one of these
      for (const char* k : {"path", "text", "id", "kind", "tab"}) query[k] = q;
    }
    std::string body = fields.dump(-1, ' ', false, json::error_handler_t::replace);
    if (body.find('/') != std::string::npos || body.find("..") != std::string::npos) return 0;
    w.Call(w.Held(), route.method, route.path, body, std::move(query));
  } else {
    size_t nl = in.find('\n');
    std::string path(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    nl = in.find('\n');
    auto query = Query(in.substr(0, nl));
    std::string body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
    if (path == "exit") return 0;
    ConsoleSession& s = w.api->NewSession(1000);
    s.authorised = true;
    w.Call(s, (data[0] & 2) ? "POST" : "GET", path, body, std::move(query));
    w.api->ClientClosed(s.id, "tab1");
    w.api->EndSession(s.id);
  }
  w.api->SpyUpdates();
  if (g_pLog) g_pLog->FlushLog();
  return 0;
}

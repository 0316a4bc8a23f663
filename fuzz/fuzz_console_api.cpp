// Fuzzes the console's JSON command handlers behind the transport: an
// authorised session sends any method, command path, query and body to the
// API over a stand-in core. Every reply must be a status with a JSON body
// (or a file the API serves) and the handler must answer exactly once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/console_api.h"
#include "console/fake_core.h"  // tests/console
#include "log/log.h"
#include "platform/ini_file.h"
#include "server/settings.h"

namespace {

struct World {
  FakeCore core;
  ConsoleApi* api = nullptr;
  World() {
    char tmpl[] = "/tmp/vireo-fuzz-console-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
    g_pLog = new CSystemLog(CIniFile(kSettingsFile));
    api = new ConsoleApi(core.model, core.Actions());
    core.AddUser("anonymous [a@b.c]", "Idle");
    core.AddUser("demo", "Download");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "path\nquery\nbody"; the first byte's low bit picks GET or POST.
  if (in.empty()) return 0;
  ApiRequest req;
  req.method = (in[0] & 1) ? "POST" : "GET";
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  req.path = std::string(in.substr(0, nl));
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  nl = in.find('\n');
  req.query = Query(in.substr(0, nl));
  req.body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
  req.clientId = "tab1";
  if (req.path == "exit") return 0;  // ends the fake core's world
  ConsoleSession& s = w.api->NewSession(1000);
  s.authorised = true;
  int answers = 0;
  w.api->Handle(s, req, [&](ApiReply r) {
    ++answers;
    if (r.status < 100 || r.status > 599) std::abort();
    if (r.contentType == "application/json" && !nlohmann::json::accept(r.body)) std::abort();
  });
  if (answers > 1) std::abort();
  w.api->SpyUpdates();
  w.api->ClientClosed(s.id, "tab1");
  w.api->EndSession(s.id);
  if (g_pLog) g_pLog->FlushLog();
  return 0;
}

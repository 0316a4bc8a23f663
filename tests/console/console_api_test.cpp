// The console over real HTTP on loopback: the access rules, every command's
// effect on the model, the settings and the core hooks, the dialogs'
// modality, the administrator login and the WebSocket pushes.
#include "console/console_api.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <set>

#include "accounts/account.h"
#include "accounts/password.h"
#include "console_http.h"
#include "fake_core.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/tls.h"
#include "reports/account_reports.h"
#include "support/site_dir.h"

using nlohmann::json;

namespace {
// The content of a gzip stream; empty when it is not one.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}
}  // namespace

class ConsoleHttp : public ::testing::Test {
 protected:
  TempSite site;
  ServerThread loop;
  FakeCore core;
  std::unique_ptr<ConsoleServer> server;
  uint16_t port = 0;
  ConsoleClient browser;

  void SetUp() override {
    g_Options = OptionsTab{};
    g_SiteAuth = DefaultSiteAuth();
    g_Console = ConsoleValues{};
    loop.Run([&] {
      Console().ClearUserRows();
      Console().ClearLogWindow();
      Console().SetSortColumn(0);
      Console().SetServiceMenus(true, false);
      Console().EnableOfflineSwitches(false, false);
      g_pLog = new CSystemLog(SettingsIni());
      server = std::make_unique<ConsoleServer>(loop.io, core.Actions(), core.Core());
      std::string error;
      EXPECT_TRUE(server->Start("127.0.0.1:0", error, false)) << error;
      port = server->Port();
    });
    ASSERT_TRUE(browser.Open(port, Token()));
  }
  void TearDown() override {
    loop.Run([&] {
      server.reset();
      delete g_pLog;
      g_pLog = nullptr;
      Console().ClearUserRows();
    });
  }
  std::string Token() {
    return loop.Run([&] { return server->Token(); });
  }
  std::string Ini() { return site.Read(kSettingsFile); }
};

TEST_F(ConsoleHttp, RefusesRequestsThatBreakTheAccessRules) {
  std::string origin = browser.Origin();
  struct Case {
    const char* what;
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {"api without session", "GET", "/api/state", {}, "", 401},
      {"api with a made-up cookie",
       "GET",
       "/api/state",
       {{"Cookie", "vireo_session=abc"}},
       "",
       401},
      {"wrong token", "GET", "/?token=00", {}, "", 403},
      {"foreign Host", "GET", "/", {{"Host", "evil.example:80"}}, "", 403},
      {"rebinding Host",
       "GET",
       "/api/state",
       {{"Host", "evil.example:" + std::to_string(port)}, {"Cookie", browser.cookie}},
       "",
       403},
      {"no CSRF header",
       "POST",
       "/api/clearlog",
       {{"Cookie", browser.cookie}, {"Origin", origin}},
       "{}",
       403},
      {"wrong CSRF header",
       "POST",
       "/api/clearlog",
       {{"Cookie", browser.cookie}, {"Origin", origin}, {"X-Vireo-CSRF", "x"}},
       "{}",
       403},
      {"forged Origin",
       "POST",
       "/api/clearlog",
       {{"Cookie", browser.cookie},
        {"Origin", "http://evil.example"},
        {"X-Vireo-CSRF", browser.csrf}},
       "{}",
       403},
      {"no Origin",
       "POST",
       "/api/clearlog",
       {{"Cookie", browser.cookie}, {"X-Vireo-CSRF", browser.csrf}},
       "{}",
       403},
      {"page without session", "GET", "/index.html", {}, "", 401},
      {"method", "DELETE", "/api/state", {{"Cookie", browser.cookie}}, "", 405},
  };
  for (auto& c : cases) {
    HttpReply r = Request(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << c.what;
  }
  // Without a session the start page only says how to open the console.
  HttpReply r = Request(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("console.token"), std::string::npos);
  EXPECT_EQ(r.body.find("<script"), std::string::npos);

  // Bad bodies of a valid session.
  EXPECT_EQ(browser.PostRaw("/api/values", std::string(300 * 1024, ' ')).status, 413);
  HttpReply bad = browser.PostRaw("/api/values", "{\"CK_PORT\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"], "Malformed JSON.");
  EXPECT_EQ(browser.PostRaw("/api/values", "[1]").status, 400);
  EXPECT_EQ(browser.Post("/api/nosuchcommand", json::object()).status, 404);
  EXPECT_EQ(browser.Get("/api/nosuchthing").status, 404);

  // The WebSocket wants the session and the console's own Origin.
  WsClient ws;
  EXPECT_FALSE(ws.Open(browser, "http://evil.example"));
  ConsoleClient stranger = browser;
  stranger.cookie = "vireo_session=abc";
  WsClient ws2;
  EXPECT_FALSE(ws2.Open(stranger));
}

TEST_F(ConsoleHttp, TokenBecomesASessionCookieAndPagesAreCachedRight) {
  HttpReply r = Request(port, "GET", "/?token=" + Token());
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers["location"], "/");
  std::string cookie = r.headers["set-cookie"];
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find(Token()), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat("console.token", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(site.Read("console.token"), Token() + "\n");

  HttpReply page = browser.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(page.headers["content-type"].find("text/html"), std::string::npos);
  size_t at = page.body.find("/assets/");
  if (at != std::string::npos) {  // the built front end (absent with the placeholder)
    std::string asset = page.body.substr(at, page.body.find('"', at) - at);
    HttpReply a = Request(port, "GET", asset);  // assets need no session
    EXPECT_EQ(a.status, 200) << asset;
    EXPECT_NE(a.headers["cache-control"].find("immutable"), std::string::npos);
  }
  EXPECT_EQ(browser.Get("/no-such-file").status, 404);
}

TEST_F(ConsoleHttp, SystemAttributesWriteAllSixKeysAndRefuseBadValues) {
  HttpReply r = browser.Post("/api/values", {{"CK_PORT", 2121},
                                             {"CK_IPNAME", "ftp.local"},
                                             {"CK_MAXUSERS", 5},
                                             {"CK_MAXANON", 2},
                                             {"CK_NOLOGIN", true},
                                             {"CK_NOANON", false}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::string ini = Ini();
  for (auto kv : {"CK_PORT=2121", "CK_IPNAME=ftp.local", "CK_MAXUSERS=5", "CK_MAXANON=2",
                  "CK_NOLOGIN=1", "CK_NOANON=0"})
    EXPECT_NE(ini.find(kv), std::string::npos) << kv;
  for (json bad : {json{{"CK_PORT", 0}}, json{{"CK_PORT", 70000}}, json{{"CK_MAXUSERS", -1}}}) {
    HttpReply b = browser.Post("/api/values", bad);
    EXPECT_EQ(b.status, 422) << bad;
    EXPECT_FALSE(b.Json()["error"].get<std::string>().empty());
  }
  EXPECT_EQ(Ini(), ini);
  EXPECT_EQ(loop.Run([] { return g_Console.port; }), 2121);
}

TEST_F(ConsoleHttp, SystemAttributesShowTheCertificateFingerprint) {
  WsClient before;
  ASSERT_TRUE(before.Open(browser));
  EXPECT_EQ(before.Until("state")["values"]["tlsFingerprint"], "");
  std::string cert, key, error;
  ASSERT_TRUE(MakeSelfSignedCertificate("console.test", cert, key, error)) << error;
  ASSERT_TRUE(FsWriteWholeFile("fp-cert.pem", cert, 0600) &&
              FsWriteWholeFile("fp-key.pem", key, 0600));
  auto ctx = CTlsContext::Load("fp-cert.pem", "fp-key.pem", false, error);
  ASSERT_TRUE(ctx) << error;
  loop.Run([&] { ServerTlsContext() = ctx; });
  WsClient after;
  ASSERT_TRUE(after.Open(browser));
  EXPECT_EQ(after.Until("state")["values"]["tlsFingerprint"], ctx->Fingerprint());
  loop.Run([] { ServerTlsContext().reset(); });
}

TEST_F(ConsoleHttp, GoingOfflineAndExitAskFirstWhenUsersAreOnline) {
  loop.Run([&] {
    core.GoOnline();
    core.AddUser("bob");
  });
  HttpReply r = browser.Post("/api/service", json::object());
  EXPECT_EQ(r.Json()["needsConfirmation"], true);
  EXPECT_EQ(r.Json()["question"], "There are user(s) online. Do you want to shutdown anyway?");
  EXPECT_TRUE(loop.Run([&] { return core.online; }));
  r = browser.Post("/api/service", {{"confirmed", true}});
  EXPECT_EQ(r.Json()["ok"], true);
  EXPECT_FALSE(loop.Run([&] { return core.online; }));
  browser.Post("/api/service", json::object());  // the same command goes online again
  EXPECT_TRUE(loop.Run([&] { return core.online; }));

  WsClient ws;
  ASSERT_TRUE(ws.Open(browser));
  loop.Run([&] { core.AddUser("eve"); });
  EXPECT_EQ(browser.Post("/api/exit", json::object()).Json()["needsConfirmation"], true);
  r = browser.Post("/api/exit", {{"confirmed", true}});
  EXPECT_EQ(r.Json()["stopped"], true);
  EXPECT_FALSE(ws.Until("stopped").is_null());
  EXPECT_EQ(loop.Run([&] { return core.calls; }),
            (std::vector<std::string>{"offline", "online", "exit"}));
}

TEST_F(ConsoleHttp, UserCommandsReachTheCore) {
  long h = loop.Run([&] { return core.AddUser("bob [bob@example.org]", "Idle"); });
  long other = loop.Run([&] { return core.AddUser("eve", "Idle"); });
  struct Case {
    const char* cmd;
    json body;
    const char* message;  // the operator's message box, or null for success
  } cases[] = {
      {"kill", {{"handle", 0}}, "Failed to retrieve user handle."},
      {"spy", {{"handle", 0}}, "You must select a user to spy on."},
      {"spy", {{"handle", 999}}, "Failed to get the handle number."},
      {"message", {{"handle", 0}, {"text", "hi"}}, "Failed to retrieve user handle."},
      {"edit", {{"handle", h}, {"name", " [x]"}}, "Failed to retrieve user handle."},
      {"message", {{"handle", h}, {"text", "to bob"}}, nullptr},
      {"message", {{"handle", h}, {"all", true}, {"text", "to all"}}, nullptr},
      {"kill", {{"handle", other}, {"denyIp", true}, {"disableAccount", false}}, nullptr},
  };
  for (auto& c : cases) {
    json r = browser.Post(std::string("/api/") + c.cmd, c.body).Json();
    if (c.message)
      EXPECT_EQ(r["message"], c.message) << c.cmd << c.body;
    else
      EXPECT_EQ(r["ok"], true) << c.cmd << r;
  }
  auto calls = loop.Run([&] { return core.calls; });
  EXPECT_EQ(calls, (std::vector<std::string>{"msg " + std::to_string(h) + " to bob", "msg 0 to all",
                                             "kick " + std::to_string(other) + " 1 0"}));
  EXPECT_EQ(loop.Run([&] { return Console().RowCount(); }), 1u);

  json xm = browser.Post("/api/xmits", {{"handle", h}}).Json();
  EXPECT_EQ(xm["title"], "File xmit history for the current session");
  // Edit opens the account window with the user's name shown.
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
    CreateUser("bob", UG_USER)->m_Uncommitted = false;
  });
  json edit = browser.Post("/api/edit", {{"handle", h}, {"name", "bob [bob@example.org]"}}).Json();
  EXPECT_EQ(edit["view"]["name"], "bob");
  EXPECT_EQ(edit["view"]["mode"], 0);
  browser.Post("/api/dialog/close", {{"name", "accounts"}});
  loop.Run([] { FreeAllAccounts(); });
}

TEST_F(ConsoleHttp, SpyWindowFollowsItsUser) {
  long h = loop.Run([&] { return core.AddUser("bob", "Idle"); });
  WsClient ws;
  ASSERT_TRUE(ws.Open(browser));
  json hello = ws.Until("hello");
  browser.client = hello["client"];
  json r = browser.Post("/api/spy", {{"handle", h}}).Json();
  ASSERT_EQ(r["ok"], true);
  for (auto key : {"title", "user", "vfsys", "dos", "command", "idleTime", "pending", "ipNumber",
                   "ipName", "controlTls", "dataTls", "transfers"})
    EXPECT_TRUE(r["spy"].contains(key)) << key;
  loop.Run([&] { core.SetState(h, "Download"); });
  json spy = ws.Until("spy");
  EXPECT_EQ(spy["spy"]["transfers"][0], "big.iso 1024 KB Download");
  loop.Run([&] {
    core.RemoveUser(h);
    core.model.SpyChanged(h);
  });
  EXPECT_EQ(ws.Until("spy")["spy"]["gone"], true);
  EXPECT_EQ(loop.Run([&] { return core.calls; }),
            (std::vector<std::string>{"spy " + std::to_string(h) + " 1"}));
}

TEST_F(ConsoleHttp, VirtualFileSystemSwitchesLogAndSort) {
  EXPECT_EQ(browser.Post("/api/dialog/open", {{"name", "examiner"}}).Json()["message"],
            "Virtual file system is not running.");
  browser.Post("/api/vfs/restart", json::object());
  browser.Post("/api/vfs/flush", json::object());
  browser.Post("/api/vfs/stop", json::object());
  EXPECT_EQ(loop.Run([&] { return core.calls; }),
            (std::vector<std::string>{"vfs restart", "vfs flush", "vfs stop"}));

  EXPECT_EQ(browser.Post("/api/switches", {{"whenReady", true}}).status, 409);
  loop.Run([] { Console().EnableOfflineSwitches(true, true); });
  EXPECT_EQ(browser.Post("/api/switches", {{"whenReady", true}, {"andExit", true}}).status, 200);
  EXPECT_TRUE(loop.Run([] { return Console().GoOfflineWhenReady() && Console().AndExit(); }));

  loop.Run([] { Console().AddLogLine("a line", 50); });
  browser.Post("/api/clearlog", json::object());
  EXPECT_TRUE(loop.Run([] { return Console().LogLines().empty(); }));
  EXPECT_EQ(browser.Post("/api/sort", {{"column", 3}}).status, 200);
  EXPECT_EQ(browser.Post("/api/sort", {{"column", 4}}).status, 422);
  EXPECT_EQ(loop.Run([] { return Console().SortColumn(); }), 3);

  json about = browser.Get("/api/about").Json();
  EXPECT_EQ(about["memory"], "4096 KB");
  EXPECT_EQ(about["disk"], "1234 KB Free on c:");
  EXPECT_NE(browser.Get("/api/macros").Json()["text"].get<std::string>().find("[$user]"),
            std::string::npos);
}

TEST_F(ConsoleHttp, OptionsSheetIsModalAppliesRulesAndWritesBothSections) {
  loop.Run([] { g_Options.vfsReadThrough = 1; });
  ConsoleClient other;
  ASSERT_TRUE(other.Open(port, Token()));
  json open = browser.Post("/api/dialog/open", {{"name", "options"}}).Json();
  ASSERT_EQ(open["ok"], true);
  EXPECT_EQ(open["classes"], json::array({"Anonymous", "Sysadmin", "User"}));
  HttpReply busy = other.Post("/api/dialog/open", {{"name", "options"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Json()["error"], "This dialog is open in another console session.");
  EXPECT_EQ(other.Post("/api/options", {{"options", json::object()}}).status, 409);

  json o = open["options"];
  o["Go Online"] = 0;
  o["Protect Console"] = 1;
  o["Minimize on startup"] = 1;
  o["VfSys Read Trough"] = 0;
  o["Server Name"] = "Test site";
  o["Advanced mode"] = 1;
  json siteRules = json::array({{{"verb", "KICK"}, {"classes", "Sysadmin;User;"}}});
  EXPECT_EQ(browser.Post("/api/options", {{"options", o}, {"site", siteRules}}).Json()["ok"], true);
  std::string ini = Ini();
  for (auto kv : {"Go Online=0", "Protect Console=0", "Minimize on startup=0",
                  "VfSys Read Trough=1", "Server Name=Test site", "KICK=Sysadmin;User;"})
    EXPECT_NE(ini.find(kv), std::string::npos) << kv;
  EXPECT_TRUE(loop.Run([] { return Console().AdvancedItems(); }));

  // Now free for the other session; Cancel leaves the file alone.
  ASSERT_EQ(other.Post("/api/dialog/open", {{"name", "options"}}).Json()["ok"], true);
  EXPECT_EQ(other.Post("/api/dialog/close", {{"name", "options"}}).status, 200);
  EXPECT_EQ(Ini(), ini);
  EXPECT_EQ(browser.Post("/api/dialog/open", {{"name", "options"}}).Json()["ok"], true);
  json bad = {{"options", {{"Server Priority", 9}}}};
  EXPECT_EQ(browser.Post("/api/options", bad).status, 422);
  EXPECT_EQ(Ini(), ini);
}

TEST_F(ConsoleHttp, NetworkPageWritesItsSectionOnceAndRefusesBadValuesNamingTheSetting) {
  json open = browser.Post("/api/dialog/open", {{"name", "options"}}).Json();
  ASSERT_EQ(open["ok"], true);
  json n = open["network"];
  EXPECT_EQ(n["Ban Window"], 600);
  EXPECT_EQ(n["Passive Ports"], "");
  struct Bad {
    const char* key;
    json value;
    const char* named;
  } bad[] = {
      {"Passive Ports", "50100-50000", "Passive Ports: The range \"50100-50000\" is inverted"},
      {"Passive Ports", "50000-50100, 50050-50200", "overlap"},
      {"Passive Address", "10.0.0.0/8=10.1.2.3; 10.0.0.0/33=1.2.3.4", "Passive Address:"},
      {"Proxy Protocol From", "10.0.0.1; nonsense", "Proxy Protocol From: \"nonsense\""},
      {"Ban Threshold", "1001", "Ban Threshold: Please enter an integer between 0 and 1000."},
      {"Max Connections Per IP", "many", "Max Connections Per IP"},
      {"IO Threads", -2, "IO Threads: Please enter an integer between -1 and 256."},
  };
  std::string before = Ini();
  for (const Bad& b : bad) {
    json sent = n;
    sent[b.key] = b.value;
    HttpReply r = browser.Post("/api/options", {{"network", sent}});
    EXPECT_GE(r.status, 400) << b.key;
    EXPECT_NE(r.Json().value("error", "").find(b.named), std::string::npos) << r.body;
    EXPECT_EQ(Ini(), before) << b.key;
  }
  n["Passive Ports"] = "50000-50100,60000";
  n["Passive Address"] = "10.0.0.0/8=10.1.2.3; *=203.0.113.5";
  n["Proxy Protocol From"] = "127.0.0.1;10.0.0.0/8";
  n["Max Connections Per IP"] = "8";  // as typed into the field
  n["Ban Threshold"] = 5;
  n["Keepalive"] = 0;
  n["IO Threads"] = 0;
  EXPECT_EQ(browser.Post("/api/options", {{"network", n}}).Json()["ok"], true);
  std::string ini = Ini();
  for (auto kv :
       {"Passive Ports=50000-50100,60000", "Passive Address=10.0.0.0/8=10.1.2.3; *=203.0.113.5",
        "Proxy Protocol From=127.0.0.1;10.0.0.0/8", "Max Connections Per IP=8", "Ban Threshold=5",
        "Keepalive=0", "IO Threads=0", "Ban Window=600", "IPv6=1"})
    EXPECT_NE(ini.find(kv), std::string::npos) << kv;
  EXPECT_EQ(loop.Run([] { return g_Network.maxConnectionsPerIp; }), 8);
  loop.Run([] { g_Network = NetworkValues{}; });
}

TEST_F(ConsoleHttp, BansAreListedAndLiftedThroughTheCore) {
  core.bans = {{"203.0.113.5", 3, 2, 1900000000, 1700},
               {"2001:db8:1:2::/64", 5, 1, 1900000100, 1800}};
  json list = browser.Get("/api/bans").Json();
  ASSERT_EQ(list["bans"].size(), 2u);
  EXPECT_EQ(list["bans"][0], json({{"address", "203.0.113.5"},
                                   {"score", 3},
                                   {"count", 2},
                                   {"until", 1900000000},
                                   {"seconds", 1700}}));
  EXPECT_EQ(Request(port, "POST", "/api/bans/lift", {{"Cookie", browser.cookie}},
                    R"({"address": "203.0.113.5"})")
                .status,
            403);  // a change needs the CSRF header
  EXPECT_EQ(browser.Post("/api/bans/lift", json::object()).status, 400);
  EXPECT_EQ(browser.Post("/api/bans/lift", {{"address", "203.0.113.5"}}).Json()["ok"], true);
  EXPECT_EQ(browser.Post("/api/bans/lift", {{"address", "203.0.113.5"}}).Json()["message"],
            "This address is not banned.");
  EXPECT_EQ(browser.Get("/api/bans").Json()["bans"].size(), 1u);
}

TEST_F(ConsoleHttp, TlsPageChecksWritesTheSectionAndNamesWhatWaitsForTheNextStart) {
  json open = browser.Post("/api/dialog/open", {{"name", "options"}}).Json();
  json tls = open["tls"];
  EXPECT_EQ(tls["Certificate"], "vireo-cert.pem");
  EXPECT_EQ(tls["Require Session Reuse"], 1);
  EXPECT_EQ(open["tlsRestart"], json::array());
  const std::string before = Ini();
  const struct {
    json change;
    const char* text;
  } bad[] = {
      {{{"Plain Allowed From", "127.0.0.0/8;banana"}},
       "Plain Allowed From: \"banana\" is not an address mask."},
      {{{"Require TLS", 1}}, "Require TLS: TLS must be enabled too (Enable)."},
      {{{"Implicit Port", 65536}}, "Implicit Port: Please enter an integer between 0 and 65535."},
      {{{"Key", " "}}, "Key: please enter a file name."},
      {{{"Certificate", "a\nb"}}, "Certificate: a text of one line, at most 1024 characters."},
  };
  for (const auto& b : bad) {
    json t = tls;
    t.update(b.change);
    HttpReply r = browser.Post("/api/options", {{"tls", t}});
    EXPECT_EQ(r.status, 422) << b.change;
    EXPECT_EQ(r.Json()["error"], b.text) << r.body;
  }
  EXPECT_EQ(Ini(), before);
  json t = tls;
  t.update({{"Enable", 1},
            {"Implicit Port", 990},
            {"Require TLS", 1},
            {"Require Protected Data", 1},
            {"Allow CBC", 1},
            {"Plain Allowed From", "127.0.0.0/8; ::1"}});
  json saved = browser.Post("/api/options", {{"tls", t}}).Json();
  ASSERT_EQ(saved["ok"], true) << saved;
  // No TLS runs in this server: Require TLS waits for the start as well.
  EXPECT_EQ(saved["tlsRestart"],
            json::array({"Enable", "Implicit Port", "Allow CBC", "Require TLS"}));
  std::string ini = Ini();
  for (auto kv : {"[TLS]", "Enable=1", "Implicit Port=990", "Require TLS=1",
                  "Require Protected Data=1", "Plain Allowed From=127.0.0.0/8; ::1",
                  "Certificate=vireo-cert.pem", "Allow Missing Close Notify=1", "Allow CBC=1"})
    EXPECT_NE(ini.find(kv), std::string::npos) << kv;
  TlsValues running = loop.Run([] { return g_Tls; });
  EXPECT_EQ(running.requireProtectedData, 1);  // at once
  EXPECT_EQ(running.plainAllowedFrom, "127.0.0.0/8; ::1");
  EXPECT_EQ(running.enable, 0);
  EXPECT_EQ(running.requireTls, 0);
  // The sheet shows what was saved, and still what waits.
  json again = browser.Post("/api/dialog/open", {{"name", "options"}}).Json();
  EXPECT_EQ(again["tls"], t);
  EXPECT_EQ(again["tlsRestart"], saved["tlsRestart"]);
  loop.Run([] { g_Tls = TlsValues{}; });
}

TEST_F(ConsoleHttp, LogOptionsCheckTheLineLimitAndWriteIsLog) {
  ASSERT_EQ(
      browser.Post("/api/dialog/open", {{"name", "logoptions"}}).Json()["values"]["LK_LOGLINES"],
      50);
  for (int bad : {2, 501}) {
    HttpReply r = browser.Post("/api/logoptions", {{"values", {{"LK_LOGLINES", bad}}}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.Json()["error"], "Please enter an integer between 3 and 500.");
  }
  // The debug question answered "yes": values saved, dialog stays open, dump starts.
  EXPECT_EQ(browser
                .Post("/api/logoptions",
                      {{"values", {{"LK_DBLOGFILE", "ctrl.dump"}}}, {"keepOpen", true}})
                .status,
            200);
  EXPECT_TRUE(site.Exists("ctrl.dump"));
  EXPECT_TRUE(loop.Run([] { return g_pLog->ControlDumpOn(); }));
  EXPECT_EQ(browser.Post("/api/logoptions", {{"values", {{"LK_LOGLINES", 3}, {"LK_DEBUG", true}}}})
                .status,
            200);
  EXPECT_NE(Ini().find("LK_LOGLINES=3"), std::string::npos);
  EXPECT_NE(Ini().find("LK_DBLOGFILE=ctrl.dump"), std::string::npos);
  EXPECT_EQ(browser.Post("/api/logoptions", {{"values", json::object()}}).status, 409);  // closed
}

TEST_F(ConsoleHttp, SystemMessagesLoadPerTabAndWriteTheSelectedFile) {
  site.Write("sysmsg1.txt", "Hello [$user]\n");
  json open = browser.Post("/api/dialog/open", {{"name", "messages"}}).Json();
  ASSERT_EQ(open["tabs"].size(), 11u);
  EXPECT_EQ(open["tabs"][1]["label"], "After File Transfer Stats");
  EXPECT_EQ(open["file"], ".message.ftp.txt");
  json tab = browser.Get("/api/messages/file?tab=3").Json();
  EXPECT_EQ(tab["file"], "sysmsg1.txt");
  EXPECT_EQ(tab["text"], "Hello [$user]\n");
  for (const char* bad : {"11", "x", "", "-1", "3x", "99999999999"})
    EXPECT_EQ(browser.Get(std::string("/api/messages/file?tab=") + bad).status, 400) << bad;
  EXPECT_EQ(browser.Post("/api/messages/save", {{"tab", 3}, {"text", "Welcome!\n"}}).Json()["ok"],
            true);
  EXPECT_EQ(site.Read("sysmsg1.txt"), "Welcome!\n");

  std::filesystem::create_directory(site.Path() + "/sysmsg2.txt");  // cannot be written
  browser.Post("/api/dialog/open", {{"name", "messages"}});
  EXPECT_EQ(browser.Post("/api/messages/save", {{"tab", 4}, {"text", "Bye"}}).Json()["message"],
            "Failed to update file.");
}

// Opening the console address again in the same browser (a second tab) keeps
// the browser's session, so the first tab's CSRF value still matches.
TEST_F(ConsoleHttp, TheAddressOpenedAgainKeepsTheBrowsersSession) {
  HttpReply again = Request(port, "GET", "/?token=" + Token(), {{"Cookie", browser.cookie}});
  EXPECT_EQ(again.status, 303);
  std::string sc = again.headers["set-cookie"], first = browser.cookie;
  browser.cookie = sc.substr(0, sc.find(';'));  // the browser takes the cookie it is given
  EXPECT_EQ(browser.cookie, first);
  EXPECT_EQ(browser.Post("/api/sort", {{"column", 1}}).status, 200);
  EXPECT_EQ(browser.Get("/api/session").Json()["csrf"], browser.csrf);

  ConsoleClient other;  // another browser gets a session of its own
  ASSERT_TRUE(other.Open(port, Token()));
  EXPECT_NE(other.cookie, browser.cookie);
  EXPECT_EQ(browser.Post("/api/sort", {{"column", 0}}).status, 200);
}

// A session dropped beyond the session limit closes its pages' WebSockets at
// once, and the page's next request gets 401.
TEST_F(ConsoleHttp, AnEndedSessionClosesItsPages) {
  WsClient page;
  ASSERT_TRUE(page.Open(browser));
  ASSERT_FALSE(page.Until("state").is_null());
  std::string id = browser.cookie.substr(browser.cookie.find('=') + 1);
  // Makes it the oldest session.
  loop.Run([&] { return server->Api().FindSession(id, MonoNow() - 100) != nullptr; });
  std::vector<ConsoleClient> others(ConsoleApi::kMaxSessions);
  for (auto& c : others) ASSERT_TRUE(c.Open(port, Token()));
  EXPECT_EQ(browser.Get("/api/session").status, 401);
  EXPECT_TRUE(page.ClosedWithin(3000));
  WsClient again;
  EXPECT_FALSE(again.Open(browser));
}

TEST_F(ConsoleHttp, ProtectedConsoleWantsTheAdministratorLogin) {
  loop.Run([] {
    g_Options.protectConsole = 1;
    g_Options.advancedMode = 1;
  });
  ConsoleClient guest;
  ASSERT_TRUE(guest.Open(port, Token()));
  EXPECT_EQ(guest.Get("/api/session").Json()["needsLogin"], true);
  EXPECT_EQ(guest.Get("/api/state").status, 403);
  WsClient ws;
  EXPECT_FALSE(ws.Open(guest));
  EXPECT_EQ(guest.Post("/api/login", {{"user", "root"}, {"password", "wrong"}}).Json()["message"],
            "Password not accepted.");
  EXPECT_EQ(guest.Post("/api/login", {{"user", "joe"}, {"password", "joe"}}).Json()["message"],
            "User must belong in class 'Sysadmin'.");
  EXPECT_EQ(guest.Post("/api/login", {{"user", "root"}, {"password", "secret"}}).Json()["ok"],
            true);
  EXPECT_EQ(guest.Get("/api/state").status, 200);
  EXPECT_EQ(browser.Get("/api/state").status, 200);  // an older session stays open

  ConsoleClient guesser;
  ASSERT_TRUE(guesser.Open(port, Token()));
  HttpReply r;
  for (int i = 0; i < ConsoleApi::kMaxLoginFailures; ++i)
    r = guesser.Post("/api/login", {{"user", "root"}, {"password", "guess"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(guesser.Get("/api/session").status, 401);
  EXPECT_EQ(site.Read("LogFile.txt").find("guess"), std::string::npos);
}

// /metrics: for the console's session (after its login), or for a
// scraper's bearer token when "Metrics Token" is set; nothing else.
TEST_F(ConsoleHttp, MetricsNeedTheSessionOrTheBearerToken) {
  core.AddUser("alice", "Idle");
  HttpReply page = browser.Get("/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(page.body.find(
                "# TYPE vireo_users_online gauge\nvireo_users_online{state=\"prelogin\"} 0\n"
                "vireo_users_online{state=\"login\"} 0\nvireo_users_online{state=\"idle\"} 1\n"),
            std::string::npos)
      << page.body;
  const std::string token = "s3cret-Token_1";
  auto bearer = [&](const std::string& value, const std::string& target = "/metrics") {
    return Request(port, "GET", target, {{"Authorization", value}});
  };
  // Without the setting no bearer token opens it.
  EXPECT_EQ(bearer("Bearer " + token).status, 401);
  loop.Run([&] { g_Service.metricsToken = token; });
  struct Case {
    const char* what;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"the token", "GET", "/metrics", {{"Authorization", "Bearer " + token}}, 200},
      {"any case of the scheme", "GET", "/metrics", {{"Authorization", "bearer  " + token}}, 200},
      {"no session, no token", "GET", "/metrics", {}, 401},
      {"another token", "GET", "/metrics", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"a prefix of it", "GET", "/metrics", {{"Authorization", "Bearer s3cret"}}, 401},
      {"another scheme", "GET", "/metrics", {{"Authorization", "Basic " + token}}, 401},
      {"the token elsewhere", "GET", "/api/state", {{"Authorization", "Bearer " + token}}, 401},
      {"a made-up cookie", "GET", "/metrics", {{"Cookie", "vireo_session=abc"}}, 401},
      {"not a GET", "POST", "/metrics", {{"Authorization", "Bearer " + token}}, 405},
  };
  for (const Case& c : cases) {
    HttpReply r = Request(port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, page.body) << c.what;
    }
  }
  EXPECT_EQ(bearer("Bearer nope").headers["www-authenticate"], "Bearer");
  // A session that has not passed the administrator login gets nothing.
  loop.Run([] {
    g_Options.protectConsole = 1;
    g_Options.advancedMode = 1;
  });
  ConsoleClient guest;
  ASSERT_TRUE(guest.Open(port, Token()));
  EXPECT_EQ(guest.Get("/metrics").status, 403);
  EXPECT_EQ(bearer("Bearer " + token).status, 200);
  loop.Run([] {
    g_Service = ServiceValues{};
    if (g_pLog) g_pLog->FlushLog();
  });
  EXPECT_NE(site.Read("LogFile.txt")
                .find("] Console: a metrics request with a wrong bearer token "
                      "was refused."),
            std::string::npos);
  EXPECT_EQ(site.Read("LogFile.txt").find(token), std::string::npos);
}

TEST_F(ConsoleHttp, WebSocketSendsStateThenChangesToEveryTab) {
  std::vector<std::unique_ptr<WsClient>> tabs;
  for (int i = 0; i < 100; ++i) {
    tabs.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(tabs.back()->Open(browser)) << i;
    ASSERT_EQ(tabs.back()->Until("state")["status"]["word"], "OFFLINE") << i;
  }
  loop.Run([&] {
    core.AddUser("bob", "Idle");
    Console().MessageBox("You are already online.");
  });
  for (auto& t : tabs) {
    json d = t->Until("delta");
    ASSERT_FALSE(d.is_null());
    EXPECT_EQ(d["upsert"][0]["name"], "bob");
    EXPECT_EQ(d["boxes"][0], "You are already online.");
  }
}

TEST_F(ConsoleHttp, APageThatNeverReadsIsClosed) {
  WsClient reader, stuck;
  ASSERT_TRUE(stuck.Open(browser));
  ASSERT_TRUE(reader.Open(browser));
  int before = loop.Run([&] { return server->OpenConnections(); });
  loop.Run([&] {
    for (int i = 0; i < 1000; ++i) core.AddUser("user" + std::to_string(i), "Idle");
    std::string pad(200, 'x');
    for (int round = 0; round < 60; ++round) {  // about 13 MB of updates
      for (auto& [h, u] : core.users)
        Console().UpdateUserRow(h, 0, "00000 " + u.name, pad + std::to_string(round), false);
      server->FlushNow();
    }
  });
  int after = before;
  for (int i = 0; i < 100 && after >= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = loop.Run([&] { return server->OpenConnections(); });
  }
  EXPECT_LT(after, before);
}

TEST_F(ConsoleHttp, ReportsAreServedAsPlainTextAndWrittenToTheirFiles) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  json r = browser.Post("/api/report", {{"name", "access"}}).Json();
  ASSERT_TRUE(r["ok"]) << r;
  HttpReply text = browser.Get(r["report"]["url"].get<std::string>());
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(text.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(text.body, site.Read(kAccessReportFile));
  EXPECT_EQ(text.body, loop.Run([] { return BuildAccessReport(ConsoleLoginSwitches()); }));
  EXPECT_EQ(browser.Get("/api/report/text?id=999").status, 404);

  // A file that cannot be written gives the message and nothing to open.
  std::filesystem::create_directory(site.Path() + "/" + kHomeDirReportFile);
  json failed = browser.Post("/api/report", {{"name", "home"}}).Json();
  EXPECT_EQ(failed["message"], kReportWriteError);
  EXPECT_FALSE(failed.contains("report"));

  json bug = browser.Post("/api/report/bug", {{"form", {{"description", "it broke"}}}}).Json();
  ASSERT_TRUE(bug["ok"]);
  EXPECT_NE(browser.Get(bug["report"]["url"]).body.find("it broke"), std::string::npos);

  // The statistics dialog: definitions saved, listed, run and shown.
  json open = browser.Post("/api/report", {{"name", "statistics"}}).Json();
  json def = open["definition"];
  EXPECT_EQ(def["numberOfUsers"], "10");
  def["name"] = "";
  EXPECT_EQ(browser.Post("/api/report/stat/save", {{"definition", def}}).Json()["message"],
            "Please give the report a name before saving.");
  def["name"] = "weekly";
  def["history"] = 7;
  EXPECT_EQ(browser.Post("/api/report/stat/save", {{"definition", def}}).Json()["definitions"],
            json({"weekly"}));
  json loaded = browser.Post("/api/report/stat/load", {{"name", "weekly"}}).Json();
  EXPECT_EQ(loaded["definition"]["history"], 7);
  json run = browser.Post("/api/report/stat/run", {{"definition", def}}).Json();
  ASSERT_TRUE(run["ok"]) << run;
  EXPECT_NE(browser.Get(run["report"]["url"]).body.find("STATISTICS REPORT  Timeframe 12 months."),
            std::string::npos);
  browser.Post("/api/report/stat/delete", {{"definition", def}});
  EXPECT_FALSE(site.Exists("weekly.srp"));
  loop.Run([] { FreeAllAccounts(); });
}

TEST_F(ConsoleHttp, AccountWindowIsOpenInOneTabAndKeepsPasswordsOut) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  ConsoleClient other = browser;
  other.client = "tab2";
  json v = browser.Post("/api/dialog/open", {{"name", "accounts"}, {"mode", 4}}).Json();
  ASSERT_TRUE(v["ok"]) << v;
  EXPECT_EQ(other.Post("/api/dialog/open", {{"name", "accounts"}}).status, 409);
  EXPECT_EQ(other.Post("/api/accounts/apply", json::object()).status, 409);

  json added = browser.Post("/api/accounts/add", {{"name", "dave"}}).Json();
  EXPECT_TRUE(added["needsPassword"]);
  json mismatch =
      browser.Post("/api/accounts/password", {{"password", "pw1"}, {"verify", "pw2"}}).Json();
  EXPECT_EQ(mismatch["message"], "Password mismatch. Please try again.");
  json set =
      browser.Post("/api/accounts/password", {{"password", "Secret1"}, {"verify", "Secret1"}})
          .Json();
  ASSERT_TRUE(set["ok"]) << set;
  EXPECT_EQ(set.dump().find("Secret1"), std::string::npos);
  EXPECT_EQ(set.dump().find("$argon2id"), std::string::npos);
  EXPECT_EQ(loop.Run([] { return FindAccount("dave", UG_USER, false); }), nullptr);
  // An OK refused for an emptied counter keeps the window open in this tab.
  auto refused =
      browser.Post("/api/accounts/ok", {{"values", {{"history", {{"typed", {{"logins", ""}}}}}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["error"], "Logins: Please enter an integer between 0 and 2147483647.");
  EXPECT_EQ(other.Post("/api/dialog/open", {{"name", "accounts"}}).status, 409);
  EXPECT_TRUE(browser.Post("/api/accounts/ok", json::object()).Json()["ok"]);
  std::string stored = loop.Run([] { return FindAccount("dave", UG_USER, false)->GetPassword(); });
  EXPECT_TRUE(IsPasswordHash(stored));
  EXPECT_TRUE(VerifyStoredPassword(stored, "secret1"));  // compared without regard to case
  EXPECT_TRUE(site.Exists("RozEverar.dat"));
  // OK closed the window: the other tab may open it now.
  EXPECT_EQ(other.Post("/api/dialog/open", {{"name", "accounts"}}).status, 200);
  loop.Run([] { FreeAllAccounts(); });
}

// Every route of the table gets a body of the wrong shape: each field with
// values of every other JSON type, and without its required fields. Each is
// refused with 400 naming the field, and the server keeps serving.
TEST_F(ConsoleHttp, EveryRouteRefusesBodiesOfTheWrongShape) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  WsClient ws;
  ASSERT_TRUE(ws.Open(browser));
  browser.client = ws.Until("hello")["client"];
  for (const char* d : {"options", "logoptions", "messages"})
    ASSERT_EQ(browser.Post("/api/dialog/open", {{"name", d}}).status, 200) << d;
  ASSERT_EQ(browser.Post("/api/dialog/open", {{"name", "accounts"}, {"mode", 4}}).status, 200);

  const json garbage[] = {"x", 7, json::array({1}), json{{"a", 1}}, nullptr, 1.5, true};
  int posted = 0;
  for (const ApiRoute& route : ConsoleRoutes()) {
    if (std::string(route.method) != "POST") continue;
    std::string target = std::string("/api/") + route.path;
    for (const ApiField& f : route.fields) {
      for (const json& g : garbage) {
        if (HasFieldType(g, f.type)) continue;
        HttpReply r = browser.Post(target, {{f.key, g}});
        ++posted;
        EXPECT_EQ(r.status, 400) << target << " " << f.key << "=" << g;
        std::string error = r.Json().value("error", "");
        EXPECT_NE(error.find(std::string("\"") + f.key + "\""), std::string::npos)
            << target << " " << error;
      }
      if (f.required) {
        HttpReply r = browser.Post(target, json::object());
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.Json().value("error", ""), std::string("\"") + f.key + "\" is missing.");
      }
    }
  }
  EXPECT_GT(posted, 300);
  // The faults the probe found, one by one.
  const std::pair<const char*, json> reported[] = {
      {"/api/sort", {{"column", "x"}}},
      {"/api/dialog/open", {{"name", "accounts"}, {"mode", "1"}}},
      {"/api/messages/save", {{"tab", "x"}}},
      {"/api/accounts/kind", {{"kind", "x"}}},
      {"/api/report/stat/choices", {{"type", "x"}}},
  };
  for (auto& [target, body] : reported) EXPECT_EQ(browser.Post(target, body).status, 400) << target;
  EXPECT_EQ(browser.Get("/api/state").status, 200);
  EXPECT_EQ(browser.Post("/api/sort", {{"column", 2}}).status, 200);
  loop.Run([] { FreeAllAccounts(); });
}

// The table itself: each command once, and a command that changes anything
// is a POST.
TEST(ConsoleRouteTable, DeclaresEachCommandOnceAndChangesOnlyByPost) {
  std::set<std::string> seen;
  for (const ApiRoute& route : ConsoleRoutes()) {
    std::string key = std::string(route.method) + " " + route.path;
    EXPECT_TRUE(seen.insert(key).second) << key << " twice";
    EXPECT_TRUE(key.rfind("GET ", 0) == 0 || key.rfind("POST ", 0) == 0) << key;
    EXPECT_NE(route.handler, nullptr) << key;
    if (route.ChangesState()) {
      EXPECT_EQ(std::string(route.method), "POST") << key;
    }
    EXPECT_EQ(FindConsoleRoute(route.method, route.path), &route) << key;
  }
  EXPECT_EQ(FindConsoleRoute("GET", "kill"), nullptr);
}

// Every command that changes anything wants the session's CSRF header and
// the console's Origin, whatever its body; the ones that only read are
// served without them. Non-object bodies are refused with 400 by every POST.
TEST_F(ConsoleHttp, EveryStateChangeNeedsTheCsrfHeaderAndTheOrigin) {
  std::string origin = browser.Origin();
  for (const ApiRoute& route : ConsoleRoutes()) {
    std::string target = std::string("/api/") + route.path;
    std::map<std::string, std::string> noCsrf = {{"Cookie", browser.cookie}, {"Origin", origin}};
    std::map<std::string, std::string> foreign = {{"Cookie", browser.cookie},
                                                  {"Origin", "http://evil.example"},
                                                  {"X-Vireo-CSRF", browser.csrf}};
    std::string body = std::string(route.method) == "POST" ? "{}" : "";
    HttpReply bare = Request(port, route.method, target, noCsrf, body);
    HttpReply forged = Request(port, route.method, target, foreign, body);
    if (route.ChangesState()) {
      EXPECT_EQ(bare.status, 403) << target;
      EXPECT_EQ(bare.Json().value("error", ""), "Missing or wrong CSRF header.") << target;
      EXPECT_EQ(forged.status, 403) << target;
      EXPECT_EQ(forged.Json().value("error", ""), "Origin refused.") << target;
    } else {
      EXPECT_NE(bare.status, 403) << target << " " << bare.body;
      EXPECT_NE(forged.status, 403) << target << " " << forged.body;
    }
    if (std::string(route.method) != "POST") continue;
    for (const char* wrong : {"[]", "\"x\"", "7", "null", "{\"a\":"}) {
      HttpReply r = browser.PostRaw(target, wrong);
      EXPECT_EQ(r.status, 400) << target << " " << wrong;
    }
  }
  EXPECT_EQ(browser.Get("/api/state").status, 200);
}

// The nested bodies (the dialogs' values) with each value replaced by every
// other type: refused or taken, never a server fault.
TEST_F(ConsoleHttp, NestedValuesOfTheWrongTypeNeverFailTheServer) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  json options = browser.Post("/api/dialog/open", {{"name", "options"}}).Json();
  json log = browser.Post("/api/dialog/open", {{"name", "logoptions"}}).Json();
  json accounts = browser.Post("/api/dialog/open", {{"name", "accounts"}, {"mode", 4}}).Json();
  json stat = browser.Post("/api/report", {{"name", "statistics"}}).Json();
  ASSERT_TRUE(accounts["ok"]) << accounts;
  const struct {
    const char* target;
    const char* key;
    json sample;
  } bodies[] = {
      {"/api/options", "options", options["options"]},
      {"/api/options", "tls", options["tls"]},
      {"/api/logoptions", "values", log["values"]},
      {"/api/accounts/take", "values", accounts["view"]["values"]},
      {"/api/accounts/path/set", "flags", accounts["view"]["paths"][0]["flags"]},
      {"/api/report/stat/run", "definition", stat["definition"]},
      {"/api/report/bug", "form", {{"paths", true}, {"access", false}, {"description", "d"}}},
      {"/api/values", "", json(loop.Run([] { return ConsoleValuesToJson(g_Console); }))},
  };
  const json garbage[] = {"x", 7, json::array({1}), json{{"a", 1}}, nullptr};
  int refused = 0;
  for (auto& b : bodies) {
    json flat = b.sample.flatten();
    for (auto& [pointer, value] : flat.items()) {
      for (const json& g : garbage) {
        if (g.type() == value.type()) continue;
        json body = b.sample;
        body[json::json_pointer(pointer)] = g;
        if (*b.key) body = {{b.key, body}};
        if (std::string(b.target) == "/api/accounts/path/set")
          body["path"] = " [default permissions]";
        HttpReply r = browser.Post(b.target, body);
        EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 409 || r.status == 422)
            << b.target << " " << pointer << "=" << g << ": " << r.status << " " << r.body;
        refused += r.status == 400;
        for (const char* d : {"options", "logoptions"})  // a stored sheet closes
          if (r.status == 200 && std::string(b.target) == std::string("/api/") + d)
            browser.Post("/api/dialog/open", {{"name", d}});
      }
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_EQ(browser.Get("/api/state").status, 200);
  loop.Run([] { FreeAllAccounts(); });
}

// Whatever a command throws ends that request with 500 and a log line, not
// the process.
TEST_F(ConsoleHttp, ACommandThatThrowsIsAnswered500AndLogged) {
  ConsoleCore a = core.Core();
  a.macroList = []() -> std::string { throw std::runtime_error("macro table broken"); };
  std::unique_ptr<ConsoleServer> faulty;
  uint16_t port2 = loop.Run([&] {
    faulty = std::make_unique<ConsoleServer>(loop.io, core.Actions(), a);
    std::string error;
    EXPECT_TRUE(faulty->Start("127.0.0.1:0", error, false));
    return faulty->Port();
  });
  ConsoleClient c;
  ASSERT_TRUE(c.Open(port2, loop.Run([&] { return faulty->Token(); })));
  HttpReply r = c.Get("/api/macros");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json()["error"], "The command failed on the server.");
  EXPECT_EQ(c.Get("/api/state").status, 200);
  loop.Run([] { g_pLog->FlushLog(); });
  EXPECT_NE(
      site.Read("LogFile.txt").find("ConsoleApi::Handle(): /api/macros failed: macro table broken"),
      std::string::npos);
  loop.Run([&] { faulty.reset(); });
}

TEST_F(ConsoleHttp, UserFieldShowsANewMaximumAtOnce) {
  loop.Run([&] { core.AddUser("bob"); });
  EXPECT_EQ(loop.Run([] { return Console().UserText(); }), "1 of 50 (1000) Users");
  ASSERT_EQ(browser.Post("/api/values", {{"CK_MAXUSERS", 7}}).status, 200);
  EXPECT_EQ(loop.Run([] { return Console().UserText(); }), "1 of 7 (1000) Users");
  EXPECT_EQ(browser.Get("/api/state").Json()["displays"]["users"], "1 of 7 (1000) Users");
}

TEST_F(ConsoleHttp, StatisticsOutputPathIsShownAndTakenInDosForm) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  std::string dos;
  ASSERT_TRUE(Drives().PosixToDos(site.Path(), dos));
  json open = browser.Post("/api/report", {{"name", "statistics"}}).Json();
  json def = open["definition"];
  EXPECT_EQ(def["outputPath"], dos + "\\StatReport.txt");
  def["outputPath"] = dos + "\\weekly.txt";
  json run = browser.Post("/api/report/stat/run", {{"definition", def}}).Json();
  ASSERT_TRUE(run["ok"]) << run;
  EXPECT_EQ(run["report"]["file"], dos + "\\weekly.txt");
  EXPECT_TRUE(site.Exists("weekly.txt"));
  def["name"] = "kept";
  browser.Post("/api/report/stat/save", {{"definition", def}});
  json loaded = browser.Post("/api/report/stat/load", {{"name", "kept"}}).Json();
  EXPECT_EQ(loaded["definition"]["outputPath"], dos + "\\weekly.txt");
  loop.Run([] { FreeAllAccounts(); });
}

TEST_F(ConsoleHttp, PathEntryForAMissingDirectoryIsAddedWithAWarning) {
  loop.Run([] {
    FreeAllAccounts();
    CreateBuiltinAccounts();
  });
  std::string dos;
  ASSERT_TRUE(Drives().PosixToDos(site.Path(), dos));
  ASSERT_TRUE(browser.Post("/api/dialog/open", {{"name", "accounts"}}).Json()["ok"]);
  json there = browser.Post("/api/accounts/path/add", {{"path", dos}}).Json();
  EXPECT_EQ(there["ok"], true);
  EXPECT_FALSE(there.contains("message")) << there;
  std::string missing = dos + "\\no-such-dir";
  json gone = browser.Post("/api/accounts/path/add", {{"path", missing}}).Json();
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(gone["message"],
            "The directory " + missing + " does not exist. The entry was added all the same.");
  bool listed = false;
  for (auto& e : gone["view"]["paths"]) listed |= e["path"] == missing;
  EXPECT_TRUE(listed);
  loop.Run([] { FreeAllAccounts(); });
}

TEST_F(ConsoleHttp, TextAssetsGoGzippedToClientsThatAcceptIt) {
  auto get = [&](const std::string& encoding) {
    std::map<std::string, std::string> h = {{"Cookie", browser.cookie}};
    if (!encoding.empty()) h["Accept-Encoding"] = encoding;
    return Request(port, "GET", "/", h);
  };
  HttpReply plain = get("");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
  HttpReply packed = get("deflate, gzip;q=0.8, br");
  EXPECT_EQ(packed.headers["content-encoding"], "gzip");
  EXPECT_EQ(packed.headers["vary"], "Accept-Encoding");
  EXPECT_LT(packed.body.size(), plain.body.size());
  EXPECT_EQ(Gunzip(packed.body), plain.body);
  const std::pair<const char*, bool> headers[] = {
      {"gzip", true},
      {"GZIP;q=1", true},
      {"*", true},
      {"*;q=0, gzip", true},
      {"gzip;q=0, identity", false},
      {"identity", false},
      {"gzip;q=0, *", false},
  };
  for (auto& [h, packs] : headers)
    EXPECT_EQ(get(h).headers.count("content-encoding"), packs ? 1u : 0u) << h;
}

// Idle sockets cannot hold the connection cap: a connection without a live
// session has a few seconds for each request; one with a session keeps its
// longer time.
TEST_F(ConsoleHttp, IdleConnectionsWithoutASessionAreClosed) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto connect = [&] {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  };
  auto silent = connect();
  auto partial = connect();
  asio::write(*partial, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0")));
  auto answered = connect();  // a complete request without session, kept alive
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(*answered, asio::buffer(req));
  auto trusted = connect();  // the same with the session cookie
  std::string withCookie = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nCookie: " + browser.cookie + "\r\n\r\n";
  asio::write(*trusted, asio::buffer(withCookie));
  // Reads until the peer closes; false when it is still open after limitMs.
  auto closedWithin = [&](asio::ip::tcp::socket& s, int limitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      if (s.available() == 0) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
      }
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec) return true;
    }
    return false;
  };
  int limit = (ConsoleServer::kUntrustedRequestSeconds + 3) * 1000;
  EXPECT_TRUE(closedWithin(*silent, limit));
  EXPECT_TRUE(closedWithin(*partial, 1000));
  EXPECT_TRUE(closedWithin(*answered, 1000));
  EXPECT_FALSE(closedWithin(*trusted, 200));
}

// A refused administrator login is answered only after a delay, and an
// address with too many refusals is not even checked for a while: guessing
// by opening new sessions gains nothing.
TEST_F(ConsoleHttp, RefusedLoginsAreDelayedAndLimitedPerAddress) {
  loop.Run([] {
    g_Options.protectConsole = 1;
    g_Options.advancedMode = 1;
  });
  ConsoleClient first;
  ASSERT_TRUE(first.Open(port, Token()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(first.Post("/api/login", {{"user", "root"}, {"password", "wrong"}}).Json()["message"],
            "Password not accepted.");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(ConsoleApi::kLoginFailureDelayMs - 50));

  // The rest of the address's allowance, one session each, at once.
  std::vector<std::thread> guessers;
  std::atomic<int> refused{0};
  for (int i = 1; i < ConsoleApi::kMaxAddressLoginFailures; ++i)
    guessers.emplace_back([&] {
      ConsoleClient c;
      if (!c.Open(port, Token())) return;
      HttpReply r = c.Post("/api/login", {{"user", "root"}, {"password", "guess"}});
      refused += r.Json().value("message", "") == "Password not accepted.";
    });
  for (auto& t : guessers) t.join();
  EXPECT_EQ(refused, ConsoleApi::kMaxAddressLoginFailures - 1);
  ConsoleClient late;
  ASSERT_TRUE(late.Open(port, Token()));
  HttpReply r = late.Post("/api/login", {{"user", "root"}, {"password", "secret"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Json()["error"], "Too many failed logins. Try again later.");
  EXPECT_EQ(late.Get("/api/state").status, 403);
}

// A delayed login answer still pending when the console stops is given
// without touching a server that is gone.
TEST_F(ConsoleHttp, ConsoleStoppedWhileALoginAnswerWaits) {
  loop.Run([] {
    g_Options.protectConsole = 1;
    g_Options.advancedMode = 1;
  });
  ConsoleClient guest;
  ASSERT_TRUE(guest.Open(port, Token()));
  std::thread login([&] { guest.Post("/api/login", {{"user", "root"}, {"password", "wrong"}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  loop.Run([&] { server.reset(); });
  login.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(ConsoleApi::kLoginFailureDelayMs));
  EXPECT_EQ(loop.Run([] { return 1; }), 1);  // the loop still runs
}

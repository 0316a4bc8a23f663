// A stand-in for the lifecycle and the server below the console: users that
// come and go, online/offline with the shutdown question, kicks, messages
// and spy data, all recorded for the tests and the browser test driver.
#pragma once
#include <fmt/printf.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "accounts/password.h"
#include "console/console_actions.h"
#include "console/console_core.h"
#include "core/console_model.h"

struct FakeUser {
  std::string name;  // display name without handle
  std::string state;
  std::vector<std::string> messages;
  std::string address = "127.0.0.1";
};

struct FakeCore {
  CConsoleDlg& model = Console();
  bool online = false;
  bool acknowledge = true;
  bool vfs = false;
  std::map<long, FakeUser> users;
  std::vector<std::string> calls;  // "kick 3 1 0", "msg 0 hello", "lift 203.0.113.5", ...
  std::vector<BanEntry> bans;
  long nextHandle = 1;

  void Refresh() {
    model.RefreshDisplays(static_cast<int>(users.size()) + (online ? 1 : 0), 1024,
                          static_cast<int>(users.size()), 1000, 0);
    model.UpdateTitle(online, static_cast<int>(users.size()));
  }
  long AddUser(const std::string& name, const std::string& state = "Login") {
    long h = nextHandle++;
    users[h] = {name, state, {}};
    model.UpdateUserRow(h, 0, fmt::sprintf("%05ld %s", h, name), state, false);
    Refresh();
    return h;
  }
  void SetState(long h, const std::string& state) {
    users[h].state = state;
    model.UpdateUserRow(h, 0, fmt::sprintf("%05ld %s", h, users[h].name), state, false);
    model.SpyChanged(h);
  }
  void SetAddress(long h, const std::string& address) {
    users[h].address = address;
    model.SpyChanged(h);
  }
  void RemoveUser(long h) {
    users.erase(h);
    model.UpdateUserRow(h, 0, "", "", true);
    Refresh();
  }
  void GoOnline() {
    online = true;
    model.SetStatusText("ONLINE");
    model.SetServiceMenus(false, true);
    Refresh();
  }
  ActionResult Offline(bool noAsk, const char* what) {
    if (!users.empty() && acknowledge && !noAsk)
      return {false, "There are user(s) online. Do you want to shutdown anyway?"};
    calls.push_back(what);
    for (auto it = users.begin(); it != users.end();) {
      model.UpdateUserRow(it->first, 0, "", "", true);
      it = users.erase(it);
    }
    online = false;
    model.SetStatusText("OFFLINE");
    model.SetServiceMenus(true, false);
    Refresh();
    return {};
  }

  ConsoleActions Actions() {
    ConsoleActions a;
    a.goOnline = [this] {
      calls.push_back("online");
      GoOnline();
    };
    a.goOffline = [this](bool noAsk) { return Offline(noAsk, "offline"); };
    a.exitServer = [this](bool noAsk) { return Offline(noAsk, "exit"); };
    return a;
  }

  ConsoleCore Core() {
    ConsoleCore a;
    a.verifyAdminLogin = [](const std::string& user, const std::string& password,
                            std::function<void(AdminLogin)> done) {
      if (user == "root" && password == "secret") return done(AdminLogin::Accepted);
      if (user == "joe" && password == "joe") return done(AdminLogin::NotSysadmin);
      done(AdminLogin::PasswordNotAccepted);
    };
    // Hashed at once (the server's pool does it on its threads).
    a.hashPassword = [](const std::string& password, std::function<void(std::string)> done) {
      done(HashPassword(password));
    };
    a.isOnline = [this] { return online; };
    a.kickUser = [this](long h, bool deny, bool disable) {
      calls.push_back(fmt::sprintf("kick %ld %d %d", h, deny, disable));
      if (users.count(h)) RemoveUser(h);
    };
    a.queueUserMessage = [this](long h, const std::string& text) {
      calls.push_back(fmt::sprintf("msg %ld %s", h, text));
      for (auto& [uh, u] : users)
        if (h == 0 || uh == h) u.messages.push_back(text);
    };
    a.spyInfo = [this](long h) -> std::optional<SpyInfo> {
      auto it = users.find(h);
      if (it == users.end()) return std::nullopt;
      SpyInfo s;
      s.displayName = fmt::sprintf("%05ld %s", h, it->second.name);
      s.user = it->second.name;
      s.vfsys = "\\pub";
      s.dos = "c:\\srv\\ftp\\pub";
      s.command = "RETR big.iso";
      s.idleTime = "0:05";
      s.pendingMessages = std::to_string(it->second.messages.size());
      s.ipNumber = it->second.address;
      s.ipName = "localhost";
      s.controlTls = "TLSv1.3 TLS_AES_256_GCM_SHA384";
      s.dataTls = "PROT P";
      s.transfers = {"big.iso 1024 KB " + it->second.state};
      return s;
    };
    a.spyAttach = [this](long h, bool on) { calls.push_back(fmt::sprintf("spy %ld %d", h, on)); };
    a.transferHistory = [this](long h) -> std::optional<std::string> {
      if (!users.count(h)) return std::nullopt;
      return std::string("RETR big.iso 1024 KB\r\n");
    };
    a.vfsRestart = [this] {
      calls.push_back("vfs restart");
      vfs = true;
      model.SetVfSysButtons(true);
    };
    a.vfsStop = [this] {
      calls.push_back("vfs stop");
      vfs = false;
      model.SetVfSysButtons(false);
    };
    a.vfsFlush = [this] { calls.push_back("vfs flush"); };
    a.vfsRunning = [this] { return vfs; };
    // The users' states counted from the fake's own rows.
    a.metrics = [this] {
      MetricsSnapshot m;
      m.online = online;
      m.counters.usersByState[2] = static_cast<int64_t>(users.size());
      return m;
    };
    a.macroList = [] {
      return std::string(
          "[$user] Username of the current user.\r\n[$origin] IP address of the current "
          "user.\r\n");
    };
    a.classNames = [] { return std::vector<std::string>{"Anonymous", "Sysadmin", "User"}; };
    a.bans = [this] { return bans; };
    a.liftBan = [this](const std::string& address) {
      calls.push_back("lift " + address);
      auto it = std::find_if(bans.begin(), bans.end(),
                             [&](const BanEntry& b) { return b.address == address; });
      if (it == bans.end()) return false;
      bans.erase(it);
      return true;
    };
    a.totalMemoryKb = [] { return uint64_t{4096}; };
    a.freeDisk = [] { return std::optional<FreeDisk>(FreeDisk{1234, 'c'}); };
    return a;
  }
};

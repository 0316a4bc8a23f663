// A console server with a fake core for the browser tests: runs in the
// site directory given as its argument (listening on the address given as
// the second one, or on a free loopback port), prints "URL <address>" and
// then obeys one command per line on stdin:
//   add NAME STATE | state HANDLE STATE | peer HANDLE ADDRESS | remove HANDLE | log TEXT |
//   usermsg TEXT | box TEXT | users N | protect 0/1 (the console login) |
//   lost N (log lines lost) | ban ADDRESS (a ban of 15 minutes) | bans (how many)
// Each command answers "ok ..." on stdout once it has been applied.
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "../console/fake_core.h"
#include "console/console_server.h"
#include "core/settings.h"
#include "log/log.h"

int main(int argc, char** argv) {
  if (argc < 2 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: console_driver SITE_DIR [ADDR:PORT]\n");
    return 1;
  }
  LoadOptionsAndSite(SettingsIni());
  g_Platform.Load(SettingsIni());
  g_pLog = new CSystemLog(SettingsIni());
  Console().Create(SettingsIni());
  g_pLog->onWindowLine = [](const std::string& l) {
    Console().AddLogLine(l, g_pLog->Options().logLines);
  };

  boost::asio::io_context io;
  FakeCore core;
  core.GoOnline();
  ConsoleServer server(io, core.Actions(), core.Core());
  std::string error;
  if (!server.Start(argc > 2 ? argv[2] : "127.0.0.1:0", error, false)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  LogMsg(LOG_SYSTEM, "Console test driver started.");
  std::printf("URL %s\n", server.Url().c_str());
  std::fflush(stdout);

  boost::asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(200));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      g_pLog->FlushLog();
      arm();
    });
  };
  arm();

  boost::asio::posix::stream_descriptor in(io, ::dup(0));
  boost::asio::streambuf buf;
  std::function<void()> read = [&] {
    boost::asio::async_read_until(in, buf, '\n', [&](boost::system::error_code ec, size_t) {
      if (ec) {
        io.stop();
        return;
      }
      std::istream is(&buf);
      std::string line;
      std::getline(is, line);
      std::istringstream cmd(line);
      std::string verb, rest;
      cmd >> verb;
      std::getline(cmd >> std::ws, rest);
      std::string reply = "ok";
      if (verb == "add") {
        std::istringstream r(rest);
        std::string name, state;
        r >> name >> state;
        reply += " " + std::to_string(core.AddUser(name, state.empty() ? "Idle" : state));
      } else if (verb == "state") {
        std::istringstream r(rest);
        long h;
        std::string state;
        r >> h >> state;
        core.SetState(h, state);
      } else if (verb == "peer") {
        std::istringstream r(rest);
        long h;
        std::string address;
        r >> h >> address;
        core.SetAddress(h, address);
      } else if (verb == "remove") {
        core.RemoveUser(std::stol(rest));
      } else if (verb == "log") {
        LogMsg(LOG_SYSTEM, rest);
        g_pLog->FlushLog();
      } else if (verb == "usermsg") {
        Console().AddUserMessage(rest, g_pLog->Options().logLines);
      } else if (verb == "box") {
        Console().MessageBox(rest);
      } else if (verb == "protect") {
        g_Options.protectConsole = g_Options.advancedMode = rest == "1" ? 1 : 0;
      } else if (verb == "lost") {
        Console().SetLostLogLines(std::stoull(rest));
      } else if (verb == "ban") {
        core.bans.push_back({rest, 3, 2, time(nullptr) + 900, 900});
      } else if (verb == "bans") {
        reply += " " + std::to_string(core.bans.size());
      } else if (verb == "users") {
        reply += " " + std::to_string(core.users.size());
      }
      std::printf("%s\n", reply.c_str());
      std::fflush(stdout);
      read();
    });
  };
  read();
  io.run();
  server.Stop();
  g_pLog->CloseLog();
  return 0;
}

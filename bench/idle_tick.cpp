// The one-second timer tick with 10,000 idle connections (half logged in,
// half silent before login), with every connection examined on each tick:
// the worst case of the idle checks. Connections have no sockets; the tick
// never touches sockets unless it logs someone off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "accounts/account.h"
#include "app/server.h"
#include "app/wiring.h"
#include "control/idle.h"
#include "control/user_sock.h"
#include "core/server_state.h"

namespace {
constexpr int kConnections = 10000;
constexpr int kAccounts = 100;

struct Users {
  std::string dir;
  std::vector<CUserSock*> users;
  Users() {
    char tmpl[] = "/tmp/vireo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) std::abort();
    InstallSubsystems();
    FreeAllAccounts();
    CreateBuiltinAccounts();
    std::vector<CAccount*> accounts;
    for (int i = 0; i < kAccounts; ++i) {
      CAccount* a = CreateUser("user" + std::to_string(i), UG_USER);
      a->m_Security.m_ClassName = "User";
      ResolveAccount(*a);
      accounts.push_back(a);
    }
    for (int i = 0; i < kConnections; ++i) {
      auto* u = new CUserSock;
      if (i % 2) {
        u->m_pAccount = accounts[i % kAccounts];
        AddLock(*u->m_pAccount);
        u->SetState(US_IDLE);
      }
      users.push_back(u);
    }
    g_Server.online = true;
  }
  ~Users() {
    g_Server.online = false;
    DestroyAllUsers();
    FreeAllAccounts();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_CheckIdleUsers(benchmark::State& state) {
  Users u;
  for (auto _ : state) {
    g_Server.lastIdleCheck = 0;  // every connection is examined
    CheckIdleUsers();
  }
  if (g_Server.usersOnline != kConnections) state.SkipWithError("a connection was logged off");
  state.counters["connections"] = kConnections;
}
BENCHMARK(BM_CheckIdleUsers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TimerTick(benchmark::State& state) {
  Users u;
  for (auto _ : state) {
    g_Server.lastIdleCheck = 0;
    g_Server.onlineTicks = 0;  // no account save inside the measurement
    TimerProc();
  }
  if (g_Server.usersOnline != kConnections) state.SkipWithError("a connection was logged off");
  state.counters["connections"] = kConnections;
}
BENCHMARK(BM_TimerTick)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}  // namespace

BENCHMARK_MAIN();

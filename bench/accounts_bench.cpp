// Benchmarks of the account database (load and save of a large database
// without any hashing) and of password verification on the pool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "accounts/account.h"
#include "accounts/account_db.h"
#include "accounts/password.h"

namespace {
// Times saving and loading a generated account database, and checking passwords directly and
// through the worker pool. The two database benchmarks enter a fresh temporary directory, fill the
// process-wide account list, run the timed loop and empty the list again. The pool benchmark
// shares that list, so it also clears it first and last.
constexpr int kUsers = 10000;
constexpr int kPathsPerUser = 10;

// A working directory of its own for the whole run.
struct Site {
  std::string path;
  Site() {
    char tmpl[] = "/tmp/vireo-bench-XXXXXX";
    path = mkdtemp(tmpl);
    // The working directory belongs to the whole process, so two Site objects must not be alive at
    // once.
    if (chdir(path.c_str()) != 0) std::abort();
  }
  ~Site() {
    // The error_code overload reports a failed removal without a filesystem_error, which would
    // terminate the process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void FillDatabase() {
  FreeAllAccounts();
  CreateBuiltinAccounts();
  for (int i = 0; i < kUsers; ++i) {
    CAccount* u = CreateUser("user" + std::to_string(100000 + i), UG_USER);
    u->m_Uncommitted = false;
    // A ready-made encoded hash spares 10,000 costly hash computations during setup.
    u->SetPassword(
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$"
        "0123456789abcdef0123456789abcdef0123456789a");
    u->m_Greeting.m_Greeting = "Welcome back";
    u->m_AccessList.m_AllowMasks = "10.*.*.*";
    for (int p = 0; p < kPathsPerUser; ++p) {
      PathEntry e;
      e.m_Path = "c:\\srv\\ftp\\user" + std::to_string(i) + "\\dir" + std::to_string(p);
      e.m_Alias = "dir" + std::to_string(p);
      e.m_Flags.m_Read = TS_YES;
      InsertPathEntry(u->Paths(), e);
    }
  }
  ResolveAllUsers();
}

void BM_SaveAccounts(benchmark::State& state) {
  Site site;
  FillDatabase();
  for (auto _ : state)
    if (!SaveAccounts()) state.SkipWithError("save failed");
  state.counters["users"] = kUsers;
  // Must be read before Site goes out of scope and deletes the directory.
  state.counters["bytes"] = double(std::filesystem::file_size(kAccountDbFile));
  FreeAllAccounts();
}
BENCHMARK(BM_SaveAccounts)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_LoadAccounts(benchmark::State& state) {
  Site site;
  FillDatabase();
  // One untimed save supplies the file that each iteration loads.
  SaveAccounts();
  for (auto _ : state)
    if (!LoadAccounts()) state.SkipWithError("load failed");
  state.counters["users"] = kUsers;
  FreeAllAccounts();
}
BENCHMARK(BM_LoadAccounts)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One Argon2id verification at the production cost, on the calling thread.
void BM_VerifyPassword(benchmark::State& state) {
  // Hashed outside the loop so that only verification is timed.
  std::string hash = HashPassword("correct horse");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyStoredPassword(hash, "correct horse"));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Verifications per second through the pool (min(cores, 8) threads), the
// completions delivered to a stand-in main thread. Arg 1: with the cache of
// successful verifications (every login repeats the same account and password).
void BM_PoolThroughput(benchmark::State& state) {
  FreeAllAccounts();
  CAccount* u = CreateUser("joe", UG_USER);
  u->m_Uncommitted = false;
  u->SetPassword(HashPassword("pw"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  // Completions can arrive from pool threads, so the mutex guards the queue they are appended to.
  CPasswordPool pool(
      [&](std::function<void()> f) {
        std::lock_guard<std::mutex> l(m);
        posted.push_back(std::move(f));
        cv.notify_one();
      },
      0, 1024);
  pool.SetCacheEnabled(state.range(0) != 0);
  const int batch = 64;
  int64_t total = 0;
  for (auto _ : state) {
    // A plain int is enough because the completions run in the loop below, on this thread.
    int done = 0;
    for (int i = 0; i < batch; ++i)
      pool.VerifyAccount(uint64_t(i + 1), *u, "pw", [&](bool) { ++done; });
    while (done < batch) {
      std::vector<std::function<void()>> run;
      {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers spurious wakeups and completions posted before the wait began.
        cv.wait(l, [&] { return !posted.empty(); });
        // Taking the whole queue at once lets workers post while these run unlocked. If five are
        // waiting, done rises by five after one wakeup.
        run.swap(posted);
      }
      for (auto& f : run) f();
    }
    total += batch;
  }
  state.counters["threads"] = pool.Threads();
  // kIsRate divides by elapsed time: 640 verifications in 2 s show as 320.
  state.counters["verifications/s"] =
      benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  FreeAllAccounts();
}
BENCHMARK(BM_PoolThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Benchmarks of the reports over a large database: the statistics report
// with all four sections and every user ranked, and the access report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "accounts/account.h"
#include "platform/clock.h"
#include "reports/account_reports.h"
#include "reports/stat_report.h"
#include "reports/statistics.h"

namespace {
constexpr int kUsers = 10000;

// Moves into a fresh scratch directory and returns its path.
std::string EnterScratchDirectory() {
  char tmpl[] = "/tmp/vireo-bench-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
  return tmpl;
}

// Built-in records plus kUsers users in ten groups, each with statistics
// in every slot.
void FillDatabase() {
  FreeAllAccounts();
  ForgetStatisticsStamps();
  InstallStatisticsPort();
  CreateBuiltinAccounts();
  for (int g = 0; g < 10; ++g) {
    CAccount* grp = CreateUser("group" + std::to_string(g), UG_GROUP);
    grp->m_Uncommitted = false;
  }
  std::mt19937 rng(42);
  uint32_t now = static_cast<uint32_t>(Now());
  for (int i = 0; i < kUsers; ++i) {
    CAccount* u = CreateUser("user" + std::to_string(100000 + i), UG_USER);
    u->m_Uncommitted = false;
    u->m_Security.m_GroupName = "group" + std::to_string(i % 10);
    u->m_LastLogin = now;
    for (int s = 0; s < kStatSlots; ++s) {
      u->m_FileStats[s] = StatSlot{uint32_t(rng() % 100), uint32_t(rng() % 100)};
      u->m_KBStats[s] = StatSlot{uint32_t(rng() % 100000), uint32_t(rng() % 100000)};
    }
  }
  ResolveAllUsers();
}

// Runs one report over the filled database in a scratch directory.
template <typename MakeReport>
void RunReport(benchmark::State& state, MakeReport make) {
  std::string dir = EnterScratchDirectory();
  FillDatabase();
  for (auto _ : state) {
    ReportResult r = make();
    if (!r.ok) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(r.text.data());
  }
  state.counters["users"] = kUsers;
  state.counters["cores"] = std::thread::hardware_concurrency();
  FreeAllAccounts();
  std::filesystem::remove_all(dir);
}

// Every section, every user ranked over four weeks, one group excluded.
void BM_StatisticsReport(benchmark::State& state) {
  StatReportDef def;
  def.outputPath = "StatReport.txt";
  def.numberOfUsers = "ALL";
  def.history = 2;
  def.exceptionType = SRP_EXCEPT_GROUPS;
  def.exclude = ";group3;";
  def.uploadFiles = def.uploadKB = def.downloadFiles = def.downloadKB = 1;
  RunReport(state, [&] { return MakeUDStatisticsReport(def); });
}
BENCHMARK(BM_StatisticsReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AccessReport(benchmark::State& state) {
  RunReport(state, [] { return MakeAccountReport(AccountReport::kAccess); });
}
BENCHMARK(BM_AccessReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

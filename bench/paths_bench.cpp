// GetPath calls per second for a user whose chain holds 50 path entries over
// its four levels: on the disk without a tree, with a running tree, and the
// permission walk alone. Arg 1 runs with a live log whose debug category is
// off (the usual server), arg 0 without any log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "log/log.h"
#include "platform/drives.h"
#include "platform/ini_file.h"
#include "vfs/vfs.h"
#include "core/ports.h"

namespace {

namespace fs = std::filesystem;

// Sets process-wide state: the working directory, the drive map, the ports and the accounts. Only
// one may exist at a time, and each benchmark builds its own before its timed loop.
struct Site {
  std::string path;
  std::unique_ptr<CIniFile> ini;
  std::unique_ptr<CSystemLog> log;
  CAccount* user = nullptr;

  Site() {
    char tmpl[] = "/tmp/vireo-bench-XXXXXX";
    path = mkdtemp(tmpl);
    fs::create_directories(path + "/site");
    if (chdir((path + "/site").c_str()) != 0) std::abort();
    for (int d = 0; d < 10; ++d)
      for (int s = 0; s < 5; ++s) {
        // Ten directories with five subdirectories each, all holding file.txt, so the calls in
        // kCalls name things that exist on the disk.
        std::string dir = path + "/c/ftp/dir" + std::to_string(d) + "/sub" + std::to_string(s);
        fs::create_directories(dir);
        std::ofstream(dir + "/file.txt") << "data";
      }
    std::string err;
    // Drive c: is mapped to the c directory made above, so c:\ftp is path/c/ftp.
    if (!Drives().Load("c=" + path + "/c", err)) std::abort();
    ini = std::make_unique<CIniFile>("RozEverar.ini");
    log = std::make_unique<CSystemLog>(*ini);
    Ports().convertPathsToVfSys = nullptr;
    Ports().convertPathsFromVfSys = nullptr;
    InstallPathPorts();
    FreeAllAccounts();
    CreateBuiltinAccounts();
    user = CreateUser("bench", UG_USER);
    user->m_Uncommitted = false;
    // Must match the group looked up below, or that group's entries would not belong to this
    // user's chain.
    user->m_Security.m_GroupName = "ftp";
    // 50 entries: default 8 (with its built-ins), class 10, group 12, user 20.
    auto add = [](CAccount* rec, int n, const std::string& tag) {
      for (int i = 0; i < n; ++i) {
        PathEntry e;
        e.m_Path = "c:\\ftp\\dir" + std::to_string(i % 10) + "\\sub" + std::to_string(i % 5) +
                   (i >= 10 ? "\\" + tag + std::to_string(i) : "");
        e.m_Flags.m_Recursive = 1;
        e.m_Flags.m_Read = e.m_Flags.m_List = TS_YES;
        e.m_Flags.m_Write = (i % 3 == 0) ? TS_YES : TS_UNDEFINED;
        InsertPathEntry(rec->Paths(), e);
      }
    };
    CAccount* def = DefaultAccount();
    // Tops the record up to 8. If it already holds that many, the count is zero or negative and
    // nothing is added.
    add(def, 8 - int(def->Paths().size()), "d");
    // Nine entries here and eleven for the group leave room for one more in each record; the total
    // checked below depends on it.
    add(FindAccount("Visitor", UG_CLASS, true), 10 - 1, "c");
    add(FindAccount("ftp", UG_GROUP, true), 12 - 1, "g");
    // Makes c:\ftp the user's root, so the client path /dir3/sub3 means c:\ftp\dir3\sub3. With the
    // 19 entries added next the user has 20.
    PathEntry root;
    root.m_Path = "c:\\ftp";
    root.m_Flags.m_Root = root.m_Flags.m_Home = root.m_Flags.m_Map = root.m_Flags.m_Recursive = 1;
    root.m_Flags.m_List = TS_YES;
    InsertPathEntry(user->Paths(), root);
    add(user, 19, "u");
    // Runs after the names and entries are in place, and before m_pChain is read.
    ResolveAllUsers();
    int total = 0;
    for (CAccount* rec : user->m_pChain) total += rec ? int(rec->Paths().size()) : 0;
    // The measured rate depends on the chain length, so a different total stops the program rather
    // than giving figures that cannot be compared. A level of the chain may be null and then
    // counts as zero.
    if (total != 50) {
      fprintf(stderr, "chain holds %d entries, not 50\n", total);
      std::abort();
    }
  }
  ~Site() {
    StopVfSys(1);
    // The log object is destroyed after this body ends, so the global pointer must be cleared
    // first.
    g_pLog = nullptr;
    FreeAllAccounts();
    std::error_code ec;
    // Moves out of the directory that is about to be removed.
    fs::current_path("/", ec);
    fs::remove_all(path, ec);
  }
};

// What a session asks most: a download, a listing, a directory change.
const struct {
  const char* arg;
  // The client directory from which a relative arg starts: sub0/file.txt in /dir5 is
  // c:\ftp\dir5\sub0\file.txt.
  const char* cwd;
  int mode;
} kCalls[] = {
    {"file.txt", "/dir3/sub3", FA_READ},
    {"/dir7/sub2", "/", FA_LIST},
    {"..", "/dir4/sub4", FA_CHDIR},
    {"sub0/file.txt", "/dir5", FA_READ},
};

void RunGetPath(benchmark::State& state, Site& site) {
  g_pLog = state.range(0) ? site.log.get() : nullptr;
  size_t i = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    // Cycles through the rows of kCalls. The 4 must follow the table, since a fifth row would
    // never be reached.
    const auto& c = kCalls[i++ % 4];
    GetPathResult r;
    // A refusal ends the run, so the rate covers granted calls only.
    if (!GetPath(site.user, c.arg, r, c.cwd, c.mode, false)) {
      state.SkipWithError((std::string("refused: ") + c.arg).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
  g_pLog = nullptr;
}

void BM_GetPathDisk(benchmark::State& state) {
  Site site;
  RunGetPath(state, site);
}

void BM_GetPathTree(benchmark::State& state) {
  Site site;
  // After SkipWithError the timed loop in RunGetPath makes no iterations, so carrying on does not
  // measure the disk by mistake.
  if (!StartVfSys("c:\\ftp")) state.SkipWithError("no tree");
  RunGetPath(state, site);
}

void BM_GetUserPermsOnPath(benchmark::State& state) {
  Site site;
  g_pLog = state.range(0) ? site.log.get() : nullptr;
  int64_t calls = 0;
  for (auto _ : state) {
    // The outputs are created anew for each call, so their construction is part of the measured
    // time.
    UserPerms perms;
    std::string client;
    benchmark::DoNotOptimize(
        GetUserPermsOnPath(*site.user, "c:\\ftp\\dir3\\sub2\\file.txt", perms, &client, FA_READ));
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
  g_pLog = nullptr;
}

}  // namespace

BENCHMARK(BM_GetPathDisk)->Arg(0)->Arg(1)->MinTime(2.0);
BENCHMARK(BM_GetPathTree)->Arg(0)->Arg(1)->MinTime(2.0);
BENCHMARK(BM_GetUserPermsOnPath)->Arg(0)->Arg(1)->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

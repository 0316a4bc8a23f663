// Speed and memory of the virtual file system: start over large trees (with
// the path translation of a 10,000-user database), five-level lookups, and
// the flush of one large dirty level. Prints the machine's core count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/drives.h"
#include "core/settings.h"
#include "vfs/vfs.h"
#include "core/ports.h"

namespace fs = std::filesystem;

namespace {

std::string g_Root;  // POSIX directory mapped as drive c:

// Creates an empty file; the temporary stream closes it at once.
void Touch(const std::string& path) {
  std::ofstream(path, std::ios::binary);
}

// c:\many: 1,000 directories of 100 files; c:\flat: one directory of 100,000.
void MakeTrees() {
  char tmpl[] = "/tmp/vireo-bench-XXXXXX";
  g_Root = mkdtemp(tmpl);
  for (int d = 0; d < 1000; ++d) {
    std::string dir = g_Root + "/many/dir" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) Touch(dir + "/file" + std::to_string(f) + ".dat");
  }
  fs::create_directories(g_Root + "/flat");
  for (int f = 0; f < 100000; ++f) Touch(g_Root + "/flat/file" + std::to_string(f) + ".dat");
  // The files lie below five directories, deep and l1 to l4. They run from f0 to f49, so the
  // lookup of f49 in the benchmark finds an entry.
  std::string deep = g_Root + "/deep/l1/l2/l3/l4";
  fs::create_directories(deep);
  for (int f = 0; f < 50; ++f) Touch(deep + "/f" + std::to_string(f));
  std::string err;
  Drives().Load("c=" + g_Root, err);
  fs::current_path(g_Root);
}

// A database of 10,000 users with two path entries each, translated to
// virtual paths when the tree starts.
void InstallTranslation(const std::string& dirPrefix, int dirs) {
  // The hook is stored and called later, so it keeps its own copies of the prefix and the count.
  Ports().convertPathsToVfSys = [dirPrefix, dirs] {
    size_t found = 0;
    for (int u = 0; u < 10000; ++u) {
      for (int k = 0; k < 2; ++k) {
        // Spreads the users over the directories: with 1000 directories, user 200 and k = 1 give
        // 1401 % 1000, which is dir401.
        std::string real = dirPrefix + std::to_string((u * 7 + k) % dirs);
        if (VfSysEntry* e = g_pVfSys->FindByRealPath(real)) found += VirtualPathOf(e).size();
      }
    }
    benchmark::DoNotOptimize(found);
  };
}

// The second number in statm is the count of resident pages, so 2,500 pages of 4,096 bytes give
// 10,240,000. If the file cannot be read, the result is 0.
long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Adds one byte per name for its terminator. StartTree subtracts the sum, so its figures per entry
// leave out the length of the names.
size_t NameBytes(const CvfSys* t) {
  size_t n = 0;
  for (const VfSysFile* f = t->Files(); f; f = f->m_pNextFile) n += f->m_Name.size() + 1;
  return n;
}

void StartTree(benchmark::State& state, const char* paths, const std::string& prefix, int dirs) {
  InstallTranslation(prefix, dirs);
  double bytesPerEntry = 0, heapPerEntry = 0, entries = 0;
  for (auto _ : state) {
    // Gives free heap memory back to the system. Otherwise the new tree could reuse pages left by
    // the previous one, and the resident size would hardly grow.
    malloc_trim(0);
    long before = ResidentBytes();
    // Counts the bytes handed out by malloc, whereas the resident size also reflects page rounding
    // and memory obtained in other ways.
    size_t heapBefore = mallinfo2().uordblks;
    StartVfSys(paths);
    long after = ResidentBytes();
    size_t heapAfter = mallinfo2().uordblks;
    entries = static_cast<double>(g_pVfSys->EntryCount());
    double names = static_cast<double>(NameBytes(g_pVfSys));
    // Growth of 12,000,000 bytes with 2,000,000 bytes of names and 100,000 entries gives 100 bytes
    // per entry. Each iteration overwrites the figures, so the last one is reported.
    bytesPerEntry = (static_cast<double>(after - before) - names) / entries;
    heapPerEntry = (static_cast<double>(heapAfter - heapBefore) - names) / entries;
    // The tree has to be stopped before the next iteration can start it again, and the pause keeps
    // that out of the start time. Everything read from g_pVfSys is taken before this point.
    state.PauseTiming();
    StopVfSys(1);
    state.ResumeTiming();
  }
  state.counters["entries"] = entries;
  state.counters["rss_B_per_entry"] = bytesPerEntry;
  state.counters["heap_B_per_entry"] = heapPerEntry;
  // Clears the hook so that trees started by later benchmarks do not run this translation.
  Ports().convertPathsToVfSys = nullptr;
  Ports().convertPathsFromVfSys = nullptr;
}

void BM_Start_1000Dirs_100000Files(benchmark::State& state) {
  StartTree(state, "c:\\many", "c:\\many\\dir", 1000);
}
// Three fixed iterations keep the run short, and real time includes waiting for the disk, which
// processor time would miss.
BENCHMARK(BM_Start_1000Dirs_100000Files)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Start_OneDir_100000Files(benchmark::State& state) {
  StartTree(state, "c:\\flat,flat", "c:\\flat", 1);
}
BENCHMARK(BM_Start_OneDir_100000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FindEntry_FiveLevels(benchmark::State& state) {
  // Semicolons separate the trees, and the name after a comma is the virtual one, so c:\deep is
  // found under \deep. The second tree makes the lookup run beside 100,000 other files.
  StartVfSys("c:\\deep,deep;c:\\many");
  for (auto _ : state) benchmark::DoNotOptimize(g_pVfSys->FindEntry("\\deep\\l1\\l2\\l3\\l4\\f49"));
  state.SetItemsProcessed(state.iterations());
  StopVfSys(1);
}
BENCHMARK(BM_FindEntry_FiveLevels);

void BM_FindByRealPath(benchmark::State& state) {
  StartVfSys("c:\\many");
  int i = 0;
  for (auto _ : state) {
    // Names an existing file each time: i = 1234 gives dir234 and file34.dat. Building the string
    // is part of the measured time.
    std::string p =
        "c:\\many\\dir" + std::to_string(i % 1000) + "\\file" + std::to_string(i % 100) + ".dat";
    benchmark::DoNotOptimize(g_pVfSys->FindByRealPath(p));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  StopVfSys(1);
}
BENCHMARK(BM_FindByRealPath);

void BM_Flush_DirtyLevel_10000Entries(benchmark::State& state) {
  std::string dir = g_Root + "/ten";
  // The library may call this function more than once; existing directories and files are simply
  // reused.
  fs::create_directories(dir);
  for (int f = 0; f < 10000; ++f) Touch(dir + "/entry" + std::to_string(f) + ".bin");
  StartVfSys("c:\\ten,ten");
  // The pointer belongs to the running tree and must not be used after StopVfSys.
  VfSysEntry* first = g_pVfSys->FindEntry("\\ten\\entry0.bin");
  for (auto _ : state) {
    // Changes one entry before each flush, so that Flush has something to write.
    g_pVfSys->CountDownload(RealPathOf(first));
    g_pVfSys->Flush();
  }
  // Counts 10,000 entries per flush, so the reported rate is in entries and not in flushes.
  state.SetItemsProcessed(state.iterations() * 10000);
  StopVfSys(1);
}
BENCHMARK(BM_Flush_DirtyLevel_10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  g_Options.vfsMapSpace = 1;
  auto t0 = std::chrono::steady_clock::now();
  // The trees and the drive map must exist before any benchmark runs, since the benchmarks start
  // trees from c:.
  MakeTrees();
  std::printf("fixture: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // MakeTrees made g_Root the working directory, so the program leaves it before deleting it.
  fs::current_path("/");
  std::error_code ec;
  fs::remove_all(g_Root, ec);
  return 0;
}

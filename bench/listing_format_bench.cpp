// Listing throughput: formatting 10,000 and 100,000 entries in long format,
// with and without tree data, and a whole listing (collection, formatting,
// release) of a generated directory. Prints the machine's core count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "generated_source.h"
#include "listing/list_format.h"
#include "listing/ls_thread.h"
#include "platform/clock.h"

namespace {

// Nodes, names and tree data all come from the arena, which must therefore outlive the returned
// list. With n of 0 the result is null.
ListNode* MakeList(ListArena& arena, int n, bool withTree) {
  ListNode* head = nullptr;
  // tail points at the link to fill next, first head and then the next field of the last node.
  // Appending thus needs no special case for the first node and keeps the entries in order.
  ListNode** tail = &head;
  // File times count ten million ticks a second. The odd entries below lie 400 days before this
  // base, more than any year's length, so they fall in an earlier year whatever today's date is.
  const uint64_t base = UnixToFileTime(Now());
  for (int i = 0; i < n; ++i) {
    ListNode* node = arena.New<ListNode>();
    node->name = arena.Copy("file-" + std::to_string(i) + ".dat");
    node->size = 1000ULL * static_cast<uint64_t>(i);
    // Half of the entries this year, half in earlier years.
    node->time = base - static_cast<uint64_t>(i % 2) * 400ULL * 86400ULL * 10000000ULL;
    if (withTree) {
      ListTreeData* t = arena.New<ListTreeData>();
      t->mode = 0644;
      t->owner = "anna";
      t->className = "users";
      node->tree = t;
    }
    *tail = node;
    tail = &node->next;
  }
  return head;
}

void BM_FormatLong(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool withTree = state.range(1) != 0;
  ListArena arena;
  // Built once before the loop, so only the formatting and the output text are timed.
  ListNode* list = MakeList(arena, n, withTree);
  ListFormat fmt{ParseListOptions("l", false), "\r\n", 0, false, 0};
  size_t bytes = 0;
  for (auto _ : state) {
    ListingText out;
    FormatListing(out, "", list, fmt);
    bytes = out.Length();
    benchmark::DoNotOptimize(out.Text().data());
  }
  // The library multiplies n by the iterations and divides by the time: 10,000 entries in 50
  // iterations over 2 seconds give 250,000 a second.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ListDirectory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GeneratedSource source(n, UnixToFileTime(Now()));
  for (auto _ : state) {
    // A fresh request for each iteration starts with an empty result, and destroying it counts
    // towards the time.
    ListRequest r;
    r.requestText = "-l c:\\big";
    ListDirectory(r, source);
    benchmark::DoNotOptimize(r.result.data());
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_FormatLong)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"entries", "tree"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_ListDirectory)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("entries")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

int main(int argc, char** argv) {
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

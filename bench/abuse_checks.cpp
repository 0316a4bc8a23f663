// The checks of abuse control for one new connection, in process: the
// address key, the ban look-up among 1,000 bans in force and the limits'
// count and release (what a connection pays on top of a session with the
// limits and bans on), for an IPv4 and an IPv6 client.
#include <benchmark/benchmark.h>

#include <string>

#include "control/address_limits.h"
#include "control/ban_list.h"

namespace {

void BM_AdmitAndRelease(benchmark::State& state) {
  const std::string peer = state.range(0) ? "2001:db8:1:2:3:4:5:6" : "192.0.2.7";
  CBanList bans;
  for (int i = 0; i < 1000; ++i)
    bans.Score("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250), 100,
               {1, 600, 86400});
  CAddressLimits limits;
  time_t now = 200;
  long n = 0;
  for (auto _ : state) {
    std::string key = AddressKey(peer);
    bool refused = !IsLoopbackAddress(peer) && bans.Banned(key, now);
    refused |= limits.Admit(key, 1000, 100000000, now) != CAddressLimits::kAdmitted;
    benchmark::DoNotOptimize(refused);
    limits.Release(key);
    if (++n % 10000 == 0) ++now;  // ten thousand connections a second
  }
}
BENCHMARK(BM_AdmitAndRelease)->Arg(0)->Arg(1)->ArgName("ipv6");

}  // namespace

BENCHMARK_MAIN();

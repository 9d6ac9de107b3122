// Lookup and export cost against a registry full of other services: the
// name index keeps both flat as the registry grows.
#include <benchmark/benchmark.h>

#include <string>

#include "nameserver.h"

namespace {

void fill(int64_t others) {
  smnResetRegistry();
  for (int64_t i = 0; i < others; ++i)
    smnAddTuple("session", "tool", ("svc" + std::to_string(i)).c_str(), "1.0", "host", "", 1000,
                static_cast<int32_t>(i), 0);
  smnAddTuple("session", "tool", "wanted", "1.0", "host", "", 2000, 1, 0);
}

void BM_LookupAmongOthers(benchmark::State &state) {
  fill(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(smnFindTuple("session", "tool", "wanted", "^1"));
  smnResetRegistry();
}
BENCHMARK(BM_LookupAmongOthers)->RangeMultiplier(10)->Range(10, 100000);

void BM_ExportAmongInterests(benchmark::State &state) {
  smnResetRegistry();
  for (int64_t i = 0; i < state.range(0); ++i)
    smnAddInterest("session", "tool", ("svc" + std::to_string(i)).c_str(), "", "host", "", 1000,
                   static_cast<int32_t>(i), 0);
  for (auto _ : state) {
    smnAddTuple("session", "tool", "unwatched", "1.0", "host", "", 2000, 1, 0);
    smnRemoveTuplesByPort("host", 2000);  // walks the one tuple only
  }
  smnResetRegistry();
}
BENCHMARK(BM_ExportAmongInterests)->RangeMultiplier(10)->Range(10, 10000);

}  // namespace

BENCHMARK_MAIN();

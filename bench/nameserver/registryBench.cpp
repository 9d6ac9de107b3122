// SPDX-License-Identifier: MIT
// Lookup and export cost against a registry full of other services: the
// name index keeps both flat as the registry grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nameserver.h"

namespace {

void fill(int64_t others) {
  smnSetRegistryLimits({SIZE_MAX, SIZE_MAX, 0});  // the sizes here go past the default bound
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

// One look-up whose pattern backtracks without end over every record of the
// same names: the request's searches share one budget, so the cost stays
// that of one search, however many records there are.
void BM_RunawayLookup(benchmark::State &state) {
  smnResetRegistry();
  const std::string run(60, 'a');
  for (int64_t i = 0; i < state.range(0); ++i)
    smnAddTuple("session", "tool", "costly", run.c_str(), "host", "", 1000, static_cast<int32_t>(i), 0);
  std::string pattern;
  for (int i = 0; i < 24; ++i) pattern += "a*";
  pattern += "b";
  for (auto _ : state) benchmark::DoNotOptimize(smnFindTuple("session", "tool", "costly", pattern.c_str()));
  smnResetRegistry();
}
BENCHMARK(BM_RunawayLookup)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond);

// The costliest plain look-up per record, never cut short (its result stays
// exact): 4095-byte versions and a pattern failing late at every start.
void BM_PlainWorstLookup(benchmark::State &state) {
  smnSetRegistryLimits({SIZE_MAX, SIZE_MAX, 0});
  smnResetRegistry();
  const std::string run(4095, 'a');
  for (int64_t i = 0; i < state.range(0); ++i)
    smnAddTuple("session", "tool", "long", run.c_str(), "host", "", 1000, static_cast<int32_t>(i), 0);
  const std::string pattern = std::string(510, 'a') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(smnFindTuple("session", "tool", "long", pattern.c_str()));
  smnResetRegistry();
}
BENCHMARK(BM_PlainWorstLookup)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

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

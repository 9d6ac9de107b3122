// SPDX-License-Identifier: MIT
// Compile + match of version patterns, and the cost of the worst searches.
#include <benchmark/benchmark.h>

#include <string>

#include "re.h"

namespace {

void compile_and_match(benchmark::State &state, const std::string &pattern, const std::string &subject) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(re_compile(pattern.c_str()));
    benchmark::DoNotOptimize(re_exec(subject.c_str()));
  }
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

const std::string kRun(4095, 'a');

}  // namespace

BENCHMARK_CAPTURE(compile_and_match, prefix_hit, "^1\\.", "1.2.3");
BENCHMARK_CAPTURE(compile_and_match, prefix_miss, "^1\\.", "11.2");
BENCHMARK_CAPTURE(compile_and_match, tail_hit, "v1\\.[0-9]*$", "v1.42");
BENCHMARK_CAPTURE(compile_and_match, tail_miss, "v1\\.[0-9]*$", "2.0 v1.4x");
// The costliest search without closures: a full program against 4096 bytes.
BENCHMARK_CAPTURE(compile_and_match, full_program_4k, std::string(1021, '.') + "b", kRun + "b");
// Runaway backtracking, cut by the step budget.
BENCHMARK_CAPTURE(compile_and_match, closures_budget, repeat("a*", 25) + "b", std::string(64, 'a'));
BENCHMARK_CAPTURE(compile_and_match, closure_tail_budget, ".*" + std::string(500, 'a') + "b", kRun);

// SPDX-License-Identifier: MIT
// Crowded buckets (prints a table; not a test): what an innocent read, get
// or put costs when one bucket holds many patterns or clauses with the same
// first element, next to the same call in a quiet bucket. Drives the board
// in this process, without the network.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bb.h"
#include "vync.h"
#include "vyncpp.h"

namespace {

using Clock = std::chrono::steady_clock;

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(text.data(), text.size(), &v, &err) != 0) {
    fprintf(stderr, "msgserver_crowd_load: cannot parse %s\n", text.c_str());
    exit(2);
  }
  return v;
}

// One procedure call as the library makes it: client id 1, arguments freed after.
void call(int (*fn)(int, VynValue[]), const std::vector<std::string> &args) {
  std::vector<VynValue> argv{vynMakeInt(1)};
  for (const std::string &a : args) argv.push_back(parse(a));
  fn(static_cast<int>(argv.size()), argv.data());
  for (VynValue v : argv) vynFree(v);
}

// Microseconds per call of `each`, over `count` calls.
template <class F>
double perCall(int count, F each) {
  auto start = Clock::now();
  for (int i = 0; i < count; i++) each(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void row(const char *what, double us) { printf("| %-58s | %10.2f |\n", what, us); }

}  // namespace

int main(int argc, char **argv) {
  int patterns = argc > 1 ? atoi(argv[1]) : 400000;
  int clauses = argc > 2 ? atoi(argv[2]) : 100000;
  bbInitState();
  BbHooks &h = bbHooks();
  h.reply = [](VynValue v) { vynFree(v); };
  h.apply = [](VynValue, VynValue args) {
    vynFree(args);
    return 0;
  };
  printf("| call (%d patterns, %d clauses starting with job) | us per call |\n|---|---|\n", patterns,
         clauses);
  row("read (quiet 42 ?w), quiet bucket", perCall(20000, [](int) { call(bbf_Read, {"(quiet 42 ?w)"}); }));
  call(bbf_Put, {"(quiet 42 w)"});
  row("put + get (quiet 7 x), quiet bucket", perCall(20000, [](int) {
        call(bbf_Put, {"(quiet 7 x)"});
        call(bbf_Get, {"(quiet 7 ?x)"});
      }));

  for (int i = 0; i < patterns; i++) call(bbf_Put, {"(job " + std::to_string(i) + " w)"});
  row("read (job 42 ?w) among the job patterns",
      perCall(200, [](int) { call(bbf_Read, {"(job 42 ?w)"}); }));
  row("read (job -1 ?w), matching none", perCall(200, [](int) { call(bbf_Read, {"(job -1 ?w)"}); }));
  row("put + get (job -7 x) among the job patterns", perCall(200, [](int) {
        call(bbf_Put, {"(job -7 x)"});
        call(bbf_Get, {"(job -7 ?x)"});
      }));
  row("readAll (job ?n w), every job pattern", perCall(3, [](int) { call(bbf_ReadAll, {"(job ?n w)"}); }));

  bbInitState();
  for (int i = 0; i < clauses; i++) call(bbf_RegClause, {"(job " + std::to_string(i) + " ?x)", "()", "cb"});
  row("put (job -9 x) past the job clauses, matching none",
      perCall(200, [](int) { call(bbf_Put, {"(job -9 x)"}); }));
  row("put (job 42 x) past the job clauses, matching one",
      perCall(200, [](int) { call(bbf_Put, {"(job 42 x)"}); }));
  row("put (quiet 1 x), quiet bucket", perCall(20000, [](int) { call(bbf_Put, {"(quiet 1 x)"}); }));
  return 0;
}

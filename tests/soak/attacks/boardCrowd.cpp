// SPDX-License-Identifier: MIT
// One crowded bucket must not slow the others' calls in it: 400,000
// patterns and then 100,000 clauses starting with `job`, and innocent reads
// and puts of `job` patterns are answered as in a quiet board. The bound is
// generous (under 1 ms a call here, some 10 to 30 ms a call without the
// index), so the load beside it cannot decide the result.
#include <chrono>
#include <string>
#include <vector>

#include "attack.h"

namespace {

using Clock = std::chrono::steady_clock;

VynValue job(int n, VynValue last) {
  return vynCons(vynMakeSymbol("job"), vynCons(vynMakeInt(n), vynNCons(last)));
}

// count calls of proc, 1000 to a batch, with args(i); false on any failure.
template <class Args>
bool batches(VyncClient *c, const char *proc, int count, Args args) {
  const int kBatch = 1000;
  std::vector<const char *> procs(kBatch, proc);
  for (int done = 0; done < count; done += kBatch) {
    std::vector<VynValue> argv, results(kBatch, nullptr);
    for (int i = 0; i < kBatch; i++) argv.push_back(args(done + i));
    int rc = vyncCallBatch(c, kBatch, procs.data(), argv.data(), 60000, results.data());
    for (VynValue v : argv) vynFree(v);
    for (VynValue v : results) vynFree(v);
    if (rc != VYNC_OK) return false;
  }
  return true;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

SOAK_ATTACK(boardCrowdedBucket, "bb: innocent calls beside a crowded bucket", 120) {
  if (!w.startBoard()) return "the board did not start";
  VyncClient *c = w.connect();
  if (!c) return "could not connect to the board";
  std::string broken;
  if (!batches(c, "put", 400000, [](int i) { return vynNCons(job(i, vynMakeSymbol("w"))); })) {
    vyncDisconnect(c);
    return "the 400,000 puts failed";
  }
  auto start = Clock::now();
  int found = 0;
  for (int i = 0; i < 1000; i++) {
    VynValue args = vynNCons(job(200000 + i, vynMakeSymbol("?w"))), reply = nullptr;
    if (vyncCall(c, "read", args, 30000, &reply) == VYNC_OK && vynConsp(reply)) found++;
    vynFree(args);
    vynFree(reply);
  }
  double reads = secondsSince(start);
  w.figure("1000 reads among 400,000 job patterns",
           std::to_string(reads) + " s, " + std::to_string(found) + " found");
  if (found != 1000) broken = "only " + std::to_string(found) + " of 1000 reads found their pattern";
  else if (reads > 8) broken = "1000 innocent reads took " + std::to_string(reads) + " s";

  VynValue all = vynNCons(
      vynCons(vynMakeSymbol("job"), vynCons(vynMakeSymbol("?n"), vynNCons(vynMakeSymbol("?w")))));
  vyncCall(c, "removeAll", all, 60000, nullptr);
  vynFree(all);
  bool registered = batches(c, "regClause", 100000, [](int i) {
    return vynCons(job(i, vynMakeSymbol("?x")), vynCons(nullptr, vynNCons(vynMakeSymbol("nobody"))));
  });
  start = Clock::now();
  bool put = batches(c, "put", 2000, [](int i) { return vynNCons(job(-1 - i, vynMakeSymbol("w"))); });
  double puts = secondsSince(start);
  vyncDisconnect(c);
  w.figure("2000 puts past 100,000 job clauses", std::to_string(puts) + " s");
  if (!registered || !put) return "the clauses or the puts failed";
  if (broken.empty() && puts > 8) broken = "2000 innocent puts took " + std::to_string(puts) + " s";
  return broken;
}

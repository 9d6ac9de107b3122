// SPDX-License-Identifier: MIT
// vync throughput over loopback: round trips of one client, one-way calls,
// and round trips of 50 concurrent clients against one service.
#include "vync.h"
#include "vyncTesting.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

int gOneWays = 0;  // loop thread only

int fnJob(int, VynValue argv[]) {
  // A small list reply, as a board lookup gives.
  vynSetRetVal(vynCons(vynMakeSymbol("job"),
                       vynCons(vynMakeInt(vynGetInt(argv[1])), vynNCons(vynMakeString("done")))));
  return 0;
}

int fnNote(int, VynValue *) {
  gOneWays++;
  return 0;
}

int fnCount(int, VynValue *) {
  vynSetRetVal(vynMakeInt(gOneWays));
  return 0;
}

struct Service {
  Service() {
    VynValue procs = vynCons(vynDefineProcedure("job", fnJob, 2, 2, "xx"),
                             vynCons(vynDefineProcedure("note", fnNote, 2, 2, "xl"),
                                     vynNCons(vynDefineProcedure("count", fnCount, 1, 1, "x"))));
    if (!vynListenService("bench", "svc", "v1", procs, nullptr, 0, &port)) abort();
    loop = std::make_unique<TestLoop>();
  }
  int port = 0;
  std::unique_ptr<TestLoop> loop;
};

Service &service() {
  static Service *s = new Service;  // one for the whole run
  return *s;
}

VyncClient *connect() {
  VyncClient *c = nullptr;
  if (vyncConnectTo(&c, "127.0.0.1", service().port, nullptr) != VYNC_OK) abort();
  return c;
}

void roundTrips(benchmark::State &state) {
  if (state.thread_index() == 0) service();
  VyncClient *c = connect();
  VynValue args = vynNCons(vynMakeInt(42));
  for (auto _ : state) {
    VynValue r = nullptr;
    if (vyncCall(c, "job", args, 10000, &r) != VYNC_OK) state.SkipWithError("call failed");
    vynFree(r);
  }
  vynFree(args);
  vyncDisconnect(c);
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripOneClient(benchmark::State &state) { roundTrips(state); }
BENCHMARK(BM_RoundTripOneClient)->UseRealTime();

void BM_RoundTrip50Clients(benchmark::State &state) { roundTrips(state); }
BENCHMARK(BM_RoundTrip50Clients)->Threads(50)->UseRealTime();

// Batches of one-way calls closed by one call, so every one is counted
// only once the server has run it.
void BM_OneWayCalls(benchmark::State &state) {
  VyncClient *c = connect();
  VynValue args = vynNCons(vynCons(vynMakeSymbol("job"), vynNCons(vynMakeInt(7))));
  const int batch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) vyncSend(c, "note", args);
    VynValue r = nullptr;
    if (vyncCall(c, "count", nullptr, 10000, &r) != VYNC_OK) state.SkipWithError("call failed");
    vynFree(r);
  }
  vynFree(args);
  vyncDisconnect(c);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OneWayCalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

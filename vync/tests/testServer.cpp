// SPDX-License-Identifier: MIT
// vync_test_server: exports vynctest/auto/v2 and ends once its last client
// has gone (or after a minute without any), like a server that the tools
// needing it start on demand. "--start PROGRAM" makes it a client instead,
// one that asks for vynctest/absent/v0 with PROGRAM to start, waits briefly
// and ends: what a tool's start of a server leaves behind can be watched.
#include "kel.h"
#include "vync.h"
#include "vyncpp.h"

#include <cstdlib>
#include <cstring>

namespace {

VynServiceHandle gService;
int gClients;

int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}

void finish() {
  vynClose(gService);
  vyncExit();
  exit(0);
}

void onClientState(int, int state) {
  gClients += state == VYN_CLIENT_CONNECTED ? 1 : -1;
  if (gClients == 0) finish();
}

void onIdle(void *, int32_t) {
  if (gClients == 0) finish();
}

}  // namespace

int main(int argc, char **argv) {
  vyncInit(&argc, argv);
  if (argc == 3 && strcmp(argv[1], "--start") == 0) {
    VyncConnectOptions o = vyn::connectOptions();
    o.startProgram = argv[2];
    o.startTimeoutMs = 200;
    VyncClient *c = nullptr;
    return vyncConnect(&c, "vynctest", "absent", "^v0$", &o) == VYNC_OK ? 0 : 1;
  }
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceOptions opts{24, VYN_OPT_CLIENT_STATE, 0, 0, onClientState, 0};
  gService = vynExportService("vynctest", "auto", "v2", procs, &opts);
  if (!gService) return 1;
  kelAddTimeout(nullptr, 60, onIdle, nullptr);
  return kelMainLoop();
}

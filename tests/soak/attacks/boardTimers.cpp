// SPDX-License-Identifier: MIT
// A client that fills the timer table with delayed puts must not switch off
// the board's own timers: after a name-server restart the board exports
// itself again, and after running out of descriptors it accepts again.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "attack.h"
#include "soakRaw.h"
#include "vyncpp.h"

namespace {

VynValue delayedPut(int n) {
  VynValue pattern = vynCons(vynMakeSymbol("tick"), vynNCons(vynMakeInt(n)));
  return vynCons(pattern, vynNCons(vynMakeInt(100000)));
}

// dputs in batches of 1000 until one is refused; *accepted counts the whole batches.
bool fillTimers(VyncClient *c, int *accepted) {
  const int kBatch = 1000;
  std::vector<const char *> procs(kBatch, "dput");
  for (int round = 0; round < 40; round++) {
    std::vector<VynValue> args, results(kBatch, nullptr);
    for (int i = 0; i < kBatch; i++) args.push_back(delayedPut(round * kBatch + i));
    int rc = vyncCallBatch(c, kBatch, procs.data(), args.data(), 60000, results.data());
    for (VynValue v : args) vynFree(v);
    for (VynValue v : results) vynFree(v);
    if (rc == VYNC_OK) {
      *accepted += kBatch;
      continue;
    }
    if (rc != VYNC_REMOTE_ERROR) return false;
    // Some of this batch went in; the error text is the last refusal's.
    return std::string(vyncErrorText(c)).find("no timer available") != std::string::npos;
  }
  return false;
}

// One more dput, taking a slot that came free.
void topUp(VyncClient *c) {
  VynValue args = delayedPut(-1);
  vyncCall(c, "dput", args, 10000, nullptr);
  vynFree(args);
}

void pauseMs(int ms) { poll(nullptr, 0, ms); }

}  // namespace

SOAK_ATTACK(boardTimerTableFull, "bb: full timer table vs re-export and accept", 120) {
  if (!w.startNameServer()) return "the name server did not start";
  // The board alone runs short of descriptors early; everything else keeps
  // the usual limit.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 128;
  setrlimit(RLIMIT_NOFILE, &low);
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  bool started = w.startBoard();
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
  setrlimit(RLIMIT_NOFILE, &saved);
  if (!started) return "the board did not start";
  uint16_t port = w.boardPort();
  VyncClient *c = w.connect();
  if (!c) return "could not connect to the board";
  int accepted = 0;
  bool filled = fillTimers(c, &accepted);
  w.figure("dputs before the first refusal", "about " + std::to_string(accepted));
  if (!filled) {
    std::string err = vyncErrorText(c);
    vyncDisconnect(c);
    return "the timer table never filled, or dput was refused for another reason: " + err;
  }

  // A few re-checks run while the table stays full, then the name server
  // loses the export.
  for (int i = 0; i < 15; i++) {
    topUp(c);
    pauseMs(200);
  }
  soak::AttackWorld::killChild(w.nsPid);
  w.nsPid = -1;
  if (!w.startNameServer()) return "the second name server did not start";
  // The attacker keeps taking every slot that frees up meanwhile.
  uint16_t again = 0;
  for (int i = 0; i < 100 && again != port; i++) {
    topUp(c);
    again = w.boardPort(0);
    if (again != port) pauseMs(200);
  }
  w.figure("export after the name-server restart", again == port ? "back" : "missing");
  std::string broken;
  if (again != port) broken = "the board was not exported again within 20 s of the name-server restart";

  // Twice its descriptors in connections: the listener rests, then must
  // take clients again once they are gone.
  std::vector<int> held;
  for (int i = 0; i < 256; i++) {
    int fd = soak::connectTo(port);
    if (fd >= 0) held.push_back(fd);
  }
  VynValue probe = vynCons(vynMakeSymbol("tick"), vynNCons(vynMakeSymbol("?n")));
  VynValue args = vynNCons(probe);
  vyncCall(c, "read", args, 10000, nullptr);  // the board is past its accept failures
  for (int i = 0; i < 10; i++) {
    topUp(c);
    pauseMs(200);
  }
  for (int fd : held) close(fd);
  VyncClient *fresh = nullptr;
  VyncConnectOptions options = vyn::connectOptions();
  options.connectTimeoutMs = 15000;
  int rc = vyncConnectTo(&fresh, "127.0.0.1", port, &options);
  VynValue reply = nullptr;
  if (rc == VYNC_OK) rc = vyncCall(fresh, "read", args, 10000, &reply);
  w.figure("new client after descriptor exhaustion", rc == VYNC_OK ? "served" : vyncResultName(rc));
  vynFree(reply);
  vynFree(args);
  if (fresh) vyncDisconnect(fresh);
  vyncDisconnect(c);
  if (broken.empty() && rc != VYNC_OK)
    broken = "the board did not accept a client within 15 s after descriptor exhaustion";
  return broken;
}

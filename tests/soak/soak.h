// SPDX-License-Identifier: MIT
// zelsoak: soak and fault program for both servers (see docs/reliability.md).
//
// The main process starts zelNameServer and zelMsgServer, runs probe and
// watcher threads, a fault injector and a killer, and forks worker
// processes (this same program with --worker). Workers write a journal,
// one line per step with write(2), so a SIGKILL loses nothing already done:
//   P w n / p w n   put of (soak put w n) about to go / acknowledged
//   G w n           (soak put w n) taken by a get or replace
//   Q w n / q w n   pput of (soak pput w n)
//   D w n / d w n   dput of (soak dput w n); T w n: taken
//   S w n / s w n   send of (soak send w n)
//   o               any other operation done
//   X text          a broken invariant seen by the worker
//   H ...           latency histogram of a worker that ended cleanly
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nsprotocol.h"
#include "vync.h"

namespace soak {

// Latency histogram with four buckets per power of two of microseconds.
struct Histogram {
  static constexpr int kBuckets = 160;
  uint64_t counts[kBuckets] = {};
  uint64_t total = 0;
  uint64_t worstUs = 0;

  void add(uint64_t us);
  void merge(const Histogram &other);
  uint64_t percentileUs(double q) const;  // upper edge of the bucket
  std::string serialize() const;          // "H worst n i:c i:c ..."
  bool parse(const std::string &line);
};

uint64_t nowUs();  // monotonic

// Deterministic generator (splitmix64), one per thread or process.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next();
  uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// (soak kind w n), or with variables where w or n is negative.
VynValue soakPattern(const char *kind, int w, int n);
// Reads w and n out of (soak kind w n); false for anything else.
bool soakFields(VynValue pattern, int *w, int *n);
VynValue listOf(VynValue a);              // (a)
VynValue listOf(VynValue a, VynValue b);  // (a b)

// Connects to "BB" through the name server, retrying up to timeoutMs.
VyncClient *connectBoard(const char *tool, int timeoutMs);

// Stable workers have ids below this, victims from here on.
constexpr int kFirstVictimId = 1000;

struct WorkerArgs {
  int id = 0;
  char role = 'b';  // b: board, n: name server, v: victim (killed)
  uint64_t seed = 1;
  std::string journal;
  std::string hostName;
};
int workerMain(const WorkerArgs &args);  // process exit status

// ---- Fault injector (raw sockets) ----

struct FaultCounts {
  std::vector<std::pair<std::string, uint64_t>> byKind;  // in first-seen order
  uint64_t malformed = 0;
  std::vector<std::string> violations;  // what the injector saw go wrong
  void bump(const std::string &kind, bool isMalformed);
};

struct FaultTargets {
  uint16_t nsPort = NSP_DEFAULT_PORT;
  uint16_t msPort = 0;
  std::string hostName;
};

// Runs faults until *stop; at most one silent name-server connection at a
// time, so the server's single reader is held for one read limit at most.
void runFaults(const FaultTargets &targets, uint64_t seed, const std::atomic<bool> *stop,
               FaultCounts *counts);

}  // namespace soak

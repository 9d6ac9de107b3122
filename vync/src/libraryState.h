// SPDX-License-Identifier: MIT
// The library's one state record: what clients and servers share, set
// through the public calls from any thread. Servers keep theirs apart
// (serverState.h).
#pragma once

#include "threading.h"
#include "values.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

struct VynSymbol;

// Interned symbols by name. Interning may run on any thread; a collection
// runs on one at a time (`collecting`).
struct VynSymbolTable {
  vynServer::Mutex lock;
  std::unordered_map<std::string, VynSymbol *> byName ZEL_GUARDED_BY(lock);
  size_t bytes ZEL_GUARDED_BY(lock) = 0;  // names plus a rough per-entry cost
  size_t fresh ZEL_GUARDED_BY(lock) = 0;  // of those, collectable ones interned since the last collection
  vynServer::Mutex collecting;
  std::atomic<VynSymbolRootsFn> roots{nullptr};
  // Rises with every collection: a thread's cache of recent symbols from an
  // older generation may name freed ones and is emptied before use.
  std::atomic<uint32_t> generation{0};
};

struct LibraryState {
  LibraryState();         // reads the settings and the program's path
  vynServer::Mutex lock;  // the hook and the trace
  VynErrorHook hook ZEL_GUARDED_BY(lock) = nullptr;
  FILE *trace ZEL_GUARDED_BY(lock) = nullptr;
  int traceLevel ZEL_GUARDED_BY(lock) = 0;
  std::atomic<int> tracing{0};  // traceLevel while a trace is open, else 0
  // Read once, with the state: later its file may be rebuilt or removed.
  const std::string programPath;
  VynLimits limits;  // set before the calls they bound run (vynSetLimits, vyncInit)
  VynSymbolTable symbols;
  // Each thread's cache of freed small blocks is released at its exit.
  pthread_key_t blockCacheKey;
  std::atomic<VynDisplacedFn> displacedHandler{nullptr};  // vynSetDisplacedHandler
};

// Made on first use and never destroyed: handles and threads outlive the
// exit handlers.
LibraryState &vynLibraryState();

// SPDX-License-Identifier: MIT
// List values: cells, atoms, interned symbols, copy, equality and free.
#include "values.h"

#include "libraryState.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// A symbol: its name, and whether it stays for good. Symbols the program
// made or met itself are pinned: it may hold their handles anywhere. Those
// a server decoded from its clients stay while the program's roots reach
// them, so a handle can still be compared by identity wherever it is kept.
struct VynSymbol : VynText {
  VynSymbol(std::string name, bool pin) : VynText(VYN_SYMBOL, std::move(name)), pinned(pin) {}
  std::atomic<bool> pinned;  // set under the table's lock; read without it by the cache
  bool marked = false;       // reached by the running collection; only its thread touches it
  int owner = 0;             // the client charged for it (VynSymbolShare::owner)
};

namespace {

constexpr size_t kSymbolOverhead = 96;

VynSymbolTable &symbols() { return vynLibraryState().symbols; }

// Set while this thread runs the roots hook of a collection.
thread_local bool marking = false;

}  // namespace

// The freed small blocks of one thread, bounded so that a thread that
// frees what others made does not hoard memory. Sanitizer builds skip the
// cache, so every use after free is still caught.
#ifdef ZEL_SANITIZED
const unsigned vynCachedBlocks = 0;
#else
const unsigned vynCachedBlocks = 4096;
#endif

void vynReleaseBlockCache(void *data) {
  VynBlockCache *cache = static_cast<VynBlockCache *>(data);
  while (VynFreeBlock *b = cache->head) {
    cache->head = b->next;
    ::operator delete(b);
  }
  cache->count = 0;
  cache->registered = false;
  cache->gone = true;  // what this thread frees from now on goes straight back
}

__thread VynBlockCache vynBlockCache VYN_FAST_TLS = {nullptr, 0, false, false};

void *vynSmallAllocSlow() { return ::operator new(VYN_SMALL_BLOCK); }

// The first free of a thread registers its cache for release at thread
// exit; from then on frees take the inline path until the cache is full.
void vynSmallFreeSlow(void *block) {
  VynBlockCache &cache = vynBlockCache;
  if (vynCachedBlocks && !cache.gone && !cache.registered) {
    cache.registered = true;
    pthread_setspecific(vynLibraryState().blockCacheKey, &cache);
    vynSmallFree(block);
    return;
  }
  ::operator delete(block);
}

VynValue vynCons(VynValue car, VynValue cdr) { return new VynCell(car, cdr); }

VynValue vynNCons(VynValue x) { return vynCons(x, nullptr); }

namespace {

VynCell *lastCell(VynValue list) {
  VynCell *c = vynCell(list);
  while (vynKind(c->cdr) == VYN_CONS) c = vynCell(c->cdr);
  return c;
}

}  // namespace

VynValue vynTCons(VynValue x, VynValue list) {
  if (vynKind(list) != VYN_CONS) return vynNCons(x);
  lastCell(list)->cdr = vynNCons(x);
  return list;
}

VynValue vynAppend(VynValue a, VynValue b) {
  if (vynKind(a) != VYN_CONS) return b;
  lastCell(a)->cdr = b;
  return a;
}

VynValue vynCar(VynValue x) { return vynKind(x) == VYN_CONS ? vynCell(x)->car : nullptr; }
VynValue vynCdr(VynValue x) { return vynKind(x) == VYN_CONS ? vynCell(x)->cdr : nullptr; }

void vynSetCar(VynValue cell, VynValue x) {
  if (vynKind(cell) == VYN_CONS) vynCell(cell)->car = x;
}

void vynSetCdr(VynValue cell, VynValue x) {
  if (vynKind(cell) == VYN_CONS) vynCell(cell)->cdr = x;
}

int vynLength(VynValue list) {
  int n = 0;
  for (; vynKind(list) == VYN_CONS; list = vynCell(list)->cdr) n++;
  return n;
}

int vynNull(VynValue x) { return x == nullptr; }
int vynNonnull(VynValue x) { return x != nullptr; }
int vynListp(VynValue x) { return x == nullptr || x->kind == VYN_CONS; }
int vynConsp(VynValue x) { return vynKind(x) == VYN_CONS; }
int vynIntp(VynValue x) { return vynKind(x) == VYN_INT; }
int vynFloatp(VynValue x) { return vynKind(x) == VYN_FLOAT; }
int vynStringp(VynValue x) { return vynKind(x) == VYN_STRING; }
int vynSymbolp(VynValue x) { return vynKind(x) == VYN_SYMBOL; }
int vynProcRefp(VynValue x) { return vynKind(x) == VYN_PROCREF; }
int vynGetType(VynValue x) { return vynKind(x); }

VynValue vynMakeInt(int value) { return new VynInt(value); }
int vynGetInt(VynValue x) { return vynIntp(x) ? static_cast<VynInt *>(x)->value : 0; }
VynValue vynMakeFloat(double value) { return new VynFloat(value); }
double vynGetFloat(VynValue x) { return vynFloatp(x) ? static_cast<VynFloat *>(x)->value : 0.0; }

VynValue vynMakeString(const char *text) {
  return text ? vynMakeStringN(text, std::char_traits<char>::length(text)) : vynMakeStringN("", 0);
}

VynValue vynMakeStringN(const char *bytes, size_t length) {
  return new VynText(VYN_STRING, std::string(bytes ? bytes : "", bytes ? length : 0));
}

const char *vynGetString(VynValue x) { return vynStringp(x) ? vynText(x)->text.c_str() : nullptr; }
size_t vynGetStringLength(VynValue x) {
  int k = vynKind(x);
  return k == VYN_STRING || k == VYN_SYMBOL ? vynText(x)->text.size() : 0;
}

VynValue vynMakeSymbol(const char *name) {
  return vynMakeSymbolN(name ? name : "", name ? std::char_traits<char>::length(name) : 0);
}

VynValue vynMakeSymbolN(const char *bytes, size_t length) { return vynInternSymbol(bytes, length, false); }

// The symbols this thread interned last, by a hash of the name: a name
// met again (every call names the same few) is found without the table's
// lock. Collections free only unpinned symbols, which a thread caches only
// from its own server decoding; the generation empties such a cache after
// each collection.
struct RecentSymbols {
  uint32_t generation;
  VynSymbol *slot[64];
};

namespace {

VynSymbol *&recentSymbol(const char *bytes, size_t length) {
  VYN_FAST_TLS thread_local RecentSymbols recent = {};
  uint32_t now = symbols().generation.load(std::memory_order_relaxed);
  if (recent.generation != now) {
    for (VynSymbol *&s : recent.slot) s = nullptr;
    recent.generation = now;
  }
  size_t h = length;
  for (size_t i = 0; i < length && i < 8; ++i) h = h * 31 + static_cast<unsigned char>(bytes[i]);
  return recent.slot[h & 63];
}

}  // namespace

VynValue vynInternSymbol(const char *bytes, size_t length, bool bounded, VynSymbolShare *share) {
  if (!bytes) bytes = "", length = 0;
  bool pin = !share;  // the program's own names, and what a client receives
  VynSymbol *&recent = recentSymbol(bytes, length);
  if (recent && (!pin || recent->pinned.load(std::memory_order_relaxed)) && recent->text.size() == length &&
      memcmp(recent->text.data(), bytes, length) == 0)
    return recent;
  VynSymbolTable &table = symbols();
  std::string name(bytes, length);
  vynServer::MutexLock guard(table.lock);
  auto it = table.byName.find(name);
  if (it != table.byName.end()) {
    if (pin) it->second->pinned.store(true, std::memory_order_relaxed);
    return recent = it->second;
  }
  size_t cost = name.size() + kSymbolOverhead;
  if (share && cost > share->left) {
    share->exceeded = true;
    return share->scratch ? share->scratch->name(std::move(name)) : nullptr;
  }
  if (bounded && table.bytes + cost > vynLimits().maxSymbolBytes) {
    if (!share) return nullptr;
    share->tableFull = true;
    return share->scratch ? share->scratch->name(std::move(name)) : nullptr;
  }
  table.bytes += cost;
  if (share) {
    share->left -= cost;
    table.fresh += cost;
  }
  VynSymbol *sym = new VynSymbol(name, pin);
  if (share) sym->owner = share->owner;
  table.byName.emplace(std::move(name), sym);
  return recent = sym;
}

// Never in the table nor in a thread's recent names, so nothing but the
// call's own values reaches them.
VynValue VynScratchNames::name(std::string text) {
  auto found = byName_.find(text);
  if (found != byName_.end()) return found->second;
  auto made = std::make_unique<VynSymbol>(text, false);
  VynObject *sym = made.get();
  byName_.emplace(std::move(text), sym);
  made.release();
  return sym;
}

VynScratchNames::~VynScratchNames() {
  for (auto &entry : byName_) delete static_cast<VynSymbol *>(entry.second);
}

VynSymbolCounts vynSymbolCounts() {
  VynSymbolTable &table = symbols();
  vynServer::MutexLock guard(table.lock);
  VynSymbolCounts counts;
  counts.bytes = table.bytes;
  counts.fresh = table.fresh;
  return counts;
}

void vynSetSymbolRoots(VynSymbolRootsFn roots) { symbols().roots.store(roots); }

namespace {

void markAtom(VynValue x) {
  if (vynKind(x) == VYN_SYMBOL) static_cast<VynSymbol *>(x)->marked = true;
}

// Calls atom with every atom of x and cell with every cell, once its car
// and cdr are read (so that cell may free it). An explicit stack instead of
// recursion: any shape of list is walked, and an atom, a flat list or a
// small nested one costs no allocation.
template <typename AtomFn, typename CellFn>
void walkValue(VynValue x, AtomFn atom, CellFn cell) {
  VynValue few[16];
  size_t held = 0;
  std::vector<VynValue> more;
  for (;;) {
    while (vynKind(x) == VYN_CONS) {
      VynCell *c = vynCell(x);
      VynValue car = c->car;
      x = c->cdr;
      if (vynKind(car) != VYN_CONS) atom(car);
      else if (held < 16) few[held++] = car;
      else more.push_back(car);
      cell(c);
    }
    atom(x);
    if (!more.empty()) {
      x = more.back();
      more.pop_back();
    } else if (held > 0) {
      x = few[--held];
    } else {
      return;
    }
  }
}

}  // namespace

// Marks the symbols x holds.
void vynMarkValue(VynValue x) {
  if (!marking || !x) return;
  walkValue(x, markAtom, [](VynCell *) {});
}

long vynSweepSymbols() { return vynSweepSymbols(nullptr); }

long vynSweepSymbols(std::vector<VynSymbolRefund> *refunds) {
  VynSymbolRootsFn roots = symbols().roots.load();
  if (!roots || marking) return -1;
  VynSymbolTable &table = symbols();
  vynServer::MutexLock one(table.collecting);
  // The hook runs without the table's lock: it may make symbols. One that
  // another thread pins meanwhile is pinned before the sweep looks at it.
  marking = true;
  roots();
  marking = false;
  std::vector<VynSymbol *> unreached;
  {
    vynServer::MutexLock guard(table.lock);
    for (auto it = table.byName.begin(); it != table.byName.end();) {
      VynSymbol *sym = it->second;
      if (sym->marked || sym->pinned.load(std::memory_order_relaxed)) {
        sym->marked = false;
        ++it;
        continue;
      }
      size_t cost = it->first.size() + kSymbolOverhead;
      table.bytes -= cost;
      if (refunds && sym->owner) refunds->push_back({sym->owner, cost});
      unreached.push_back(sym);
      it = table.byName.erase(it);
    }
    table.fresh = 0;
    table.generation.fetch_add(1, std::memory_order_relaxed);
  }
  for (VynSymbol *sym : unreached) delete sym;
  return static_cast<long>(unreached.size());
}

size_t vynSymbolTableBytes() {
  VynSymbolTable &table = symbols();
  vynServer::MutexLock guard(table.lock);
  return table.bytes;
}

const char *vynGetPname(VynValue x) { return vynSymbolp(x) ? vynText(x)->text.c_str() : nullptr; }

VynValue vynMakeProcRef(const char *name, int clientId) {
  return new VynProcRef(name ? name : "", clientId);
}

const char *vynGetProcName(VynValue x) {
  if (vynKind(x) == VYN_PROCREF) return static_cast<VynProcRef *>(x)->name.c_str();
  if (vynKind(x) == VYN_PROCEDURE) return static_cast<VynProcedure *>(x)->name.c_str();
  return nullptr;
}

int vynGetProcClient(VynValue x) {
  return vynKind(x) == VYN_PROCREF ? static_cast<VynProcRef *>(x)->client : 0;
}

namespace {

// Atoms compare by kind and content; a float is never equal to an integer.
bool atomsEqual(VynValue a, VynValue b) {
  if (a == b) return true;
  if (vynKind(a) != vynKind(b)) return false;
  switch (vynKind(a)) {
    case VYN_INT: return vynGetInt(a) == vynGetInt(b);
    case VYN_FLOAT: {
      // A NaN equals a NaN, so every value equals its own copy.
      double x = vynGetFloat(a), y = vynGetFloat(b);
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case VYN_STRING: return vynText(a)->text == vynText(b)->text;
    case VYN_PROCREF: {
      auto *pa = static_cast<VynProcRef *>(a), *pb = static_cast<VynProcRef *>(b);
      return pa->client == pb->client && pa->name == pb->name;
    }
    default: return false;  // symbols and procedures: identity only
  }
}

}  // namespace

// Recursion follows the elements, iteration the tails, so long lists cost
// no stack.
int vynEqual(VynValue a, VynValue b) {
  while (vynKind(a) == VYN_CONS && vynKind(b) == VYN_CONS) {
    if (!vynEqual(vynCell(a)->car, vynCell(b)->car)) return 0;
    a = vynCell(a)->cdr;
    b = vynCell(b)->cdr;
  }
  if (vynKind(a) == VYN_CONS || vynKind(b) == VYN_CONS) return 0;
  return atomsEqual(a, b);
}

namespace {

VynValue copyAtom(VynValue x) {
  switch (vynKind(x)) {
    case VYN_INT: return vynMakeInt(vynGetInt(x));
    case VYN_FLOAT: return vynMakeFloat(vynGetFloat(x));
    case VYN_STRING: return new VynText(VYN_STRING, vynText(x)->text);
    case VYN_PROCREF: {
      auto *p = static_cast<VynProcRef *>(x);
      return new VynProcRef(p->name, p->client);
    }
    case VYN_PROCEDURE: {
      auto *p = static_cast<VynProcedure *>(x);
      return new VynProcedure(p->name, p->fn, p->min, p->max, p->signature);
    }
    default: return x;  // nil and symbols
  }
}

}  // namespace

VynValue vynCopyDeep(VynValue x) {
  if (vynKind(x) != VYN_CONS) return copyAtom(x);
  VynListBuilder copy;
  for (; vynKind(x) == VYN_CONS; x = vynCell(x)->cdr) copy.add(vynCopyDeep(vynCell(x)->car));
  copy.tail->cdr = copyAtom(x);
  return copy.head;
}

namespace {

void freeAtom(VynValue x) {
  switch (vynKind(x)) {
    case VYN_INT: delete static_cast<VynInt *>(x); break;
    case VYN_FLOAT: delete static_cast<VynFloat *>(x); break;
    case VYN_STRING: delete vynText(x); break;
    case VYN_PROCREF: delete static_cast<VynProcRef *>(x); break;
    case VYN_PROCEDURE: delete static_cast<VynProcedure *>(x); break;
    default: break;  // nil and symbols
  }
}

}  // namespace

void vynFree(VynValue x) {
  if (!x) return;  // moved-from holders free nil often
  walkValue(x, freeAtom, [](VynCell *c) { delete c; });
}

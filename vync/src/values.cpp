// List values: cells, atoms, interned symbols, copy, equality and free.
#include "values.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Symbols live for the whole process, so a handle can be compared by
// identity anywhere it was stored.
struct SymbolTable {
  std::mutex lock;
  std::unordered_map<std::string, VynText *> byName;
  size_t bytes = 0;  // names plus a rough per-entry cost
};

constexpr size_t kSymbolOverhead = 96;

SymbolTable &symbols() {
  static SymbolTable *table = new SymbolTable;  // never destroyed: handles outlive exit handlers
  return *table;
}

}  // namespace

// The freed small blocks of one thread, bounded so that a thread that
// frees what others made does not hoard memory. Sanitizer builds skip the
// cache, so every use after free is still caught.
#ifdef ZEL_SANITIZED
const unsigned vynCachedBlocks = 0;
#else
const unsigned vynCachedBlocks = 4096;
#endif

namespace {

void releaseCache(void *data) {
  VynBlockCache *cache = static_cast<VynBlockCache *>(data);
  while (VynFreeBlock *b = cache->head) {
    cache->head = b->next;
    ::operator delete(b);
  }
  cache->count = 0;
  cache->registered = false;
  cache->gone = true;  // what this thread frees from now on goes straight back
}

pthread_key_t cacheKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, releaseCache);
    return k;
  }();
  return key;
}

}  // namespace

__thread VynBlockCache vynBlockCache VYN_FAST_TLS = {nullptr, 0, false, false};

void *vynSmallAllocSlow() { return ::operator new(VYN_SMALL_BLOCK); }

// The first free of a thread registers its cache for release at thread
// exit; from then on frees take the inline path until the cache is full.
void vynSmallFreeSlow(void *block) {
  VynBlockCache &cache = vynBlockCache;
  if (vynCachedBlocks && !cache.gone && !cache.registered) {
    cache.registered = true;
    pthread_setspecific(cacheKey(), &cache);
    vynSmallFree(block);
    return;
  }
  ::operator delete(block);
}

VynValue vynCons(VynValue car, VynValue cdr) { return new VynCell(car, cdr); }

VynValue vynNCons(VynValue x) { return vynCons(x, nullptr); }

static VynCell *lastCell(VynValue list) {
  VynCell *c = vynCell(list);
  while (vynKind(c->cdr) == VYN_CONS) c = vynCell(c->cdr);
  return c;
}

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

// The symbols this thread interned last, by a hash of the name: symbols
// are never freed, so a name met again (every call names the same few)
// is found without the table's lock.
static VynText *&recentSymbol(const char *bytes, size_t length) {
  VYN_FAST_TLS thread_local VynText *recent[64] = {};
  size_t h = length;
  for (size_t i = 0; i < length && i < 8; ++i) h = h * 31 + static_cast<unsigned char>(bytes[i]);
  return recent[h & 63];
}

VynValue vynInternSymbol(const char *bytes, size_t length, bool bounded, VynSymbolShare *share) {
  if (!bytes) bytes = "", length = 0;
  VynText *&recent = recentSymbol(bytes, length);
  if (recent && recent->text.size() == length && memcmp(recent->text.data(), bytes, length) == 0) return recent;
  SymbolTable &table = symbols();
  std::string name(bytes, length);
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.byName.find(name);
  if (it != table.byName.end()) return recent = it->second;
  size_t cost = name.size() + kSymbolOverhead;
  if (share && cost > share->left) {
    share->exceeded = true;
    return nullptr;
  }
  if (bounded && table.bytes + cost > vynLimits().maxSymbolBytes) return nullptr;
  table.bytes += cost;
  if (share) share->left -= cost;
  VynText *sym = new VynText(VYN_SYMBOL, name);
  table.byName.emplace(std::move(name), sym);
  return recent = sym;
}

size_t vynSymbolTableBytes() {
  SymbolTable &table = symbols();
  std::lock_guard<std::mutex> guard(table.lock);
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

// Atoms compare by kind and content; a float is never equal to an integer.
static bool atomsEqual(VynValue a, VynValue b) {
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

static VynValue copyAtom(VynValue x) {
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

VynValue vynCopyDeep(VynValue x) {
  if (vynKind(x) != VYN_CONS) return copyAtom(x);
  VynListBuilder copy;
  for (; vynKind(x) == VYN_CONS; x = vynCell(x)->cdr) copy.add(vynCopyDeep(vynCell(x)->car));
  copy.tail->cdr = copyAtom(x);
  return copy.head;
}

static void freeAtom(VynValue x) {
  switch (vynKind(x)) {
    case VYN_INT: delete static_cast<VynInt *>(x); break;
    case VYN_FLOAT: delete static_cast<VynFloat *>(x); break;
    case VYN_STRING: delete vynText(x); break;
    case VYN_PROCREF: delete static_cast<VynProcRef *>(x); break;
    case VYN_PROCEDURE: delete static_cast<VynProcedure *>(x); break;
    default: break;  // nil and symbols
  }
}

// An explicit stack instead of recursion: any shape of list is freed, and
// an atom, a flat list or a small nested one costs no allocation.
void vynFree(VynValue x) {
  if (!x) return;  // moved-from holders free nil often
  VynValue few[16];
  size_t held = 0;
  std::vector<VynValue> more;
  for (;;) {
    while (vynKind(x) == VYN_CONS) {
      VynCell *c = vynCell(x);
      if (vynKind(c->car) != VYN_CONS) freeAtom(c->car);
      else if (held < 16) few[held++] = c->car;
      else more.push_back(c->car);
      x = c->cdr;
      delete c;
    }
    freeAtom(x);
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

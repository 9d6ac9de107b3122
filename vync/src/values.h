// SPDX-License-Identifier: MIT
// Inner layout of vync values, shared by the modules of the library.
#pragma once

#include "vync.h"

#include <string>
#include <unordered_map>
#include <vector>

struct VynObject {
  explicit VynObject(int k) : kind(k) {}
  int kind;
};

// Cells, integers and floats are made and freed by the million (every
// call decodes its arguments into them), so their blocks come from a
// per-thread cache of freed blocks before the general allocator.
enum : size_t { VYN_SMALL_BLOCK = 24 };

// The library is linked, not loaded later, so its per-thread data can use
// the fast model: a fixed offset instead of a lookup call on every access.
// The cache is plain data for the same reason; a thread-exit key frees
// what it holds.
#define VYN_FAST_TLS __attribute__((tls_model("initial-exec")))

struct VynFreeBlock {
  VynFreeBlock *next;
};

struct VynBlockCache {
  VynFreeBlock *head;
  unsigned count;
  bool registered, gone;
};

extern __thread VynBlockCache vynBlockCache VYN_FAST_TLS;
extern const unsigned vynCachedBlocks;  // 0 in sanitizer builds
void *vynSmallAllocSlow();
void vynSmallFreeSlow(void *block);
// Frees a thread's cache of small blocks at the thread's exit.
void vynReleaseBlockCache(void *cache);

inline void *vynSmallAlloc() {
  VynBlockCache &cache = vynBlockCache;
  if (VynFreeBlock *b = cache.head) {
    cache.head = b->next;
    cache.count--;
    return b;
  }
  return vynSmallAllocSlow();
}

inline void vynSmallFree(void *block) {
  VynBlockCache &cache = vynBlockCache;
  if (cache.registered && cache.count < vynCachedBlocks) {
    VynFreeBlock *b = static_cast<VynFreeBlock *>(block);
    b->next = cache.head;
    cache.head = b;
    cache.count++;
    return;
  }
  vynSmallFreeSlow(block);
}

struct VynSmall : VynObject {
  using VynObject::VynObject;
  static void *operator new(size_t) { return vynSmallAlloc(); }
  static void operator delete(void *block) { vynSmallFree(block); }
};

struct VynCell : VynSmall {
  VynCell(VynValue a, VynValue d) : VynSmall(VYN_CONS), car(a), cdr(d) {}
  VynValue car;
  VynValue cdr;
};

struct VynInt : VynSmall {
  explicit VynInt(int v) : VynSmall(VYN_INT), value(v) {}
  int value;
};

struct VynFloat : VynSmall {
  explicit VynFloat(double v) : VynSmall(VYN_FLOAT), value(v) {}
  double value;
};

static_assert(sizeof(VynCell) <= VYN_SMALL_BLOCK && sizeof(VynFloat) <= VYN_SMALL_BLOCK,
              "small values fit the cached block");

// Strings and symbols: the text, with a terminator after it.
struct VynText : VynObject {
  VynText(int k, std::string t) : VynObject(k), text(std::move(t)) {}
  std::string text;
};

struct VynProcRef : VynObject {
  VynProcRef(std::string n, int c) : VynObject(VYN_PROCREF), name(std::move(n)), client(c) {}
  std::string name;
  int client;
};

struct VynProcedure : VynObject {
  VynProcedure(std::string n, VynProcFn f, int lo, int hi, std::string sig)
      : VynObject(VYN_PROCEDURE), name(std::move(n)), fn(f), min(lo), max(hi), signature(std::move(sig)) {}
  std::string name;
  VynProcFn fn;
  int min, max;
  std::string signature;
  bool keepsNothing = false;  // vynKeepsNoArguments: may run with names made for the call alone
};

// Builds a list front to back: the cells added so far stay a valid list,
// so a failed build is freed with vynFree(head).
struct VynListBuilder {
  VynValue head = nullptr;
  VynCell *tail = nullptr;
  void add(VynValue element) {
    VynCell *cell = new VynCell(element, nullptr);
    if (tail) tail->cdr = cell;
    else head = cell;
    tail = cell;
  }
};

inline int vynKind(VynValue x) { return x ? x->kind : VYN_NIL; }
inline VynCell *vynCell(VynValue x) { return static_cast<VynCell *>(x); }
inline VynText *vynText(VynValue x) { return static_cast<VynText *>(x); }

// The new names of one call that neither the symbol table nor its
// caller's share had room for. They are made here instead of in the table:
// the same name twice is the same handle within the call, no other
// decoding finds them, and they are freed with the scratch. Only for a
// call whose procedure keeps nothing of its arguments (a query): such a
// name cannot match anything stored, so it needs no lasting room.
class VynScratchNames {
 public:
  VynScratchNames() = default;
  VynScratchNames(const VynScratchNames &) = delete;
  VynScratchNames &operator=(const VynScratchNames &) = delete;
  ~VynScratchNames();
  VynValue name(std::string text);
  size_t count() const { return byName_.size(); }

 private:
  std::unordered_map<std::string, VynObject *> byName_;
};

// What one peer may still add to the symbol table, in the table's bytes.
struct VynSymbolShare {
  size_t left = 0;
  int owner = 0;           // the client its new names are charged to (0: none)
  bool exceeded = false;   // a new name was refused for want of room here
  bool tableFull = false;  // a new name was refused for want of room in the table
  // Where a refused new name is made instead, when set (the flags above
  // are still raised).
  VynScratchNames *scratch = nullptr;
};

// Interns a symbol. Names that come from outside (bounded) stop being
// interned once the table holds maxSymbolBytes, and a new name that costs
// more than share->left (when a share is given) is not interned either:
// the result is then null. Names already interned cost nothing. A symbol
// first interned with a share (decoded from a server's client) may be
// collected once nothing marks it; any other interning of its name pins it
// for the life of the process.
VynValue vynInternSymbol(const char *bytes, size_t length, bool bounded, VynSymbolShare *share = nullptr);
// What the symbol table holds, counted as maxSymbolBytes counts it.
size_t vynSymbolTableBytes();
// The table's bytes, and those of the collectable symbols interned since
// the last collection.
struct VynSymbolCounts {
  size_t bytes = 0, fresh = 0;
};
VynSymbolCounts vynSymbolCounts();
// Runs the program's roots hook and frees the collectable symbols it did
// not mark: the number freed, or -1 when no hook is set (or a collection
// is already running on this thread). Only where no value that came from
// a client is held outside what the hook marks.
long vynSweepSymbols();
// The same; what the freed symbols cost is added to *refunds by the owner
// they were charged to, so that a client's share counts only the names
// still held.
struct VynSymbolRefund {
  int owner;
  size_t bytes;
};
long vynSweepSymbols(std::vector<VynSymbolRefund> *refunds);

// Error-hook message and trace line, formatted like printf.
void vynReport(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vynTraceLine(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Whether a trace line of this level would be written. vynTrace checks it
// before its arguments are evaluated: the calls on the request path build
// their texts only while a trace is open.
bool vynTraceOn(int level);
#define vynTrace(level, ...)                                   \
  do {                                                         \
    if (vynTraceOn(level)) vynTraceLine((level), __VA_ARGS__); \
  } while (0)
// The limits now in force (environment defaults on first use).
const VynLimits &vynLimits();
// The path of the program this process runs, read once; empty when it
// cannot be read.
const std::string &vynProgramPath();

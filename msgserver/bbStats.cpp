// SPDX-License-Identifier: MIT
// The "stats" procedure and the counters behind it. Every procedure of the
// table runs through a thunk of its own that adds one to a plain counter
// (the board has one thread), and call-backs are counted where they leave;
// sizes are walked only when a stats call asks for them.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "bbState.h"

using bbstate::bbState;

namespace {

// Counts procedure calls and call-backs, and turns those counts and the board's stored state into
// list values for clients. Registering a procedure files its function and name under a slot and
// gives back that slot's thunk, so a later call passes through the thunk to the real function. The
// stats reply joins these counters with a walk of the stored lists and the server library's own
// figures. The two listing procedures share one paging check and one frame-size check, and send
// copies so that the board keeps its own lists.
constexpr int kMaxProcedures = 32;

// One slot index ties fns, names and calls together. count is one past the highest slot filled, so
// slots below it may still be empty, with a null name.
struct Counters {
  std::array<VynProcFn, kMaxProcedures> fns{};
  std::array<const char *, kMaxProcedures> names{};
  std::array<uint64_t, kMaxProcedures> calls{};
  int count = 0;
  uint64_t callbacks = 0;
  uint64_t callbacksFailed = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Built on first use, which is also the moment uptime starts from.
Counters &counters() {
  static Counters c;
  return c;
}

// The slot is a template argument because a VynProcFn has no parameter that could carry it. The
// count goes up before the call, so failed calls count too.
template <int I>
int counted(int argc, VynValue argv[]) {
  Counters &c = counters();
  c.calls[I]++;
  return c.fns[I](argc, argv);
}

template <int... I>
constexpr std::array<VynProcFn, sizeof...(I)> makeThunks(std::integer_sequence<int, I...>) {
  return {counted<I>...};
}
constexpr auto kThunks = makeThunks(std::make_integer_sequence<int, kMaxProcedures>{});

// A count as a list value: vync's integers are 32 bits, larger counts go
// as floats (exact up to 2^53).
VynValue number(uint64_t n) {
  if (n <= static_cast<uint64_t>(INT_MAX)) return vynMakeInt(static_cast<int>(n));
  return vynMakeFloat(static_cast<double>(n));
}

// Makes the two-element list (key value), not a dotted pair; the value becomes part of the result.
VynValue entry(const char *key, VynValue value) { return vynCons(vynMakeSymbol(key), vynNCons(value)); }

VynValue entry2(const char *key, uint64_t count, uint64_t bytes) {
  return vynCons(vynMakeSymbol(key), vynCons(number(count), vynNCons(number(bytes))));
}

// Printing with no buffer yields only the length, at the cost of walking the whole list.
uint64_t textBytes(VynValue list) { return vynSprint(list, nullptr, 0); }

}  // namespace

// The caller registers the returned function in place of fn. An index outside 0 to 31 gets fn
// itself back, which works but is not counted. The name is kept as a pointer, so it must outlive
// the counters.
VynProcFn bbCountedProcedure(int index, const char *name, VynProcFn fn) {
  if (index < 0 || index >= kMaxProcedures) return fn;
  Counters &c = counters();
  c.fns[index] = fn;
  c.names[index] = name;
  // Slot 5 filled first makes count 6, with slots 0 to 4 still nameless.
  if (index >= c.count) c.count = index + 1;
  return kThunks[index];
}

int bbCountedApply(VynValue target, VynValue args) {
  int rc = vynApply(target, args);
  Counters &c = counters();
  if (rc == 0) c.callbacks++;
  else c.callbacksFailed++;
  return rc;
}

VynValue bbStatsValue() {
  Counters &c = counters();
  bbstate::BbState &s = bbState();
  uint64_t put = 0, putBytes = 0, pput = 0, pputBytes = 0, dputBytes = 0, queuedBytes = 0;
  // Any stored kind other than BB_PPUT is counted under "put".
  for (const bbstate::Chain &chain : s.patterns)
    for (const bbstate::StoredPattern &sp : chain) {
      if (sp.p.kind == BB_PPUT) {
        pput++;
        pputBytes += textBytes(sp.p.list);
      } else {
        put++;
        putBytes += textBytes(sp.p.list);
      }
    }
  for (const auto &d : s.delayed) dputBytes += textBytes(d.second.list);
  for (const Pattern &p : s.queue) queuedBytes += textBytes(p.list);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  c.started);

  VynServerStats v{};
  v.size = sizeof v;
  // On failure the struct goes back to zeros, so those figures read 0 instead of half-filled
  // values.
  if (vynServerStats(&v) != 0) v = VynServerStats{};

  VynValue calls = nullptr;
  // Runs from the highest slot down because each entry goes in front, which leaves the list in
  // slot order.
  for (int i = c.count - 1; i >= 0; --i)
    if (c.names[i]) calls = vynCons(entry(c.names[i], number(c.calls[i])), calls);

  VynValue out = nullptr;
  out = vynTCons(entry("uptime", number(static_cast<uint64_t>(seconds.count()))), out);
  // Delayed and queued patterns live outside the buckets, so neither is included in the put and
  // pput figures.
  out =
      vynTCons(vynCons(vynMakeSymbol("patterns"),
                       vynCons(entry2("put", put, putBytes),
                               vynCons(entry2("pput", pput, pputBytes),
                                       vynCons(entry2("dput", s.delayed.size(), dputBytes),
                                               vynNCons(entry2("queued", s.queue.size(), queuedBytes)))))),
               out);
  out = vynTCons(entry("clauses", number(bbTemplateCount())), out);
  // A negative count is raised to 0 first, since -1 cast to uint64_t would be reported as about
  // 1.8e19.
  out = vynTCons(vynCons(vynMakeSymbol("clients"),
                         vynCons(entry("connected", number(static_cast<uint64_t>(
                                                        std::max(0, bbLifetime().numConnectedClients)))),
                                 vynCons(entry("greeted", number(v.clientsGreeted)),
                                         vynNCons(entry("ungreeted", number(v.clientsUngreeted)))))),
                 out);
  out = vynTCons(vynCons(vynMakeSymbol("calls"), calls), out);
  out = vynTCons(vynCons(vynMakeSymbol("callbacks"),
                         vynCons(entry("sent", number(c.callbacks)),
                                 vynNCons(entry("failed", number(c.callbacksFailed))))),
                 out);
  out = vynTCons(vynCons(vynMakeSymbol("buffered"),
                         vynCons(entry("in", number(v.bufferedIn)),
                                 vynCons(entry("out", number(v.bufferedOut)),
                                         vynNCons(entry("bound", number(v.bufferedBound)))))),
                 out);
  out = vynTCons(vynCons(vynMakeSymbol("refused"),
                         vynCons(entry("ungreetedClosed", number(v.closedUngreeted)),
                                 vynCons(entry("heldBack", number(v.heldBackNow)),
                                         vynNCons(entry("outputHeld", number(v.outputHeldNow)))))),
                 out);
  out = vynTCons(entry("ioThreads", number(static_cast<uint64_t>(std::max(0, v.ioThreads)))), out);
  return out;
}

int bbf_Stats(int argc, VynValue argv[]) {
  (void)argc;
  (void)argv;
  bb_Log(1, "bbf_Stats", " enter\n");
  // The reply hook takes over the list, so it is not freed here.
  bbHooks().reply(bbStatsValue());
  return 0;
}

namespace {

constexpr int kMaxPage = 1000;

// Offset and limit of a listing call, the limit bounded.
bool pageOf(int argc, VynValue argv[], int *offset, int *limit) {
  // argv[0] is the client id, so offset and limit need an argc of at least 3.
  if (argc < 3) return false;
  *offset = vynGetInt(argv[1]);
  *limit = vynGetInt(argv[2]);
  if (*offset < 0 || *limit < 0) return false;
  // A larger limit is cut without an error: 5000 gives at most 1000 items. A limit of 0 is valid
  // and returns just the total.
  if (*limit > kMaxPage) *limit = kMaxPage;
  return true;
}

// (TOTAL (ITEM ...)), or an error reply when it would not fit in a frame.
void replyPage(const char *what, size_t total, VynValue items) {
  VynValue out = vynCons(number(total), vynNCons(items));
  // Must come before the reply, which gives the list away. Freeing out frees the items too, as
  // they are linked into it.
  if (!vynReplyFits(out)) {
    vynFree(out);
    std::string message = std::string(what) +
                          " refused: the page would exceed the frame limit; ask for fewer";
    bbHooks().fail(message.c_str());
    return;
  }
  bbHooks().reply(out);
}

}  // namespace

// Items come bucket by bucket, in arrival order only within a bucket. Positions shift when
// patterns come or go between two calls, so successive pages can repeat or miss some.
int bbf_Patterns(int argc, VynValue argv[]) {
  int offset = 0, limit = 0;
  if (!pageOf(argc, argv, &offset, &limit)) {
    bbHooks().fail("patterns refused: negative offset or limit");
    return 0;
  }
  bbstate::BbState &s = bbState();
  VynValue items = nullptr;
  size_t at = 0;
  int taken = 0;
  for (const bbstate::Chain &chain : s.patterns)
    for (const bbstate::StoredPattern &sp : chain) {
      // at advances for every pattern, taken or not. With offset 2 and limit 3, positions 2, 3 and
      // 4 are taken and the rest are walked past.
      if (at++ < static_cast<size_t>(offset) || taken >= limit) continue;
      // A deep copy, because the reply is given away while the board still owns the stored list.
      items = vynTCons(vynCopyDeep(sp.p.list), items);
      taken++;
    }
  // The total covers the whole store, so an offset past the end gives that total with an empty
  // list.
  replyPage("patterns", s.stored, items);
  return 0;
}

// Pages as bbf_Patterns does, over the clause chains; each item is (clauseId clientId list), the
// list again a deep copy.
int bbf_Clauses(int argc, VynValue argv[]) {
  int offset = 0, limit = 0;
  if (!pageOf(argc, argv, &offset, &limit)) {
    bbHooks().fail("clauses refused: negative offset or limit");
    return 0;
  }
  bbstate::BbState &s = bbState();
  VynValue items = nullptr;
  size_t at = 0;
  int taken = 0;
  for (const std::list<Template> &chain : s.templates)
    for (const Template &t : chain) {
      if (at++ < static_cast<size_t>(offset) || taken >= limit) continue;
      items = vynTCons(vynCons(vynMakeInt(t.clauseId),
                               vynCons(vynMakeInt(t.clientId), vynNCons(vynCopyDeep(t.list)))),
                       items);
      taken++;
    }
  replyPage("clauses", s.clauseById.size(), items);
  return 0;
}

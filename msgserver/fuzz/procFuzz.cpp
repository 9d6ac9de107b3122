// SPDX-License-Identifier: MIT
// Drives the board procedures with whatever values a client could send:
// each input line is a procedure letter, a client digit and the text of
// the arguments as one list. The arguments arrive as a client's do, their
// symbols collectable, and a collection runs after every line: a symbol
// the board holds but does not mark is then used after it was freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bb.h"
#include "vyncTesting.h"
#include "vyncpp.h"

namespace {

struct Proc {
  int (*fn)(int, VynValue[]);
  int args;  // after the client id
};

const Proc kProcs[] = {
    {bbf_Send, 1},        {bbf_Put, 1},       {bbf_ProcessPut, 1},     {bbf_DelayedPut, 2},
    {bbf_Get, 1},         {bbf_GetAll, 1},    {bbf_Read, 1},           {bbf_ReadAll, 1},
    {bbf_Remove, 1},      {bbf_RemoveAll, 1}, {bbf_RegClause, 3},      {bbf_RegClauseId, 3},
    {bbf_UnregClause, 1}, {bbf_Replace, 2},   {bbf_setExitTimeout, 2}, {bbf_Dump, 0},
};

void dropReply(VynValue v) { vynFree(v); }
// Frees args because bb_ProcessMatch leaves that to the hook.
int dropApply(VynValue, VynValue args) {
  vynFree(args);
  return 0;
}
std::vector<std::pair<void (*)(void *, int32_t), void *>> timers;
// Timers are only collected, with 0 returned as success, and run after the last line.
int keepTimer(int32_t *id, uint32_t, void (*proc)(void *, int32_t), void *data) {
  *id = static_cast<int32_t>(timers.size());
  timers.push_back({proc, data});
  return 0;
}
void noExit(int) {}

// Reads every symbol of what the board stores, so one it keeps without
// marking is caught right after the collection that freed it.
void readHeld() {
  size_t bytes = 0;
  for (int b = 0; b < BB_BUCKETS; ++b) {
    for (const Pattern *p : bbBucketPatterns(b)) bytes += vynToText(p->list).size();
    for (const Template *t : bbBucketTemplates(b))
      bytes += vynToText(t->list).size() + vynToText(t->extra).size() + vynToText(t->target).size();
  }
  if (bytes == SIZE_MAX) abort();
}

void runLine(const std::string &line, bool collect = true) {
  if (line.size() < 2) return;
  const Proc &p = kProcs[static_cast<unsigned char>(line[0]) % (sizeof kProcs / sizeof kProcs[0])];
  int client = line[1] % 4;
  VynValue parsed = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(line.data() + 2, line.size() - 2, &parsed, &err) != 0) return;
  VynValue args = vynTestReceived(parsed, client);
  vynFree(parsed);
  // The library checks the argument count and the integer positions.
  std::vector<VynValue> argv{vynMakeInt(client)};
  for (VynValue a = args; vynConsp(a) && argv.size() <= static_cast<size_t>(p.args); a = vynCdr(a))
    argv.push_back(vynCar(a));
  bool shapeOk = argv.size() == static_cast<size_t>(p.args) + 1;
  if (shapeOk && (p.fn == bbf_DelayedPut) && !vynIntp(argv[2])) shapeOk = false;
  if (shapeOk && p.fn == bbf_setExitTimeout && (!vynIntp(argv[1]) || !vynIntp(argv[2]))) shapeOk = false;
  if (shapeOk && p.fn != bbf_UnregClause && p.fn != bbf_setExitTimeout && p.args > 0 && !vynListp(argv[1]))
    shapeOk = false;
  if (shapeOk && p.fn == bbf_Replace && !vynListp(argv[2])) shapeOk = false;
  if (shapeOk) p.fn(static_cast<int>(argv.size()), argv.data());
  vynFree(argv[0]);
  vynFree(args);
  if (!collect) return;
  vynCollectSymbols();
  readHeld();
}

// Lines run before an input, so every kind of thing the board holds is
// there for the input to change and for the collections to keep: stored
// patterns of each kind, a delayed one, clauses of both kinds, and crowded
// buckets of patterns and of clauses with their indexes.
const std::vector<std::string> &prologue() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> l = {
        "A1((job 42 (nested x \"s\") . tail))",
        "B2((job 7 kept))",
        "C1((later one) 5)",
        "J3((job ?x ?y) (extra e) #<proc cb 3>)",
        "K2((job ?z kept) () #<proc cb 2>)",
    };
    // Clauses first: the puts then meet an index, not a walk of them all.
    for (int i = 0; i < 66; i++)
      l.push_back("J2((crowd k" + std::to_string(i) + " ?v) (x" + std::to_string(i) + ") #<proc cb 2>)");
    for (int i = 0; i < 66; i++)
      l.push_back("A1((crowd k" + std::to_string(i) + " " + std::to_string(i) + "))");
    return l;
  }();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vynSetSymbolRoots(bbMarkSymbolRoots);
  bbInitState();
  BbHooks &h = bbHooks();
  h.reply = dropReply;
  h.apply = dropApply;
  h.addTimeout = keepTimer;
  h.exit = noExit;
  timers.clear();
  // Half the inputs (by the first byte) start from a full board: a slower
  // run, so the other half stay fast.
  if (size > 0 && (data[0] & 1)) {
    for (const std::string &line : prologue()) runLine(line, false);
    vynCollectSymbols();
    readHeld();
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    runLine(text.substr(start, end - start));
    start = end + 1;
  }
  for (auto &t : timers) t.first(t.second, 0);
  for (int client = 0; client < 4; ++client) clientStateHandler(client, VYN_CLIENT_GONE);
  bbInitState();
  return 0;
}

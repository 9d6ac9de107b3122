// Drives the board procedures with whatever values a client could send:
// each input line is a procedure letter, a client digit and the text of
// the arguments as one list. The arguments arrive as a client's do, their
// symbols collectable, and a collection runs after every line: a symbol
// the board holds but does not mark is then used after it was freed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/bbReceived.h"
#include "bb.h"

namespace {

struct Proc {
  int (*fn)(int, VynValue[]);
  int args;  // after the client id
};

const Proc kProcs[] = {
    {bbf_Send, 1},       {bbf_Put, 1},       {bbf_ProcessPut, 1},  {bbf_DelayedPut, 2},
    {bbf_Get, 1},        {bbf_GetAll, 1},    {bbf_Read, 1},        {bbf_ReadAll, 1},
    {bbf_Remove, 1},     {bbf_RemoveAll, 1}, {bbf_RegClause, 3},   {bbf_RegClauseId, 3},
    {bbf_UnregClause, 1}, {bbf_Replace, 2},  {bbf_setExitTimeout, 2}, {bbf_Dump, 0},
};


void dropReply(VynValue v) { vynFree(v); }
int dropApply(VynValue, VynValue args) {
  vynFree(args);
  return 0;
}
std::vector<std::pair<void (*)(void *, int32_t), void *>> timers;
int keepTimer(int32_t *id, uint32_t, void (*proc)(void *, int32_t), void *data) {
  *id = static_cast<int32_t>(timers.size());
  timers.push_back({proc, data});
  return 0;
}
void noExit(int) {}

void runLine(const std::string &line) {
  if (line.size() < 2) return;
  const Proc &p = kProcs[static_cast<unsigned char>(line[0]) % (sizeof kProcs / sizeof kProcs[0])];
  int client = line[1] % 4;
  VynValue parsed = nullptr;
  VynParseError err;
  if (vynParse(line.data() + 2, line.size() - 2, &parsed, &err) != 0) return;
  VynValue args = bbtest::received(parsed, client);
  vynFree(parsed);
  // The library checks the argument count and the integer positions.
  std::vector<VynValue> argv{vynMakeInt(client)};
  for (VynValue a = args; vynConsp(a) && argv.size() <= static_cast<size_t>(p.args); a = vynCdr(a))
    argv.push_back(vynCar(a));
  bool shapeOk = argv.size() == static_cast<size_t>(p.args) + 1;
  if (shapeOk && (p.fn == bbf_DelayedPut) && !vynIntp(argv[2])) shapeOk = false;
  if (shapeOk && p.fn == bbf_setExitTimeout && (!vynIntp(argv[1]) || !vynIntp(argv[2])))
    shapeOk = false;
  if (shapeOk && p.fn != bbf_UnregClause && p.fn != bbf_setExitTimeout && p.args > 0 &&
      !vynListp(argv[1]))
    shapeOk = false;
  if (shapeOk && p.fn == bbf_Replace && !vynListp(argv[2])) shapeOk = false;
  if (shapeOk) p.fn(static_cast<int>(argv.size()), argv.data());
  vynFree(argv[0]);
  vynFree(args);
  vynCollectSymbols();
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

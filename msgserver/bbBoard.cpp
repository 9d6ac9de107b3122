// SPDX-License-Identifier: MIT
// The eleven board procedures.
#include <string>

#include "bbState.h"

using bbstate::bbState;

namespace {

void clearExitPending() { bbState().life.exitPending = false; }

// The board's own copy of a pattern argument: the argument itself when the
// library lets go of it (no copy to make and none to free), else a copy.
VynValue ownPattern(VynValue argument) {
  return bbHooks().take(argument) ? argument : vynCopyDeep(argument);
}

// put, pput: the board's copy goes through the queue, past the clauses, onto the board.
int putKind(VynValue argv[], int kind, const char *tag) {
  clearExitPending();
  int owner = vynGetInt(argv[0]);
  VynValue list = bb_SubstVariables(ownPattern(argv[1]));
  bb_Log(1, tag, " enter\n");
  bb_LogList(1, "pattern -->", list);
  bb_PushPattern(bb_MakePattern(list, owner, kind));
  bb_ProcessPending();
  bb_Log(1, tag, " exit\n");
  return 0;
}

}  // namespace

int bbf_Put(int, VynValue argv[]) { return putKind(argv, BB_PUT, "bbf_Put"); }

int bbf_ProcessPut(int, VynValue argv[]) { return putKind(argv, BB_PPUT, "bbf_ProcessPut"); }

int bbf_Send(int, VynValue argv[]) {
  bb_Log(1, "bbf_Send", " enter\n");
  clearExitPending();
  int owner = vynGetInt(argv[0]);
  VynValue list = bb_SubstVariables(argv[1]);
  bb_LogList(1, "pattern -->", list);
  bb_PushPattern(bb_MakePattern(list, owner, BB_SEND));
  bb_ProcessPending();
  bb_Log(1, "bbf_Send", " exit\n");
  return 0;
}

namespace {

// A refused "dput" stores nothing and tells the caller why.
int refuseDelayedPut(const char *why, int delay) {
  bb_Log(1, "bbf_DelayedPut", " refused: %s (timeout:%d)\n", why, delay);
  std::string text = std::string("dput refused: ") + why;
  bbHooks().fail(text.c_str());
  bb_Log(1, "bbf_DelayedPut", " exit\n");
  return 0;
}

}  // namespace

int bbf_DelayedPut(int, VynValue argv[]) {
  bbstate::BbState &s = bbState();
  clearExitPending();
  int owner = vynGetInt(argv[0]);
  VynValue list = bb_SubstVariables(ownPattern(argv[1]));
  int delay = vynGetInt(argv[2]);
  bb_Log(1, "bbf_DelayedPut", " enter (timeout:%d)\n", delay);
  bb_LogList(1, "pattern -->", list);
  // A negative delay would be taken as some 136 years and lose the pattern.
  if (delay < 0) {
    vynFree(list);
    return refuseDelayedPut("negative delay", delay);
  }
  uintptr_t token = s.nextDelayToken++;
  s.delayed.emplace(token, bb_MakePattern(list, owner, BB_PUT));
  s.delayedDue[token] = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  int32_t timerId;
  if (bbHooks().addTimeout(&timerId, static_cast<uint32_t>(delay), bb_DPut_timeout_func,
                           reinterpret_cast<void *>(token)) != 0) {
    s.delayed.erase(token);
    s.delayedDue.erase(token);
    return refuseDelayedPut("no timer available", delay);
  }
  bb_Log(1, "bbf_DelayedPut", " exit\n");
  return 0;
}

void bb_DPut_timeout_func(void *record, int32_t) {
  bbstate::BbState &s = bbState();
  auto waiting = s.delayed.find(reinterpret_cast<uintptr_t>(record));
  if (waiting == s.delayed.end()) return;  // the board was reset, or moved it to another board
  Pattern p = std::move(waiting->second);
  s.delayed.erase(waiting);
  s.delayedDue.erase(reinterpret_cast<uintptr_t>(record));
  bb_Log(1, "bb_DPut_timeout_func", " enter\n");
  bb_LogList(1, "pattern -->", p.list);
  bb_PushPattern(std::move(p));
  bb_ProcessPending();
  bb_Log(1, "bb_DPut_timeout_func", " exit\n");
}

namespace {

// get, getAll, read, readAll: the query is made in the caller's list.
VynValue runQuery(VynValue argv[], VynValue (*find)(VynValue), const char *tag) {
  clearExitPending();
  bb_Log(1, tag, " enter\n");
  VynValue m = find(bb_SubstVariables(argv[1]));
  bb_Log(1, tag, " exit\n");
  return m;
}

int answerQuery(VynValue argv[], VynValue (*find)(VynValue), const char *tag) {
  bbHooks().reply(runQuery(argv, find, tag));
  return 0;
}

// remove, removeAll: as get and getAll, without a reply.
int dropQuery(VynValue argv[], VynValue (*find)(VynValue), const char *tag) {
  vynFree(runQuery(argv, find, tag));
  return 0;
}

}  // namespace

// get, getAll and the get of replace take only what their reply can carry:
// a reply too large to send would lose the patterns, so they stay.
using TakeFn = VynValue (*)(VynValue, bool *);

namespace {

VynValue runTake(VynValue argv[], TakeFn take, const char *tag, bool *undeliverable) {
  clearExitPending();
  bb_Log(1, tag, " enter\n");
  VynValue m = take(bb_SubstVariables(argv[1]), undeliverable);
  if (*undeliverable) bb_Log(1, tag, " refused: the reply exceeds the frame limit\n");
  bb_Log(1, tag, " exit\n");
  return m;
}

void refuseTake(const char *procedure) {
  std::string text = std::string(procedure) +
                     " refused: the reply would exceed the frame limit; nothing was taken";
  bbHooks().fail(text.c_str());
}

int answerTake(VynValue argv[], TakeFn take, const char *tag, const char *procedure) {
  bool undeliverable = false;
  VynValue m = runTake(argv, take, tag, &undeliverable);
  if (undeliverable) refuseTake(procedure);
  else bbHooks().reply(m);
  return 0;
}

}  // namespace

int bbf_Get(int, VynValue argv[]) { return answerTake(argv, bb_TakePattern, "bbf_Get", "get"); }
int bbf_GetAll(int, VynValue argv[]) {
  return answerTake(argv, bb_TakeAllPatterns, "bbf_GetAll", "getAll");
}
int bbf_Read(int, VynValue argv[]) { return answerQuery(argv, bb_LookupPattern, "bbf_Read"); }
int bbf_ReadAll(int, VynValue argv[]) { return answerQuery(argv, bb_LookupAllPatterns, "bbf_ReadAll"); }
int bbf_Remove(int, VynValue argv[]) { return dropQuery(argv, bb_RemovePattern, "bbf_Remove"); }
int bbf_RemoveAll(int, VynValue argv[]) { return dropQuery(argv, bb_RemoveAllPatterns, "bbf_RemoveAll"); }

// A replace whose reply cannot be sent changes nothing: neither the take
// nor the put happens, and the caller is told.
int bbf_Replace(int, VynValue argv[]) {
  bb_Log(1, "bbf_Replace", " enter\n");
  bool undeliverable = false;
  VynValue m = runTake(argv, bb_TakePattern, "bbf_Get", &undeliverable);
  if (undeliverable) {
    bb_Log(1, "bbf_Replace", " exit\n");
    refuseTake("replace");
    return 0;
  }
  bb_LogList(1, "Source pattern replaced -->", m);
  bb_Log(1, "bbf_Replace", " exit\n");
  VynValue put[2] = {argv[0], argv[2]};
  bbf_Put(2, put);
  bbHooks().reply(m);
  return 0;
}

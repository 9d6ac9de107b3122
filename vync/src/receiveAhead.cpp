// SPDX-License-Identifier: MIT
// Receives started ahead of their reports: the rooms they go to, their
// hand-over to the I/O threads and their return at the report.
#include "receiveAhead.h"

#include "sender.h"
#include "server.h"
#include "serverState.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>

namespace vynServer {

namespace {

// One wait reports at most 64 connections (kel's batch): the rooms are
// one mapping of that many, made once, so that they neither come from nor
// fragment the heap. A connection finds none free only when others still
// hold theirs (dropped ones not yet closed): it receives at its report.
constexpr size_t kRooms = 64;

char *takeRoom() {
  ServerState &st = vynServerState();
  if (!st.aheadRooms) {
    void *p = mmap(nullptr, kRooms * kAheadRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0);
    if (p == MAP_FAILED) return nullptr;
    st.aheadRooms = static_cast<char *>(p);
    for (size_t i = kRooms; i-- > 0;) st.aheadFree.push_back(st.aheadRooms + i * kAheadRoom);
  }
  if (st.aheadFree.empty()) return nullptr;
  char *room = st.aheadFree.back();
  st.aheadFree.pop_back();
  return room;
}

// Whoever takes a queued job first (a thread, or the loop at the report)
// receives; false when it was taken already.
bool receiveIfQueued(Conn *c) {
  int state = kAheadQueued;
  if (!c->ahead.state.compare_exchange_strong(state, kAheadTaken, std::memory_order_acquire)) return false;
  c->ahead.baton.held();  // taken: this thread's until kAheadDone
  ssize_t n = recv(c->fd, c->ahead.room, kAheadRoom, MSG_DONTWAIT);
  c->ahead.recvErrno = n < 0 ? errno : 0;
  c->ahead.got = n;
  c->ahead.state.store(kAheadDone, std::memory_order_release);
  return true;
}

void armLeftoverCheck();

// The loop stopped (kelQuit) before the reports of some connections whose
// bytes were received ahead: no report may come for them again, as the
// socket may hold nothing more, so their bytes are handled here. Not from
// inside a handler of a wait still being dispatched (a loop run from a
// procedure): their reports may still come there.
void checkLeftovers(void *, int32_t) {
  ServerState &st = vynServerState();
  st.aheadCheckArmed = false;
  if (kelReportsLeft() > 0) {
    armLeftoverCheck();
    return;
  }
  Scope scope;
  std::vector<Conn *> left;
  for (Conn *c : st.conns)
    if (!c->dead && c->ahead.state.load(std::memory_order_relaxed) != kAheadIdle) left.push_back(c);
  for (Conn *c : left)
    if (!c->dead) receiveFrom(c);
}

// Runs once the wait's reports are handled (the event manager's time-outs
// come after them), so normally it finds nothing.
void armLeftoverCheck() {
  ServerState &st = vynServerState();
  if (st.aheadCheckArmed) return;
  st.aheadCheckArmed = kelAddReservedTimeout(nullptr, 0, checkLeftovers, nullptr) == KEL_OK;
}

}  // namespace

void aheadStart(Conn *c, KelInputProc proc) {
  if (!senderThreads() || kelReportsLeft() == 0 || !senderReady()) return;
  void *ahead[kRooms];
  int n = kelReportsAhead(proc, ahead, static_cast<int>(kRooms));
  std::vector<Conn *> &jobs = vynServerState().aheadJobs;
  jobs.clear();
  for (int i = 0; i < n; ++i) {
    Conn *d = static_cast<Conn *>(ahead[i]);
    // A connection in the middle of a frame, or sending large ones, keeps
    // its own receive path (into the room kept for that frame).
    if (d == c || d->dead || !d->receive.in.empty() || d->receive.bigFrame ||
        d->ahead.state.load(std::memory_order_relaxed) != kAheadIdle)
      continue;
    d->ahead.baton.held();  // idle: the loop's, until queued below
    d->ahead.room = takeRoom();
    if (!d->ahead.room) break;
    d->ahead.state.store(kAheadQueued, std::memory_order_release);  // with d->ahead.room
    d->ahead.jobs.fetch_add(1, std::memory_order_relaxed);
    jobs.push_back(d);
  }
  if (jobs.empty()) return;
  armLeftoverCheck();
  senderQueueReceives(jobs.data(), jobs.size());
}

ssize_t aheadTake(Conn *c) {
  if (!receiveIfQueued(c))
    while (c->ahead.state.load(std::memory_order_acquire) != kAheadDone) senderPause();
  c->ahead.baton.held();  // done: back with the loop
  errno = c->ahead.recvErrno;
  return c->ahead.got;
}

void aheadRelease(Conn *c) {
  c->ahead.baton.held();  // done, or never queued: the loop's
  vynServerState().aheadFree.push_back(c->ahead.room);
  c->ahead.room = nullptr;
  c->ahead.state.store(kAheadIdle, std::memory_order_relaxed);
}

void aheadForget(Conn *c) {
  // A queued job still names c until a thread has taken it off the queue.
  while (c->ahead.jobs.load(std::memory_order_acquire) != 0) senderPause();
  if (c->ahead.state.load(std::memory_order_acquire) != kAheadIdle) {
    while (c->ahead.state.load(std::memory_order_acquire) == kAheadTaken) senderPause();
    aheadRelease(c);
  }
}

void aheadRun(Conn *c) {
  receiveIfQueued(c);
  c->ahead.jobs.fetch_sub(1, std::memory_order_release);
}

}  // namespace vynServer

// Receives started ahead of their reports: the rooms they go to, their
// hand-over to the I/O threads and their return at the report.
#include "receiveAhead.h"

#include "sender.h"
#include "server.h"
#include "serverState.h"

#include <sys/socket.h>

#include <cerrno>

namespace vynServer {

namespace {

// One wait reports at most 64 connections (kel's batch); half as many
// rooms are kept for the next wait, the rest go back to the allocator.
constexpr size_t kMostAhead = 64;
constexpr size_t kKeptRooms = 32;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

RecvBuffer takeRoom() {
  auto &spare = vynServerState().aheadRooms;
  if (spare.empty()) return RecvBuffer::ofCapacity(kAheadRoom);
  RecvBuffer b = std::move(spare.back());
  spare.pop_back();
  b.clear();
  return b;
}

void giveRoom(Conn *c) {
  auto &spare = vynServerState().aheadRooms;
  if (spare.size() < kKeptRooms) spare.push_back(std::move(c->ahead));
  c->ahead = RecvBuffer();
  c->aheadState.store(kAheadIdle, std::memory_order_relaxed);
}

void receive(Conn *c) {
  ssize_t n = recv(c->fd, c->ahead.data(), kAheadRoom, MSG_DONTWAIT);
  c->aheadErrno = n < 0 ? errno : 0;
  c->aheadGot = n;
  c->aheadState.store(kAheadDone, std::memory_order_release);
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
    if (!c->dead && c->aheadState.load(std::memory_order_relaxed) != kAheadIdle) left.push_back(c);
  for (Conn *c : left)
    if (!c->dead) receiveLeftover(c);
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
  void *ahead[kMostAhead];
  int n = kelReportsAhead(proc, ahead, static_cast<int>(kMostAhead));
  std::vector<Conn *> &jobs = vynServerState().aheadJobs;
  jobs.clear();
  for (int i = 0; i < n; ++i) {
    Conn *d = static_cast<Conn *>(ahead[i]);
    // A connection in the middle of a frame, or sending large ones, keeps
    // its own receive path (into the room kept for that frame).
    if (d == c || d->dead || !d->in.empty() || d->bigFrame ||
        d->aheadState.load(std::memory_order_relaxed) != kAheadIdle)
      continue;
    d->ahead = takeRoom();
    d->aheadState.store(kAheadQueued, std::memory_order_release);  // with d->ahead
    d->aheadJobs.fetch_add(1, std::memory_order_relaxed);
    jobs.push_back(d);
  }
  if (jobs.empty()) return;
  armLeftoverCheck();
  senderQueueReceives(jobs.data(), jobs.size());
}

ssize_t aheadTake(Conn *c) {
  int state = kAheadQueued;
  if (c->aheadState.compare_exchange_strong(state, kAheadTaken, std::memory_order_acquire)) receive(c);
  else
    while (c->aheadState.load(std::memory_order_acquire) != kAheadDone) pause();
  errno = c->aheadErrno;
  return c->aheadGot;
}

void aheadRelease(Conn *c) { giveRoom(c); }

void aheadForget(Conn *c) {
  // A queued job still names c until a thread has taken it off the queue.
  while (c->aheadJobs.load(std::memory_order_acquire) != 0) pause();
  if (c->aheadState.load(std::memory_order_acquire) != kAheadIdle) {
    while (c->aheadState.load(std::memory_order_acquire) == kAheadTaken) pause();
    giveRoom(c);
  }
}

void aheadRun(Conn *c) {
  int state = kAheadQueued;
  if (c->aheadState.compare_exchange_strong(state, kAheadTaken, std::memory_order_acquire)) receive(c);
  c->aheadJobs.fetch_sub(1, std::memory_order_release);
}

}  // namespace vynServer

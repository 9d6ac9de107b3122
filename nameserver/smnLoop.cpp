// SPDX-License-Identifier: MIT
// The name server's own watches and millisecond timers: one epoll set that
// is a single input of the event loop in the server, or that smnRunUntil
// drives itself where no loop runs (tests, the fuzzer).
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <queue>
#include <unordered_map>
#include <vector>

#include "nameserver.h"

namespace {

using Watch = SmnWatchEntry;
using Timer = SmnTimerEntry;
using Due = SmnDue;

// Reports beyond this many stay ready in the set, and the next epoll_wait fetches them.
constexpr int kBatch = 64;

SmnReactor &reactor() { return smnState().reactor; }

// Epoll data: the descriptor in the low half, its watch's generation in
// the high one, so a report fetched before the watch changed is dropped.
uint64_t tagOf(int fd, uint32_t generation) { return uint64_t(generation) << 32 | uint32_t(fd); }

// Cannot clash with a watch, since smnWatch refuses negative descriptors. tagOf stores it as
// 0xFFFFFFFF in the low half, and dispatch casts that back to -1.
constexpr int kTimerTag = -1;

void onLoopInput(void *, int *, KelInputId *);

// Makes the set on first use, so watches and timers can be added before smnAttachToLoop. Once that
// has set wantAttach, whichever call creates the set also hands it to the event loop.
bool ensureEpoll() {
  SmnReactor &r = reactor();
  if (r.epoll >= 0) return true;
  r.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (r.epoll < 0) return false;
  r.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (r.timerFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tagOf(kTimerTag, 0);
    epoll_ctl(r.epoll, EPOLL_CTL_ADD, r.timerFd, &ev);
  }
  if (r.wantAttach && !r.attached)
    r.attached = kelAddInput(&r.input, r.epoll, onLoopInput, nullptr) == KEL_OK;
  return true;
}

// The earliest pending timer, dropping cancelled ones from the top.
int64_t nextDue() {
  // smnTimerCancel erases only from `timers`, so an id in the heap without an entry there is a
  // cancelled timer.
  SmnReactor &r = reactor();
  while (!r.due.empty() && r.timers.find(r.due.top().id) == r.timers.end()) r.due.pop();
  return r.due.empty() ? INT64_MAX : r.due.top().at;
}

// Keeps the timer descriptor set for the earliest timer (attached only:
// smnRunUntil waits with a time-out instead).
void armTimerFd() {
  SmnReactor &r = reactor();
  if (!r.attached || r.timerFd < 0) return;
  int64_t at = nextDue();
  if (at == r.armedFor) return;
  itimerspec due{};
  if (at != INT64_MAX) {
    int64_t left = at - smnMonotonicMs();
    // An all-zero it_value disarms the descriptor instead of firing at once, so an overdue timer
    // gets 1 ms. A wait of 1500 ms becomes 1 s and 500000000 ns.
    if (left < 1) left = 1;
    due.it_value.tv_sec = left / 1000;
    due.it_value.tv_nsec = (left % 1000) * 1000000;
  }
  // With no timer pending `due` is still all zero, which disarms the descriptor.
  timerfd_settime(r.timerFd, 0, &due, nullptr);
  r.armedFor = at;
}

void runDueTimers() {
  SmnReactor &r = reactor();
  int64_t now = smnMonotonicMs();
  // Timers armed by the procedures run on a later turn, after the sockets.
  uint64_t last = r.nextTimer;
  while (nextDue() <= now && r.due.top().id < last) {
    uint64_t id = r.due.top().id;
    r.due.pop();
    auto found = r.timers.find(id);
    // Copied and erased before the call, because the procedure may add or cancel timers and so
    // change both containers.
    Timer t = found->second;
    r.timers.erase(found);
    t.proc(t.data);
  }
}

void dispatch(const epoll_event *events, int count) {
  SmnReactor &r = reactor();
  bool timerReady = false;
  for (int i = 0; i < count; i++) {
    int fd = int(int32_t(uint32_t(events[i].data.u64)));
    uint32_t generation = uint32_t(events[i].data.u64 >> 32);
    if (fd == kTimerTag) {
      timerReady = true;
      continue;
    }
    // Looked up afresh for each report, as a procedure run earlier in this batch may have removed
    // or replaced the watch.
    auto found = r.watches.find(fd);
    if (found == r.watches.end() || found->second.generation != generation) continue;
    // A copy, since the procedure may unwatch its own descriptor and destroy the entry.
    Watch w = found->second;
    w.proc(w.data, events[i].events);
  }
  if (timerReady) {
    uint64_t expirations;
    while (read(r.timerFd, &expirations, sizeof expirations) > 0) {
    }
    // The one-shot setting is spent. Without this reset armTimerFd could take an equal due time as
    // already armed and skip it.
    r.armedFor = INT64_MAX;
  }
  runDueTimers();
  armTimerFd();
}

void onLoopInput(void *, int *, KelInputId *) {
  epoll_event events[kBatch];
  // Zero time-out: this runs inside the event loop and must not block it.
  int n = epoll_wait(reactor().epoll, events, kBatch, 0);
  if (n > 0) dispatch(events, n);
  else {
    runDueTimers();
    armTimerFd();
  }
}

}  // namespace

void smnAttachToLoop() {
  reactor().wantAttach = true;
  if (!ensureEpoll()) return;  // it attaches the set it makes
  if (!reactor().attached)
    reactor().attached = kelAddInput(&reactor().input, reactor().epoll, onLoopInput, nullptr) == KEL_OK;
  armTimerFd();
}

bool smnLoopAttached() { return reactor().attached; }

// Watching a known descriptor again replaces its events, procedure and data. The fresh generation
// makes dispatch drop reports fetched under the old one.
bool smnWatch(int fd, uint32_t events, SmnWatchProc proc, void *data) {
  SmnReactor &r = reactor();
  if (fd < 0 || !proc || !ensureEpoll()) return false;
  try {
    auto found = r.watches.find(fd);
    bool known = found != r.watches.end();
    uint32_t generation = r.nextGeneration++;
    if (r.nextGeneration == 0) r.nextGeneration = 1;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagOf(fd, generation);
    if (epoll_ctl(r.epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    r.watches[fd] = Watch{generation, proc, data};
  } catch (const std::bad_alloc &) {
    // The descriptor joined the set but its entry could not be stored, so it is taken out again.
    if (r.watches.find(fd) == r.watches.end()) epoll_ctl(r.epoll, EPOLL_CTL_DEL, fd, nullptr);
    return false;
  }
  return true;
}

void smnUnwatch(int fd) {
  SmnReactor &r = reactor();
  auto found = r.watches.find(fd);
  if (found == r.watches.end()) return;
  epoll_ctl(r.epoll, EPOLL_CTL_DEL, fd, nullptr);
  r.watches.erase(found);
}

// Leaves the epoll set untouched, unlike smnUnwatch; dispatch ignores reports for a descriptor
// without an entry.
void smnForgetWatch(int fd) { reactor().watches.erase(fd); }

// Returns 0 on failure, which is never a valid id to cancel: smnTimerCancel ignores it.
uint64_t smnTimerAt(int64_t atMs, SmnTimerProc proc, void *data) {
  SmnReactor &r = reactor();
  if (!proc || !ensureEpoll()) return 0;
  uint64_t id = r.nextTimer++;
  try {
    r.timers.emplace(id, Timer{proc, data});
    r.due.push(Due{atMs, id});
  } catch (const std::bad_alloc &) {
    r.timers.erase(id);
    return 0;
  }
  if (atMs < r.armedFor) armTimerFd();
  return id;
}

void smnTimerCancel(uint64_t id) {
  if (id) reactor().timers.erase(id);
}

bool smnReactorIdle() { return reactor().watches.empty() && reactor().timers.empty(); }

// Runs timers and watches until `done` says so, or until neither is left. A null `done` means run
// until idle.
void smnRunUntil(bool (*done)(void *), void *data) {
  SmnReactor &r = reactor();
  if (!ensureEpoll()) return;
  // Keeps an smnSettle called from a procedure from starting a nested run.
  ++r.settleBlocked;
  epoll_event events[kBatch];
  for (;;) {
    runDueTimers();
    if (done && done(data)) break;
    if (r.watches.empty() && r.timers.empty()) break;
    int64_t at = nextDue();
    // -1 waits without limit, for when only watches are left.
    int timeout = -1;
    if (at != INT64_MAX) {
      int64_t left = at - smnMonotonicMs();
      timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
    }
    int n = epoll_wait(r.epoll, events, kBatch, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) dispatch(events, n);
  }
  --r.settleBlocked;
  // Timers may have come or gone during the run, so an attached loop needs its descriptor set
  // anew.
  armTimerFd();
}

// Finishes pending work before returning where no event loop would do it; does nothing once
// attached or while blocked.
void smnSettle() {
  if (reactor().attached || reactor().settleBlocked > 0) return;
  smnRunUntil(nullptr, nullptr);
}

// A counter rather than a flag, so blocks can nest with each other and with smnRunUntil.
SmnSettleBlock::SmnSettleBlock() { ++reactor().settleBlocked; }
SmnSettleBlock::~SmnSettleBlock() { --reactor().settleBlocked; }

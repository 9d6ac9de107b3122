// SPDX-License-Identifier: MIT
// kel: event loop over epoll, socket watches that stay off while their
// report is handled, and an index-linked timer table driven by a single
// deadline.
#include "kel.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <new>
#include <vector>

struct KelInput {
  bool armed = false;      // readability watch requested from the poller
  bool outArmed = false;   // writability watch requested from the poller
  bool cancelled = false;  // kelCancelInput since the last kelAddInput
  bool paused = false;     // kelPauseInput: readability not watched for now
  int socket = -1;
  KelInputProc proc = nullptr;
  void *clientData = nullptr;
  KelInputProc outProc = nullptr;
  void *outData = nullptr;
  uint32_t kernelMask = 0;  // events the poller watches for now; 0: none
  bool held = false;        // reported: waits in a batch or its handler runs
};

namespace {

// ---- clocks ----

int64_t kelDefaultWall() { return static_cast<int64_t>(time(nullptr)); }

int64_t kelMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t kelDefaultTick() { return kelMonotonicNs() / 1000000; }

// ---- inputs ----

const uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
const uint32_t kWriteEvents = EPOLLOUT;
const int kBatch = 64;

// ---- timers ----

struct KelTimer {
  int16_t next;
  int16_t prev;
  uint32_t due;
  bool pending;  // on the pending list (not free, not running)
  KelTimeoutProc proc;
  void *clientData;
};

const int16_t kPendHead = 0, kPendTail = 1, kFreeHead = 2, kFreeTail = 3;
const int kFirstTimer = 4;
const int kGrowth = 64;
const int kMaxCapacity = INT16_MAX / kGrowth * kGrowth;
const int kTimerSlots = kMaxCapacity - kFirstTimer;
const uint32_t kDueMax = 4294967295u;
const uint32_t kDueCap = 4294967294u;
const int64_t kOverdueDelayMs = 250;

// Everything the event manager keeps for the process.
struct KelState {
  int64_t (*wall)() = kelDefaultWall;
  int64_t (*tick)() = kelDefaultTick;
  bool clockBased = false;
  int64_t clockBase = 0;
  // Inputs, newest first; records are never removed, so their addresses
  // stay valid as input identifiers for the life of the process.
  std::forward_list<KelInput> inputs;
  int poller = -1;
  bool pollerTried = false;  // creation is attempted once only
  std::vector<KelTimer> table;
  int16_t capacity = 0;
  int timersInUse = 0;  // pending or running
  // The one deadline standing in for a system timer.
  uint32_t sysTimerId = 0;  // 0 while none is requested
  uint32_t sysCounter = 0;
  uint32_t sysDue = 0;      // due time the deadline was requested for
  int64_t sysDeadline = 0;  // tick-clock milliseconds
  // The replacement table the four operations consult, and the host
  // loop's slots for the other calls (all null without kelSetHostLoop).
  const KelOps *ops = nullptr;
  KelHostOps host{};
  KelOps hostOps{};
  bool quit = false;
  // The reports being dispatched: events[at] is the current one, those
  // before `listed` were listed by kelReportsAhead.
  struct Batch {
    epoll_event *events = nullptr;
    int end = 0, at = 0, listed = 0;
  } batch;
  int loopDepth = 0;
  int64_t spinNs = 0;  // how long a wait looks for reports before it sleeps (kelSetSpin)
};

KelState theState;
KelState &kelState() { return theState; }

// ---- poller ----

// Takes the socket off the poller (a silent registration would still
// report hang-ups).
void kelUnwatch(KelInput *rec) {
  if (rec->kernelMask != 0 && kelState().poller >= 0)
    epoll_ctl(kelState().poller, EPOLL_CTL_DEL, rec->socket, nullptr);
  rec->kernelMask = 0;
}

bool kelEnsurePoller() {
  if (!kelState().pollerTried) {
    kelState().pollerTried = true;
    kelState().poller = epoll_create1(EPOLL_CLOEXEC);
  }
  return kelState().poller >= 0;
}

// Brings the poller in line with the record's two flags. Registrations are
// level-triggered and stay in place across reports, so a steady socket
// costs no poller call per report; a report held (in a batch or its
// handler) is kept from being reported again by kelDispatchBatch.
bool kelSync(KelInput *rec) {
  if (!kelEnsurePoller()) return false;
  uint32_t mask = (rec->armed && !rec->paused ? kReadEvents : 0) | (rec->outArmed ? kWriteEvents : 0);
  if (mask == 0) {
    kelUnwatch(rec);
    return true;
  }
  epoll_event ev{};
  ev.events = mask;
  ev.data.ptr = rec;
  // A known registration is changed; a socket the poller does not know
  // (new, or closed and reused) is added.
  bool ok = epoll_ctl(kelState().poller, EPOLL_CTL_MOD, rec->socket, &ev) == 0 ||
            (errno == ENOENT && epoll_ctl(kelState().poller, EPOLL_CTL_ADD, rec->socket, &ev) == 0);
  rec->kernelMask = ok ? mask : 0;
  return ok;
}

// Requests the watches the flags name; on failure the record is unarmed.
// Always asks the poller again: a socket number closed without
// kelCancelInput and then reused must be watched anew.
int kelArm(KelInput *rec) {
  if (kelSync(rec)) return KEL_OK;
  rec->armed = false;
  rec->outArmed = false;
  rec->outProc = nullptr;
  return KEL_ARM_FAILED;
}

// The re-arm after a report: a call to the poller only when the wanted
// events differ from those it watches.
int kelRearm(KelInput *rec) {
  rec->held = false;
  uint32_t mask = (rec->armed && !rec->paused ? kReadEvents : 0) | (rec->outArmed ? kWriteEvents : 0);
  if (mask != 0 && mask == rec->kernelMask) return KEL_OK;
  return kelArm(rec);
}

KelInput *kelFindInput(int socket) {
  for (KelInput &rec : kelState().inputs)
    if (rec.socket == socket) return &rec;
  return nullptr;
}

// One poller report for `rec`. The watch is off for the handlers' time, so
// the flags are cleared first and whatever is still wanted is re-armed after
// the handlers, as the handlers may have changed the registration.
void kelDispatch(KelInput *rec, uint32_t events) {
  bool wantIn = rec->armed && !rec->paused, wantOut = rec->outArmed;
  if (!wantIn && !wantOut) {  // cancelled or paused since the report was fetched
    if (rec->cancelled) rec->held = false;
    else kelRearm(rec);  // a pause made while the report waited takes the watch off now
    return;
  }
  bool inReady = wantIn && (events & (kReadEvents | EPOLLHUP | EPOLLERR));
  bool outReady = wantOut && (events & (kWriteEvents | EPOLLHUP | EPOLLERR));
  rec->armed = false;
  rec->outArmed = false;
  KelInputId id = rec;
  if (outReady) {
    KelInputProc proc = rec->outProc;
    rec->outProc = nullptr;
    proc(rec->outData, &rec->socket, &id);
  }
  if (inReady && !rec->cancelled && rec->proc) {
    id = rec;
    rec->proc(rec->clientData, &rec->socket, &id);
  }
  if (rec->cancelled) {
    rec->held = false;
    return;
  }
  // An unreported output watch, or one a handler asked for, stays wanted.
  rec->armed = true;
  rec->outArmed = rec->outProc != nullptr;
  kelRearm(rec);
}

// ---- clock ----

uint32_t kelClock() {
  int64_t wall = kelState().wall();
  if (!kelState().clockBased) {
    kelState().clockBased = true;
    kelState().clockBase = wall - 1;
  }
  return static_cast<uint32_t>(wall - kelState().clockBase);
}

// ---- timer table ----

int32_t kelTimerId(int index, uint32_t due) {
  return static_cast<int32_t>(static_cast<uint32_t>(index) << 16 | (due & 0xFFFFu));
}

void kelUnlink(int index) {
  KelTimer &t = kelState().table[index];
  kelState().table[t.prev].next = t.next;
  kelState().table[t.next].prev = t.prev;
  t.next = t.prev = -1;
  t.pending = false;
}

// Links `index` in front of `before`.
void kelLinkBefore(int index, int before) {
  int16_t prev = kelState().table[before].prev;
  kelState().table[index].prev = prev;
  kelState().table[index].next = static_cast<int16_t>(before);
  kelState().table[prev].next = static_cast<int16_t>(index);
  kelState().table[before].prev = static_cast<int16_t>(index);
}

// Released entries go to the end, so they are reused as late as possible.
void kelFree(int index) { kelLinkBefore(index, kFreeTail); }

bool kelGrow() {
  int newCap = kelState().capacity + kGrowth;
  if (newCap > kMaxCapacity) return false;
  try {
    kelState().table.resize(newCap, KelTimer{});
  } catch (const std::bad_alloc &) {
    return false;
  }
  int first = kelState().capacity;
  if (kelState().capacity == 0) {
    // {next, prev, due}: a scan in due order always stops at a tail.
    kelState().table[kPendHead] = KelTimer{kPendTail, -1, 0, false, nullptr, nullptr};
    kelState().table[kPendTail] = KelTimer{-1, kPendHead, kDueMax, false, nullptr, nullptr};
    kelState().table[kFreeHead] = KelTimer{kFreeTail, -1, 0, false, nullptr, nullptr};
    kelState().table[kFreeTail] = KelTimer{-1, kFreeHead, kDueMax, false, nullptr, nullptr};
    first = kFirstTimer;
  }
  kelState().capacity = static_cast<int16_t>(newCap);
  for (int i = first; i < newCap; ++i) kelFree(i);
  return true;
}

int kelAllocTimer() {
  if (kelState().capacity == 0 || kelState().table[kFreeHead].next == kFreeTail) {
    if (!kelGrow()) return -1;
  }
  int index = kelState().table[kFreeHead].next;
  kelUnlink(index);
  ++kelState().timersInUse;
  return index;
}

void kelRelease(int index) {
  --kelState().timersInUse;
  kelFree(index);
}

bool kelNothingPending() {
  return kelState().capacity == 0 || kelState().table[kPendHead].next == kPendTail;
}

void kelCancelSysTimer() {
  kelState().sysTimerId = 0;
  kelState().sysDue = 0;
}

void kelReschedule() {
  if (kelNothingPending()) {
    kelCancelSysTimer();
    return;
  }
  uint32_t first = kelState().table[kelState().table[kPendHead].next].due;
  if (kelState().sysTimerId != 0 && kelState().sysDue <= first) return;
  kelCancelSysTimer();
  uint32_t now = kelClock();
  int64_t delay = first > now ? static_cast<int64_t>(first - now) * 1000 : kOverdueDelayMs;
  if (++kelState().sysCounter == 0) ++kelState().sysCounter;
  kelState().sysTimerId = kelState().sysCounter;
  kelState().sysDue = first;
  kelState().sysDeadline = kelState().tick() + delay;
}

void kelRunDue() {
  while (!kelNothingPending()) {
    uint32_t now = kelClock();
    int index = kelState().table[kPendHead].next;
    if (kelState().table[index].due > now) return;
    // Procedures may grow (move) or edit the table: copy out, re-read after.
    while (true) {
      KelTimer t = kelState().table[index];
      kelUnlink(index);
      t.proc(t.clientData, kelTimerId(index, t.due));
      kelRelease(index);
      if (kelNothingPending()) return;
      index = kelState().table[kPendHead].next;
      if (kelState().table[index].due > now) break;
    }
  }
}

void kelSysTimerFired() {
  kelCancelSysTimer();
  kelRunDue();
  kelReschedule();
}

int kelWaitMs() {
  if (kelState().sysTimerId == 0) return -1;
  int64_t left = kelState().sysDeadline - kelState().tick();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool kelSysTimerDue() { return kelState().sysTimerId != 0 && kelState().tick() >= kelState().sysDeadline; }

// Runs the reports of one wait; stops after the handler that asked to quit
// and re-enables the registrations whose reports were not dispatched.
// A socket reported again while an earlier report of it is held (a loop
// run from inside a handler) is taken off the poller and skipped, as if
// its watch had been off; the re-arm after the held report brings it back.
void kelDispatchBatch(epoll_event *events, int count) {
  for (int i = 0; i < count; ++i) {
    KelInput *rec = static_cast<KelInput *>(events[i].data.ptr);
    if (rec->held) {
      kelUnwatch(rec);
      events[i].data.ptr = nullptr;
    } else {
      rec->held = true;
    }
  }
  int i = 0;
  KelState::Batch outer = kelState().batch;  // a loop run from a handler has a batch of its own
  kelState().batch = {events, count, 0, 0};
  for (; i < count && !kelState().quit; ++i) {
    if (!events[i].data.ptr) continue;
    kelState().batch.at = i;
    kelDispatch(static_cast<KelInput *>(events[i].data.ptr), events[i].events);
  }
  kelState().batch = outer;
  for (; i < count; ++i)
    if (events[i].data.ptr) kelRearm(static_cast<KelInput *>(events[i].data.ptr));
}

// After a wait that brought reports, the next one looks for more for a
// while before it sleeps: a client that answers quickly then finds the
// loop awake, without the cost of waking its thread.
int kelWait(epoll_event *events, bool busy) {
  int timeout = kelWaitMs();
  if (busy && timeout != 0 && kelState().spinNs > 0) {
    int64_t end = kelMonotonicNs() + kelState().spinNs;
    do {
      int n = epoll_wait(kelState().poller, events, kBatch, 0);
      if (n != 0) return n;
    } while (kelMonotonicNs() < end);
    timeout = kelWaitMs();
  }
  return epoll_wait(kelState().poller, events, kBatch, timeout);
}

int kelBuiltinLoop() {
  if (!kelEnsurePoller()) return 1;
  epoll_event events[kBatch];
  bool busy = false;
  while (!kelState().quit) {
    int n = kelWait(events, busy);
    busy = n > 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    kelDispatchBatch(events, n);  // sockets before a timer due in the same turn
    if (!kelState().quit && kelSysTimerDue()) kelSysTimerFired();
  }
  return 0;
}

int kelBuiltinAddInput(KelInputId *idOut, int socket, KelInputProc proc, void *clientData) {
  if (!idOut || socket < 0 || !proc) return KEL_BAD_ARGS;
  KelInput *rec = kelFindInput(socket);
  if (!rec) {
    try {
      kelState().inputs.emplace_front();
    } catch (const std::bad_alloc &) {
      return KEL_ARM_FAILED;
    }
    rec = &kelState().inputs.front();
  }
  rec->socket = socket;
  rec->proc = proc;
  rec->clientData = clientData;
  rec->cancelled = false;
  rec->paused = false;
  rec->armed = true;
  *idOut = rec;
  return kelArm(rec);
}

int kelBuiltinAddTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *clientData,
                         bool reserved) {
  if (!proc) return KEL_BAD_ARGS;
  int index = reserved || kelState().timersInUse < kTimerSlots - KEL_TIMER_RESERVE ? kelAllocTimer() : -1;
  if (index < 0) {
    fputs("Internal error: timer table full\n", stderr);
    return KEL_TABLE_FULL;
  }
  uint32_t now = kelClock();
  uint32_t due = seconds > kDueMax - now ? kDueCap : now + seconds;
  KelTimer &t = kelState().table[index];
  t.due = due;
  t.proc = proc;
  t.clientData = clientData;
  t.pending = true;
  int before = kelState().table[kPendHead].next;
  while (kelState().table[before].due < due) before = kelState().table[before].next;
  kelLinkBefore(index, before);
  if (idOut) *idOut = kelTimerId(index, due);
  if (kelState().table[kPendHead].next == index) kelReschedule();
  return KEL_OK;
}

int kelBuiltinRemoveTimeout(int32_t timerId) {
  uint32_t raw = static_cast<uint32_t>(timerId);
  int index = static_cast<int>(raw >> 16);
  // Only a pending entry can be cancelled: a free entry still carries the
  // due time of its last timeout, so its old identifier would match.
  if (index < kFirstTimer || index >= kelState().capacity || !kelState().table[index].pending ||
      kelState().table[index].next == -1 || kelState().table[index].prev == -1 ||
      (kelState().table[index].due & 0xFFFFu) != (raw & 0xFFFFu)) {
    fputs("Internal error: invalid timerId\n", stderr);
    return KEL_REMOVE_INVALID;
  }
  kelUnlink(index);
  kelRelease(index);
  kelReschedule();
  return KEL_OK;
}

}  // namespace

const char *kelLibVersion() { return KEL_VERSION; }

int kelReportsLeft() {
  const KelState::Batch &b = kelState().batch;
  return b.events ? b.end - b.at - 1 : 0;
}

void kelSetSpin(uint32_t microseconds) { kelState().spinNs = int64_t(microseconds) * 1000; }

int kelReportsAhead(KelInputProc proc, void **clientData, int max) {
  KelState::Batch &b = kelState().batch;
  if (!b.events || !proc || !clientData) return 0;
  int n = 0, i = std::max(b.at + 1, b.listed);
  for (; i < b.end && n < max; ++i) {
    const KelInput *rec = static_cast<const KelInput *>(b.events[i].data.ptr);
    if (!rec || !rec->armed || rec->paused || rec->cancelled || rec->proc != proc) continue;
    if (!(b.events[i].events & (kReadEvents | EPOLLHUP | EPOLLERR))) continue;
    clientData[n++] = rec->clientData;
  }
  b.listed = i;
  return n;
}

int kelMainLoop() {
  if (kelState().ops) return kelState().ops->mainLoop ? kelState().ops->mainLoop() : KEL_NO_SLOT;
  ++kelState().loopDepth;
  int rc = kelBuiltinLoop();
  // A quit also ends every enclosing loop; the outermost one consumes it.
  if (--kelState().loopDepth == 0) kelState().quit = false;
  return rc;
}

int kelAddInput(KelInputId *idOut, int socket, KelInputProc proc, void *clientData) {
  if (kelState().ops)
    return kelState().ops->addInput ? kelState().ops->addInput(idOut, socket, proc, clientData)
                                    : KEL_NO_SLOT;
  return kelBuiltinAddInput(idOut, socket, proc, clientData);
}

int kelAddTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *clientData) {
  if (kelState().ops)
    return kelState().ops->addTimeout ? kelState().ops->addTimeout(idOut, seconds, proc, clientData)
                                      : KEL_NO_SLOT;
  return kelBuiltinAddTimeout(idOut, seconds, proc, clientData, false);
}

int kelAddReservedTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *clientData) {
  if (kelState().ops)
    return kelState().ops->addTimeout ? kelState().ops->addTimeout(idOut, seconds, proc, clientData)
                                      : KEL_NO_SLOT;
  return kelBuiltinAddTimeout(idOut, seconds, proc, clientData, true);
}

int kelRemoveTimeout(int32_t timerId) {
  if (kelState().ops)
    return kelState().ops->removeTimeout ? kelState().ops->removeTimeout(timerId) : KEL_NO_SLOT;
  return kelBuiltinRemoveTimeout(timerId);
}

void kelSetReplacementTable(const KelOps *table) {
  kelState().host = KelHostOps{};
  kelState().ops = table;
}

void kelSetHostLoop(const KelHostOps *ops) {
  KelState &k = kelState();
  k.host = KelHostOps{};
  if (!ops) {
    k.ops = nullptr;
    return;
  }
  // Only the bytes the caller's table has: slots it does not know stay null.
  size_t known = ops->size < sizeof k.host ? ops->size : sizeof k.host;
  if (known > sizeof ops->size)
    memcpy(reinterpret_cast<char *>(&k.host) + sizeof ops->size,
           reinterpret_cast<const char *>(ops) + sizeof ops->size, known - sizeof ops->size);
  k.host.size = sizeof k.host;
  k.hostOps = KelOps{k.host.mainLoop, k.host.addInput, nullptr, k.host.addTimeout, k.host.removeTimeout};
  k.ops = &k.hostOps;
}

void kelQuit() {
  if (kelState().ops) {
    if (kelState().host.quit) kelState().host.quit();
    return;
  }
  if (kelState().loopDepth > 0) kelState().quit = true;
}

int kelWatchOutput(KelInputId id, KelInputProc proc, void *clientData) {
  // A host loop's ids are its own: never read as kel's records.
  if (kelState().ops)
    return kelState().host.watchOutput ? kelState().host.watchOutput(id, proc, clientData) : KEL_NO_SLOT;
  if (!id || !proc || id->cancelled) return KEL_ARM_FAILED;
  id->outProc = proc;
  id->outData = clientData;
  id->outArmed = true;
  return kelArm(id);
}

int kelPauseInput(KelInputId id, int paused) {
  if (kelState().ops)
    return kelState().host.pauseInput ? kelState().host.pauseInput(id, paused) : KEL_NO_SLOT;
  if (!id || id->cancelled) return KEL_ARM_FAILED;
  if (id->paused == (paused != 0)) return KEL_OK;
  id->paused = paused != 0;
  // A report being handled re-arms after its handlers, with the flag.
  if (id->held) return KEL_OK;
  return kelSync(id) ? KEL_OK : KEL_ARM_FAILED;
}

void kelCancelInput(KelInputId id) {
  if (kelState().ops) {
    if (kelState().host.cancelInput) kelState().host.cancelInput(id);
    return;
  }
  if (!id) return;
  id->armed = false;
  id->outArmed = false;
  id->outProc = nullptr;
  id->cancelled = true;
  if (kelState().poller >= 0) epoll_ctl(kelState().poller, EPOLL_CTL_DEL, id->socket, nullptr);
  id->kernelMask = 0;
}

uint32_t kelClockNow() { return kelClock(); }

void kelSetWallClock(int64_t (*wallSeconds)()) {
  kelState().wall = wallSeconds ? wallSeconds : kelDefaultWall;
}

void kelSetTickClock(int64_t (*milliseconds)()) {
  kelState().tick = milliseconds ? milliseconds : kelDefaultTick;
}

void kelRunDueTimeouts() { kelSysTimerFired(); }

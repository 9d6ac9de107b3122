// SPDX-License-Identifier: MIT
// The I/O threads: a queue of connections whose output is to be sent, and
// the way each comes back to the event loop's thread (an eventfd it
// watches).
#include "sender.h"

#include "receiveAhead.h"
#include "server.h"
#include "serverSettings.h"
#include "serverState.h"
#include "threading.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vynServer {

// A connection's output to send, or a receive started ahead of its report.
struct SenderJob {
  Conn *conn;
  bool receive;
};

struct SenderPool {
  Mutex lock;
  std::condition_variable_any work;                   // a hand-over is queued
  std::condition_variable_any returned;               // one came back while the loop waits
  std::vector<SenderJob> queue ZEL_GUARDED_BY(lock);  // oldest first, from head on
  size_t head ZEL_GUARDED_BY(lock) = 0;
  std::vector<Conn *> back ZEL_GUARDED_BY(lock);  // returned, not yet handled
  std::vector<Conn *> handling;                   // the loop's copy of back, being handled
  std::atomic<size_t> waiting{0};                 // queue.size() - head, for the spinners
  std::atomic<unsigned> spinning{0};
  unsigned sleeping ZEL_GUARDED_BY(lock) = 0;
  std::atomic<bool> awaited{false};  // the loop's thread waits on `returned`
  std::atomic<size_t> running{0};    // hand-overs not yet finished or given back
  int wakeFd = -1;
  KelInputId wakeInput = nullptr;
};

namespace {

constexpr unsigned kMaxThreads = 16;
// Without a setting: one thread fewer than the CPUs this process may run
// on, so that the loop keeps one, and at most three (the most the measured
// runs were made with; a fourth had no CPU of its own on the machines
// measured). None on one CPU: a thread would only take it from the loop.
constexpr unsigned kDefaultThreadsMost = 3;

constexpr unsigned kMaxSpinMicros = 1000;
// The one spin setting (ZEL_VYNC_SPIN_US) by default, with I/O threads:
// the loop looks for the next report this long before it sleeps, so a
// client that answers within it finds the loop awake (waking a sleeping
// thread costs some microseconds, far more on a virtual machine), and an
// idle I/O thread looks for the next job as long before it sleeps, so that
// under load a hand-over costs the loop no wake-up call. Without threads
// the loop sleeps at once: the spin would take the CPU from the clients.
constexpr unsigned kSpinMicrosWithThreads = 200;
// Fixed, not a setting: the loop spins only while this few are connected.
// Many clients keep a busy loop awake anyway, and a quiet one with many
// would spin after each of their calls.
constexpr size_t kSpinConnections = 8;

// A setting of 0 to `most` (larger ones are `most`); `fallback` when unset
// or not a number.
unsigned setting(const char *name, unsigned most, unsigned fallback) {
  const char *text = getenv(name);
  if (!text || !*text) return fallback;
  char *end;
  unsigned long v = strtoul(text, &end, 10);
  if (*end) return fallback;
  return v > most ? most : static_cast<unsigned>(v);
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned configured() {
  static const unsigned count = setting("ZEL_VYNC_IO_THREADS", kMaxThreads,
                                        std::min(usableCpus() - 1, kDefaultThreadsMost));
  return count;
}

unsigned spinMicros() {
  static const unsigned micros = setting("ZEL_VYNC_SPIN_US", kMaxSpinMicros,
                                         configured() ? kSpinMicrosWithThreads : 0);
  return micros;
}

using Job = SenderJob;
using Pool = SenderPool;

Pool *pool() { return vynServerState().senderPool; }

// Looks for a queued job for the spin's time (the clock read only every
// so many pauses: it costs more than one).
void spinForWork(Pool &p) {
  unsigned micros = spinMicros();
  if (micros == 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  p.spinning++;
  for (unsigned i = 1; !p.waiting.load(std::memory_order_relaxed); ++i) {
    senderPause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  p.spinning--;
}

Job take(Pool &p) {
  spinForWork(p);
  MutexLock guard(p.lock);
  while (p.head == p.queue.size()) {
    p.sleeping++;
    p.work.wait(p.lock);
    p.sleeping--;
  }
  Job job = p.queue[p.head++];
  if (p.head == p.queue.size()) p.queue.clear(), p.head = 0;
  p.waiting.store(p.queue.size() - p.head, std::memory_order_relaxed);
  return job;
}

// The loop's thread must act on what came back: the socket was full, the
// send failed, or more output waits.
void giveBack(Pool &p, Conn *c) {
  bool wake;
  {
    MutexLock guard(p.lock);
    wake = p.back.empty();
    p.back.push_back(c);
    p.running--;
    if (p.awaited) p.returned.notify_all();
  }
  if (wake) {
    uint64_t one = 1;
    while (write(p.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// All of it went and nothing waits: the connection is idle again without
// a word to the loop's thread (unless it is waiting for it).
void finish(Pool &p) {
  p.running--;
  if (p.awaited) {
    MutexLock guard(p.lock);
    p.returned.notify_all();
  }
}

void run(Pool *p) {
  for (;;) {
    Job job = take(*p);
    Conn *c = job.conn;
    if (job.receive) {
      aheadRun(c);
      continue;
    }
    c->handOver.baton.held();  // handed to this thread (state kSendOut or kSendWanted)
    c->handOver.result = c->handOver.sending.sendTo(c->fd);
    if (c->handOver.result == 1) {
      c->handOver.sending.reset();
      c->handOver.drains.fetch_add(1, std::memory_order_relaxed);
      int state = kSendOut;
      // A connection whose frames wait for its output to go is given back,
      // and so is every one while the buffers are over their bound, so that
      // the loop's thread learns that it went.
      bool report = c->handOver.reportDrain.load() || vynServerState().reportDrains.load();
      if (!report && c->handOver.state.compare_exchange_strong(state, kSendIdle)) {
        finish(*p);
        continue;
      }
    }
    giveBack(*p, c);
  }
}

// Every connection back by now goes through sent(), in the order it came.
void handleBack(Pool &p) ZEL_REQUIRES(p.lock) {
  p.handling.clear();
  p.handling.swap(p.back);
  p.lock.unlock();
  for (Conn *c : p.handling) sent(c);
  p.lock.lock();
}

void onWake(void *, int *, KelInputId *) {
  Scope scope;
  uint64_t count;
  while (read(pool()->wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  MutexLock guard(pool()->lock);
  handleBack(*pool());
}

// Waits until done() holds or something comes back, and handles what is
// back. (awaited is set before done is read, and the threads read it after
// they change what done reads: one of the two sides sees the other.)
template <typename Done>
void awaitSome(Pool &p, Done done) {
  MutexLock guard(p.lock);
  p.awaited = true;
  while (p.back.empty() && !done()) p.returned.wait(p.lock);
  p.awaited = false;
  handleBack(p);
}

Pool *started() {
  if (pool()) return pool();
  Pool *p = new Pool;
  p->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wakeFd < 0 || kelAddInput(&p->wakeInput, p->wakeFd, onWake, nullptr) != KEL_OK) {
    vynReport("I/O threads: cannot watch their wake-up descriptor; the event loop sends");
    if (p->wakeFd >= 0) close(p->wakeFd);
    delete p;
    vynServerState().senderUnavailable = true;
    return nullptr;
  }
  for (unsigned i = 0; i < senderThreads(); ++i) std::thread(run, p).detach();
  vynServerState().senderPool = p;
  return p;
}

}  // namespace

unsigned senderThreads() { return vynServerState().senderUnavailable ? 0 : configured(); }

void senderSpinFor(size_t connections) {
  unsigned micros = spinMicros();
  if (micros == 0) return;  // a program's own kelSetSpin stays
  kelSetSpin(connections <= kSpinConnections ? micros : 0);
}

bool senderIdle() { return !serverSettings().handOverAll && (!pool() || pool()->running == 0); }

bool senderReady() { return started() != nullptr; }

namespace {

void queue(Conn *const *conns, size_t count, bool receive) {
  Pool *p = pool();
  unsigned sleepers;
  {
    MutexLock guard(p->lock);
    for (size_t i = 0; i < count; ++i) p->queue.push_back({conns[i], receive});
    size_t waiting = p->queue.size() - p->head;
    p->waiting.store(waiting, std::memory_order_relaxed);
    // A spinning thread takes a job without being woken; sleepers are
    // woken only for the jobs the spinners leave.
    size_t spinners = p->spinning;
    sleepers = waiting > spinners ? static_cast<unsigned>(std::min<size_t>(waiting - spinners, p->sleeping))
                                  : 0;
  }
  if (sleepers == 1) p->work.notify_one();
  else if (sleepers > 1) p->work.notify_all();
}

}  // namespace

void senderStart(Conn *c) {
  pool()->running++;
  queue(&c, 1, false);
}

void senderQueueReceives(Conn *const *conns, size_t count) { queue(conns, count, true); }

void senderAwait(Conn *c) {
  while (withSender(c)) awaitSome(*pool(), [c] { return !withSender(c); });
}

void senderDrain() {
  if (!pool()) return;
  for (;;) {
    {
      MutexLock guard(pool()->lock);
      if (pool()->running == 0 && pool()->back.empty()) return;
    }
    awaitSome(*pool(), [] { return pool()->running == 0; });
  }
}

}  // namespace vynServer

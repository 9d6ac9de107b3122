// SPDX-License-Identifier: MIT
// The vync server's threading rule, in one place.
//
// Threads. A server runs on the thread of kelMainLoop (the loop) and, when
// it has I/O threads (sender.h), on those too. The loop does everything:
// accepting, decoding, the procedures, call-backs, timers, client-state
// events, the bounds, and closing. An I/O thread does two jobs only, each
// on one connection the loop handed it: sending that connection's
// `sending` outbox, and one receive started ahead of the connection's
// report (receiveAhead.h). Clients send from whichever thread makes the
// call; nothing here concerns them.
//
// Ownership. Every field of VynService, Conn and ServerState belongs to
// the loop, except those named below, which are shared, and each says how:
//   - Conn::handOver's `sending` and `result` belong to whoever holds its
//     baton: the loop while handOver.state is kSendIdle, else the I/O
//     thread it was handed to, until the thread stores kSendIdle or gives
//     the connection back (the pool's returned list).
//   - Conn::ahead's `room`, `got` and `recvErrno` belong to whoever holds
//     its baton: the loop while ahead.state is kAheadIdle or kAheadDone,
//     else whoever moved it from kAheadQueued to kAheadTaken.
//   - Conn::fd is written only by the loop before the first hand-over, and
//     closed only once no hand-over and no receive ahead is out
//     (senderAwait, aheadForget).
//   - The atomics (handOver.state, reportDrain and drains; ahead.state and
//     jobs; ServerState::reportDrains; the pool's counters) are the hand-
//     over itself: their release and acquire order the fields above.
//   - The pool's queue, returned list and sleeper count belong to the
//     pool's mutex (sender.cpp).
// A connection is destroyed only once it is back from every I/O thread.
//
// Checking. The fields a baton passes are marked ZEL_GUARDED_BY(baton)
// and the pool's ZEL_GUARDED_BY(its mutex); Clang's -Wthread-safety then
// rejects any use outside a function that holds it. A baton is not a lock:
// code that holds one by the rule above says so with baton.held() first,
// one line to read against this rule. On other compilers the marks are empty.
// The ThreadSanitizer build (ZEL_TSAN) checks the rule while running.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

#define ZEL_CAPABILITY(x) ZEL_THREAD_ANNOTATION(capability(x))
#define ZEL_SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
#define ZEL_GUARDED_BY(x) ZEL_THREAD_ANNOTATION(guarded_by(x))
#define ZEL_REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZEL_ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZEL_RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZEL_EXCLUDES(...) ZEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZEL_ASSERT_CAPABILITY(x) ZEL_THREAD_ANNOTATION(assert_capability(x))

namespace vynServer {

// The right to one connection's hand-over fields, passed by an atomic
// state (see above).
class ZEL_CAPABILITY("baton") Baton {
 public:
  // The caller holds the baton, by the rule above.
  void held() const ZEL_ASSERT_CAPABILITY(this) {}
};

// std::mutex, seen by the analysis.
class ZEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZEL_ACQUIRE() { m_.lock(); }
  void unlock() ZEL_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class ZEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &m) ZEL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ZEL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &m_;
};

}  // namespace vynServer

// SPDX-License-Identifier: MIT
// I/O threads that send the connections' output while the event loop's
// thread goes on with the next calls, and receive ahead of the reports.
//
// The sending moves, and the receives of connections whose reports come
// later in the same wait (receiveAhead.h); decoding, the procedures,
// call-backs, timers and client-state events stay on the event loop's
// thread, in the order they have without the threads. A connection has at most one
// hand-over out at a time, so its bytes leave in the order they were
// queued; ZEL_VYNC_IO_THREADS (0 to 16; unset: one fewer than the CPUs the
// process may use, at most 3, none on one CPU) sets how many threads there
// are, and with 0 the loop's thread sends as it always did.
#pragma once

#include <cstddef>

namespace vynServer {

struct Conn;

// What a thread does while it waits a moment for another one.
inline void senderPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

unsigned senderThreads();
// The server now has `connections`: while they are few, the event loop
// looks for reports for a while before its thread sleeps (ZEL_VYNC_SPIN_US,
// 0 to 1000 µs; by default 200 with I/O threads, else 0; an idle I/O thread
// looks for work as long).
void senderSpinFor(size_t connections);
// No hand-over is out: the threads have nothing to send (always false
// with ZEL_VYNC_HAND_OVER_ALL=1, serverSettings.h).
bool senderIdle();
// Starts the threads on first use; false when they cannot be (the loop's
// thread then sends, now and from then on).
bool senderReady();
// Gives c->sending to an I/O thread (after senderReady); sent(c) runs on
// the loop's thread once it comes back.
void senderStart(Conn *c);
// Queues the receives started ahead for these connections (receiveAhead.h),
// after senderReady.
void senderQueueReceives(Conn *const *conns, size_t count);
// Returns once c is back (handling every other connection back by then).
void senderAwait(Conn *c);
// Returns once no connection is out with an I/O thread and none has
// output left that could go now: before the process ends.
void senderDrain();

}  // namespace vynServer

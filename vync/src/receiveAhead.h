// SPDX-License-Identifier: MIT
// Receives started on the I/O threads for the connections whose reports
// come later in the same wait, so that the event loop's thread finds their
// bytes already in when their turn comes.
//
// Only the one receive moves. Each connection's bytes are still decoded and
// run at its own report, in the order of the reports, so nothing the
// procedures, call-backs or timers see changes order; a receive not yet
// taken by a thread is done by the loop's thread itself at the report.
#pragma once

#include "kel.h"

#include <sys/types.h>

namespace vynServer {

struct Conn;

enum : int { kAheadIdle, kAheadQueued, kAheadTaken, kAheadDone };

// Room of one receive started ahead: frames of a few KiB fit whole (a
// fuller socket is read on at the report).
constexpr size_t kAheadRoom = 8 * 1024;

// At a report of c (whose own receive was not started ahead): starts the
// receives of the later reports of this wait that run `proc`.
void aheadStart(Conn *c, KelInputProc proc);
// At c's report, when c->ahead.state is not kAheadIdle: the receive's
// result (its bytes at c->ahead.room), with errno set as recv sets it.
ssize_t aheadTake(Conn *c);
// c is done with the bytes aheadTake gave.
void aheadRelease(Conn *c);
// Before c is destroyed: no I/O thread holds or will touch it after this.
void aheadForget(Conn *c);
// On an I/O thread: the receive of a queued job (if still queued).
void aheadRun(Conn *c);

}  // namespace vynServer

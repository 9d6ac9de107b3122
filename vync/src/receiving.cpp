// SPDX-License-Identifier: MIT
// Receiving: what a connection's report (or a receive started ahead of it)
// brings.
#include "connectionParts.h"
#include "server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vynServer {

namespace {

constexpr size_t kReadPerEvent = 1 << 20;  // fairness between clients

// Bytes received ahead of a report for a connection that is not to run
// frames now wait behind what it holds. (Its end, if the receive met one,
// is met again by a later receive.)
void keepAhead(Conn *c) {
  ssize_t n = aheadTake(c);
  c->ahead.baton.held();  // done: back with the loop
  if (n > 0) {
    appendIn(c, c->ahead.room, static_cast<size_t>(n));
    noteReceived(c, static_cast<size_t>(n));
  }
  aheadRelease(c);
}

// What one receive of n bytes at `to` (of `want`) brought: whole frames run,
// the start of an unfinished one kept, and whole frames past c's turn kept
// for a later one. False when the receives of this report are over
// (drained, closed, failed, the turn is over, or the connection dropped).
bool received(Conn *c, ssize_t n, char *to, size_t want, bool intoKept, size_t *total, bool *progressed,
              const char **ended, Turn *turn, Stop *stop) {
  if (n > 0) {
    *total += static_cast<size_t>(n);
    noteReceived(c, static_cast<size_t>(n));
    const char *from = to;
    size_t have = static_cast<size_t>(n), need = 0;
    if (intoKept) {
      c->receive.in.grew(have);
      from = c->receive.in.data();
      have = c->receive.in.size();
    }
    size_t used = runFrames(c, reinterpret_cast<const uint8_t *>(from), have, &need, progressed, turn,
                            stop);
    if (c->dead) return false;
    if (*stop != Stop::none) {
      keepRest(c, from + used, have - used, 0);
      c->receive.framesLeft = true;
      return false;
    }
    if (used == have) giveBuffer(c->receive.in);
    else if (used > 0 || !intoKept || need > c->receive.in.capacity())
      keepRest(c, from + used, have - used, need);
    return static_cast<size_t>(n) == want;  // short: drained, spare a recv
  }
  if (n == 0) {
    *ended = "closed by the peer";
    return false;
  }
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) *ended = "reset";
  return false;
}

}  // namespace

void receiveFrom(Conn *c) {
  if (c->receive.running) return;  // reported again from a loop one of its procedures runs
  ServerState &st = vynServerState();
  bool ahead = c->ahead.state.load(std::memory_order_relaxed) != kAheadIdle;
  // Frames left from its last turn run first, and nothing more is read
  // while they are there or while the bounds hold it back.
  bool outputFull = unsentOf(c) >= kOutputHold && canHold();
  if (c->receive.framesLeft || c->receive.pressured || c->output.outputHeld || outputFull || holdsBack(c)) {
    if (ahead) keepAhead(c);
    bool held = c->receive.pressured || c->output.outputHeld;
    if (!held && outputFull) holdForOutput(c);
    else if (!held && !c->receive.framesLeft) hold(c);
    else if (!held) takeTurn(c);
    account(c);
    return;
  }
  char buf[65536];
  size_t total = 0;
  bool progressed = false;
  const char *ended = nullptr;
  Turn turn = newTurn();
  Stop stop = Stop::none;
  if (!ahead) aheadStart(c, onReadable);
  while (total < kReadPerEvent && !c->dead) {
    if (ahead) {
      ahead = false;
      ssize_t n = aheadTake(c);
      c->ahead.baton.held();  // done: back with the loop
      bool more = received(c, n, c->ahead.room, kAheadRoom, false, &total, &progressed, &ended, &turn,
                           &stop);
      aheadRelease(c);
      if (!more) break;
      continue;
    }
    stop = heldBack(c);
    if (stop != Stop::none) break;
    // Frames that come whole are decoded where the receive put them, on
    // the stack; only the start of an unfinished one is kept, and the rest
    // of it is received into the room kept for it. A large frame has room
    // for just its size: what follows it waits in the socket until it is
    // decoded.
    bool intoKept = !c->receive.in.empty();
    if (!intoKept && c->receive.bigFrame && c->receive.bigFrame <= kSpareMax) {
      // A client that sent a large frame lately mostly sends more (a put
      // of a large value between small gets): the receive goes to pooled
      // room of that size, so a large frame's bytes are not copied off the
      // stack. Frames too large for the pool keep their own room instead.
      if (c->receive.in.capacity() < c->receive.bigFrame) c->receive.in = takeBuffer(c->receive.bigFrame);
      intoKept = true;
    }
    char *to = intoKept ? c->receive.in.room() : buf;
    size_t want = std::min(intoKept ? c->receive.in.roomSize() : sizeof buf, kReadPerEvent - total);
    if (want == 0) break;
    ssize_t n = recv(c->fd, to, want, MSG_DONTWAIT);
    if (!received(c, n, to, want, intoKept, &total, &progressed, &ended, &turn, &stop)) break;
  }
  if (!c->dead) {
    if (stop == Stop::pressure) hold(c);
    else if (stop == Stop::output) holdForOutput(c);
    else if (stop == Stop::turn) queueTurn(c);
    syncPause(c);
    // A frame must be complete within its time from its first byte,
    // however slowly it trickles in; the greeting has its own time.
    bool pending = c->greeted && !c->receive.in.empty() && !c->receive.framesLeft;
    if (pending && (progressed || !c->receive.framePending)) {
      c->receive.frameSince = kelClockNow();
      armSweep(vynLimits().frameSeconds);
    }
    c->receive.framePending = pending;
    if (st.admitted == c && (c->receive.in.empty() || c->receive.framesLeft)) {
      st.admitted = nullptr;
      admitNext();
    }
  }
  account(c);
  if (ended) markDead(c, ended);
}

void onReadable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  if (!c->dead) receiveFrom(c);
}

}  // namespace vynServer

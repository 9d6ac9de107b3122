// SPDX-License-Identifier: MIT
// Turns of the loop: a connection's share of frames, the rest kept for a
// later turn.
#include "clock.h"
#include "connectionParts.h"
#include "server.h"
#include "serverSettings.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vynServer {

namespace {

bool turnsAvailable();

}  // namespace

Turn newTurn() {
  // Without the wake-up that brings frames left back, a connection runs
  // all it has, as before.
  if (!turnsAvailable() || !canHold()) return {~0u, INT64_MAX};
  const ServerSettings &set = serverSettings();
  return {set.turnFrames, vynNowUs() + set.turnMicros};
}

void takeTurn(Conn *c) {
  Turn turn = newTurn();
  Stop stop = Stop::none;
  bool progressed = false;
  size_t need = 0;
  const uint8_t *kept = reinterpret_cast<const uint8_t *>(c->receive.in.data());
  size_t used = runFrames(c, kept + c->receive.inHead, c->receive.in.size() - c->receive.inHead, &need,
                          &progressed, &turn, &stop);
  if (c->dead) return;
  c->receive.inHead += used;
  if (stop == Stop::none) {
    // Only the start of a frame, if anything, is left: reading goes on.
    c->receive.framesLeft = false;
    size_t rest = c->receive.in.size() - c->receive.inHead;
    if (rest == 0) giveBuffer(c->receive.in);
    else keepRest(c, c->receive.in.data() + c->receive.inHead, rest, need);
    c->receive.inHead = 0;
    // A frame begun before this turn keeps the time it started at.
    if (rest && c->greeted && !c->receive.framePending) {
      c->receive.frameSince = kelClockNow();
      c->receive.framePending = true;
      armSweep(vynLimits().frameSeconds);
    }
  } else if (stop == Stop::pressure) {
    hold(c);
  } else if (stop == Stop::output) {
    holdForOutput(c);
  } else {
    queueTurn(c);
  }
  syncPause(c);
  account(c);
}

namespace {

void onTurns(void *, int *, KelInputId *) {
  Scope scope;
  ServerState &st = vynServerState();
  uint64_t count;
  while (read(st.turnFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  st.turnArmed = false;
  std::vector<Conn *> &batch = st.turnBatch;
  batch.clear();
  batch.swap(st.turns);
  for (Conn *c : batch) {
    c->receive.onTurnList = false;
    if (c->dead || !c->receive.framesLeft || c->receive.pressured || c->output.outputHeld) continue;
    if (c->receive.running) queueTurn(c);  // a loop one of its procedures runs: its turn comes later
    else takeTurn(c);
  }
  batch.clear();
}

// The turns come back through a descriptor the loop watches beside the
// sockets, so that every connection reported meanwhile is served between
// two turns of one connection.
bool turnsAvailable() {
  ServerState &st = vynServerState();
  if (st.turnFd >= 0) return true;
  if (st.turnTried) return false;
  st.turnTried = true;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  if (kelAddInput(&st.turnInput, fd, onTurns, nullptr) != KEL_OK) {
    close(fd);
    return false;
  }
  st.turnFd = fd;
  return true;
}

}  // namespace

void queueTurn(Conn *c) {
  ServerState &st = vynServerState();
  if (c->receive.onTurnList || c->dead || !turnsAvailable()) return;
  c->receive.onTurnList = true;
  st.turns.push_back(c);
  if (st.turnArmed) return;
  uint64_t one = 1;
  while (write(st.turnFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  st.turnArmed = true;
}

}  // namespace vynServer

// SPDX-License-Identifier: MIT
// The deadline sweep: greetings, frames and unread output that took too
// long.
#include "connectionParts.h"
#include "server.h"
#include "serverSettings.h"

#include <algorithm>

namespace vynServer {

namespace {

// Drops peers that connected but never greeted, clients that began a frame
// and never finished it, and clients that left more than the soft bound of
// output unread for its whole grace time: without it a silent peer would
// hold a descriptor, and a half-sent frame or unread replies its memory,
// for ever.
void deadlineSweep(void *, int32_t) {
  ServerState &st = vynServerState();
  st.sweepArmed = false;
  Scope scope;
  uint32_t now = kelClockNow(), next = 0;
  uint32_t frameLimit = vynLimits().frameSeconds;
  const ServerSettings &set = serverSettings();
  auto soon = [&next](uint32_t s) { next = next ? std::min(next, s) : s; };
  for (Conn *c : st.conns) {
    if (c->dead) continue;
    if (c->output.overSoft &&
        c->handOver.drains.load(std::memory_order_relaxed) != c->output.drainsAtSoft) {
      c->output.overSoft = false;  // all of it went meanwhile: a new grace time if over again
      watchSoftBound(c);
    }
    if (c->output.overSoft) {
      uint32_t waited = now - c->output.softSince;
      if (unsentOf(c) <= set.softBacklog) {
        c->output.overSoft = false;
      } else if (waited >= set.softSeconds) {
        drop(c, "more than %zu bytes have waited to be sent for %u s", set.softBacklog, set.softSeconds);
        continue;
      } else {
        soon(set.softSeconds - waited);
      }
    }
    if (c->greeted && !c->receive.framePending) continue;
    uint32_t limit = c->greeted ? frameLimit : c->svc->greetingSeconds;
    uint32_t waited = now - (c->greeted ? c->receive.frameSince : c->since);
    if (waited < limit) soon(limit - waited);
    else if (c->greeted) drop(c, "a frame unfinished after %u s", limit);
    else drop(c, "no greeting within %u s", limit);
  }
  if (next) armSweep(next);
}

}  // namespace

void armSweep(uint32_t seconds) {
  ServerState &st = vynServerState();
  seconds = std::min(seconds, 10u);
  uint32_t due = kelClockNow() + seconds;
  if (st.sweepArmed && static_cast<int32_t>(st.sweepDue - due) <= 0) return;
  if (st.sweepArmed) kelRemoveTimeout(st.sweepTimer);
  st.sweepArmed = kelAddReservedTimeout(&st.sweepTimer, seconds, deadlineSweep, nullptr) == KEL_OK;
  st.sweepDue = due;
}

}  // namespace vynServer

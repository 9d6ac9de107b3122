// SPDX-License-Identifier: MIT
// The bounds on what connections hold: all buffers together (the big senders
// held back), one connection's unsent output, and the soft bound's grace
// time.
#include "connectionParts.h"
#include "server.h"
#include "serverSettings.h"

#include <vector>

namespace vynServer {

namespace {

// While all buffers together are over their bound, a connection that has
// received this much lately, or holds this much of a frame, is read no
// more until they are back under it: memory stays bounded by slowing the
// biggest senders, and nobody is dropped for what others hold.
constexpr size_t kBigSender = 256 * 1024;

bool overBound() { return vynServerState().buffered > vynLimits().maxBuffered; }

}  // namespace

void syncPause(Conn *c) {
  bool want = c->receive.framesLeft || c->receive.pressured || c->output.outputHeld;
  if (c->dead || want == c->receive.inputPaused) return;
  if (kelPauseInput(c->input, want) == KEL_OK) c->receive.inputPaused = want;
  else vynServerState().cannotPause = true;  // a host loop of the program's own
}

bool canHold() { return !vynServerState().cannotPause; }

namespace {

// Back under the bound (with an eighth of it to spare, so that the held
// back do not flip at its edge): they are read again, and what they hold
// runs on their next turn.
void relieve() {
  ServerState &st = vynServerState();
  std::vector<Conn *> held;
  held.swap(st.pressured);
  st.reportDrains.store(false);
  for (Conn *c : held) {
    if (c->dead || !c->receive.pressured) continue;
    c->receive.pressured = false;
    if (!c->receive.in.empty()) {
      c->receive.framesLeft = true;
      if (!c->output.outputHeld) queueTurn(c);
    }
    syncPause(c);
  }
}

}  // namespace

size_t unsentOf(const Conn *c) {
  return c->output.out.unsent() + (withSender(c) ? c->handOver.sendingHeld : 0);
}

void outputDrained(Conn *c) {
  if (!c->output.outputHeld || c->dead || unsentOf(c) >= kOutputHold / 2) return;
  c->output.outputHeld = false;
  c->handOver.reportDrain.store(false);
  if (!c->receive.in.empty()) {
    c->receive.framesLeft = true;
    if (!c->receive.pressured) queueTurn(c);
  }
  syncPause(c);
}

void holdForOutput(Conn *c) {
  c->output.outputHeld = true;
  c->handOver.reportDrain.store(true);  // an I/O thread that sends all of it says so
  syncPause(c);
  outputDrained(c);  // it may have gone meanwhile
}

void watchSoftBound(Conn *c) {
  const ServerSettings &set = serverSettings();
  if (unsentOf(c) <= set.softBacklog) {
    c->output.overSoft = false;
  } else if (!c->output.overSoft) {
    c->output.overSoft = true;
    c->output.softSince = kelClockNow();
    c->output.drainsAtSoft = c->handOver.drains.load(std::memory_order_relaxed);
    armSweep(set.softSeconds);
  }
}

void account(Conn *c) {
  if (c->dead) return;
  ServerState &st = vynServerState();
  size_t now = c->receive.in.size() + outputHeld(c);
  st.buffered = st.buffered - c->receive.held + now;
  c->receive.held = now;
  watchSoftBound(c);
  outputDrained(c);
  relieveIfUnder();
}

void relieveIfUnder() {
  ServerState &st = vynServerState();
  uint32_t bound = vynLimits().maxBuffered;
  if (!st.pressured.empty() && st.buffered <= bound - bound / 8) relieve();
}

namespace {

// Bytes received lately: halved for every second since.
size_t recentIn(Conn *c) {
  uint32_t now = kelClockNow(), gone = now - c->receive.recentAt;
  if (gone) {
    c->receive.recentIn = gone >= 32 ? 0 : c->receive.recentIn >> gone;
    c->receive.recentAt = now;
  }
  return c->receive.recentIn;
}

}  // namespace

void noteReceived(Conn *c, size_t n) { c->receive.recentIn = recentIn(c) + n; }

bool holdsBack(Conn *c) {
  if (!overBound() || vynServerState().admitted == c || !canHold()) return false;
  return c->receive.in.size() - c->receive.inHead >= kBigSender || recentIn(c) >= kBigSender;
}

void hold(Conn *c) {
  ServerState &st = vynServerState();
  if (c->receive.pressured || c->dead) return;
  if (st.pressured.empty()) {
    // Output an I/O thread sent in full went without a word to this
    // thread: its count is brought up to date now, and kept so meanwhile.
    st.reportDrains.store(true);
    for (Conn *o : st.conns)
      if (o != c && !withSender(o)) account(o);
    if (!overBound()) {
      st.reportDrains.store(false);
      if (c->receive.framesLeft) queueTurn(c);
      return;
    }
  }
  c->receive.pressured = true;
  st.pressured.push_back(c);
  syncPause(c);
  vynTrace(2, "%s: held back while the buffers hold %zu bytes", describe(c).c_str(), st.buffered);
  admitNext();
}

void admitNext() {
  ServerState &st = vynServerState();
  if (st.admitted) return;
  for (size_t i = 0; i < st.pressured.size(); ++i) {
    Conn *c = st.pressured[i];
    if (c->dead || !c->receive.pressured || c->receive.framesLeft || c->receive.in.empty()) continue;
    st.pressured.erase(st.pressured.begin() + static_cast<long>(i));
    c->receive.pressured = false;
    c->receive.frameSince = kelClockNow();
    st.admitted = c;
    syncPause(c);
    return;
  }
}

}  // namespace vynServer

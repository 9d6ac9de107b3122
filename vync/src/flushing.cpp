// SPDX-License-Identifier: MIT
// Queuing frames and replies, and sending them: on the loop's thread or
// handed to an I/O thread.
#include "connectionParts.h"
#include "sender.h"
#include "server.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vynServer {

namespace {

void onWritable(void *data, int *, KelInputId *);

// Reply strings this long are sent from where they lie, not copied.
constexpr size_t kMinRef = 16 * 1024;

// The event loop's thread sends what the socket takes now.
void flushHere(Conn *c) {
  int r = c->output.out.sendTo(c->fd);
  if (r < 0) {
    markDead(c, "reset while sending");
    return;
  }
  if (r == 0) {
    if (!c->output.watchingOut && kelWatchOutput(c->input, onWritable, c) == KEL_OK)
      c->output.watchingOut = true;
    outputDrained(c);  // some went: its frames may go on below half the hold
    return;
  }
  bool hadRefs = !c->output.out.refs.empty();
  size_t capacity = c->output.out.bytes.capacity();
  c->output.out.reset();
  c->handOver.drains.fetch_add(1, std::memory_order_relaxed);
  if (hadRefs || capacity > Outbox::kKeptCapacity) account(c);
  else outputDrained(c);
}

}  // namespace

void flush(Conn *c) {
  if (c->dead || !c->output.out.left()) return;
  if (!senderThreads()) {
    flushHere(c);
    return;
  }
  // One hand-over at a time keeps the connection's bytes in order; what
  // comes meanwhile goes when it is back (sent), and nothing goes while
  // the socket is full.
  if (c->output.watchingOut) return;
  int state = c->handOver.state.load();
  while (state != kSendIdle) {
    if (state == kSendWanted || c->handOver.state.compare_exchange_weak(state, kSendWanted)) return;
  }
  // With no other connection to flush, no other report of this wait to
  // handle and no hand-over out, handing over would only make the loop
  // wait for a thread: it sends itself.
  bool alone = vynServerState().flushesLeft == 0 && kelReportsLeft() == 0 && senderIdle();
  if (alone || !senderReady()) {
    flushHere(c);
    return;
  }
  c->handOver.baton.held();  // idle: the loop's, until the store below hands it over
  std::swap(c->output.out, c->handOver.sending);
  c->handOver.sendingHeld = c->handOver.sending.held();
  c->handOver.state.store(kSendOut);
  senderStart(c);
}

void sent(Conn *c) {
  c->handOver.state.store(kSendIdle);
  c->handOver.baton.held();  // given back
  if (c->dead) {
    c->handOver.sending = Outbox();
    return;
  }
  if (c->handOver.result < 0) {
    c->handOver.sending = Outbox();
    markDead(c, "reset while sending");
    return;
  }
  if (c->handOver.result == 0) {
    c->output.out.prepend(c->handOver.sending);
    if (kelWatchOutput(c->input, onWritable, c) == KEL_OK) c->output.watchingOut = true;
  }
  account(c);
  flush(c);
}

namespace {

void onWritable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  c->output.watchingOut = false;
  flush(c);
}

// Bounds and queues what sendFrame or sendReply appended.
void queued(Conn *c) {
  account(c);
  if (c->dead) return;
  if (unsentOf(c) > vynLimits().maxBacklog) {
    drop(c, "more than %u bytes wait to be sent", vynLimits().maxBacklog);
    return;
  }
  if (vynServerState().depth == 0) {
    flush(c);
  } else if (!c->output.flushQueued) {
    c->output.flushQueued = true;
    vynServerState().flushing.push_back(c);
  }
}

// A frame over the limit was appended from `start`: it goes again.
void unappend(Conn *c, size_t start) {
  c->output.out.bytes.resize(start);
  if (start == 0 && c->output.out.bytes.capacity() > Outbox::kKeptCapacity)
    std::string().swap(c->output.out.bytes);
  account(c);
}

}  // namespace

bool sendFrame(Conn *c, const VynFrame &frame, size_t *tooLarge) {
  if (c->dead) return true;
  c->output.out.compact(1u << 20);
  size_t start = c->output.out.bytes.size();
  vynEncodeFrame(frame, &c->output.out.bytes);
  size_t payload = c->output.out.bytes.size() - start - 4;
  if (payload > vynLimits().maxFrame) {
    unappend(c, start);
    if (tooLarge) *tooLarge = payload;
    return false;
  }
  queued(c);
  return true;
}

bool sendReply(Conn *c, uint32_t callId, VynValue value, size_t *tooLarge) {
  if (c->dead) return true;
  c->output.out.compact(1u << 20);
  size_t start = c->output.out.bytes.size();
  std::vector<VynOutRef> &found = vynServerState().foundRefs;
  found.clear();
  size_t payload = vynEncodeReplyRefs(callId, value, &c->output.out.bytes, &found, kMinRef);
  if (payload > vynLimits().maxFrame) {
    unappend(c, start);
    if (tooLarge) *tooLarge = payload;
    return false;
  }
  for (const VynOutRef &r : found) {
    c->output.out.refs.push_back({r.at, std::move(vynText(r.string)->text)});
    c->output.out.refBytes += c->output.out.refs.back().bytes.size();
  }
  queued(c);
  return true;
}

}  // namespace vynServer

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
  int r = c->out.sendTo(c->fd);
  if (r < 0) {
    markDead(c, "reset while sending");
    return;
  }
  if (r == 0) {
    if (!c->watchingOut && kelWatchOutput(c->input, onWritable, c) == KEL_OK) c->watchingOut = true;
    outputDrained(c);  // some went: its frames may go on below half the hold
    return;
  }
  bool hadRefs = !c->out.refs.empty();
  size_t capacity = c->out.bytes.capacity();
  c->out.reset();
  c->drains.fetch_add(1, std::memory_order_relaxed);
  if (hadRefs || capacity > Outbox::kKeptCapacity) account(c);
  else outputDrained(c);
}

}  // namespace

void flush(Conn *c) {
  if (c->dead || !c->out.left()) return;
  if (!senderThreads()) {
    flushHere(c);
    return;
  }
  // One hand-over at a time keeps the connection's bytes in order; what
  // comes meanwhile goes when it is back (sent), and nothing goes while
  // the socket is full.
  if (c->watchingOut) return;
  int state = c->sendState.load();
  while (state != kSendIdle) {
    if (state == kSendWanted || c->sendState.compare_exchange_weak(state, kSendWanted)) return;
  }
  // With no other connection to flush, no other report of this wait to
  // handle and no hand-over out, handing over would only make the loop
  // wait for a thread: it sends itself.
  bool alone = vynServerState().flushesLeft == 0 && kelReportsLeft() == 0 && senderIdle();
  if (alone || !senderReady()) {
    flushHere(c);
    return;
  }
  c->sendBaton.held();  // idle: the loop's, until the store below hands it over
  std::swap(c->out, c->sending);
  c->sendingHeld = c->sending.held();
  c->sendState.store(kSendOut);
  senderStart(c);
}

void sent(Conn *c) {
  c->sendState.store(kSendIdle);
  c->sendBaton.held();  // given back
  if (c->dead) {
    c->sending = Outbox();
    return;
  }
  if (c->sendResult < 0) {
    c->sending = Outbox();
    markDead(c, "reset while sending");
    return;
  }
  if (c->sendResult == 0) {
    c->out.prepend(c->sending);
    if (kelWatchOutput(c->input, onWritable, c) == KEL_OK) c->watchingOut = true;
  }
  account(c);
  flush(c);
}

namespace {

void onWritable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  c->watchingOut = false;
  flush(c);
}

// Bounds and queues what sendFrame or sendReply appended.
void queued(Conn *c) {
  account(c);
  if (c->dead) return;
  if (c->out.unsent() + (withSender(c) ? c->sendingHeld : 0) > vynLimits().maxBacklog) {
    drop(c, "more than %u bytes wait to be sent", vynLimits().maxBacklog);
    return;
  }
  if (vynServerState().depth == 0) {
    flush(c);
  } else if (!c->flushQueued) {
    c->flushQueued = true;
    vynServerState().flushing.push_back(c);
  }
}

// A frame over the limit was appended from `start`: it goes again.
void unappend(Conn *c, size_t start) {
  c->out.bytes.resize(start);
  if (start == 0 && c->out.bytes.capacity() > Outbox::kKeptCapacity) std::string().swap(c->out.bytes);
  account(c);
}

}  // namespace

bool sendFrame(Conn *c, const VynFrame &frame, size_t *tooLarge) {
  if (c->dead) return true;
  c->out.compact(1u << 20);
  size_t start = c->out.bytes.size();
  vynEncodeFrame(frame, &c->out.bytes);
  size_t payload = c->out.bytes.size() - start - 4;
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
  c->out.compact(1u << 20);
  size_t start = c->out.bytes.size();
  std::vector<VynOutRef> &found = vynServerState().foundRefs;
  found.clear();
  size_t payload = vynEncodeReplyRefs(callId, value, &c->out.bytes, &found, kMinRef);
  if (payload > vynLimits().maxFrame) {
    unappend(c, start);
    if (tooLarge) *tooLarge = payload;
    return false;
  }
  for (const VynOutRef &r : found) {
    c->out.refs.push_back({r.at, std::move(vynText(r.string)->text)});
    c->out.refBytes += c->out.refs.back().bytes.size();
  }
  queued(c);
  return true;
}

}  // namespace vynServer

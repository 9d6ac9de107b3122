// The connection lifecycle: reading, frames, flushing, and the buffers
// and their bounds.
#include "receiveAhead.h"
#include "sender.h"
#include "server.h"
#include "serverState.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace vynServer {

namespace {

constexpr uint32_t kGreetingMaxFrame = 64 * 1024;  // before a client is known
constexpr size_t kReadPerEvent = 1 << 20;          // fairness between clients
// The least room kept for the start of an unfinished frame.
constexpr size_t kSmallRoom = 4096;
// After a whole frame this large, receives go to pooled room of its size,
// until kSmallRun small frames have come since.
constexpr size_t kLargeFrame = 16 * 1024;
constexpr unsigned kSmallRun = 16;
// Emptied receive buffers kept for the next receive of any connection, so
// that frames of some tens of KiB do not allocate (and fault in) fresh
// memory each: up to this many bytes, none over kSpareMax. Larger ones go
// back to the allocator, as a client's one large frame keeps no memory.
constexpr size_t kSpareBytes = 1u << 20;
constexpr size_t kSpareMax = 256u << 10;
// Reply strings this long are sent from where they lie, not copied.
constexpr size_t kMinRef = 16 * 1024;

void reaperFired(void *, int32_t) {
  vynServerState().reaperArmed = false;
  Scope scope;
}

}  // namespace

ServerState &vynServerState() {
  static ServerState *state = new ServerState;  // outlives exit() from a procedure
  return *state;
}

namespace {

// The smallest spare buffer of at least `min` bytes (the last one given
// back first: it is the one still in the cache), or a new one.
RecvBuffer takeBuffer(size_t min) {
  ServerState &st = vynServerState();
  auto &pool = st.spareBuffers;
  size_t best = pool.size();
  if (!pool.empty() && pool.back().capacity() >= min) best = pool.size() - 1;
  else
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].capacity() >= min && (best == pool.size() || pool[i].capacity() < pool[best].capacity()))
        best = i;
  if (best == pool.size()) return RecvBuffer::ofCapacity(min);
  if (best != pool.size() - 1) std::swap(pool[best], pool.back());
  RecvBuffer b = std::move(pool.back());
  pool.pop_back();
  st.spareBytes -= b.capacity();
  b.clear();
  return b;
}

// Empties b; its memory goes to the pool while the pool has room.
void giveBuffer(RecvBuffer &b) {
  ServerState &st = vynServerState();
  if (b.capacity() && b.capacity() <= kSpareMax && st.spareBytes + b.capacity() <= kSpareBytes) {
    st.spareBytes += b.capacity();
    st.spareBuffers.push_back(std::move(b));
  }
  b = RecvBuffer();
}

}  // namespace

std::string describe(const Conn *c) {
  char text[160];
  if (c->greeted)
    snprintf(text, sizeof text, "client %d (%.40s on %.40s, pid %d)", c->id, c->tool.c_str(),
             c->host.c_str(), c->pid);
  else snprintf(text, sizeof text, "connection %d before its greeting", c->fd);
  return text;
}

void markDead(Conn *c, const char *why) {
  if (c->dead) return;
  c->dead = true;
  // Its buffers go now rather than with the connection: one dropped for
  // holding too much must not hold it until the running batch of calls ends.
  vynServerState().buffered -= c->held;
  c->held = 0;
  giveBuffer(c->in);
  c->out = Outbox();  // not `sending`: an I/O thread may hold it still
  kelCancelInput(c->input);
  vynServerState().dying.push_back(c);
  vynTrace(2, "%s: %s", describe(c).c_str(), why);
  if (vynServerState().depth == 0 && !vynServerState().reaperArmed) {
    vynServerState().reaperArmed = true;
    kelAddReservedTimeout(nullptr, 0, reaperFired, nullptr);
  }
}

void drop(Conn *c, const char *format, ...) {
  if (c->dead) return;
  char why[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(why, sizeof why, format, ap);
  va_end(ap);
  vynReport("%s: %s; connection closed", describe(c).c_str(), why);
  markDead(c, why);
}

namespace {

// The biggest holders go while all buffers together are over the bound:
// the client furthest over an equal share loses its connection, the others
// keep theirs.
void shedBuffers() {
  ServerState &st = vynServerState();
  uint32_t bound = vynLimits().maxBuffered;
  while (st.buffered > bound) {
    Conn *biggest = nullptr;
    for (Conn *c : st.conns)
      if (!c->dead && (!biggest || c->held > biggest->held)) biggest = c;
    if (!biggest) return;
    drop(biggest,
         "the clients' buffers hold %zu bytes, over the bound of %u, and this one holds the most (%zu)",
         st.buffered, bound, biggest->held);
  }
}

// Counts what c's buffers hold allocated (not what they hold used: that is
// the memory they take) in the total of all connections.
void account(Conn *c) {
  if (c->dead) return;
  ServerState &st = vynServerState();
  size_t now = c->in.capacity() + c->out.held() + (withSender(c) ? c->sendingHeld : c->sending.held());
  st.buffered = st.buffered - c->held + now;
  c->held = now;
  if (st.buffered > vynLimits().maxBuffered) shedBuffers();
}

void onWritable(void *data, int *, KelInputId *);

}  // namespace

namespace {

// The event loop's thread sends what the socket takes now.
void flushHere(Conn *c) {
  int r = c->out.sendTo(c->fd);
  if (r < 0) {
    markDead(c, "reset while sending");
    return;
  }
  if (r == 0) {
    if (!c->watchingOut && kelWatchOutput(c->input, onWritable, c) == KEL_OK) c->watchingOut = true;
    return;
  }
  bool hadRefs = !c->out.refs.empty();
  size_t capacity = c->out.bytes.capacity();
  c->out.reset();
  if (hadRefs || capacity > Outbox::kKeptCapacity) account(c);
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
  std::swap(c->out, c->sending);
  c->sendingHeld = c->sending.held();
  c->sendState.store(kSendOut);
  senderStart(c);
}

void sent(Conn *c) {
  c->sendState.store(kSendIdle);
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

}  // namespace

namespace {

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

namespace {

// Memory a departed client's frames and replies took goes back to the
// system, at most once a second: freed heap pages in the middle of the heap
// stay resident otherwise, and a burst of large frames would leave the
// server that much bigger for good.
void trimHeap() {
  uint32_t now = kelClockNow();
  if (vynServerState().trimmedAt == now) return;
  vynServerState().trimmedAt = now;
  malloc_trim(0);
}

void destroy(Conn *c) {
  ServerState &st = vynServerState();
  if (withSender(c)) senderAwait(c);  // the descriptor and the record are in use until then
  aheadForget(c);
  close(c->fd);
  st.conns.erase(c);
  senderSpinFor(st.conns.size());
  if (c->greeted) st.byId.erase(c->id);
  c->svc->conns--;
  VynClientStateFn handler = c->greeted && !c->silent ? c->svc->clientState : nullptr;
  int id = c->id;
  delete c;
  trimHeap();
  if (handler) handler(id, VYN_CLIENT_GONE);
}

}  // namespace

void freeReleasedServices() {
  auto &list = vynServerState().services;
  for (size_t i = 0; i < list.size();) {
    VynService *svc = list[i];
    if (svc->released && svc->conns == 0) {
      vynFree(svc->procedures);
      delete svc;
      list.erase(list.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

// Pending output first, then the dead; a client-state handler may queue
// more of either, so loop until both are empty.
void settle() {
  ServerState &st = vynServerState();
  st.depth++;
  while (!st.flushing.empty() || !st.dying.empty()) {
    // The two lists trade places, so a steady stream of replies allocates
    // no list.
    std::vector<Conn *> &batch = st.flushBatch;
    batch.clear();
    batch.swap(st.flushing);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->flushQueued = false;
      st.flushesLeft = batch.size() - i - 1;
      flush(batch[i]);
    }
    st.flushesLeft = 0;
    if (!st.dying.empty() && st.flushing.empty()) {
      Conn *c = st.dying.back();
      st.dying.pop_back();
      destroy(c);
    }
  }
  st.depth--;
  freeReleasedServices();
}

namespace {

void armSweep(uint32_t seconds);

// Symbol collection. It runs only straight from the event loop with no
// procedure running: then no value decoded here is held anywhere but in
// what the program's roots mark (a frame is decoded, run and freed before
// the next one).
bool atCollectionPoint() { return vynServerState().depth == 1 && !vynServerState().call; }

// A collection starts at three quarters of the table's bound, and not
// before the table has grown by an eighth of it past what the last one
// kept, so a table held full by live names is not walked for every frame.
size_t collectionMark() {
  size_t bound = vynLimits().maxSymbolBytes;
  return std::max(bound / 4 * 3, vynServerState().keptSymbols + bound / 8);
}

// True when a collection ran.
bool collectSymbols(const char *why) {
  long freed = vynSweepSymbols();
  if (freed < 0) return false;
  ServerState &st = vynServerState();
  st.keptSymbols = vynSymbolCounts().bytes;
  st.collected = true;
  st.lastCollect = kelClockNow();
  vynTrace(2, "symbols collected (%s): %ld released, %zu bytes kept", why, freed, st.keptSymbols);
  return true;
}

// After a frame that brought new names.
void collectIfDue() {
  if (atCollectionPoint() && vynSymbolCounts().bytes >= collectionMark()) collectSymbols("high-water mark");
}

// A frame was refused for want of room in the table: collect, unless a
// collection ran within the last second and few new names came since (the
// table is then full of names still held, and another walk would free
// nothing).
bool collectWhenFull() {
  if (!atCollectionPoint()) return false;
  ServerState &st = vynServerState();
  bool recent = st.collected && kelClockNow() - st.lastCollect < 1;
  if (recent && vynSymbolCounts().fresh < vynLimits().maxSymbolBytes / 64) return false;
  return collectSymbols("table full");
}

// Decodes one frame's payload. A frame refused because the table is full
// is decoded once more after a collection, charged to the share as if the
// first try had not been.
bool decodeFrame(Conn *c, const uint8_t *payload, uint32_t len, VynFrame *f, std::string *error) {
  VynSymbolShare before = c->symbols;
  if (vynDecodePayload(payload, len, c->id, f, error, &c->symbols)) return true;
  if (!c->symbols.tableFull || !collectWhenFull()) return false;
  c->symbols = before;
  error->clear();
  return vynDecodePayload(payload, len, c->id, f, error, &c->symbols);
}

// Decodes and runs the whole frames at p, as many as there are: their
// replies go out together when the handler ends. Returns the bytes they
// took; *need is the size of the frame begun after them once its length
// is in (else 0).
size_t runFrames(Conn *c, const uint8_t *p, size_t avail, size_t *need, bool *progressed) {
  size_t used = 0;
  *need = 0;
  while (!c->dead) {
    const uint8_t *at = p + used;
    size_t left = avail - used;
    uint32_t limit = c->greeted ? vynLimits().maxFrame : std::min(vynLimits().maxFrame, kGreetingMaxFrame);
    uint32_t len = 0;
    VynFrameRead read = vynReadFrame(at, left, limit, &len);
    if (read == VynFrameRead::more && left < 4) break;
    if (read == VynFrameRead::error) {
      if (len == 0) drop(c, "empty frame");
      else drop(c, "frame of %u bytes exceeds the limit of %u", len, limit);
      break;
    }
    // Nothing but the greeting's own frames is decoded before the greeting
    // is accepted: a peer nobody knows yet must not add to the symbol table
    // or run anything.
    if (!c->greeted && left > 4) {
      bool challenged = !c->clientProof.empty();
      if (at[4] != (challenged ? VYN_FRAME_PROOF : VYN_FRAME_HELLO)) {
        drop(c, "expected a %s, got frame kind %u", challenged ? "token proof" : "greeting", at[4]);
        break;
      }
    }
    if (read == VynFrameRead::more) {
      *need = 4 + size_t(len);
      break;
    }
    size_t shareLeft = c->symbols.left;
    {
      VynFrame f;
      std::string error;
      if (!decodeFrame(c, at + 4, len, &f, &error)) {
        drop(c, "undecodable frame of %u bytes: %s", len, error.c_str());
        break;
      }
      used += 4 + len;
      if (4 + size_t(len) >= kLargeFrame) {
        c->bigFrame = 4 + size_t(len);
        c->smallSince = 0;
      } else if (c->bigFrame && ++c->smallSince == kSmallRun) {
        c->bigFrame = 0;
      }
      *progressed = true;
      handleFrame(c, f);
    }
    if (c->symbols.left != shareLeft) collectIfDue();
  }
  return used;
}

// What a receive held beyond its whole frames is kept in c->in, with room
// for all of the frame it begins (growing by doubling would hold up to
// twice its size, and copy it on the way).
void keepRest(Conn *c, const char *rest, size_t size, size_t need) {
  size_t room = std::max({need, size, kSmallRoom});
  if (c->in.capacity() < room) {
    RecvBuffer b = takeBuffer(room);
    memcpy(b.data(), rest, size);  // rest may lie in c->in
    b.grew(size);
    giveBuffer(c->in);
    c->in = std::move(b);
    return;
  }
  if (rest != c->in.data()) memmove(c->in.data(), rest, size);
  c->in.clear();
  c->in.grew(size);
}

// What one receive of n bytes at `to` (of `want`) brought: whole frames run,
// the start of an unfinished one kept. False when the receives of this
// report are over (drained, closed, failed, or the connection dropped).
bool received(Conn *c, ssize_t n, char *to, size_t want, bool intoKept, size_t *total, bool *progressed,
              const char **ended) {
  if (n > 0) {
    *total += static_cast<size_t>(n);
    const char *from = to;
    size_t have = static_cast<size_t>(n), need = 0;
    if (intoKept) {
      c->in.grew(have);
      from = c->in.data();
      have = c->in.size();
    }
    size_t used = runFrames(c, reinterpret_cast<const uint8_t *>(from), have, &need, progressed);
    if (c->dead) return false;
    if (used == have) giveBuffer(c->in);
    else if (used > 0 || !intoKept || need > c->in.capacity()) keepRest(c, from + used, have - used, need);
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

void onReadable(void *data, int *, KelInputId *);

}  // namespace

void receiveFrom(Conn *c) {
  char buf[65536];
  size_t total = 0;
  bool progressed = false, ahead = c->aheadState.load(std::memory_order_relaxed) != kAheadIdle;
  const char *ended = nullptr;
  if (!ahead) aheadStart(c, onReadable);
  while (total < kReadPerEvent && !c->dead) {
    if (ahead) {
      ahead = false;
      ssize_t n = aheadTake(c);
      bool more = received(c, n, c->aheadRoom, kAheadRoom, false, &total, &progressed, &ended);
      aheadRelease(c);
      if (!more) break;
      continue;
    }
    // Frames that come whole are decoded where the receive put them, on
    // the stack; only the start of an unfinished one is kept, and the rest
    // of it is received into the room kept for it. A large frame has room
    // for just its size: what follows it waits in the socket until it is
    // decoded.
    bool intoKept = !c->in.empty();
    if (!intoKept && c->bigFrame && c->bigFrame <= kSpareMax) {
      // A client that sent a large frame lately mostly sends more (a put
      // of a large value between small gets): the receive goes to pooled
      // room of that size, so a large frame's bytes are not copied off the
      // stack. Frames too large for the pool keep their own room instead.
      if (c->in.capacity() < c->bigFrame) c->in = takeBuffer(c->bigFrame);
      intoKept = true;
    }
    char *to = intoKept ? c->in.room() : buf;
    size_t want = std::min(intoKept ? c->in.roomSize() : sizeof buf, kReadPerEvent - total);
    if (want == 0) break;
    ssize_t n = recv(c->fd, to, want, MSG_DONTWAIT);
    if (!received(c, n, to, want, intoKept, &total, &progressed, &ended)) break;
  }
  if (!c->dead) {
    // A frame must be complete within its time from its first byte,
    // however slowly it trickles in; the greeting has its own time.
    bool pending = c->greeted && !c->in.empty();
    if (pending && (progressed || !c->framePending)) {
      c->frameSince = kelClockNow();
      armSweep(vynLimits().frameSeconds);
    }
    c->framePending = pending;
  }
  account(c);
  if (ended) markDead(c, ended);
}

namespace {

void onReadable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  if (!c->dead) receiveFrom(c);
}

// Drops peers that connected but never greeted, and clients that began a
// frame and never finished it: without it a silent peer would hold a
// descriptor, and a half-sent frame its memory, for ever.
void deadlineSweep(void *, int32_t) {
  ServerState &st = vynServerState();
  st.sweepArmed = false;
  Scope scope;
  uint32_t now = kelClockNow(), next = 0;
  uint32_t frameLimit = vynLimits().frameSeconds;
  for (Conn *c : st.conns) {
    if (c->dead || (c->greeted && !c->framePending)) continue;
    uint32_t limit = c->greeted ? frameLimit : c->svc->greetingSeconds;
    uint32_t waited = now - (c->greeted ? c->frameSince : c->since);
    if (waited < limit) next = next ? std::min(next, limit - waited) : limit - waited;
    else if (c->greeted) drop(c, "a frame unfinished after %u s", limit);
    else drop(c, "no greeting within %u s", limit);
  }
  if (next) armSweep(next);
}

// A sweep due later than this deadline is brought forward to it.
void armSweep(uint32_t seconds) {
  ServerState &st = vynServerState();
  seconds = std::min(seconds, 10u);
  uint32_t due = kelClockNow() + seconds;
  if (st.sweepArmed && static_cast<int32_t>(st.sweepDue - due) <= 0) return;
  if (st.sweepArmed) kelRemoveTimeout(st.sweepTimer);
  st.sweepArmed = kelAddReservedTimeout(&st.sweepTimer, seconds, deadlineSweep, nullptr) == KEL_OK;
  st.sweepDue = due;
}

}  // namespace

}  // namespace vynServer

using namespace vynServer;

bool vynAdoptConnection(VynService *svc, int fd) {
  Conn *c = new Conn;
  c->svc = svc;
  c->fd = fd;
  if (kelAddInput(&c->input, fd, onReadable, c) != KEL_OK) {
    vynReport("%s/%s: cannot watch a new connection", svc->tool.c_str(), svc->service.c_str());
    delete c;
    return false;
  }
  svc->conns++;
  vynServerState().conns.insert(c);
  senderSpinFor(vynServerState().conns.size());
  c->since = kelClockNow();
  armSweep(svc->greetingSeconds);
  return true;
}

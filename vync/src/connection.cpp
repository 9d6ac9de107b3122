// The connection lifecycle: reading, frames, flushing, and the buffers
// and their bounds.
#include "clock.h"
#include "receiveAhead.h"
#include "sender.h"
#include "server.h"
#include "serverSettings.h"
#include "serverState.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
// While all buffers together are over their bound, a connection that has
// received this much lately, or holds this much of a frame, is read no
// more until they are back under it: memory stays bounded by slowing the
// biggest senders, and nobody is dropped for what others hold.
constexpr size_t kBigSender = 256 * 1024;
// A connection with this much output unsent runs no more frames until it
// is under half of it.
constexpr size_t kOutputHold = 1u << 20;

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

namespace {

void uncountUngreeted(Conn *c);
void admitNext();
void relieveIfUnder();

}  // namespace

void markDead(Conn *c, const char *why) {
  if (c->dead) return;
  c->dead = true;
  uncountUngreeted(c);
  if (vynServerState().admitted == c) {
    vynServerState().admitted = nullptr;
    admitNext();
  }
  // Its buffers go now rather than with the connection: one dropped for
  // holding too much must not hold it until the running batch of calls ends.
  vynServerState().buffered -= c->held;
  c->held = 0;
  relieveIfUnder();  // what it held may be what kept the others back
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

bool overBound() { return vynServerState().buffered > vynLimits().maxBuffered; }

// The read watch is off while frames wait for a later turn or the bounds
// hold the connection back.
void syncPause(Conn *c) {
  bool want = c->framesLeft || c->pressured || c->outputHeld;
  if (c->dead || want == c->inputPaused) return;
  if (kelPauseInput(c->input, want) == KEL_OK) c->inputPaused = want;
  else vynServerState().cannotPause = true;  // a host loop of the program's own
}

// Holding a connection back needs its read watch off: a loop that cannot
// pause one would report it without end, so there every connection runs
// what it has at once, as it always did.
bool canHold() { return !vynServerState().cannotPause; }

void queueTurn(Conn *c);

// Back under the bound (with an eighth of it to spare, so that the held
// back do not flip at its edge): they are read again, and what they hold
// runs on their next turn.
void relieve() {
  ServerState &st = vynServerState();
  std::vector<Conn *> held;
  held.swap(st.pressured);
  st.reportDrains.store(false);
  for (Conn *c : held) {
    if (c->dead || !c->pressured) continue;
    c->pressured = false;
    if (!c->in.empty()) {
      c->framesLeft = true;
      if (!c->outputHeld) queueTurn(c);
    }
    syncPause(c);
  }
}

// Bytes of unsent output: what waits here and what an I/O thread holds.
size_t unsentOf(const Conn *c) { return c->out.unsent() + (withSender(c) ? c->sendingHeld : 0); }

void armSweep(uint32_t seconds);

// Its output is under half the hold again: its frames go on.
void outputDrained(Conn *c) {
  if (!c->outputHeld || c->dead || unsentOf(c) >= kOutputHold / 2) return;
  c->outputHeld = false;
  c->reportDrain.store(false);
  if (!c->in.empty()) {
    c->framesLeft = true;
    if (!c->pressured) queueTurn(c);
  }
  syncPause(c);
}

void holdForOutput(Conn *c) {
  c->outputHeld = true;
  c->reportDrain.store(true);  // an I/O thread that sends all of it says so
  syncPause(c);
  outputDrained(c);  // it may have gone meanwhile
}

// Unsent output over the soft bound starts its grace time; under it, the
// time is off again.
void watchSoftBound(Conn *c) {
  const ServerSettings &set = serverSettings();
  if (unsentOf(c) <= set.softBacklog) {
    c->overSoft = false;
  } else if (!c->overSoft) {
    c->overSoft = true;
    c->softSince = kelClockNow();
    c->drainsAtSoft = c->drains.load(std::memory_order_relaxed);
    armSweep(set.softSeconds);
  }
}

// Counts the bytes c's buffers hold (input received, not the room a frame's
// announced length reserves; output queued) in the total of all
// connections. Over the bound nobody is dropped: the biggest senders are
// held back instead (hold).
void account(Conn *c) {
  if (c->dead) return;
  ServerState &st = vynServerState();
  size_t now = c->in.size() + outputHeld(c);
  st.buffered = st.buffered - c->held + now;
  c->held = now;
  watchSoftBound(c);
  outputDrained(c);
  relieveIfUnder();
}

void relieveIfUnder() {
  ServerState &st = vynServerState();
  uint32_t bound = vynLimits().maxBuffered;
  if (!st.pressured.empty() && st.buffered <= bound - bound / 8) relieve();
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

template <typename T>
void forget(std::vector<T *> &list, T *c) {
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

void destroy(Conn *c) {
  ServerState &st = vynServerState();
  if (withSender(c)) senderAwait(c);  // the descriptor and the record are in use until then
  aheadForget(c);
  if (c->onTurnList) forget(st.turns, c);
  if (c->pressured) forget(st.pressured, c);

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

}  // namespace

long collectSymbolsNow(const char *why) {
  ServerState &st = vynServerState();
  std::vector<VynSymbolRefund> refunds;
  long freed = vynSweepSymbols(&refunds);
  if (freed < 0) return freed;
  st.keptSymbols = vynSymbolCounts().bytes;
  st.collected = true;
  st.lastCollect = kelClockNow();
  // A client's share counts the names still held that it brought: what
  // nothing holds any more is its own again.
  size_t share = vynLimits().maxPeerSymbolBytes;
  for (const VynSymbolRefund &r : refunds) {
    auto it = st.byId.find(r.owner);
    if (it == st.byId.end()) continue;
    VynSymbolShare &s = it->second->symbols;
    s.left = std::min(share, s.left + r.bytes);
  }
  vynTrace(2, "symbols collected (%s): %ld released, %zu bytes kept", why, freed, st.keptSymbols);
  return freed;
}

namespace {

// After a frame that brought new names.
void collectIfDue() {
  if (atCollectionPoint() && vynSymbolCounts().bytes >= collectionMark())
    collectSymbolsNow("high-water mark");
}

// A frame was refused for want of room, in the table or in its client's
// share: collect, unless a collection ran within the last second and few
// new names came since (the table is then full of names still held, and
// another walk would free nothing).
bool collectForRoom() {
  if (!atCollectionPoint()) return false;
  ServerState &st = vynServerState();
  bool recent = st.collected && kelClockNow() - st.lastCollect < 1;
  if (recent && vynSymbolCounts().fresh < vynLimits().maxSymbolBytes / 64) return false;
  return collectSymbolsNow("room for new names") >= 0;
}

bool wantsSymbolRoom(const VynSymbolShare &s) { return s.tableFull || s.exceeded; }

// Decodes one frame's payload. A frame refused for want of symbol room is
// decoded once more after a collection; the names of the first try that
// nothing holds went back to the share with it, so the share pays once.
bool decodeFrame(Conn *c, const uint8_t *payload, uint32_t len, VynFrame *f, std::string *error) {
  if (vynDecodePayload(payload, len, c->id, f, error, &c->symbols)) return true;
  if (!wantsSymbolRoom(c->symbols) || !collectForRoom()) return false;
  c->symbols.tableFull = c->symbols.exceeded = false;
  error->clear();
  return vynDecodePayload(payload, len, c->id, f, error, &c->symbols);
}

// A call that brings more new names than there is room for is not run and
// gets an error reply; the connection stays, and so do its other calls.
void refuseForSymbols(Conn *c, const VynFrame &f, const std::string &error) {
  c->symbols.tableFull = c->symbols.exceeded = false;
  if (!c->symbolsReported) {
    c->symbolsReported = true;
    vynReport("%s: %s; the call is refused, not run (later ones are traced)", describe(c).c_str(),
              error.c_str());
  } else {
    vynTrace(1, "%s: %s; the call is refused", describe(c).c_str(), error.c_str());
  }
  if (f.kind != VYN_FRAME_CALL) return;
  VynFrame e;
  e.kind = VYN_FRAME_ERROR;
  e.callId = f.callId;
  e.name = error + "; the call was not run";
  sendFrame(c, e);
}

// Bytes received lately: halved for every second since.
size_t recentIn(Conn *c) {
  uint32_t now = kelClockNow(), gone = now - c->recentAt;
  if (gone) {
    c->recentIn = gone >= 32 ? 0 : c->recentIn >> gone;
    c->recentAt = now;
  }
  return c->recentIn;
}

void noteReceived(Conn *c, size_t n) { c->recentIn = recentIn(c) + n; }

// Over the bound on all buffers, c is one of the big senders to hold back
// (unless it is the one let on to finish its frame).
bool holdsBack(Conn *c) {
  if (!overBound() || vynServerState().admitted == c || !canHold()) return false;
  return c->in.size() - c->inHead >= kBigSender || recentIn(c) >= kBigSender;
}

// The share of one turn of the loop a connection's frames may take.
struct Turn {
  unsigned frames;
  int64_t endUs;
  bool ran = false;
};

bool turnsAvailable();

Turn newTurn() {
  // Without the wake-up that brings frames left back, a connection runs
  // all it has, as before.
  if (!turnsAvailable() || !canHold()) return {~0u, INT64_MAX};
  const ServerSettings &set = serverSettings();
  return {set.turnFrames, vynNowUs() + set.turnMicros};
}

enum class Stop { none, turn, pressure, output };

// Decodes and runs the whole frames at p, as many as c's turn allows:
// their replies go out together when the handler ends. Returns the bytes
// they took; *need is the size of the frame begun after them once its
// length is in (else 0). *stop says why whole frames were left.
size_t runFrames(Conn *c, const uint8_t *p, size_t avail, size_t *need, bool *progressed, Turn *turn,
                 Stop *stop) {
  size_t used = 0;
  *need = 0;
  bool wasRunning = c->running;
  c->running = true;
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
    if (unsentOf(c) >= kOutputHold && canHold()) {
      *stop = Stop::output;
      break;
    }
    if (holdsBack(c)) {
      *stop = Stop::pressure;
      break;
    }
    if (turn->ran && (turn->frames == 0 || vynNowUs() >= turn->endUs)) {
      *stop = Stop::turn;
      break;
    }
    size_t shareLeft = c->symbols.left;
    {
      VynFrame f;
      std::string error;
      bool refused = false;
      if (!decodeFrame(c, at + 4, len, &f, &error)) {
        bool call = f.kind == VYN_FRAME_CALL || f.kind == VYN_FRAME_ONEWAY;
        if (!c->greeted || !call || !wantsSymbolRoom(c->symbols)) {
          drop(c, "undecodable frame of %u bytes: %s", len, error.c_str());
          break;
        }
        refuseForSymbols(c, f, error);
        refused = true;
      }
      used += 4 + len;
      if (4 + size_t(len) >= kLargeFrame) {
        c->bigFrame = 4 + size_t(len);
        c->smallSince = 0;
      } else if (c->bigFrame && ++c->smallSince == kSmallRun) {
        c->bigFrame = 0;
      }
      *progressed = true;
      turn->ran = true;
      if (turn->frames) turn->frames--;
      if (!refused) handleFrame(c, f);
    }
    if (c->symbols.left != shareLeft) collectIfDue();
  }
  c->running = wasRunning;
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

// Appends bytes received to what c->in holds.
void appendIn(Conn *c, const char *bytes, size_t n) {
  if (c->in.roomSize() < n) {
    RecvBuffer b = takeBuffer(std::max(c->in.size() + n, kSmallRoom));
    memcpy(b.data(), c->in.data(), c->in.size());
    b.grew(c->in.size());
    giveBuffer(c->in);
    c->in = std::move(b);
  }
  memcpy(c->in.room(), bytes, n);
  c->in.grew(n);
}

// Bytes received ahead of a report for a connection that is not to run
// frames now wait behind what it holds. (Its end, if the receive met one,
// is met again by a later receive.)
void keepAhead(Conn *c) {
  ssize_t n = aheadTake(c);
  c->aheadBaton.held();  // done: back with the loop
  if (n > 0) {
    appendIn(c, c->aheadRoom, static_cast<size_t>(n));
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
      c->in.grew(have);
      from = c->in.data();
      have = c->in.size();
    }
    size_t used = runFrames(c, reinterpret_cast<const uint8_t *>(from), have, &need, progressed, turn,
                            stop);
    if (c->dead) return false;
    if (*stop != Stop::none) {
      keepRest(c, from + used, have - used, 0);
      c->framesLeft = true;
      return false;
    }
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

// ---- turns of the loop and holding back ----

void admitNext();

// Held back by the bound on all buffers: nothing more is read from c (and
// its frames left wait) until the buffers are back under it.
void hold(Conn *c) {
  ServerState &st = vynServerState();
  if (c->pressured || c->dead) return;
  if (st.pressured.empty()) {
    // Output an I/O thread sent in full went without a word to this
    // thread: its count is brought up to date now, and kept so meanwhile.
    st.reportDrains.store(true);
    for (Conn *o : st.conns)
      if (o != c && !withSender(o)) account(o);
    if (!overBound()) {
      st.reportDrains.store(false);
      if (c->framesLeft) queueTurn(c);
      return;
    }
  }
  c->pressured = true;
  st.pressured.push_back(c);
  syncPause(c);
  vynTrace(2, "%s: held back while the buffers hold %zu bytes", describe(c).c_str(), st.buffered);
  admitNext();
}

// One held-back connection in the middle of a frame (the oldest) is let on
// to finish it, so that frames begun are not held for ever by others that
// hold memory too; it has the frame time again to do so.
void admitNext() {
  ServerState &st = vynServerState();
  if (st.admitted) return;
  for (size_t i = 0; i < st.pressured.size(); ++i) {
    Conn *c = st.pressured[i];
    if (c->dead || !c->pressured || c->framesLeft || c->in.empty()) continue;
    st.pressured.erase(st.pressured.begin() + static_cast<long>(i));
    c->pressured = false;
    c->frameSince = kelClockNow();
    st.admitted = c;
    syncPause(c);
    return;
  }
}

// Runs c's next share of the frames it holds; the rest waits again.
void takeTurn(Conn *c) {
  Turn turn = newTurn();
  Stop stop = Stop::none;
  bool progressed = false;
  size_t need = 0;
  const uint8_t *kept = reinterpret_cast<const uint8_t *>(c->in.data());
  size_t used = runFrames(c, kept + c->inHead, c->in.size() - c->inHead, &need, &progressed, &turn, &stop);
  if (c->dead) return;
  c->inHead += used;
  if (stop == Stop::none) {
    // Only the start of a frame, if anything, is left: reading goes on.
    c->framesLeft = false;
    size_t rest = c->in.size() - c->inHead;
    if (rest == 0) giveBuffer(c->in);
    else keepRest(c, c->in.data() + c->inHead, rest, need);
    c->inHead = 0;
    // A frame begun before this turn keeps the time it started at.
    if (rest && c->greeted && !c->framePending) {
      c->frameSince = kelClockNow();
      c->framePending = true;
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
    c->onTurnList = false;
    if (c->dead || !c->framesLeft || c->pressured || c->outputHeld) continue;
    if (c->running) queueTurn(c);  // a loop one of its procedures runs: its turn comes later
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

void queueTurn(Conn *c) {
  ServerState &st = vynServerState();
  if (c->onTurnList || c->dead || !turnsAvailable()) return;
  c->onTurnList = true;
  st.turns.push_back(c);
  if (st.turnArmed) return;
  uint64_t one = 1;
  while (write(st.turnFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  st.turnArmed = true;
}

}  // namespace

void receiveFrom(Conn *c) {
  if (c->running) return;  // reported again from a loop one of its procedures runs
  ServerState &st = vynServerState();
  bool ahead = c->aheadState.load(std::memory_order_relaxed) != kAheadIdle;
  // Frames left from its last turn run first, and nothing more is read
  // while they are there or while the bounds hold it back.
  bool outputFull = unsentOf(c) >= kOutputHold && canHold();
  if (c->framesLeft || c->pressured || c->outputHeld || outputFull || holdsBack(c)) {
    if (ahead) keepAhead(c);
    bool held = c->pressured || c->outputHeld;
    if (!held && outputFull) holdForOutput(c);
    else if (!held && !c->framesLeft) hold(c);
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
      c->aheadBaton.held();  // done: back with the loop
      bool more = received(c, n, c->aheadRoom, kAheadRoom, false, &total, &progressed, &ended, &turn,
                           &stop);
      aheadRelease(c);
      if (!more) break;
      continue;
    }
    if (unsentOf(c) >= kOutputHold && canHold()) {
      stop = Stop::output;
      break;
    }
    if (holdsBack(c)) {
      stop = Stop::pressure;
      break;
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
    if (!received(c, n, to, want, intoKept, &total, &progressed, &ended, &turn, &stop)) break;
  }
  if (!c->dead) {
    if (stop == Stop::pressure) hold(c);
    else if (stop == Stop::output) holdForOutput(c);
    else if (stop == Stop::turn) queueTurn(c);
    syncPause(c);
    // A frame must be complete within its time from its first byte,
    // however slowly it trickles in; the greeting has its own time.
    bool pending = c->greeted && !c->in.empty() && !c->framesLeft;
    if (pending && (progressed || !c->framePending)) {
      c->frameSince = kelClockNow();
      armSweep(vynLimits().frameSeconds);
    }
    c->framePending = pending;
    if (st.admitted == c && (c->in.empty() || c->framesLeft)) {
      st.admitted = nullptr;
      admitNext();
    }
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
    if (c->overSoft && c->drains.load(std::memory_order_relaxed) != c->drainsAtSoft) {
      c->overSoft = false;  // all of it went meanwhile: a new grace time if over again
      watchSoftBound(c);
    }
    if (c->overSoft) {
      uint32_t waited = now - c->softSince;
      if (unsentOf(c) <= set.softBacklog) {
        c->overSoft = false;
      } else if (waited >= set.softSeconds) {
        drop(c, "more than %zu bytes have waited to be sent for %u s", set.softBacklog, set.softSeconds);
        continue;
      } else {
        soon(set.softSeconds - waited);
      }
    }
    if (c->greeted && !c->framePending) continue;
    uint32_t limit = c->greeted ? frameLimit : c->svc->greetingSeconds;
    uint32_t waited = now - (c->greeted ? c->frameSince : c->since);
    if (waited < limit) soon(limit - waited);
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

// ---- peers that have not greeted ----

// The peer's address as a key (0 when it has none, as a socket pair).
uint64_t peerKey(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return 0;
  if (a.ss_family == AF_INET)
    return (uint64_t{1} << 32) | ntohl(reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr);
  if (a.ss_family == AF_INET6) {
    const uint8_t *b = reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr.s6_addr;
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < 16; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h | (uint64_t{1} << 63);
  }
  return 0;
}

void uncountUngreeted(Conn *c) {
  if (!c->countedUngreeted) return;
  ServerState &st = vynServerState();
  c->countedUngreeted = false;
  auto at = std::find(st.ungreeted.begin(), st.ungreeted.end(), c);
  if (at != st.ungreeted.end()) st.ungreeted.erase(at);
  auto by = st.ungreetedBy.find(c->peer);
  if (by != st.ungreetedBy.end() && --by->second == 0) st.ungreetedBy.erase(by);
}

// The oldest connection not greeted yet (from `peer` when samePeer) goes
// at once, descriptor and all: under a flood of them the descriptors must
// come back before the next accept.
void closeOldestUngreeted(uint64_t peer, bool samePeer, const char *why) {
  ServerState &st = vynServerState();
  Conn *oldest = nullptr;
  for (Conn *o : st.ungreeted)
    if (!samePeer || o->peer == peer) {
      oldest = o;
      break;
    }
  if (!oldest) return;
  st.ungreetedClosed++;
  uint32_t now = kelClockNow();
  if (st.ungreetedReportedAt != now) {
    st.ungreetedReportedAt = now;
    vynReport("%s: %zu connections that had not greeted closed so far (the oldest go first, %s)",
              oldest->svc->service.c_str(), st.ungreetedClosed, why);
  }
  markDead(oldest, why);
  auto at = std::find(st.dying.begin(), st.dying.end(), oldest);
  if (at == st.dying.end()) return;
  st.dying.erase(at);
  destroy(oldest);
}

// The bounds on connections not greeted yet: as set, or from the
// descriptor limit.
void ungreetedBounds(size_t *all, size_t *perAddress) {
  const ServerSettings &set = serverSettings();
  size_t files = vynServerState().fileLimit;
  *all = set.maxUngreeted ? set.maxUngreeted : std::clamp<size_t>(files / 4, 64, 4096);
  *perAddress = set.maxUngreetedPerAddress ? set.maxUngreetedPerAddress : std::max<size_t>(*all / 2, 16);
}

void countUngreeted(Conn *c) {
  ServerState &st = vynServerState();
  size_t all, perAddress;
  ungreetedBounds(&all, &perAddress);
  auto by = st.ungreetedBy.find(c->peer);
  if (by != st.ungreetedBy.end() && by->second >= perAddress)
    closeOldestUngreeted(c->peer, true, "too many from one address");
  if (st.ungreeted.size() >= all) closeOldestUngreeted(0, false, "too many in all");
  c->countedUngreeted = true;
  st.ungreeted.push_back(c);
  st.ungreetedBy[c->peer]++;
}

// A server may hold many more connections than a tool's default soft limit
// of descriptors lets it: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
  ServerState &st = vynServerState();
  if (st.limitRaised) return;
  st.limitRaised = true;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < r.rlim_max) {
    rlim_t soft = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
      r.rlim_cur = soft;
      vynTrace(1, "descriptor limit stays at %lu", static_cast<unsigned long>(soft));
    }
  }
  st.fileLimit = r.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(r.rlim_cur);
}

}  // namespace

void greeted(Conn *c) { uncountUngreeted(c); }

}  // namespace vynServer

using namespace vynServer;

bool vynAdoptConnection(VynService *svc, int fd) {
  raiseDescriptorLimit();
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
  c->peer = peerKey(fd);
  countUngreeted(c);
  armSweep(svc->greetingSeconds);
  return true;
}

// Server side: services, client connections on the event manager,
// procedure dispatch, call-backs and the name-server registration.
//
// Everything runs on the thread of kelMainLoop. Connections are never
// freed inside a handler that may still use them: a dying connection is
// queued and destroyed when the outermost library handler returns (or by
// a zero-delay timer when the fault was found outside one), and only then
// is the client-state handler told.
#include "server.h"

#include "auth.h"
#include "kel.h"
#include "names.h"
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct VynService {
  std::string tool, service, version;
  VynValue procedures = nullptr;  // owned
  std::unordered_map<std::string, VynProcedure *> byName;
  VynProcedure *lastProc = nullptr;  // the one found last (see findProcedure)
  VynClientStateFn clientState = nullptr;
  std::string token;              // ZEL_VYNC_TOKEN when the service started
  int listenFd = -1;
  KelInputId listenInput = nullptr;
  int port = 0;
  bool exported = false;          // registered with the name server
  bool sole = false;              // VYN_OPT_SOLE
  bool closed = false;            // no longer listening
  bool released = false;          // free once its connections are gone
  bool timerArmed = false;
  int32_t timer = 0;
  bool acceptPaused = false;      // out of descriptors: the listener rests
  int32_t pauseTimer = 0;
  uint32_t greetingSeconds = 30;  // a peer must greet within this time
  int conns = 0;
};

namespace {

constexpr uint32_t kGreetingMaxFrame = 64 * 1024;  // before a client is known
constexpr size_t kReadPerEvent = 1 << 20;          // fairness between clients
constexpr uint32_t kDefaultRecheckSeconds = 5;
// The recheck runs on the event loop: a name server held by another peer
// must not hold this service's clients for long.
constexpr int kRecheckTimeoutMs = 1000;
constexpr uint32_t kAcceptPauseSeconds = 1;
// An emptied buffer larger than this goes back to the allocator: a client
// that once sent or received one large frame keeps no memory for it.
constexpr size_t kKeptBuffer = 64 * 1024;

struct Conn {
  VynService *svc = nullptr;
  int fd = -1;
  KelInputId input = nullptr;
  int id = 0;               // client id, 0 until greeted
  bool greeted = false;
  bool dead = false;
  bool silent = false;      // gone without a client-state call (library exit)
  bool flushQueued = false;
  bool watchingOut = false;
  std::string in;
  size_t inPos = 0;
  std::string out;
  size_t outPos = 0;
  std::string tool, host;
  int pid = 0;
  uint32_t since = 0;       // event-manager clock at accept
  std::string clientProof;  // the proof that completes the greeting, once challenged
  VynSymbolShare symbols;   // new names this client may still add (none before its greeting)
  size_t held = 0;          // bytes of in and out counted in ServerState::buffered
  bool framePending = false;  // in ends in an unfinished frame, begun at frameSince
  uint32_t frameSince = 0;
};

// One running procedure call: its arguments (owned by the call) and the
// answer the procedure chose with vynSetRetVal or vynSetErrorReply.
struct CallFrame {
  VynValue *argv = nullptr;
  int argc = 0;
  VynValue args = nullptr;  // the list argv[1] on come from
  VynValue retval = nullptr;
  std::optional<std::string> error;
};

struct ServerState {
  std::vector<VynService *> services;
  std::unordered_set<Conn *> conns;
  std::unordered_map<int, Conn *> byId;
  std::vector<Conn *> dying;
  std::vector<Conn *> flushing;
  int depth = 0;            // library handlers on the stack
  bool reaperArmed = false;
  int lastClientId = 0;
  CallFrame *call = nullptr;  // the running procedure call, innermost first
  std::vector<Conn *> flushBatch;  // settle's working copy of flushing
  bool sweepArmed = false;  // the greeting and frame deadline check
  int32_t sweepTimer = 0;
  uint32_t sweepDue = 0;    // event-manager clock when it fires
  bool registered = false;  // something was exported by this process
  size_t buffered = 0;      // bytes held by the buffers of all live connections
  size_t keptSymbols = 0;   // symbol-table bytes the last collection kept
  bool collected = false;   // a collection ran, at lastCollect
  uint32_t lastCollect = 0;
};

ServerState &S() {
  static ServerState *state = new ServerState;  // outlives exit() from a procedure
  return *state;
}

void settle();

// Marks the extent of one library handler; the outermost one settles.
struct Scope {
  Scope() { S().depth++; }
  ~Scope() {
    if (--S().depth == 0) settle();
  }
};

std::string describe(const Conn *c) {
  char text[160];
  if (c->greeted)
    snprintf(text, sizeof text, "client %d (%.40s on %.40s, pid %d)", c->id, c->tool.c_str(),
             c->host.c_str(), c->pid);
  else
    snprintf(text, sizeof text, "connection %d before its greeting", c->fd);
  return text;
}

void reaperFired(void *, int32_t) {
  S().reaperArmed = false;
  Scope scope;
}

void markDead(Conn *c, const char *why) {
  if (c->dead) return;
  c->dead = true;
  // Its buffers go now rather than with the connection: one dropped for
  // holding too much must not hold it until the running batch of calls ends.
  S().buffered -= c->held;
  c->held = 0;
  std::string().swap(c->in);
  c->inPos = 0;
  std::string().swap(c->out);
  c->outPos = 0;
  kelCancelInput(c->input);
  S().dying.push_back(c);
  vynTrace(2, "%s: %s", describe(c).c_str(), why);
  if (S().depth == 0 && !S().reaperArmed) {
    S().reaperArmed = true;
    kelAddReservedTimeout(nullptr, 0, reaperFired, nullptr);
  }
}

// A peer that broke the protocol: one log line, then the connection goes.
void drop(Conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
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

// The biggest holders go while all buffers together are over the bound:
// the client furthest over an equal share loses its connection, the others
// keep theirs.
void shedBuffers() {
  ServerState &st = S();
  uint32_t bound = vynLimits().maxBuffered;
  while (st.buffered > bound) {
    Conn *biggest = nullptr;
    for (Conn *c : st.conns)
      if (!c->dead && (!biggest || c->held > biggest->held)) biggest = c;
    if (!biggest) return;
    drop(biggest, "the clients' buffers hold %zu bytes, over the bound of %u, and this one holds the most (%zu)",
         st.buffered, bound, biggest->held);
  }
}

// Counts what c's buffers hold allocated (not what they hold used: that is
// the memory they take) in the total of all connections.
void account(Conn *c) {
  if (c->dead) return;
  ServerState &st = S();
  size_t now = c->in.capacity() + c->out.capacity();
  st.buffered = st.buffered - c->held + now;
  c->held = now;
  if (st.buffered > vynLimits().maxBuffered) shedBuffers();
}

void onWritable(void *data, int *, KelInputId *);

void flush(Conn *c) {
  while (!c->dead && c->outPos < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outPos += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c->watchingOut && kelWatchOutput(c->input, onWritable, c) == KEL_OK) c->watchingOut = true;
      return;
    } else {
      markDead(c, "reset while sending");
      return;
    }
  }
  c->out.clear();
  c->outPos = 0;
  if (c->out.capacity() > kKeptBuffer) {
    std::string().swap(c->out);
    account(c);
  }
}

void onWritable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  c->watchingOut = false;
  flush(c);
}

// Queues one frame. A frame the peer would refuse as too large (and drop
// the connection for) is not queued: false, with its payload size in
// *tooLarge.
bool sendFrame(Conn *c, const VynFrame &frame, size_t *tooLarge = nullptr) {
  if (c->dead) return true;
  if (c->outPos > 0 && c->outPos == c->out.size()) {
    c->out.clear();
    c->outPos = 0;
  } else if (c->outPos > (1u << 20)) {
    c->out.erase(0, c->outPos);
    c->outPos = 0;
  }
  size_t start = c->out.size();
  vynEncodeFrame(frame, &c->out);
  size_t payload = c->out.size() - start - 4;
  if (payload > vynLimits().maxFrame) {
    c->out.resize(start);
    if (start == 0 && c->out.capacity() > kKeptBuffer) std::string().swap(c->out);
    account(c);
    if (tooLarge) *tooLarge = payload;
    return false;
  }
  account(c);
  if (c->dead) return true;
  if (c->out.size() - c->outPos > vynLimits().maxBacklog) {
    drop(c, "more than %u bytes wait to be sent", vynLimits().maxBacklog);
    return true;
  }
  if (S().depth == 0) {
    flush(c);
  } else if (!c->flushQueued) {
    c->flushQueued = true;
    S().flushing.push_back(c);
  }
  return true;
}

void destroy(Conn *c) {
  ServerState &st = S();
  close(c->fd);
  st.conns.erase(c);
  if (c->greeted) st.byId.erase(c->id);
  c->svc->conns--;
  VynClientStateFn handler = c->greeted && !c->silent ? c->svc->clientState : nullptr;
  int id = c->id;
  delete c;
  if (handler) handler(id, VYN_CLIENT_GONE);
}

void freeReleasedServices() {
  auto &list = S().services;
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
  ServerState &st = S();
  st.depth++;
  while (!st.flushing.empty() || !st.dying.empty()) {
    // The two lists trade places, so a steady stream of replies allocates
    // no list.
    std::vector<Conn *> &batch = st.flushBatch;
    batch.clear();
    batch.swap(st.flushing);
    for (Conn *c : batch) {
      c->flushQueued = false;
      flush(c);
    }
    if (!st.dying.empty() && st.flushing.empty()) {
      Conn *c = st.dying.back();
      st.dying.pop_back();
      destroy(c);
    }
  }
  st.depth--;
  freeReleasedServices();
}

void refuse(Conn *c, const std::string &reason) {
  VynFrame f;
  f.kind = VYN_FRAME_REFUSE;
  f.name = reason;
  sendFrame(c, f);
  flush(c);
  vynTrace(1, "refused %s from %s: %s", c->tool.c_str(), c->host.c_str(), reason.c_str());
  markDead(c, "refused");
}

void welcome(Conn *c) {
  ServerState &st = S();
  do {
    st.lastClientId = st.lastClientId == INT32_MAX ? 1 : st.lastClientId + 1;
  } while (st.byId.count(st.lastClientId));
  c->id = st.lastClientId;
  c->greeted = true;
  c->clientProof.clear();
  c->symbols.left = vynLimits().maxPeerSymbolBytes;
  st.byId[c->id] = c;
  VynFrame w;
  w.kind = VYN_FRAME_WELCOME;
  w.number = c->id;
  w.name = c->svc->tool + "/" + c->svc->service + "/" + c->svc->version;
  sendFrame(c, w);
  vynTrace(1, "%s connected", describe(c).c_str());
  if (c->svc->clientState) c->svc->clientState(c->id, VYN_CLIENT_CONNECTED);
}

// With a token the service proves it knows it and asks the client for its
// proof; neither end sends the token itself.
void challenge(Conn *c, const std::string &field) {
  std::string clientNonce, serverNonce;
  if (field.empty()) {
    refuse(c, "this service requires an access token");
    return;
  }
  if (!vynAuthParseChallenge(field, &clientNonce)) {
    refuse(c, "the greeting must carry a challenge, not the access token");
    return;
  }
  const std::string &token = c->svc->token;
  std::string endpoint = vynAuthEndpoint(c->fd, true);
  VynFrame f;
  f.kind = VYN_FRAME_CHALLENGE;
  if (vynAuthNonce(&serverNonce)) {
    f.token = serverNonce;
    f.proof = vynAuthProof(VynAuthSide::server, token, clientNonce, serverNonce, endpoint);
    c->clientProof = vynAuthProof(VynAuthSide::client, token, clientNonce, serverNonce, endpoint);
  }
  if (f.proof.empty() || c->clientProof.empty()) {
    vynReport("%s/%s: the crypto library failed to make a greeting challenge", c->svc->tool.c_str(),
              c->svc->service.c_str());
    refuse(c, "the service cannot make a challenge");
    return;
  }
  sendFrame(c, f);
}

void greet(Conn *c, VynFrame &f) {
  c->tool = f.tool;
  c->host = f.host;
  c->pid = f.number;
  if (f.version != VYN_PROTOCOL_VERSION) {
    char why[80];
    snprintf(why, sizeof why, "protocol version %u is not supported (this server speaks %u)",
             f.version, VYN_PROTOCOL_VERSION);
    refuse(c, why);
    return;
  }
  if (c->svc->token.empty()) welcome(c); else challenge(c, f.token);
}

void checkProof(Conn *c, const VynFrame &f) {
  if (vynAuthSameProof(c->clientProof, f.proof)) welcome(c);
  else refuse(c, "the access token does not match");
}

const char *kindName(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_NIL: return "nil";
    case VYN_CONS: return "a list";
    case VYN_SYMBOL: return "a symbol";
    case VYN_FLOAT: return "a float";
    case VYN_INT: return "an integer";
    case VYN_STRING: return "a string";
    default: return "a procedure";
  }
}

// Empty when the arguments fit the procedure, else what is wrong. argv
// holds the caller's id and then the `given` arguments; `proper` tells
// whether the argument list ended in nil.
std::string checkArguments(const VynProcedure *p, const VynValue *argv, int given, bool proper) {
  char why[200];
  if (!proper) return "procedure '" + p->name + "': the arguments are not a proper list";
  if (given + 1 < p->min || given + 1 > p->max) {
    if (p->min == p->max)
      snprintf(why, sizeof why, "procedure '%s' takes %d argument%s, got %d", p->name.c_str(),
               p->min - 1, p->min == 2 ? "" : "s", given);
    else
      snprintf(why, sizeof why, "procedure '%s' takes %d to %d arguments, got %d", p->name.c_str(),
               p->min - 1, p->max - 1, given);
    return why;
  }
  for (int i = 1; i <= given; i++) {
    char letter = static_cast<size_t>(i) < p->signature.size() ? p->signature[i] : 'g';
    VynValue v = argv[i];
    const char *want = nullptr;
    if (letter == 'x' && vynKind(v) != VYN_INT) want = "an integer";
    if (letter == 'l' && v && vynKind(v) != VYN_CONS) want = "a list";
    if (want) {
      snprintf(why, sizeof why, "procedure '%s': argument %d must be %s, got %s", p->name.c_str(), i,
               want, kindName(v));
      return why;
    }
  }
  return "";
}

void answerError(Conn *c, const VynFrame &call, bool oneway, const std::string &message) {
  vynTrace(2, "%s: %s", describe(c).c_str(), message.c_str());
  if (oneway) return;
  VynFrame e;
  e.kind = VYN_FRAME_ERROR;
  e.callId = call.callId;
  e.name = message;
  sendFrame(c, e);
}

// The procedure a call names; the last one found is tried first, as a
// client mostly calls the same few.
VynProcedure *findProcedure(VynService *svc, const std::string &name) {
  if (svc->lastProc && svc->lastProc->name == name) return svc->lastProc;
  auto it = svc->byName.find(name);
  if (it == svc->byName.end()) return nullptr;
  return svc->lastProc = it->second;
}

void runCall(Conn *c, VynFrame &f, bool oneway) {
  VynProcedure *p = findProcedure(c->svc, f.name);
  if (!p) {
    answerError(c, f, oneway, "unknown procedure '" + f.name + "'");
    return;
  }
  // One walk gathers the arguments; calls with a few, the usual case, need
  // no allocation here.
  VynValue fewArgs[8] = {};
  std::vector<VynValue> manyArgs;
  VynValue *argv = fewArgs;
  int argc = 1;
  VynValue a = f.value;
  for (; vynKind(a) == VYN_CONS; a = vynCell(a)->cdr, ++argc) {
    if (argc == 8) manyArgs.assign(fewArgs, fewArgs + 8);
    if (argc >= 8) manyArgs.push_back(vynCell(a)->car); else fewArgs[argc] = vynCell(a)->car;
  }
  if (argc > 8) argv = manyArgs.data();
  std::string fault = checkArguments(p, argv, argc - 1, a == nullptr);
  if (!fault.empty()) {
    answerError(c, f, oneway, fault);
    return;
  }
  // The caller's id lives only as long as the call, so it needs no heap cell.
  VynInt caller(c->id);
  argv[0] = &caller;
  ServerState &st = S();
  CallFrame frame;
  frame.argv = argv;
  frame.argc = argc;
  frame.args = f.value;
  CallFrame *outer = st.call;
  st.call = &frame;
  vynTrace(3, "%s calls %s", describe(c).c_str(), p->name.c_str());
  p->fn(argc, argv);
  st.call = outer;
  VynValue reply = frame.retval;
  if (frame.error) {
    answerError(c, f, oneway, *frame.error);
  } else if (!oneway) {
    VynFrame r;
    r.kind = VYN_FRAME_REPLY;
    r.callId = f.callId;
    r.value = reply;
    size_t size = 0;
    bool sent = sendFrame(c, r, &size);
    r.value = nullptr;
    if (!sent) {
      char why[200];
      snprintf(why, sizeof why, "the reply of procedure '%s' (%zu bytes) exceeds the frame limit of %u",
               p->name.c_str(), size, vynLimits().maxFrame);
      answerError(c, f, false, why);
    }
  }
  // A reply that is one of the arguments is freed with them.
  if (std::find(argv, argv + argc, reply) == argv + argc) vynFree(reply);
  if (argv[0] != &caller) vynFree(argv[0]);
}

void handleFrame(Conn *c, VynFrame &f) {
  if (!c->greeted) {
    if (c->clientProof.empty() && f.kind == VYN_FRAME_HELLO) greet(c, f);
    else if (!c->clientProof.empty() && f.kind == VYN_FRAME_PROOF) checkProof(c, f);
    else drop(c, "expected a %s, got frame kind %u", c->clientProof.empty() ? "greeting" : "token proof", f.kind);
    return;
  }
  switch (f.kind) {
    case VYN_FRAME_CALL: runCall(c, f, false); break;
    case VYN_FRAME_ONEWAY: runCall(c, f, true); break;
    default: drop(c, "unexpected frame kind %u", f.kind);
  }
}

void armSweep(uint32_t seconds);

// Symbol collection. It runs only straight from the event loop with no
// procedure running: then no value decoded here is held anywhere but in
// what the program's roots mark (a frame is decoded, run and freed before
// the next one).
bool atCollectionPoint() { return S().depth == 1 && !S().call; }

// A collection starts at three quarters of the table's bound, and not
// before the table has grown by an eighth of it past what the last one
// kept, so a table held full by live names is not walked for every frame.
size_t collectionMark() {
  size_t bound = vynLimits().maxSymbolBytes;
  return std::max(bound / 4 * 3, S().keptSymbols + bound / 8);
}

// True when a collection ran.
bool collectSymbols(const char *why) {
  long freed = vynSweepSymbols();
  if (freed < 0) return false;
  ServerState &st = S();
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
  ServerState &st = S();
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

void processFrames(Conn *c) {
  bool progressed = false;
  while (!c->dead) {
    size_t avail = c->in.size() - c->inPos;
    if (avail < 4) break;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c->in.data()) + c->inPos;
    uint32_t len = vynLoad32(p);
    uint32_t limit = c->greeted ? vynLimits().maxFrame : std::min(vynLimits().maxFrame, kGreetingMaxFrame);
    if (len == 0) {
      drop(c, "empty frame");
      return;
    }
    if (len > limit) {
      drop(c, "frame of %u bytes exceeds the limit of %u", len, limit);
      return;
    }
    // Nothing but the greeting's own frames is decoded before the greeting
    // is accepted: a peer nobody knows yet must not add to the symbol table
    // or run anything.
    if (!c->greeted && avail > 4) {
      bool challenged = !c->clientProof.empty();
      if (p[4] != (challenged ? VYN_FRAME_PROOF : VYN_FRAME_HELLO)) {
        drop(c, "expected a %s, got frame kind %u", challenged ? "token proof" : "greeting", p[4]);
        return;
      }
    }
    if (avail - 4 < len) {
      // Room for the whole frame at once: growing by doubling would hold
      // up to twice its size, and copy it on the way.
      if (c->in.capacity() - c->inPos < 4 + size_t(len)) {
        c->in.erase(0, c->inPos);
        c->inPos = 0;
        c->in.reserve(4 + size_t(len));
      }
      break;
    }
    size_t shareLeft = c->symbols.left;
    {
      VynFrame f;
      std::string error;
      if (!decodeFrame(c, p + 4, len, &f, &error)) {
        drop(c, "undecodable frame of %u bytes: %s", len, error.c_str());
        return;
      }
      c->inPos += 4 + len;
      progressed = true;
      handleFrame(c, f);
    }
    if (c->symbols.left != shareLeft) collectIfDue();
  }
  if (c->dead) return;
  if (c->inPos == c->in.size()) {
    c->in.clear();
    c->inPos = 0;
    if (c->in.capacity() > kKeptBuffer) std::string().swap(c->in);
  } else if (c->inPos > (1u << 16)) {
    c->in.erase(0, c->inPos);
    c->inPos = 0;
  }
  // A frame must be complete within its time from its first byte, however
  // slowly it trickles in; the greeting has its own time.
  bool pending = c->greeted && !c->in.empty();
  if (pending && (progressed || !c->framePending)) {
    c->frameSince = kelClockNow();
    armSweep(vynLimits().frameSeconds);
  }
  c->framePending = pending;
}

void onReadable(void *data, int *, KelInputId *) {
  Scope scope;
  Conn *c = static_cast<Conn *>(data);
  if (c->dead) return;
  char buf[65536];
  size_t total = 0;
  const char *ended = nullptr;
  while (total < kReadPerEvent) {
    // A large frame has room for just its size: what follows it waits in
    // the socket until it is decoded, so that room is never doubled.
    size_t want = sizeof buf, room = c->in.capacity() - c->in.size();
    if (c->in.capacity() > kKeptBuffer && room < want) {
      if (room == 0) break;
      want = room;
    }
    ssize_t n = recv(c->fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      c->in.append(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < want) break;  // drained; spare a recv
    } else if (n == 0) {
      ended = "closed by the peer";
      break;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ended = "reset";
      break;
    }
  }
  processFrames(c);
  account(c);
  if (ended) markDead(c, ended);
}

// Drops peers that connected but never greeted, and clients that began a
// frame and never finished it: without it a silent peer would hold a
// descriptor, and a half-sent frame its memory, for ever.
void deadlineSweep(void *, int32_t) {
  ServerState &st = S();
  st.sweepArmed = false;
  Scope scope;
  uint32_t now = kelClockNow(), next = 0;
  uint32_t frameLimit = vynLimits().frameSeconds;
  for (Conn *c : st.conns) {
    if (c->dead || (c->greeted && !c->framePending)) continue;
    uint32_t limit = c->greeted ? frameLimit : c->svc->greetingSeconds;
    uint32_t waited = now - (c->greeted ? c->frameSince : c->since);
    if (waited < limit)
      next = next ? std::min(next, limit - waited) : limit - waited;
    else if (c->greeted)
      drop(c, "a frame unfinished after %u s", limit);
    else
      drop(c, "no greeting within %u s", limit);
  }
  if (next) armSweep(next);
}

// A sweep due later than this deadline is brought forward to it.
void armSweep(uint32_t seconds) {
  ServerState &st = S();
  seconds = std::min(seconds, 10u);
  uint32_t due = kelClockNow() + seconds;
  if (st.sweepArmed && static_cast<int32_t>(st.sweepDue - due) <= 0) return;
  if (st.sweepArmed) kelRemoveTimeout(st.sweepTimer);
  st.sweepArmed = kelAddReservedTimeout(&st.sweepTimer, seconds, deadlineSweep, nullptr) == KEL_OK;
  st.sweepDue = due;
}

}  // namespace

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
  S().conns.insert(c);
  c->since = kelClockNow();
  armSweep(svc->greetingSeconds);
  return true;
}

namespace {

void onAccept(void *data, int *, KelInputId *);

void resumeAccept(void *data, int32_t) {
  VynService *svc = static_cast<VynService *>(data);
  svc->acceptPaused = false;
  if (!svc->closed) kelAddInput(&svc->listenInput, svc->listenFd, onAccept, svc);
}

// Out of descriptors the listener would report readiness without end:
// one line, then a rest, so the loop keeps serving the clients it has.
void pauseAccept(VynService *svc, int error) {
  vynReport("%s/%s: accept failed: %s; not accepting for %u s", svc->tool.c_str(), svc->service.c_str(),
            strerror(error), kAcceptPauseSeconds);
  kelCancelInput(svc->listenInput);
  svc->acceptPaused = kelAddReservedTimeout(&svc->pauseTimer, kAcceptPauseSeconds, resumeAccept, svc) == KEL_OK;
}

void onAccept(void *data, int *, KelInputId *) {
  Scope scope;
  VynService *svc = static_cast<VynService *>(data);
  for (;;) {
    int fd = accept4(svc->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) pauseAccept(svc, errno);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!vynAdoptConnection(svc, fd)) close(fd);
  }
}

bool indexProcedures(VynService *svc, VynValue procedures) {
  for (VynValue p = procedures; vynConsp(p); p = vynCdr(p)) {
    VynValue v = vynCar(p);
    if (vynGetType(v) != VYN_PROCEDURE) {
      vynReport("%s/%s: the procedure list holds %s", svc->tool.c_str(), svc->service.c_str(), kindName(v));
      return false;
    }
    auto *proc = static_cast<VynProcedure *>(v);
    if (!svc->byName.emplace(proc->name, proc).second) {
      vynReport("%s/%s: procedure '%s' is defined twice", svc->tool.c_str(), svc->service.c_str(),
                proc->name.c_str());
      return false;
    }
  }
  return true;
}

bool openListener(VynService *svc, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      kelAddInput(&svc->listenInput, fd, onAccept, svc) != KEL_OK) {
    close(fd);
    return false;
  }
  svc->listenFd = fd;
  svc->port = ntohs(addr.sin_port);
  return true;
}

void stopListening(VynService *svc) {
  if (svc->closed) return;
  svc->closed = true;
  if (svc->timerArmed) kelRemoveTimeout(svc->timer);
  svc->timerArmed = false;
  if (svc->acceptPaused) kelRemoveTimeout(svc->pauseTimer);
  svc->acceptPaused = false;
  kelCancelInput(svc->listenInput);
  close(svc->listenFd);
  svc->listenFd = -1;
}

bool liveService(VynService *svc) {
  auto &list = S().services;
  return svc && std::find(list.begin(), list.end(), svc) != list.end() && !svc->released;
}

NscTuple ownTuple(const VynService *svc) {
  NscTuple t;
  t.ssn = vynDefaultSessionName();
  t.tln = svc->tool;
  t.svn = svc->service;
  t.svv = svc->version;
  t.svh = vynHostName();
  t.hostAddr = vynHostAddress();
  t.port = static_cast<uint16_t>(svc->port);
  t.pid = getpid();
  t.protocol = VYN_PROTOCOL_VERSION;
  return t;
}

bool isOwn(const VynService *svc, const NscTuple &t) {
  return t.port == svc->port && t.pid == getpid() && t.svh == vynHostName() && t.tln == svc->tool &&
         t.svn == svc->service && t.svv == svc->version;
}

// Registers the service, starting the name server when none answers.
bool exportNow(VynService *svc, std::string *error) {
  NscEndpoint ep = vynNameServer();
  NscTuple t = ownTuple(svc);
  int rc = nscExport(ep, t);
  if (vynNameServerDown(rc)) {
    if (!vynEnsureNameServer(error)) return false;
    rc = nscExport(ep, t);
  }
  if (rc != NSC_OK) {
    *error = nscStatusText(rc);
    return false;
  }
  svc->exported = true;
  S().registered = true;
  return true;
}

enum class Listing { Own, Gone, Shadowed, NoAnswer };

// Own when the newest matching export is ours, or the full list has it;
// Shadowed when a sole service finds a newer live export on its own host
// (in *other). A name server that accepted but did not answer in time
// (busy with a slow peer) said nothing about the export.
Listing checkListing(VynService *svc, NscTuple *other) {
  NscEndpoint ep = vynNameServer();
  ep.timeoutMs = kRecheckTimeoutMs;
  NscQuery q{vynDefaultSessionName(), svc->tool, svc->service, vynExactVersion(svc->version)};
  NscTuple found;
  int status = nscLookup(ep, q, 0, &found);
  if (status == NSC_TIMED_OUT || status == NSC_IO_ERROR || status == NSC_SHORT_REPLY) return Listing::NoAnswer;
  if (status != NSC_OK) return Listing::Gone;
  if (isOwn(svc, found)) return Listing::Own;
  if (svc->sole && found.svh == vynHostName()) {
    // Only a live one counts: the name server drops a dead one as it probes.
    status = nscLookup(ep, q, NSC_LOOKUP_CHECK_PORT, &found);
    if (status == NSC_OK && !isOwn(svc, found) && found.svh == vynHostName()) {
      *other = found;
      return Listing::Shadowed;
    }
  }
  std::vector<NscTuple> all;
  status = nscListTuples(ep, &all);
  if (status != NSC_OK) return Listing::NoAnswer;
  bool listed = std::any_of(all.begin(), all.end(), [&](const NscTuple &t) { return isOwn(svc, t); });
  return listed ? Listing::Own : Listing::Gone;
}

uint32_t recheckSeconds() {
  const char *text = getenv("ZEL_VYNC_RECHECK_SECONDS");
  long v = text ? strtol(text, nullptr, 10) : 0;
  return v > 0 && v < 86400 ? static_cast<uint32_t>(v) : kDefaultRecheckSeconds;
}

void armRecheck(VynService *svc);

void onRecheck(void *data, int32_t) {
  Scope scope;
  VynService *svc = static_cast<VynService *>(data);
  svc->timerArmed = false;
  if (svc->closed) return;
  NscTuple other;
  // Without an answer, exporting again would only register the service
  // twice once the name server gets to the queued requests.
  Listing listing = checkListing(svc, &other);
  if (listing == Listing::Shadowed) {
    vynReport("%s/%s: another live export of session %s on this host (port %u, pid %d) stands before ours; "
              "exporting again",
              svc->tool.c_str(), svc->service.c_str(), vynDefaultSessionName(), other.port, other.pid);
    // Ours goes first, so the list holds it once, at its head.
    NscEndpoint ep = vynNameServer();
    ep.timeoutMs = kRecheckTimeoutMs;
    nscUnexport(ep, vynHostName(), static_cast<uint16_t>(svc->port));
  }
  if (listing == Listing::Gone || listing == Listing::Shadowed) {
    std::string error;
    if (exportNow(svc, &error))
      vynTrace(1, "%s/%s exported again", svc->tool.c_str(), svc->service.c_str());
    else
      vynTrace(1, "%s/%s: export again failed: %s", svc->tool.c_str(), svc->service.c_str(), error.c_str());
  }
  armRecheck(svc);
}

void armRecheck(VynService *svc) {
  if (kelAddReservedTimeout(&svc->timer, recheckSeconds(), onRecheck, svc) == KEL_OK) svc->timerArmed = true;
}

}  // namespace

VynValue vynDefineProcedure(const char *name, VynProcFn fn, int min, int max, const char *signature) {
  const char *sig = signature ? signature : "";
  bool lettersOk = strspn(sig, "xlg") == strlen(sig);
  if (!name || !*name || !fn || min < 1 || max < min || !lettersOk) {
    vynReport("vynDefineProcedure(%s): needs a name, a function, 1 <= min <= max and the letters x, l, g",
              name ? name : "null");
    return nullptr;
  }
  return new VynProcedure(name, fn, min, max, sig);
}

void vynSetRetVal(VynValue value) {
  ServerState &st = S();
  if (!st.call) {
    vynReport("vynSetRetVal outside a procedure; the value is dropped");
    vynFree(value);
    return;
  }
  // A replaced reply is freed unless it is one of the arguments, which the
  // call frees itself.
  CallFrame &call = *st.call;
  bool isArg = std::find(call.argv, call.argv + call.argc, call.retval) != call.argv + call.argc;
  if (call.retval && call.retval != value && !isArg) vynFree(call.retval);
  call.retval = value;
}

int vynTakeArgument(VynValue value) {
  CallFrame *call = S().call;
  if (!call || !value) return 0;
  VynValue cell = call->args;
  for (int i = 1; i < call->argc; ++i, cell = vynCell(cell)->cdr) {
    if (call->argv[i] != value) continue;
    vynCell(cell)->car = nullptr;
    call->argv[i] = nullptr;
    return 1;
  }
  return 0;
}

int vynCollectSymbols() {
  if (S().call) return -1;
  long freed = vynSweepSymbols();
  return freed < 0 ? -1 : static_cast<int>(std::min<long>(freed, INT32_MAX));
}

void vynSetErrorReply(const char *message) {
  ServerState &st = S();
  if (!st.call) {
    vynReport("vynSetErrorReply outside a procedure: %s", message ? message : "");
    return;
  }
  st.call->error = message ? message : "";
}

VynServiceHandle vynListenService(const char *tool, const char *service, const char *version,
                                  VynValue procedures, const VynServiceOptions *options, int port,
                                  int *portOut) {
  if (!tool || !service || !version) {
    vynReport("vynListenService: tool, service and version are needed");
    return nullptr;
  }
  auto *svc = new VynService;
  svc->tool = tool;
  svc->service = service;
  svc->version = version;
  if (options && (options->flags & VYN_OPT_CLIENT_STATE)) svc->clientState = options->clientState;
  svc->sole = options && (options->flags & VYN_OPT_SOLE);
  const char *token = getenv("ZEL_VYNC_TOKEN");
  if (token) svc->token = token;
  const char *greeting = getenv("ZEL_VYNC_GREETING_SECONDS");
  long seconds = greeting ? strtol(greeting, nullptr, 10) : 0;
  if (seconds > 0 && seconds <= 3600) svc->greetingSeconds = static_cast<uint32_t>(seconds);
  if (!indexProcedures(svc, procedures)) {
    delete svc;
    return nullptr;
  }
  if (!openListener(svc, port)) {
    vynReport("%s/%s: cannot listen on a TCP port: %s", tool, service, strerror(errno));
    delete svc;
    return nullptr;
  }
  svc->procedures = procedures;
  S().services.push_back(svc);
  if (portOut) *portOut = svc->port;
  vynTrace(1, "%s/%s/%s listens on port %d", tool, service, version, svc->port);
  return svc;
}

VynServiceHandle vynExportService(const char *tool, const char *service, const char *version,
                                  VynValue procedures, const VynServiceOptions *options) {
  VynService *svc = vynListenService(tool, service, version, procedures, options, 0, nullptr);
  if (!svc) return nullptr;
  std::string error;
  if (!exportNow(svc, &error)) {
    vynReport("cannot export %s/%s/%s: %s", tool, service, version, error.c_str());
    svc->procedures = nullptr;  // stays the caller's
    stopListening(svc);
    svc->released = true;
    freeReleasedServices();
    return nullptr;
  }
  armRecheck(svc);
  return svc;
}

int vynServicePort(VynServiceHandle handle) { return liveService(handle) ? handle->port : 0; }

int vynIsExported(const char *tool, const char *service, const char *version, const char *session,
                  int *portOut) {
  if (!tool || !service || !version) return 0;
  NscQuery q{session ? session : vynDefaultSessionName(), tool, service, vynExactVersion(version)};
  NscTuple found;
  if (nscLookup(vynNameServer(), q, NSC_LOOKUP_CHECK_PORT, &found) != NSC_OK || found.svv != version)
    return 0;
  if (portOut) *portOut = found.port;
  return 1;
}

int vynApply(VynValue target, VynValue args) {
  VynFrame f;
  f.value = args;  // freed with the frame
  if (!vynProcRefp(target)) {
    char text[200];
    vynSprint(target, text, sizeof text);
    vynReport("vynApply: the target %s is not a client procedure", text);
    return -1;
  }
  auto it = S().byId.find(vynGetProcClient(target));
  if (it == S().byId.end() || it->second->dead) {
    vynReport("vynApply: client %d of procedure '%s' is gone", vynGetProcClient(target),
              vynGetProcName(target));
    return -1;
  }
  f.kind = VYN_FRAME_ONEWAY;
  f.name = vynGetProcName(target);
  size_t size = 0;
  if (!sendFrame(it->second, f, &size)) {
    vynReport("vynApply: the call-back to '%s' of client %d (%zu bytes) exceeds the frame limit of %u; not sent",
              f.name.c_str(), it->second->id, size, vynLimits().maxFrame);
    return -1;
  }
  return 0;
}

void vynClose(VynServiceHandle handle) {
  if (!liveService(handle) || handle->closed) return;
  Scope scope;
  if (handle->exported) {
    int rc = nscUnexport(vynNameServer(), vynHostName(), static_cast<uint16_t>(handle->port));
    if (rc != NSC_OK) vynTrace(1, "unexport of %s/%s: %s", handle->tool.c_str(), handle->service.c_str(), nscStatusText(rc));
    handle->exported = false;
  }
  stopListening(handle);
}

void vyncExit() {
  Scope scope;
  ServerState &st = S();
  for (VynService *svc : st.services) {
    stopListening(svc);
    svc->exported = false;
    svc->released = true;
  }
  if (st.registered) {
    nscServerExit(vynNameServer(), vynHostName(), getpid());
    st.registered = false;
  }
  for (Conn *c : st.conns) {
    c->silent = true;
    markDead(c, "library exit");
  }
}

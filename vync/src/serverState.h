// SPDX-License-Identifier: MIT
// What the server's pieces share: the service and connection records, the
// process-wide state, and the few calls each piece makes on another.
//
// Which thread owns which field: threading.h. Connections are never
// freed inside a handler that may still use them: a dying connection is
// queued and destroyed when the outermost library handler returns (or by
// a zero-delay timer when the fault was found outside one), and only then
// is the client-state handler told.
#pragma once

#include "kel.h"
#include "outbox.h"
#include "receiveAhead.h"
#include "serverSettings.h"
#include "threading.h"
#include "values.h"
#include "wire.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct VynService {
  std::string tool, service, version;
  VynValue procedures = nullptr;  // owned
  std::unordered_map<std::string, VynProcedure *> byName;
  VynProcedure *lastProc = nullptr;  // the one found last (see findProcedure)
  VynClientStateFn clientState = nullptr;
  std::string token;  // ZEL_VYNC_TOKEN when the service started
  int listenFd = -1;
  KelInputId listenInput = nullptr;
  int port = 0;
  bool exported = false;         // registered with the name server
  bool refusalReported = false;  // a refused export again, logged once until one is made
  bool sole = false;             // VYN_OPT_SOLE
  bool closed = false;           // no longer listening
  bool released = false;         // free once its connections are gone
  bool timerArmed = false;
  int32_t timer = 0;
  bool acceptPaused = false;  // out of descriptors: the listener rests
  int32_t pauseTimer = 0;
  uint32_t greetingSeconds = 30;  // a peer must greet within this time
  int conns = 0;
};

namespace vynServer {

// The start of a frame not yet complete, with room for the rest of it:
// recv writes into the room in place, with no copy through a bounce buffer
// and no zeroing of bytes a receive is about to overwrite (a std::string
// would zero them on every growth). Emptied buffers go to the server's
// pool (takeBuffer).
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(RecvBuffer &&o) noexcept { *this = std::move(o); }
  RecvBuffer &operator=(RecvBuffer &&o) noexcept {
    bytes_ = std::move(o.bytes_);
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.size_ = o.capacity_ = 0;
    return *this;
  }
  char *data() { return bytes_.get(); }
  const char *data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  char *room() { return bytes_.get() + size_; }
  size_t roomSize() const { return capacity_ - size_; }
  void grew(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  // A buffer of n bytes (its contents undefined). A large one is mapped
  // on its own: its pages become resident only as bytes arrive, and go
  // back to the system when it is freed, so frames announced large and
  // then dropped leave nothing behind in the heap. A smaller one is left as
  // the allocator gives it: zeroing would make all of it resident at once.
  static RecvBuffer ofCapacity(size_t n) {
    RecvBuffer b;
    if (n >= kMappedBuffer) {
      void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      b.bytes_ = Bytes(static_cast<char *>(p), Release{n, true});
    } else {
      b.bytes_ = Bytes(std::allocator<char>().allocate(n), Release{n, false});
    }
    b.capacity_ = n;
    return b;
  }

 private:
  static constexpr size_t kMappedBuffer = 256 * 1024;
  struct Release {
    size_t length;
    bool mapped;
    void operator()(char *p) const {
      if (mapped) munmap(p, length);
      else std::allocator<char>().deallocate(p, length);
    }
  };
  using Bytes = std::unique_ptr<char[], Release>;
  Bytes bytes_;
  size_t size_ = 0, capacity_ = 0;
};

enum : int { kSendIdle, kSendOut, kSendWanted };

// What a connection receives: the start of an unfinished frame, the frames
// left for a later turn, and the bounds that hold its receiving back.
struct ConnReceive {
  RecvBuffer in;              // the start of an unfinished frame, with room for all of it
  size_t bigFrame = 0;        // the last large frame's size, while large ones come (see onReadable)
  unsigned smallSince = 0;    // small frames since it
  size_t held = 0;            // bytes of in and out counted in ServerState::buffered
  bool framePending = false;  // in ends in an unfinished frame, begun at frameSince
  uint32_t frameSince = 0;
  // Whole frames wait in `in` from inHead on, beyond this connection's
  // share of a turn of the loop: they run on later turns, in order, and
  // nothing more is read meanwhile.
  bool framesLeft = false;
  size_t inHead = 0;
  bool onTurnList = false;
  bool running = false;  // its frames are being run (a procedure may run a loop)
  // Held back while all buffers together are over their bound (the frame
  // time runs on).
  bool pressured = false;
  bool inputPaused = false;  // the read watch is off (framesLeft, pressured or the output held)
  size_t recentIn = 0;       // bytes received lately (halved every second since recentAt)
  uint32_t recentAt = 0;
};

// What a connection sends: its output queue, and the bounds on the output
// it leaves unread.
struct ConnOutput {
  bool flushQueued = false;
  bool watchingOut = false;
  Outbox out;  // replies and call-backs not yet sent (nor handed to an I/O thread)
  // Its frames wait while it has this much output unsent: a client that
  // does not read its replies gets no more of them made.
  bool outputHeld = false;
  bool overSoft = false;  // unsent output over the soft bound since softSince
  uint32_t softSince = 0;
  uint32_t drainsAtSoft = 0;  // handOver.drains then
};

// Output handed to an I/O thread (threading.h). While state is not
// kSendIdle, `sending` belongs to the I/O thread that sends it
// (kSendWanted: more output waits in output.out, so the thread gives it
// back instead of going idle), and result is what Outbox::sendTo said when
// it came back.
struct ConnHandOver {
  Baton baton;
  Outbox sending ZEL_GUARDED_BY(baton);
  std::atomic<int> state{kSendIdle};
  int result ZEL_GUARDED_BY(baton) = 1;
  size_t sendingHeld = 0;                // sending's held() when it was handed over (the loop's)
  std::atomic<bool> reportDrain{false};  // an I/O thread tells the loop when all of it went
  // Times all its output went (an I/O thread counts too, without a word to
  // the loop): a change since output.softSince means it was not over all
  // along.
  std::atomic<uint32_t> drains{0};
};

// A receive started ahead of this connection's report (receiveAhead.h):
// while state is kAheadQueued or kAheadTaken, the room (kAheadRoom bytes)
// belongs to whoever took the job; jobs counts the queue entries naming
// it.
struct ConnAhead {
  Baton baton;
  char *room ZEL_GUARDED_BY(baton) = nullptr;
  std::atomic<int> state{kAheadIdle};
  std::atomic<int> jobs{0};
  ssize_t got ZEL_GUARDED_BY(baton) = 0;
  int recvErrno ZEL_GUARDED_BY(baton) = 0;
};

// The symbols a client may still add, and whether it was told it may not.
struct ConnSymbols {
  VynSymbolShare share;   // new names this client may still add (none before its greeting)
  bool reported = false;  // a call was refused for want of symbol room (logged once)
};

// A client connection: who it is and where it stands in its life, then a
// part for each of its other concerns.
struct Conn {
  VynService *svc = nullptr;
  int fd = -1;
  KelInputId input = nullptr;
  int id = 0;  // client id, 0 until greeted
  bool greeted = false;
  bool dead = false;
  bool silent = false;  // gone without a client-state call (library exit)
  std::string tool, host;
  int pid = 0;
  uint32_t since = 0;             // event-manager clock at accept
  uint64_t peer = 0;              // the peer's address, for the bound on peers that have not greeted
  bool countedUngreeted = false;  // in ServerState::ungreeted
  ConnReceive receive;
  ConnOutput output;
  ConnHandOver handOver;
  ConnAhead ahead;
  std::string clientProof;  // authentication: the proof that completes the greeting, once challenged
  ConnSymbols symbols;
};

// One running procedure call: its arguments (owned by the call) and the
// answer the procedure chose with vynSetRetVal or vynSetErrorReply.
struct SenderPool;

struct CallFrame {
  Conn *conn = nullptr;  // the caller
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
  int depth = 0;  // library handlers on the stack
  bool reaperArmed = false;
  int lastClientId = 0;
  CallFrame *call = nullptr;       // the running procedure call, innermost first
  std::vector<Conn *> flushBatch;  // settle's working copy of flushing
  size_t flushesLeft = 0;          // of flushBatch, after the one being flushed
  bool sweepArmed = false;         // the greeting and frame deadline check
  int32_t sweepTimer = 0;
  uint32_t sweepDue = 0;    // event-manager clock when it fires
  bool registered = false;  // something was exported by this process
  size_t buffered = 0;      // bytes held by the buffers of all live connections
  size_t keptSymbols = 0;   // symbol-table bytes the last collection kept
  bool collected = false;   // a collection ran, at lastCollect
  uint32_t lastCollect = 0;
  uint32_t trimmedAt = 0;                // event-manager second of the last heap trim
  std::vector<RecvBuffer> spareBuffers;  // emptied receive buffers, for the next receive
  size_t spareBytes = 0;                 // their capacities, summed
  std::vector<VynOutRef> foundRefs;      // sendReply's working list
  char *aheadRooms = nullptr;            // the rooms of receives started ahead, made on first use
  std::vector<char *> aheadFree;         // those not given to a connection
  std::vector<Conn *> aheadJobs;         // aheadStart's working list
  bool aheadCheckArmed = false;          // the check for bytes received ahead of a report that never came
  std::vector<Conn *> turns;             // connections with frames left for a later turn
  std::vector<Conn *> turnBatch;         // the turn's working copy of turns
  bool turnArmed = false;
  std::vector<Conn *> pressured;  // held back by the bound on all buffers, oldest first
  // While some are, the I/O threads tell the loop of every connection whose
  // output all went, so that the count of buffered bytes comes down.
  std::atomic<bool> reportDrains{false};
  bool cannotPause = false;  // the event loop cannot pause a read watch (see canHold)
  Conn *admitted = nullptr;  // the one of them let on to finish its frame
  // Connections not greeted yet, oldest first, and how many by peer address.
  std::deque<Conn *> ungreeted;
  std::unordered_map<uint64_t, size_t> ungreetedBy;
  size_t ungreetedClosed = 0;  // closed for the bounds on them, reported once a second
  uint32_t ungreetedReportedAt = 0;
  bool limitRaised = false;  // the descriptor limit was raised to its hard limit
  size_t fileLimit = 1024;   // the soft descriptor limit then
  int turnFd = -1;           // the wake-up of turns (eventfd), made on first use
  bool turnTried = false;
  KelInputId turnInput = nullptr;
  // The I/O threads' pool (sender.cpp), made on first use and never freed:
  // the threads may still wait in it while the exit handlers run.
  SenderPool *senderPool = nullptr;
  bool senderUnavailable = false;  // it could not be made: the loop's thread sends
  ServerSettings settings;         // read from the environment at first use (serverSettings)
  bool settingsRead = false;
};

ServerState &vynServerState();

// c's output is out with an I/O thread.
inline bool withSender(const Conn *c) { return c->handOver.state.load() != kSendIdle; }

// Bytes c's output holds, also the part out with an I/O thread (as it was
// when handed over). On the loop.
inline size_t outputHeld(const Conn *c) {
  if (withSender(c)) return c->output.out.held() + c->handOver.sendingHeld;
  c->handOver.baton.held();  // idle: the loop's
  return c->output.out.held() + c->handOver.sending.held();
}

// Flushes pending output, then destroys the dead connections.
void settle();

// Marks the extent of one library handler; the outermost one settles.
struct Scope {
  Scope() { vynServerState().depth++; }
  ~Scope() {
    if (--vynServerState().depth == 0) settle();
  }
};

// connection.cpp: the connection lifecycle.
std::string describe(const Conn *c);
void markDead(Conn *c, const char *why);
// A peer that broke the protocol: one log line, then the connection goes.
void drop(Conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void flush(Conn *c);
// An I/O thread has given c's output back (sender.cpp calls it on the
// event loop's thread).
void sent(Conn *c);
// Queues one frame. A frame the peer would refuse as too large (and drop
// the connection for) is not queued: false, with its payload size in
// *tooLarge.
bool sendFrame(Conn *c, const VynFrame &frame, size_t *tooLarge = nullptr);
// Queues a REPLY frame of a value the call owns, as sendFrame would. The
// bytes of its large strings move into the queue instead of being copied:
// once queued, those strings of the value are empty.
bool sendReply(Conn *c, uint32_t callId, VynValue value, size_t *tooLarge);
void freeReleasedServices();
// Receives what c's socket holds and runs the whole frames in it, as at
// its report; the first receive may have been started ahead of it
// (receiveAhead.h), and bytes received ahead of a report that never came
// (the loop stopped first) are handled through it too.
void receiveFrom(Conn *c);

// Collects the symbols nothing holds, giving their bytes back to the shares
// of the clients that brought them: the number freed, or -1 (no hook, or
// a collection already running).
long collectSymbolsNow(const char *why);
// The client has greeted (it no longer counts among the peers that have not).
void greeted(Conn *c);
// Bytes a reply to the running call may still take before the caller's
// unsent output would pass its bound (SIZE_MAX outside a call).
size_t replyRoom();

// dispatch.cpp: the greeting and the calls.
void handleFrame(Conn *c, VynFrame &f);
const char *kindName(VynValue v);

}  // namespace vynServer

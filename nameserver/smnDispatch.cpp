// SPDX-License-Identifier: MIT
// Reading one request per connection and dispatching it on its code. The
// loop reads every connection beside the others and sends every reply
// without waiting for the client: a slow or silent client holds only its
// own connection, for at most the read limit or the flush limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "nameserver.h"
#include "smnExit.h"

namespace {

int64_t wallMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The read limit passes once more than the allowed whole seconds are behind.
int64_t readDeadlineWallMs() {
  return (static_cast<int64_t>(time(nullptr)) + SMN_READ_LIMIT_SECS + 1) * 1000;
}

// One request being assembled: the header phase takes whatever fits, the
// body phase exactly the missing count.
using ReadState = SmnReadState;

enum Step { STEP_AGAIN, STEP_DONE, STEP_FAILED };

// Takes what the socket holds now, never waiting. A peer that has closed
// its side can never complete the request, so an empty receive fails.
Step readStep(int sock, ReadState &st) {
  for (;;) {
    size_t want = st.headerSeen ? st.total - st.held : NSP_MAX_REQUEST - st.held;
    ssize_t n = recv(sock, st.buffer + st.held, want, MSG_DONTWAIT);
    if (n == 0) return STEP_FAILED;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? STEP_AGAIN : STEP_FAILED;
    }
    st.held += static_cast<size_t>(n);
    if (!st.headerSeen) {
      if (st.held < NSP_HEADER_SIZE) continue;
      XDR xdrs;
      xdrmem_create(&xdrs, st.buffer, NSP_MAX_REQUEST, XDR_DECODE);
      u_short type = 0;
      int bodyLength = 0;
      bool decoded = xdr_u_short(&xdrs, &type) && xdr_int(&xdrs, &bodyLength);
      xdr_destroy(&xdrs);
      if (!decoded) return STEP_FAILED;
      smnLog(3, "readBuffer", " (msgType:%hd) (tlen:%d) (numExpected:%d)\n", static_cast<short>(type),
             static_cast<int>(st.held), bodyLength);
      // Compared without adding the header size, so a length near the top
      // of the int range cannot wrap; a negative length asks for no body.
      if (bodyLength > NSP_MAX_REQUEST - NSP_HEADER_SIZE) return STEP_FAILED;
      st.bodyLength = bodyLength;
      st.total = NSP_HEADER_SIZE + static_cast<size_t>(bodyLength < 0 ? 0 : bodyLength);
      st.headerSeen = true;
    }
    if (st.held >= st.total) {
      smnLog(3, "readBuffer", " (numExpected:%d)\n", st.bodyLength);
      return STEP_DONE;
    }
  }
}

const char *lateText(const ReadState &st) {
  return st.headerSeen ? " msg body not read within 10 secs\n" : " msg header not read within 10 secs\n";
}

bool readFailed(int sock, int error) {
  smnLog(1, "readBuffer", " BAD read (sock:%d) (errno:%d)\n", sock, error);
  return false;
}

void dispatchFailed(int sock, int error) {
  smnError("ssman: bad read\n");
  smnLog(1, "smnDispatch", " BAD read (sock:%d) (errno:%d)\n", sock, error);
}

// Out of descriptors or memory an accept fails while the connection stays
// queued, so the listener would be reported ready again at once: it rests
// this long instead, and the server keeps its core for what it has.
constexpr uint32_t kAcceptRestSecs = 1;

bool acceptMayRecover(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void resumeAccepting(void *, int32_t) {
  kelAddInput(&smnState().listenerInput, smnState().listenerSock, smnHandleConnection, nullptr);
}

void restListener(KelInputId input, int error) {
  smnReport("smnHandleConnection", nullptr, 3, "accept failed (errno:%d), not accepting for %u s", error,
            kAcceptRestSecs);
  kelCancelInput(input);
  if (kelAddTimeout(nullptr, kAcceptRestSecs, resumeAccepting, nullptr) != KEL_OK)
    resumeAccepting(nullptr, 0);
}

// The client's address goes with what its request registers, so that one
// address can be held to its share of the registry.
uint32_t peerOf(int sock) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.ss_family != AF_INET)
    return 0;
  return reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr.s_addr;
}

void dispatchWithPeer(int sock) {
  SmnSettleBlock block;
  smnState().requestPeer = 0;
  smnState().requestPeerKnown = false;
  smnState().requestSock = sock;
  smnDispatchBuffer(sock);
  smnState().requestSock = -1;
  smnState().requestPeer = 0;
}

// ---- Connections ----

// Connections still sending their request, beyond which the one that has
// waited longest is dropped: silent clients cannot take every descriptor.
constexpr size_t kMostReading = 512;

using Conn = SmnConn;
using Phase = SmnConn::Phase;

// Connections by descriptor; an id carries a generation beside the
// descriptor, so one that outlived its connection finds nothing.
SmnConns &conns() { return smnState().conns; }
constexpr size_t kMostSpare = 64;  // records of ended connections kept for reuse

uint64_t idOf(uint32_t generation, int sock) { return uint64_t(generation) << 32 | uint32_t(sock); }

Conn *findConn(uint64_t id) {
  size_t sock = uint32_t(id);
  if (id == 0 || sock >= conns().bySocket.size()) return nullptr;
  Conn *c = conns().bySocket[sock].get();
  return c && c->id == id ? c : nullptr;
}

Conn *connAt(int sock) {
  return sock >= 0 && size_t(sock) < conns().bySocket.size() ? conns().bySocket[size_t(sock)].get()
                                                             : nullptr;
}

void *idData(uint64_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }
uint64_t dataId(void *data) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)); }

void endConn(Conn *c) {
  if (c->phase == Phase::reading) conns().reading--;
  smnTimerCancel(c->timer);
  if (c->watched) {
    // Closing takes the socket off the watch set; only a socket that stays
    // open is taken off explicitly.
    if (c->ownsSocket) smnForgetWatch(c->sock);
    else smnUnwatch(c->sock);
  }
  if (c->reply) msgRelease(c->reply);
  if (c->ownsSocket) smnCloseSocket(c->sock);
  conns().open--;
  // Kept for the next connection while there are few spare ones.
  std::unique_ptr<Conn> done = std::move(conns().bySocket[size_t(c->sock)]);
  if (conns().spare.size() < kMostSpare) {
    try {
      *done = Conn();
      conns().spare.push_back(std::move(done));
    } catch (const std::bad_alloc &) {
    }
  }
}

Conn *makeConn(int sock, bool ownsSocket) {
  if (sock < 0) return nullptr;
  if (Conn *stale = connAt(sock)) {
    // Only a socket handed in from outside can have been closed under its
    // record; the number is in use again, so that record is over.
    if (stale->ownsSocket) return nullptr;
    endConn(stale);
  }
  try {
    if (size_t(sock) >= conns().bySocket.size()) conns().bySocket.resize(size_t(sock) + 64);
    std::unique_ptr<Conn> made;
    if (!conns().spare.empty()) {
      made = std::move(conns().spare.back());
      conns().spare.pop_back();
    } else {
      made = std::make_unique<Conn>();
    }
    Conn *c = made.get();
    if (++conns().generation == 0) ++conns().generation;
    c->id = idOf(conns().generation, sock);
    c->sock = sock;
    c->ownsSocket = ownsSocket;
    conns().bySocket[size_t(sock)] = std::move(made);
    conns().open++;
    return c;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void unwatch(Conn *c) {
  if (!c->watched) return;
  smnUnwatch(c->sock);
  c->watched = false;
}

// The request is whole: in the request buffer already when it came in one
// piece, else in the connection's own.
void runRequest(Conn *c) {
  uint64_t id = c->id;
  int sock = c->sock;
  c->phase = Phase::handling;
  if (c->buffer) memcpy(smnState().requestBuffer, c->buffer.get(), c->read.held);
  memset(smnState().requestBuffer + c->read.held, 0, NSP_MAX_REQUEST - c->read.held);
  c->buffer.reset();
  dispatchWithPeer(sock);
  // A handler that answers later holds the connection; one whose reply is
  // still on its way leaves it to the flush.
  Conn *after = findConn(id);
  if (after && after->phase == Phase::handling) endConn(after);
}

void readTimedOut(Conn *c) {
  smnLog(1, "readBuffer", "%s", lateText(c->read));
  readFailed(c->sock, ETIMEDOUT);
  dispatchFailed(c->sock, ETIMEDOUT);
  endConn(c);
}

void armReadTimer();

// Ends the reading connections whose limit has passed, oldest first.
void onReadLimits(void *) {
  conns().readTimer = 0;
  int64_t now = smnMonotonicMs();
  while (!conns().readingOrder.empty()) {
    Conn *c = findConn(conns().readingOrder.front());
    if (c && c->phase == Phase::reading) {
      if (c->readBy > now) break;
      readTimedOut(c);
    }
    conns().readingOrder.pop_front();
  }
  armReadTimer();
}

// One timer, at the limit of the oldest connection still reading.
void armReadTimer() {
  while (!conns().readingOrder.empty()) {
    Conn *front = findConn(conns().readingOrder.front());
    if (front && front->phase == Phase::reading) break;
    conns().readingOrder.pop_front();
  }
  if (conns().readingOrder.empty()) return;
  int64_t at = findConn(conns().readingOrder.front())->readBy;
  if (conns().readTimer && conns().readTimerAt <= at) return;
  smnTimerCancel(conns().readTimer);
  conns().readTimer = smnTimerAt(at, onReadLimits, nullptr);
  conns().readTimerAt = at;
}

// Reads what is there, and runs the request once it is whole.
void readMore(Conn *c) {
  // Until a part of the request has come, it is read straight into the
  // request buffer; a part that waits for the rest moves to a buffer of the
  // connection's own, since the next connection reads there too.
  bool direct = !c->buffer;
  if (direct) c->read.buffer = smnState().requestBuffer;
  Step step = readStep(c->sock, c->read);
  if (step == STEP_AGAIN) {
    if (!direct || c->read.held == 0) return;
    c->buffer.reset(new (std::nothrow) char[NSP_MAX_REQUEST]);
    if (c->buffer) {
      memcpy(c->buffer.get(), smnState().requestBuffer, c->read.held);
      c->read.buffer = c->buffer.get();
      return;
    }
    smnError("\nssman: no more memory\n");
    step = STEP_FAILED;
    errno = ENOMEM;
  }
  int error = errno;
  conns().reading--;
  c->phase = Phase::handling;
  if (step == STEP_FAILED) {
    readFailed(c->sock, error);
    dispatchFailed(c->sock, error);
    return endConn(c);
  }
  runRequest(c);
}

void onReadable(void *data, uint32_t) {
  Conn *c = findConn(dataId(data));
  if (c && c->phase == Phase::reading) readMore(c);
}

void dropOldestReader() {
  while (!conns().readingOrder.empty()) {
    uint64_t id = conns().readingOrder.front();
    conns().readingOrder.pop_front();
    Conn *c = findConn(id);
    if (!c || c->phase != Phase::reading) continue;
    smnReport("smnHandleConnection", nullptr, 3,
              "%zu connections still sending their request: the oldest (sock:%d) is closed",
              conns().reading, c->sock);
    readFailed(c->sock, EMFILE);
    dispatchFailed(c->sock, EMFILE);
    endConn(c);
    return;
  }
}

void startReading(int sock) {
  smnLog(1, "smnDispatch", "ENTER (sock:%d)\n", sock);
  Conn *c = makeConn(sock, true);
  if (!c) {
    smnError("\nssman: no more memory\n");
    smnCloseSocket(sock);
    return;
  }
  conns().reading++;
  uint64_t id = c->id;
  readMore(c);  // the request often came with the connect
  c = findConn(id);
  if (!c || c->phase != Phase::reading) return;
  int64_t left = readDeadlineWallMs() - wallMillis();
  c->readBy = smnMonotonicMs() + (left > 0 ? left : 0);
  c->watched = smnWatch(sock, EPOLLIN | EPOLLRDHUP, onReadable, idData(id));
  bool queued = false;
  try {
    conns().readingOrder.push_back(id);
    queued = true;
  } catch (const std::bad_alloc &) {
  }
  if (!c->watched || !queued) {
    smnError("\nssman: no more memory\n");
    readFailed(sock, ENOMEM);
    dispatchFailed(sock, ENOMEM);
    return endConn(c);
  }
  armReadTimer();
  while (conns().reading > kMostReading) dropOldestReader();
}

void finishSending(Conn *c, int32_t sent) {
  if (sent != 0) smnLog(1, c->tag, " closeSync failed\n");
  endConn(c);
}

void onWritable(void *data, uint32_t) {
  Conn *c = findConn(dataId(data));
  if (!c || c->phase != Phase::sending) return;
  int32_t sent = msgSendReady(c->reply);
  if (sent != -1) finishSending(c, sent);
}

void onFlushLimit(void *data) {
  Conn *c = findConn(dataId(data));
  if (!c) return;
  c->timer = 0;
  finishSending(c, -1);
}

// The request of a socket: the connection read here, or, for a socket
// handed in from outside (smnDispatch, a handler run by a test), one made
// without owning the socket.
Conn *connOf(int sock) {
  if (Conn *c = connAt(sock)) return c;
  Conn *c = makeConn(sock, false);
  if (c) c->phase = Phase::handling;
  return c;
}

}  // namespace

int readBuffer(int sock, char *buffer) {
  int64_t deadlineMs = readDeadlineWallMs();
  ReadState st;
  st.buffer = buffer;
  for (;;) {
    Step step = readStep(sock, st);
    if (step == STEP_DONE) return 1;
    if (step == STEP_FAILED) return readFailed(sock, errno);
    int64_t left = deadlineMs - wallMillis();
    if (left <= 0) {
      smnLog(1, "readBuffer", "%s", lateText(st));
      return readFailed(sock, ETIMEDOUT);
    }
    pollfd watch{sock, POLLIN, 0};
    if (poll(&watch, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0 && errno != EINTR)
      return readFailed(sock, errno);
  }
}

void smnDispatchBuffer(int sock) {
  XDR xdrs;
  xdrmem_create(&xdrs, smnState().requestBuffer, NSP_MAX_REQUEST, XDR_DECODE);
  u_short type = 0;
  int bodyLength = 0;
  if (xdr_u_short(&xdrs, &type) && xdr_int(&xdrs, &bodyLength)) {
    smnLog(2, "smnDispatch", " %d\n", type);
    auto started = std::chrono::steady_clock::now();
    switch (type) {
      case NSP_REQ_DEBUG: smnDebug(&xdrs); break;
      case NSP_REQ_INFO: smnInfo(&xdrs); break;
      case NSP_REQ_IOTEST: smnIOTest_100(bodyLength, &xdrs, sock); break;
      case NSP_REQ_SERVER_EXIT: smnServerExit_100(&xdrs); break;
      case NSP_REQ_LOOKUP: smnGetServiceInfo_100(&xdrs, false, sock, false); break;
      case NSP_REQ_LOOKUP_CHECK: smnGetServiceInfo_100(&xdrs, true, sock, false); break;
      case NSP_REQ_EXPORT: smnExport_100(&xdrs, false); break;
      case NSP_REQ_UNEXPORT: smnUnexportPort_100(&xdrs); break;
      case NSP_REQ_LIST_TUPLES: smnListTuples_100(sock); break;
      case NSP_REQ_VERSION: smnVersion(sock); break;
      case NSP_REQ_STATS: smnStats_100(sock); break;
      case NSP_REQ_NOTIFY: smnNotifyOnExport_100(&xdrs, false); break;
      case NSP_REQ_LIST_INTERESTS: smnListInterests_100(sock); break;
      case NSP_REQ_LOOKUP_ADDR: smnGetServiceInfo_100(&xdrs, false, sock, true); break;
      case NSP_REQ_LOOKUP_CHECK_ADDR: smnGetServiceInfo_100(&xdrs, true, sock, true); break;
      case NSP_REQ_EXPORT_ADDR: smnExport_100(&xdrs, true); break;
      case NSP_REQ_NOTIFY_ADDR: smnNotifyOnExport_100(&xdrs, true); break;
      case NSP_REQ_DIE: smnLog(1, "smanDie_100", "\n\n\n"); smnExitOnRequest(sock, "the die request");
      default: break;  // unknown codes are ignored
    }
    smnStatsRequest(type, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now() - started)
                                                    .count()));
  }
  smnLog(1, "smnDispatch", "EXIT (sock:%d)\n", sock);
  xdr_destroy(&xdrs);
}

void smnDispatch(int sock) {
  memset(smnState().requestBuffer, 0, sizeof smnState().requestBuffer);
  smnLog(1, "smnDispatch", "ENTER (sock:%d)\n", sock);
  if (!readBuffer(sock, smnState().requestBuffer)) return dispatchFailed(sock, errno);
  dispatchWithPeer(sock);
  smnSettle();
}

void smnHandleConnection(void *, int *listenSock, KelInputId *id) {
  // The loop always hands its input: from the first connection on, the
  // server's own watches run on the loop too (direct calls pass none).
  if (id && !smnLoopAttached()) smnAttachToLoop();
  int sock = -1;
  if (!smnAcceptConnect(*listenSock, nullptr, &sock)) {
    int error = errno;
    smnError("\nssman: bad socket from accept\n");
    if (acceptMayRecover(error)) restListener(id ? *id : smnState().listenerInput, error);
    return;
  }
  smnState().lastActivity = smnNow();
  startReading(sock);
  smnSettle();
}

uint64_t smnHoldRequest(int sock) {
  Conn *c = connOf(sock);
  if (!c) return 0;
  unwatch(c);
  c->phase = Phase::held;
  return c->id;
}

int smnRequestSocket(uint64_t request) {
  Conn *c = findConn(request);
  return c ? c->sock : -1;
}

void smnEndRequest(uint64_t request) {
  if (Conn *c = findConn(request)) endConn(c);
}

void smnSendReply(int sock, MsgContext *ctx, const char *tag) {
  Conn *c = connOf(sock);
  if (!c) {
    msgRelease(ctx);
    return;
  }
  c->reply = ctx;
  c->tag = tag;
  c->phase = Phase::sending;
  int32_t sent = msgSendReady(ctx);
  if (sent != -1) return finishSending(c, sent);
  c->timer = smnTimerAt(smnMonotonicMs() + SMN_FLUSH_LIMIT_MS, onFlushLimit, idData(c->id));
  c->watched = smnWatch(sock, EPOLLOUT, onWritable, idData(c->id));
  if (c->timer == 0 || !c->watched) finishSending(c, -1);
}

uint32_t smnRequestPeer() {
  if (smnState().requestSock >= 0 && !smnState().requestPeerKnown) {
    smnState().requestPeer = peerOf(smnState().requestSock);
    smnState().requestPeerKnown = true;
  }
  return smnState().requestPeer;
}

size_t smnOpenRequests() { return conns().open; }

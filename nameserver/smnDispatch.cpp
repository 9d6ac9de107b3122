// Reading one request per connection and dispatching it on its code. The
// loop reads every connection beside the others and sends every reply
// without waiting for the client: a slow or silent client holds only its
// own connection, for at most the read limit or the flush limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_map>

#include "nameserver.h"
#include "smnExit.h"

char smnRequestBuffer[NSP_MAX_REQUEST];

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
struct ReadState {
  char *buffer = nullptr;
  size_t held = 0;
  bool headerSeen = false;
  size_t total = 0;
  int bodyLength = 0;
};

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
  smnState().requestPeer = peerOf(sock);
  smnState().requestSock = sock;
  smnDispatchBuffer(sock);
  smnState().requestPeer = 0;
  smnState().requestSock = -1;
}

// ---- Connections ----

// Connections still sending their request, beyond which the one that has
// waited longest is dropped: silent clients cannot take every descriptor.
constexpr size_t kMostReading = 512;

enum class Phase { reading, handling, held, sending };

struct Conn {
  uint64_t id = 0;
  int sock = -1;
  bool ownsSocket = true;  // false for a socket the caller of smnDispatch keeps
  Phase phase = Phase::reading;
  std::unique_ptr<char[]> buffer;
  ReadState read;
  uint64_t timer = 0;
  MsgContext *reply = nullptr;
  const char *tag = "";
};

struct Conns {
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> byId;
  std::unordered_map<int, uint64_t> bySocket;
  std::deque<uint64_t> readingOrder;  // ids in accept order; finished ones are skipped
  size_t reading = 0;
};
Conns conns;

Conn *findConn(uint64_t id) {
  auto found = conns.byId.find(id);
  return found == conns.byId.end() ? nullptr : found->second.get();
}

void *idData(uint64_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }
uint64_t dataId(void *data) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)); }

void endConn(Conn *c) {
  if (c->phase == Phase::reading) conns.reading--;
  smnTimerCancel(c->timer);
  smnUnwatch(c->sock);
  if (c->reply) msgRelease(c->reply);
  if (c->ownsSocket) smnCloseSocket(c->sock);
  conns.bySocket.erase(c->sock);
  conns.byId.erase(c->id);  // frees c
}

Conn *makeConn(int sock, bool ownsSocket) {
  try {
    auto made = std::make_unique<Conn>();
    Conn *c = made.get();
    c->id = conns.next++;
    c->sock = sock;
    c->ownsSocket = ownsSocket;
    conns.byId.reserve(conns.byId.size() + 1);
    conns.bySocket.reserve(conns.bySocket.size() + 1);
    conns.byId.emplace(c->id, std::move(made));
    conns.bySocket[sock] = c->id;
    return c;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void runRequest(Conn *c) {
  uint64_t id = c->id;
  int sock = c->sock;
  c->phase = Phase::handling;
  memcpy(smnRequestBuffer, c->buffer.get(), NSP_MAX_REQUEST);
  c->buffer.reset();
  dispatchWithPeer(sock);
  // A handler that answers later holds the connection; one whose reply is
  // still on its way leaves it to the flush.
  Conn *after = findConn(id);
  if (after && after->phase == Phase::handling) endConn(after);
}

void onReadLimit(void *data) {
  Conn *c = findConn(dataId(data));
  if (!c) return;
  c->timer = 0;
  smnLog(1, "readBuffer", "%s", lateText(c->read));
  readFailed(c->sock, ETIMEDOUT);
  dispatchFailed(c->sock, ETIMEDOUT);
  endConn(c);
}

// Reads what is there, and runs the request once it is whole.
void readMore(Conn *c) {
  Step step = readStep(c->sock, c->read);
  if (step == STEP_AGAIN) return;
  int error = errno;
  conns.reading--;
  c->phase = Phase::handling;
  smnTimerCancel(c->timer);
  c->timer = 0;
  smnUnwatch(c->sock);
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
  while (!conns.readingOrder.empty()) {
    uint64_t id = conns.readingOrder.front();
    conns.readingOrder.pop_front();
    Conn *c = findConn(id);
    if (!c || c->phase != Phase::reading) continue;
    smnReport("smnHandleConnection", nullptr, 3,
              "%zu connections still sending their request: the oldest (sock:%d) is closed", conns.reading,
              c->sock);
    readFailed(c->sock, EMFILE);
    dispatchFailed(c->sock, EMFILE);
    endConn(c);
    return;
  }
}

void startReading(int sock) {
  Conn *c = makeConn(sock, true);
  if (c) {
    try {
      c->buffer.reset(new char[NSP_MAX_REQUEST]());
      conns.readingOrder.push_back(c->id);
    } catch (const std::bad_alloc &) {
      c->buffer.reset();
    }
  }
  smnLog(1, "smnDispatch", "ENTER (sock:%d)\n", sock);
  if (!c || !c->buffer) {
    smnError("\nssman: no more memory\n");
    if (c) conns.bySocket.erase(sock), conns.byId.erase(c->id);
    smnCloseSocket(sock);
    return;
  }
  conns.reading++;
  c->read.buffer = c->buffer.get();
  uint64_t id = c->id;
  readMore(c);  // the request often came with the connect
  c = findConn(id);
  if (!c || c->phase != Phase::reading) return;
  int64_t left = readDeadlineWallMs() - wallMillis();
  c->timer = smnTimerAt(smnMonotonicMs() + (left > 0 ? left : 0), onReadLimit, idData(c->id));
  if (c->timer == 0 || !smnWatch(sock, EPOLLIN | EPOLLRDHUP, onReadable, idData(c->id))) {
    smnError("\nssman: no more memory\n");
    readFailed(sock, ENOMEM);
    dispatchFailed(sock, ENOMEM);
    return endConn(c);
  }
  while (conns.reading > kMostReading) dropOldestReader();
  // Keep the order list from growing with finished entries.
  while (!conns.readingOrder.empty()) {
    Conn *front = findConn(conns.readingOrder.front());
    if (front && front->phase == Phase::reading) break;
    conns.readingOrder.pop_front();
  }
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

// The request of a socket handed in from outside (smnDispatch, a handler
// run by a test): found, or made without owning the socket.
Conn *connOf(int sock) {
  auto found = conns.bySocket.find(sock);
  if (found != conns.bySocket.end()) {
    if (Conn *c = findConn(found->second)) return c;
  }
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
  xdrmem_create(&xdrs, smnRequestBuffer, NSP_MAX_REQUEST, XDR_DECODE);
  u_short type = 0;
  int bodyLength = 0;
  if (xdr_u_short(&xdrs, &type) && xdr_int(&xdrs, &bodyLength)) {
    smnLog(2, "smnDispatch", " %d\n", type);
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
      case NSP_REQ_NOTIFY: smnNotifyOnExport_100(&xdrs, false); break;
      case NSP_REQ_LIST_INTERESTS: smnListInterests_100(sock); break;
      case NSP_REQ_LOOKUP_ADDR: smnGetServiceInfo_100(&xdrs, false, sock, true); break;
      case NSP_REQ_LOOKUP_CHECK_ADDR: smnGetServiceInfo_100(&xdrs, true, sock, true); break;
      case NSP_REQ_EXPORT_ADDR: smnExport_100(&xdrs, true); break;
      case NSP_REQ_NOTIFY_ADDR: smnNotifyOnExport_100(&xdrs, true); break;
      case NSP_REQ_DIE: smnLog(1, "smanDie_100", "\n\n\n"); smnExitOnRequest(sock, "the die request");
      default: break;  // unknown codes are ignored
    }
  }
  smnLog(1, "smnDispatch", "EXIT (sock:%d)\n", sock);
  xdr_destroy(&xdrs);
}

void smnDispatch(int sock) {
  memset(smnRequestBuffer, 0, sizeof smnRequestBuffer);
  smnLog(1, "smnDispatch", "ENTER (sock:%d)\n", sock);
  if (!readBuffer(sock, smnRequestBuffer)) return dispatchFailed(sock, errno);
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
  if (c->timer == 0 || !smnWatch(sock, EPOLLOUT, onWritable, idData(c->id))) finishSending(c, -1);
}

size_t smnOpenRequests() { return conns.byId.size(); }

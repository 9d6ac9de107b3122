// Reading one request per connection and dispatching it on its code.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "nameserver.h"

char smnRequestBuffer[NSP_MAX_REQUEST];

namespace {

enum ReadResult { READ_OK, READ_FAILED, READ_TIMED_OUT };

int64_t wallMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One receive of at most `want` bytes, waiting no later than `deadlineMs`.
// Data that is already there is taken without a readiness wait first, which
// is the common case for a request that follows its connect at once. A peer
// that has closed its side can never complete the request, so an empty
// receive fails at once instead of being retried.
ReadResult receiveSome(int sock, char *into, size_t want, int64_t deadlineMs, size_t *got) {
  for (;;) {
    ssize_t n = recv(sock, into, want, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return READ_OK;
    }
    if (n == 0) return READ_FAILED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return READ_FAILED;
    int64_t left = deadlineMs - wallMillis();
    if (left <= 0) return READ_TIMED_OUT;
    pollfd watch{sock, POLLIN, 0};
    if (poll(&watch, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0 && errno != EINTR)
      return READ_FAILED;
  }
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

bool readFailed(int sock) {
  smnLog(1, "readBuffer", " BAD read (sock:%d) (errno:%d)\n", sock, errno);
  return false;
}

// Receives until `target` bytes are held; `whole` lets a receive fill the
// rest of the buffer (header phase) instead of asking for exactly the
// missing count (body phase).
bool readPhase(int sock, char *buffer, size_t *held, size_t target, bool whole, int64_t deadlineMs,
               const char *lateText) {
  while (*held < target) {
    size_t want = whole ? NSP_MAX_REQUEST - *held : target - *held;
    size_t got = 0;
    ReadResult result = receiveSome(sock, buffer + *held, want, deadlineMs, &got);
    if (result == READ_TIMED_OUT) smnLog(1, "readBuffer", "%s", lateText);
    if (result != READ_OK) return false;
    *held += got;
  }
  return true;
}

}  // namespace

int readBuffer(int sock, char *buffer) {
  // The limit passes once more than the allowed whole seconds are behind.
  int64_t deadlineMs = (static_cast<int64_t>(time(nullptr)) + SMN_READ_LIMIT_SECS + 1) * 1000;
  size_t held = 0;
  if (!readPhase(sock, buffer, &held, NSP_HEADER_SIZE, true, deadlineMs,
                 " msg header not read within 10 secs\n"))
    return readFailed(sock);

  XDR xdrs;
  xdrmem_create(&xdrs, buffer, NSP_MAX_REQUEST, XDR_DECODE);
  u_short type = 0;
  int bodyLength = 0;
  bool decoded = xdr_u_short(&xdrs, &type) && xdr_int(&xdrs, &bodyLength);
  xdr_destroy(&xdrs);
  if (!decoded) return readFailed(sock);
  smnLog(3, "readBuffer", " (msgType:%hd) (tlen:%d) (numExpected:%d)\n", static_cast<short>(type),
         static_cast<int>(held), bodyLength);

  // Compared without adding the header size, so a length near the top of
  // the int range cannot wrap; a negative length asks for no body.
  if (bodyLength > NSP_MAX_REQUEST - NSP_HEADER_SIZE) return readFailed(sock);
  size_t total = NSP_HEADER_SIZE + static_cast<size_t>(bodyLength < 0 ? 0 : bodyLength);
  if (!readPhase(sock, buffer, &held, total, false, deadlineMs, " msg body not read within 10 secs\n"))
    return readFailed(sock);
  smnLog(3, "readBuffer", " (numExpected:%d)\n", bodyLength);
  return 1;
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
      case NSP_REQ_DIE: smnLog(1, "smanDie_100", "\n\n\n"); smnExit(0);
      default: break;  // unknown codes are ignored
    }
  }
  smnLog(1, "smnDispatch", "EXIT (sock:%d)\n", sock);
  xdr_destroy(&xdrs);
}

void smnDispatch(int sock) {
  memset(smnRequestBuffer, 0, sizeof smnRequestBuffer);
  smnLog(1, "smnDispatch", "ENTER (sock:%d)\n", sock);
  if (!readBuffer(sock, smnRequestBuffer)) {
    int readErrno = errno;
    smnError("ssman: bad read\n");
    smnLog(1, "smnDispatch", " BAD read (sock:%d) (errno:%d)\n", sock, readErrno);
    return;
  }
  smnDispatchBuffer(sock);
}

void smnHandleConnection(void *, int *listenSock, KelInputId *id) {
  int sock = -1;
  if (!smnAcceptConnect(*listenSock, nullptr, &sock)) {
    int error = errno;
    smnError("\nssman: bad socket from accept\n");
    if (acceptMayRecover(error)) restListener(id ? *id : smnState().listenerInput, error);
    return;
  }
  smnState().lastActivity = smnNow();
  smnDispatch(sock);
  smnCloseSocket(sock);
}

// SPDX-License-Identifier: MIT
// Client side: blocking calls with a time limit, one-way calls and
// call-backs (the connect is in clientConnect.cpp).
#include "clientState.h"
#include "clock.h"
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

using namespace vynClient;

namespace {

thread_local std::string tLastConnectError;

}  // namespace

void vynClient::setConnectError(const std::string &text) { tLastConnectError = text; }

namespace {}  // namespace

namespace vynClient {

int fail(VyncClient *c, int code, const char *format, ...) {
  char text[300];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  c->error = text;
  if (code == VYNC_CONN_LOST) c->lost = true;
  vynTrace(2, "client: %s", text);
  return code;
}

}  // namespace vynClient

namespace {

// The bytes of one call or batch, in the client's kept buffer so that a
// call costs no allocation for them; a buffer grown large is not kept.
struct SendBuffer {
  static constexpr size_t kKeep = 1u << 16;
  explicit SendBuffer(VyncClient *client) : c(client) {
    if (c) bytes.swap(c->spareOut);
  }
  ~SendBuffer() {
    if (!c || bytes.capacity() > kKeep) return;
    bytes.clear();
    c->spareOut.swap(bytes);
  }
  SendBuffer(const SendBuffer &) = delete;
  SendBuffer &operator=(const SendBuffer &) = delete;
  VyncClient *c;
  std::string bytes;
};

}  // namespace

namespace vynClient {

int64_t deadlineAfter(int timeoutMs) { return timeoutMs < 0 ? -1 : vynNowMs() + timeoutMs; }

int msLeft(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - vynNowMs();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

}  // namespace vynClient

namespace vynClient {

// Waits for `events`; VYNC_OK, VYNC_TIMEOUT or VYNC_CONN_LOST.
int waitFor(VyncClient *c, short events, int64_t deadline) {
  pollfd p{c->fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return VYNC_OK;
    if (n == 0) return VYNC_TIMEOUT;
    if (errno != EINTR) return fail(c, VYNC_CONN_LOST, "poll failed: %s", strerror(errno));
  }
}

}  // namespace vynClient

namespace vynClient {

int writeAll(VyncClient *c, const std::string &bytes, int64_t deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int rc = waitFor(c, POLLOUT, deadline);
      if (rc == VYNC_TIMEOUT && done > 0) {
        // Half a frame is out: whatever followed would be read as its rest.
        c->lost = true;
        return fail(c, VYNC_TIMEOUT, "the server takes no data; the connection is given up");
      }
      if (rc == VYNC_TIMEOUT) return fail(c, VYNC_TIMEOUT, "the server takes no data");
      if (rc != VYNC_OK) return rc;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return fail(c, VYNC_CONN_LOST, "connection lost while sending: %s", strerror(errno));
    }
  }
  return VYNC_OK;
}

// Takes one whole frame out of the buffer. An error has lost the
// connection (VYNC_CONN_LOST) and been reported.
VynFrameRead takeFrame(VyncClient *c, VynFrame *f) {
  size_t avail = c->in.size() - c->inPos;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(c->in.data()) + c->inPos;
  uint32_t len = 0;
  VynFrameRead read = vynReadFrame(p, avail, vynLimits().maxFrame, &len);
  if (read == VynFrameRead::error) {
    fail(c, VYNC_CONN_LOST, "the server sent a frame of %u bytes (limit %u)", len, vynLimits().maxFrame);
    return read;
  }
  if (read == VynFrameRead::more) return read;
  std::string error;
  if (!vynDecodePayload(p + 4, len, 0, f, &error)) {
    fail(c, VYNC_CONN_LOST, "undecodable frame from the server: %s", error.c_str());
    return VynFrameRead::error;
  }
  c->inPos += 4 + len;
  if (c->inPos == c->in.size()) {
    c->in.clear();
    c->inPos = 0;
  }
  return VynFrameRead::frame;
}

}  // namespace vynClient

namespace {

// Whether the wait until `deadline` can be one blocking receive: the socket
// carries a receive time-out within a millisecond of the time left (set
// once for a client whose calls use the same limit), or none for no limit.
bool blockingWaitFits(VyncClient *c, int64_t deadline) {
  int want = 0;  // no time-out: wait for ever
  if (deadline >= 0) {
    want = msLeft(deadline);
    if (want < 2) return false;
    if (c->recvTimeoutMs > 0 && c->recvTimeoutMs <= want && want - c->recvTimeoutMs <= 1) return true;
  } else if (c->recvTimeoutMs == 0) {
    return true;
  }
  timeval tv{want / 1000, (want % 1000) * 1000};
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  c->recvTimeoutMs = want;
  return true;
}

// Reads what the socket holds now (after waiting up to the deadline). The
// usual wait, for a reply, is a single blocking receive; the socket is in
// blocking mode and every other receive and send says MSG_DONTWAIT.
int readSome(VyncClient *c, int64_t deadline) {
  int flags = MSG_DONTWAIT;
  if (blockingWaitFits(c, deadline)) {
    flags = 0;
  } else {
    int rc = waitFor(c, POLLIN, deadline);
    if (rc != VYNC_OK) return rc;
  }
  if (c->inPos > 0) {
    c->in.erase(0, c->inPos);
    c->inPos = 0;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, flags);
    if (n > 0) {
      c->in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return VYNC_OK;
      flags = MSG_DONTWAIT;
    } else if (n == 0) {
      return fail(c, VYNC_CONN_LOST, "the server closed the connection");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (flags == MSG_DONTWAIT) return VYNC_OK;
      // The receive time-out passed; what is left of the limit, if any, is
      // waited for the ordinary way.
      flags = MSG_DONTWAIT;
      int rc = waitFor(c, POLLIN, deadline);
      if (rc != VYNC_OK) return rc;
    } else {
      return fail(c, VYNC_CONN_LOST, "connection lost: %s", strerror(errno));
    }
  }
}

}  // namespace

namespace vynClient {

// Next frame within the deadline; call-backs met on the way are queued.
int nextFrame(VyncClient *c, VynFrame *f, int64_t deadline, bool keepCallbacks) {
  for (;;) {
    VynFrameRead got = takeFrame(c, f);
    if (got == VynFrameRead::error) return VYNC_CONN_LOST;
    if (got == VynFrameRead::more) {
      if (c->lost) return VYNC_CONN_LOST;
      int rc = readSome(c, deadline);  // on a loss, frames read before it still count
      if (rc != VYNC_OK && rc != VYNC_CONN_LOST) return rc;
      continue;
    }
    if (keepCallbacks && f->kind == VYN_FRAME_ONEWAY) {
      c->pending.emplace_back(f->name, f->value);
      f->value = nullptr;
      continue;
    }
    return VYNC_OK;
  }
}

}  // namespace vynClient

namespace {}  // namespace

namespace vynClient {

void closeSocket(VyncClient *c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->in.clear();
  c->inPos = 0;
}

void runCallback(VyncClient *c, const std::string &name, VynValue args) {
  auto it = c->procs.find(name);
  if (it == c->procs.end()) vynReport("call-back to the unknown client procedure '%s'", name.c_str());
  else it->second.fn(c, args, it->second.data);
  vynFree(args);
}

}  // namespace vynClient

namespace {

// Exactly one matching reply or error; anything else is kept or skipped.
int awaitReply(VyncClient *c, uint32_t callId, int64_t deadline, VynValue *result) {
  for (;;) {
    VynFrame f;
    int rc = nextFrame(c, &f, deadline, true);
    if (rc == VYNC_TIMEOUT) return fail(c, VYNC_TIMEOUT, "no reply within the time limit");
    if (rc != VYNC_OK) return rc;
    if (f.callId != callId || (f.kind != VYN_FRAME_REPLY && f.kind != VYN_FRAME_ERROR)) {
      keepFrame(c, &f);
      continue;
    }
    if (f.kind == VYN_FRAME_ERROR) return fail(c, VYNC_REMOTE_ERROR, "%s", f.name.c_str());
    if (result) {
      *result = f.value;
      f.value = nullptr;
    }
    return VYNC_OK;
  }
}

// Moves complete frames already buffered to the queues of the next step
// (call-backs, answers to asynchronous calls).
void drainBuffered(VyncClient *c) {
  for (;;) {
    VynFrame f;
    if (takeFrame(c, &f) != VynFrameRead::frame) return;
    keepFrame(c, &f);
  }
}

}  // namespace

namespace vynClient {

// Appends a call frame; a frame the server would refuse as too large (and
// drop the connection for) is a bad argument instead.
int encodeCall(VyncClient *c, uint32_t callId, const char *procedure, VynValue args, std::string *bytes) {
  size_t start = bytes->size();
  uint8_t kind = callId ? VYN_FRAME_CALL : VYN_FRAME_ONEWAY;  // one-way calls carry no number
  size_t payload = vynEncodeCall(kind, callId, procedure, strlen(procedure), args, bytes);
  if (payload <= vynLimits().maxFrame) return VYNC_OK;
  bytes->resize(start);
  return fail(c, VYNC_BAD_ARGS, "a call of %zu bytes to '%s' exceeds the frame limit of %u", payload,
              procedure, vynLimits().maxFrame);
}

}  // namespace vynClient

const char *vyncResultName(int result) {
  switch (result) {
    case VYNC_OK: return "ok";
    case VYNC_NOT_FOUND: return "not found";
    case VYNC_REFUSED: return "refused";
    case VYNC_TIMEOUT: return "timed out";
    case VYNC_CONN_LOST: return "connection lost";
    case VYNC_REMOTE_ERROR: return "error reply";
    case VYNC_BAD_ARGS: return "bad arguments";
    default: return "unknown result";
  }
}

void vyncDisconnect(VyncClient *c) {
  if (!c || c->disposed) return;
  c->disposed = true;
  endAsync(c);  // completions may look at c, never call on it (it is disposed)
  closeSocket(c);
  for (auto &p : c->pending) vynFree(p.second);
  c->pending.clear();
  if (c->stepDepth == 0) freeClient(c);  // else at the end of the step
}

int vyncCall(VyncClient *c, const char *procedure, VynValue args, int timeoutMs, VynValue *result) {
  return vyncCallBatch(c, 1, &procedure, &args, timeoutMs, result);
}

int vyncSend(VyncClient *c, const char *procedure, VynValue args) {
  return vyncSendBatch(c, 1, &procedure, &args);
}

namespace {

// Checks a batch and encodes it into *bytes: one-way frames when firstId is
// 0, else calls numbered from firstId.
int encodeBatch(VyncClient *c, int count, const char *const procedures[], const VynValue args[],
                uint32_t firstId, std::string *bytes) {
  if (!c || count < 0 || (count > 0 && (!procedures || !args))) return VYNC_BAD_ARGS;
  for (int i = 0; i < count; ++i)
    if (!procedures[i]) return VYNC_BAD_ARGS;
  if (c->disposed) return VYNC_BAD_ARGS;
  if (c->connecting) return fail(c, VYNC_BAD_ARGS, "the connection is still being made");
  if (c->lost) return fail(c, VYNC_CONN_LOST, "the connection is lost");
  for (int i = 0; i < count; ++i) {
    uint32_t callId = firstId ? firstId + static_cast<uint32_t>(i) : 0;
    int rc = encodeCall(c, callId, procedures[i], args[i], bytes);
    if (rc != VYNC_OK) return rc;
  }
  return VYNC_OK;
}

}  // namespace

int vyncSendBatch(VyncClient *c, int count, const char *const procedures[], const VynValue args[]) {
  SendBuffer out(c);
  int rc = encodeBatch(c, count, procedures, args, 0, &out.bytes);
  if (rc != VYNC_OK) return rc;
  int64_t deadline = deadlineAfter(c->sendTimeoutMs);
  rc = flushOutbox(c, deadline);
  return rc == VYNC_OK ? writeAll(c, out.bytes, deadline) : rc;
}

int vyncCallBatch(VyncClient *c, int count, const char *const procedures[], const VynValue args[],
                  int timeoutMs, VynValue results[]) {
  if (results)
    for (int i = 0; i < count; ++i) results[i] = nullptr;
  int64_t deadline = deadlineAfter(timeoutMs);
  uint32_t firstId = c ? nextCallIds(c, count) : 1;
  SendBuffer out(c);
  int rc = encodeBatch(c, count, procedures, args, firstId, &out.bytes);
  if (rc != VYNC_OK) return rc;
  rc = flushOutbox(c, deadline);
  if (rc == VYNC_OK) rc = writeAll(c, out.bytes, deadline);
  for (int i = 0; i < count && (rc == VYNC_OK || rc == VYNC_REMOTE_ERROR); ++i) {
    int one = awaitReply(c, firstId + static_cast<uint32_t>(i), deadline, results ? &results[i] : nullptr);
    if (one != VYNC_OK && (rc == VYNC_OK || one != VYNC_REMOTE_ERROR)) rc = one;
  }
  if (rc != VYNC_CONN_LOST) drainBuffered(c);
  return rc;
}

int vyncDefineCallback(VyncClient *c, const char *name, VyncClientProc fn, void *data) {
  if (!c || !name || !*name || !fn) return VYNC_BAD_ARGS;
  c->procs[name] = VyncClient::Proc{fn, data};
  return VYNC_OK;
}

int vyncFileno(VyncClient *c) {
  if (!c) return -1;
  int wake = connectWakeFd(c);
  return wake >= 0 ? wake : c->fd;
}

int vyncPending(VyncClient *c) { return c ? static_cast<int>(c->pending.size() + c->answers.size()) : 0; }

int vyncClientId(VyncClient *c) { return c ? c->id : 0; }

const char *vyncErrorText(VyncClient *c) { return c ? c->error.c_str() : tLastConnectError.c_str(); }

int vyncDispatch(VyncClient *c, int timeoutMs) {
  if (!c || c->disposed) return VYNC_BAD_ARGS;
  int rc = VYNC_OK;
  if (c->pending.empty() && c->answers.empty() && !c->lost && !c->connecting) {
    rc = readSome(c, deadlineAfter(timeoutMs < 0 ? -1 : timeoutMs));
    if (rc == VYNC_TIMEOUT) rc = VYNC_OK;
  }
  int step = stepClient(c);  // c may be gone after this
  return step != VYNC_OK ? step : rc;
}

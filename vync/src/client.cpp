// SPDX-License-Identifier: MIT
// Client side: connect through the name server (or directly), blocking
// calls with a time limit, one-way calls and call-backs.
#include "auth.h"
#include "clientState.h"
#include "clock.h"
#include "grownRecord.h"
#include "names.h"
#include "nscpattern.h"
#include "programs.h"
#include "wire.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

using namespace vynClient;

namespace {

constexpr int kDefaultTimeoutMs = 10000;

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

namespace {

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

}  // namespace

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

int connectSocket(VyncClient *c, const char *host, int port, int64_t deadline) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found)
    return fail(c, VYNC_NOT_FOUND, "unknown host %s", host);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (fd < 0) return fail(c, VYNC_REFUSED, "no socket: %s", strerror(errno));
  c->fd = fd;
  if (rc != 0 && errno != EINPROGRESS)
    return fail(c, VYNC_REFUSED, "connect to %s:%d: %s", host, port, strerror(errno));
  if (rc != 0) {
    if (waitFor(c, POLLOUT, deadline) == VYNC_TIMEOUT)
      return fail(c, VYNC_TIMEOUT, "connect to %s:%d timed out", host, port);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return fail(c, VYNC_REFUSED, "connect to %s:%d: %s", host, port, strerror(err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Connected: blocking from now on, so that waiting for a reply is one
  // receive (readSome); sends and other receives never wait (MSG_DONTWAIT).
  int mode = fcntl(fd, F_GETFL);
  if (mode >= 0) fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
  return VYNC_OK;
}

const char *programName() {
  static const std::string name = [] {
    const std::string &path = vynProgramPath();
    return path.empty() ? std::string("unknown") : path.substr(path.rfind('/') + 1);
  }();
  return name.c_str();
}

// With a token the service must prove it knows it before anything else is
// sent; only then does the client send its own proof. The token itself
// never leaves this process.
int proveToken(VyncClient *c, const std::string &token, const std::string &clientNonce,
               const VynFrame &challenge, const char *target, int64_t deadline, VynFrame *answer) {
  if (challenge.kind == VYN_FRAME_WELCOME)
    return fail(c, VYNC_REFUSED,
                "refused: the service at %s asks for no access token, so it cannot prove "
                "it knows ours; nothing was sent to it",
                target);
  if (challenge.kind != VYN_FRAME_CHALLENGE)
    return fail(c, VYNC_CONN_LOST, "unexpected answer to the greeting");
  std::string endpoint = vynAuthEndpoint(c->fd, false);
  std::string expected = vynAuthProof(VynAuthSide::server, token, clientNonce, challenge.token, endpoint);
  if (challenge.token.size() != kAuthNonceBytes || !vynAuthSameProof(expected, challenge.proof))
    return fail(c, VYNC_REFUSED,
                "refused: the service at %s did not prove it knows the access token (a "
                "stand-in, or another token); nothing was sent to it",
                target);
  VynFrame proof;
  proof.kind = VYN_FRAME_PROOF;
  proof.proof = vynAuthProof(VynAuthSide::client, token, clientNonce, challenge.token, endpoint);
  std::string bytes;
  vynEncodeFrame(proof, &bytes);
  int rc = writeAll(c, bytes, deadline);
  return rc == VYNC_OK ? nextFrame(c, answer, deadline, false) : rc;
}

int greet(VyncClient *c, const VyncConnectOptions *o, const char *target, int64_t deadline) {
  VynFrame hello;
  hello.kind = VYN_FRAME_HELLO;
  hello.version = VYN_PROTOCOL_VERSION;
  hello.name = o && o->session ? o->session : vynDefaultSessionName();
  hello.tool = o && o->toolName ? o->toolName : programName();
  hello.host = vynHostName();
  hello.number = getpid();
  const char *setToken = o && o->token ? o->token : getenv("ZEL_VYNC_TOKEN");
  std::string token = setToken ? setToken : "";
  std::string clientNonce;
  if (!token.empty()) {
    if (!vynAuthNonce(&clientNonce))
      return fail(c, VYNC_REFUSED, "no random bytes for the greeting's challenge");
    hello.token = vynAuthChallenge(clientNonce);
  }
  std::string bytes;
  vynEncodeFrame(hello, &bytes);
  int rc = writeAll(c, bytes, deadline);
  VynFrame first, second;
  VynFrame *answer = &first;
  if (rc == VYNC_OK) rc = nextFrame(c, &first, deadline, false);
  if (rc == VYNC_OK && !token.empty() && first.kind != VYN_FRAME_REFUSE) {
    answer = &second;
    rc = proveToken(c, token, clientNonce, first, target, deadline, &second);
  }
  if (rc == VYNC_TIMEOUT) return fail(c, VYNC_TIMEOUT, "no answer to the greeting");
  if (rc != VYNC_OK) return rc;
  if (answer->kind == VYN_FRAME_REFUSE) return fail(c, VYNC_REFUSED, "refused: %s", answer->name.c_str());
  if (answer->kind != VYN_FRAME_WELCOME)
    return fail(c, VYNC_CONN_LOST, "unexpected answer to the greeting");
  c->id = answer->number;
  return VYNC_OK;
}

int connectTimeout(const VyncConnectOptions *o) {
  return o && o->connectTimeoutMs > 0 ? o->connectTimeoutMs : kDefaultTimeoutMs;
}

bool trustOtherUsers() {
  const char *set = getenv("ZEL_VYNC_TRUST_OTHER_USERS");
  return set && strcmp(set, "1") == 0;
}

// Without a token nothing proves who serves a port: on this host the
// kernel can tell, and the data of this user goes to no other user's
// service unless ZEL_VYNC_TRUST_OTHER_USERS=1 says so.
int checkOwner(VyncClient *c, const VyncConnectOptions *o, const char *target) {
  const char *token = o && o->token ? o->token : getenv("ZEL_VYNC_TOKEN");
  if ((token && *token) || trustOtherUsers()) return VYNC_OK;
  unsigned uid = 0;
  VynPeerOwner owner = vynPeerOwner(c->fd, &uid);
  if (owner == VynPeerOwner::elsewhere || (owner == VynPeerOwner::found && uid == geteuid()))
    return VYNC_OK;
  if (owner == VynPeerOwner::unknown)
    return fail(c, VYNC_REFUSED,
                "refused: cannot tell which user serves %s; nothing was sent to it "
                "(ZEL_VYNC_TRUST_OTHER_USERS=1 or an access token allows it)",
                target);
  return fail(c, VYNC_REFUSED,
              "refused: the service at %s belongs to another user (uid %u); nothing was sent to it "
              "(ZEL_VYNC_TRUST_OTHER_USERS=1 or an access token allows it)",
              target, uid);
}

int openClient(VyncClient *c, const char *host, int port, const VyncConnectOptions *o, int64_t deadline) {
  c->sendTimeoutMs = connectTimeout(o);
  int rc = connectSocket(c, host, port, deadline);
  std::string target = std::string(host) + ":" + std::to_string(port);
  if (rc == VYNC_OK) rc = checkOwner(c, o, target.c_str());
  return rc == VYNC_OK ? greet(c, o, target.c_str(), deadline) : rc;
}

}  // namespace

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

namespace {

// A greeting that does not come within this is given up for a fresh
// look-up (then twice as long): a stand-in that accepts and never answers
// holds the export only until the rightful server exports itself again.
constexpr int kFirstGreetingMs = 2000;

// Whether the name server answers a request that needs no probe: a
// look-up that timed out then waited on a probe, not on the name server.
bool nameServerAnswers(NscEndpoint ep) {
  ep.timeoutMs = 1000;
  std::string version;
  return nscServerVersion(ep, &version) == NSC_OK;
}

// Looks up and connects within the deadline; *lookup gets the name
// server's status of the last look-up.
int lookupAndConnect(VyncClient *c, const NscQuery &q, const VyncConnectOptions *o, int64_t deadline,
                     int *lookup) {
  // The name server would only answer that nothing matches, and a program
  // started on that word would be a second one.
  if (const char *why = nscPatternFault(q.svvPattern)) {
    *lookup = NSC_BAD_ARGUMENT;
    return fail(c, VYNC_BAD_ARGS, "bad version pattern '%s': %s", q.svvPattern.c_str(), why);
  }
  int attemptMs = kFirstGreetingMs;
  int rc = VYNC_TIMEOUT;
  for (;;) {
    NscEndpoint ep = vynNameServer();
    int left = msLeft(deadline);
    // Out of time: the last attempt's reason (a greeting that did not come).
    if (left == 0) return c->error.empty() ? fail(c, rc, "no answer within the time limit") : rc;
    ep.timeoutMs = std::min(ep.timeoutMs, left);
    NscTuple t;
    int status = nscFindService(ep, q, NSC_LOOKUP_CHECK_PORT | NSC_LOOKUP_ADDR, &t);
    *lookup = status;
    if (status == NSC_TIMED_OUT && nameServerAnswers(ep))
      return fail(c, VYNC_TIMEOUT,
                  "the name server at %s (port %u) answered no look-up of %s/%s within %d ms (it may be "
                  "probing a host that does not answer)",
                  ep.host.c_str(), ep.port, q.tln.c_str(), q.svn.c_str(), ep.timeoutMs);
    if (status != NSC_OK) {
      if (vynNameServerDown(status) && vynRemote(ep))
        return fail(c, VYNC_NOT_FOUND, "%s", vynNoNameServer(ep, status).c_str());
      if (vynNameServerDown(status))
        return fail(c, VYNC_NOT_FOUND, "no name server answers (%s)", nscStatusText(status));
      return fail(c, VYNC_NOT_FOUND, "no live export of %s/%s matching '%s' in session %s", q.tln.c_str(),
                  q.svn.c_str(), q.svvPattern.c_str(), q.ssn.c_str());
    }
    // This machine's own services are reached over loopback.
    std::string hosts[3] = {t.svh == vynHostName() ? "127.0.0.1" : "", t.hostAddr, t.svh};
    int64_t attemptEnd = std::min(deadline, vynNowMs() + attemptMs);
    rc = VYNC_REFUSED;
    for (const std::string &h : hosts) {
      if (h.empty() || (h == t.svh && h == t.hostAddr)) continue;
      closeSocket(c);
      rc = openClient(c, h.c_str(), t.port, o, attemptEnd);
      bool greetingRefused = rc == VYNC_REFUSED && c->error.rfind("refused:", 0) == 0;
      if (rc == VYNC_OK || greetingRefused || rc == VYNC_TIMEOUT) break;
    }
    if (rc != VYNC_TIMEOUT) return rc;
    closeSocket(c);
    attemptMs *= 2;
  }
}

}  // namespace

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

namespace {

// Hands a connected client out, or on failure keeps its reason for
// vyncErrorText(nullptr) and frees it.
int finishConnect(VyncClient *c, int rc, const char *target, VyncClient **out) {
  if (rc == VYNC_OK) {
    *out = c;
    return VYNC_OK;
  }
  vynTrace(1, "connect to %s: %s", target, c->error.c_str());
  tLastConnectError = c->error;
  vyncDisconnect(c);
  return rc;
}

}  // namespace

namespace vynClient {

bool readConnectOptions(const VyncConnectOptions *given, VyncConnectOptions *out) {
  constexpr size_t kFirst = GROWN_RECORD_FIRST(VyncConnectOptions, connectTimeoutMs);
  if (given == nullptr) {
    *out = VyncConnectOptions{};
    out->size = sizeof *out;
    return true;
  }
  return grownRecord::read(given, kFirst, out);
}

}  // namespace vynClient

int vyncConnectOptionsInit(VyncConnectOptions *options, size_t size) {
  constexpr size_t kFirst = GROWN_RECORD_FIRST(VyncConnectOptions, connectTimeoutMs);
  VyncConnectOptions defaults{};
  defaults.startTimeoutMs = kDefaultTimeoutMs;
  defaults.connectTimeoutMs = kDefaultTimeoutMs;
  return grownRecord::init(options, size, kFirst, defaults) ? VYNC_OK : VYNC_BAD_ARGS;
}

int vyncConnectTo(VyncClient **out, const char *host, int port, const VyncConnectOptions *given) {
  if (!out) return VYNC_BAD_ARGS;
  *out = nullptr;
  VyncConnectOptions read;
  if (!host || port <= 0 || port > 65535 || !readConnectOptions(given, &read)) return VYNC_BAD_ARGS;
  const VyncConnectOptions *options = &read;
  auto *c = new VyncClient;
  int rc = openClient(c, host, port, options, deadlineAfter(connectTimeout(options)));
  return finishConnect(c, rc, (std::string(host) + ":" + std::to_string(port)).c_str(), out);
}

int vyncConnect(VyncClient **out, const char *tool, const char *service, const char *versionPattern,
                const VyncConnectOptions *given) {
  if (!out) return VYNC_BAD_ARGS;
  *out = nullptr;
  VyncConnectOptions read;
  if (!tool || !service || !versionPattern || !readConnectOptions(given, &read)) return VYNC_BAD_ARGS;
  const VyncConnectOptions *options = &read;
  auto *c = new VyncClient;
  NscQuery q{options && options->session ? options->session : vynDefaultSessionName(), tool, service,
             versionPattern};
  int lookup;
  int rc = lookupAndConnect(c, q, options, deadlineAfter(connectTimeout(options)), &lookup);
  bool start = options && options->startProgram;
  // Nobody listens on the name server's port: start one and ask it (only
  // on this host; one on another host is the network's to run).
  if (start && (lookup == NSC_REFUSED || lookup == NSC_CONNECT_FAILED) && !vynNameServerRemote()) {
    std::string error;
    if (vynEnsureNameServer(&error))
      rc = lookupAndConnect(c, q, options, deadlineAfter(connectTimeout(options)), &lookup);
  }
  // Only the name server's word that nothing is exported starts a program:
  // after a time-out or a broken answer the service may be running, and a
  // second one would split its clients. The started program may find the
  // running one and end; whichever exports is the one waited for.
  if (start && lookup == NSC_NOT_FOUND) {
    std::string error;
    if (!vynStartProgram(options->startProgram, &error)) {
      rc = fail(c, VYNC_NOT_FOUND, "%s", error.c_str());
    } else {
      int wait = options->startTimeoutMs > 0 ? options->startTimeoutMs : kDefaultTimeoutMs;
      int64_t deadline = vynNowMs() + wait;
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rc = lookupAndConnect(c, q, options, deadlineAfter(connectTimeout(options)), &lookup);
      } while (lookup != NSC_OK && vynNowMs() < deadline);
      if (lookup != NSC_OK)
        rc = fail(c, VYNC_TIMEOUT, "%s started, but %s/%s was not exported within %d ms",
                  options->startProgram, tool, service, wait);
    }
  }
  return finishConnect(c, rc, (std::string(tool) + "/" + service).c_str(), out);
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

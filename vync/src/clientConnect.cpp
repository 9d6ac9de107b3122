// SPDX-License-Identifier: MIT
// Client side, the connect: a look-up through the name server (or a host
// and port), the socket, the owner check and the greeting.
#include "auth.h"
#include "clientState.h"
#include "clock.h"
#include "grownRecord.h"
#include "names.h"
#include "nscpattern.h"
#include "programs.h"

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
#include <cstring>
#include <thread>

using namespace vynClient;

namespace {

constexpr int kDefaultTimeoutMs = 10000;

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

// The access token the connect uses: its option, else ZEL_VYNC_TOKEN.
const char *accessToken(const VyncConnectOptions *o) {
  return o && o->token ? o->token : getenv("ZEL_VYNC_TOKEN");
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
  const char *setToken = accessToken(o);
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
  const char *token = accessToken(o);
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

// Hands a connected client out, or on failure keeps its reason for
// vyncErrorText(nullptr) and frees it.
int finishConnect(VyncClient *c, int rc, const char *target, VyncClient **out) {
  if (rc == VYNC_OK) {
    *out = c;
    return VYNC_OK;
  }
  vynTrace(1, "connect to %s: %s", target, c->error.c_str());
  setConnectError(c->error);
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

// SPDX-License-Identifier: MIT
#include "nsclientpp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "nscimpl.h"
#include "nscwire.h"
#include "ownHost.h"

using namespace nscwire;

namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point at;
  explicit Deadline(int ms) : at(Clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left for poll(), rounded up so a wait never ends early.
  int left() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now()).count();
    if (us <= 0) return 0;
    return us / 1000 >= INT_MAX ? INT_MAX : int((us + 999) / 1000);
  }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Waits for `events` on fd: NSC_OK, NSC_TIMED_OUT or NSC_IO_ERROR.
int waitFor(int fd, short events, const Deadline &deadline) {
  for (;;) {
    int ms = deadline.left();
    if (ms == 0) return NSC_TIMED_OUT;
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return NSC_OK;
    if (n == 0) continue;  // re-check the clock
    if (errno != EINTR) return NSC_IO_ERROR;
  }
}

// The IPv4 addresses of a host name, looked up on a thread of its own so
// that the wait ends with the deadline: a resolver that does not answer (an
// unreachable DNS server) must not hold a call past its time limit. A
// look-up given up finishes on its thread, which owns what it needs.
// NSC_RESOLVE_FAILED, NSC_TIMED_OUT or NSC_OK with at least one address.
int lookUp(const std::string &host, const Deadline *deadline, std::vector<in_addr> *out) {
  struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::vector<in_addr> found;
  };
  auto job = std::make_shared<Lookup>();
  auto run = [job, host] {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::lock_guard<std::mutex> guard(job->lock);
    for (addrinfo *a = rc == 0 ? res : nullptr; a != nullptr; a = a->ai_next)
      job->found.push_back(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
    if (res != nullptr) freeaddrinfo(res);
    job->finished = true;
    job->done.notify_all();
  };
  if (deadline == nullptr) {
    run();
  } else {
    try {
      std::thread(run).detach();
    } catch (const std::system_error &) {
      run();  // no thread to spare: wait as before
    }
  }
  std::unique_lock<std::mutex> guard(job->lock);
  if (deadline != nullptr && !job->done.wait_until(guard, deadline->at, [&] { return job->finished; }))
    return NSC_TIMED_OUT;
  if (job->found.empty()) return NSC_RESOLVE_FAILED;
  *out = job->found;
  return NSC_OK;
}

// The first IPv4 address of host, a dotted address or a name.
int resolve(const std::string &host, sockaddr_in *addr, const Deadline *deadline = nullptr) {
  if (host.empty() || host.find('\0') != std::string::npos) return NSC_BAD_ARGUMENT;
  if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1) return NSC_OK;
  std::vector<in_addr> found;
  int rc = lookUp(host, deadline, &found);
  if (rc == NSC_OK) addr->sin_addr = found[0];
  return rc;
}

int connectErrno(int err) { return err == ECONNREFUSED ? NSC_REFUSED : NSC_CONNECT_FAILED; }

// Opens a non-blocking connection to the endpoint within the deadline.
int openConnection(const NscEndpoint &ep, const Deadline &deadline, int *fdOut) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep.port);
  int rc = resolve(ep.host, &addr, &deadline);
  if (rc != NSC_OK) return rc;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NSC_CONNECT_FAILED;
  *fdOut = fd;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return NSC_OK;
  if (errno != EINPROGRESS) return connectErrno(errno);
  rc = waitFor(fd, POLLOUT, deadline);
  if (rc != NSC_OK) return rc;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return NSC_CONNECT_FAILED;
  return err == 0 ? NSC_OK : connectErrno(err);
}

int sendAll(int fd, const std::vector<uint8_t> &msg, const Deadline &deadline) {
  size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int rc = waitFor(fd, POLLOUT, deadline);
      if (rc != NSC_OK) return rc;
    } else if (n < 0 && errno != EINTR) {
      return NSC_IO_ERROR;
    }
  }
  return NSC_OK;
}

// Reads exactly `size` bytes; NSC_SHORT_REPLY when the peer closes first.
int recvExact(int fd, uint8_t *buf, size_t size, const Deadline &deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, buf + done, size - done, 0);
    if (n > 0) {
      done += size_t(n);
    } else if (n == 0) {
      return NSC_SHORT_REPLY;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int rc = waitFor(fd, POLLIN, deadline);
      if (rc != NSC_OK) return rc;
    } else if (errno != EINTR) {
      return errno == ECONNRESET ? NSC_SHORT_REPLY : NSC_IO_ERROR;
    }
  }
  return NSC_OK;
}

// Connects and sends one request.
int sendRequest(const NscEndpoint &ep, const std::vector<uint8_t> &msg, const Deadline &deadline,
                Fd *conn) {
  if (ep.timeoutMs <= 0) return NSC_BAD_ARGUMENT;
  int fd = -1;
  int rc = openConnection(ep, deadline, &fd);
  conn->reset(fd);
  return rc != NSC_OK ? rc : sendAll(fd, msg, deadline);
}

// A request without a reply: done once the server closes the connection.
// The only answer it may send first is a registration's refusal.
int call(const NscEndpoint &ep, int built, const std::vector<uint8_t> &msg) {
  if (built != NSC_OK) return built;
  Deadline deadline(ep.timeoutMs);
  Fd conn;
  int rc = sendRequest(ep, msg, deadline, &conn);
  if (rc != NSC_OK) return rc;
  uint8_t header[NSP_HEADER_SIZE];
  rc = recvExact(conn.get(), header, 1, deadline);
  if (rc == NSC_SHORT_REPLY) return NSC_OK;  // the orderly close we wait for
  if (rc == NSC_OK) rc = recvExact(conn.get(), header + 1, sizeof header - 1, deadline);
  if (rc != NSC_OK) return rc == NSC_SHORT_REPLY ? NSC_BAD_REPLY : rc;
  uint32_t length = getWord(header + 4);
  if ((getWord(header) & 0xFFFF) != NSP_REP_REFUSED || length > kMaxRefusalBody) return NSC_BAD_REPLY;
  std::vector<uint8_t> body(length);
  rc = recvExact(conn.get(), body.data(), length, deadline);
  return rc == NSC_OK ? decodeRefusal(body.data(), body.size()) : rc;
}

// A request with a reply of type `type`: the body lands in *body.
int callWithReply(const NscEndpoint &ep, int built, const std::vector<uint8_t> &msg, uint16_t type,
                  std::vector<uint8_t> *body) {
  if (built != NSC_OK) return built;
  Deadline deadline(ep.timeoutMs);
  Fd conn;
  int rc = sendRequest(ep, msg, deadline, &conn);
  uint8_t header[NSP_HEADER_SIZE];
  if (rc == NSC_OK) rc = recvExact(conn.get(), header, sizeof header, deadline);
  if (rc != NSC_OK) return rc;
  uint32_t length = getWord(header + 4);
  if ((getWord(header) & 0xFFFF) != type || length > kMaxReplyBody) return NSC_BAD_REPLY;
  body->resize(length);
  return recvExact(conn.get(), body->data(), length, deadline);
}

}  // namespace

const char *nscStatusText(int status) {
  switch (status) {
    case NSC_OK: return "ok";
    case NSC_NOT_FOUND: return "not found";
    case NSC_BAD_ARGUMENT: return "bad argument";
    case NSC_TOO_LARGE: return "request exceeds 4096 bytes";
    case NSC_RESOLVE_FAILED: return "unknown host";
    case NSC_REFUSED: return "connection refused (no name server?)";
    case NSC_CONNECT_FAILED: return "cannot connect";
    case NSC_TIMED_OUT: return "timed out";
    case NSC_IO_ERROR: return "I/O error";
    case NSC_SHORT_REPLY: return "short reply";
    case NSC_BAD_REPLY: return "malformed reply";
    case NSC_NO_MEMORY: return "out of memory";
    case NSC_REGISTRY_FULL: return "refused: the name server's registry is full";
    case NSC_SHARE_USED_UP: return "refused: this address holds its share of the name server's registry";
    default: return "unknown status";
  }
}

NscState &nscState() {
  static NscState state;
  return state;
}

namespace nscimpl {

int exportService(const NscEndpoint &ep, const NscTuple &service) {
  std::vector<uint8_t> msg;
  int built = buildExport(service, &msg);
  return call(ep, built, msg);
}

int requestNotify(const NscEndpoint &ep, const NscTuple &interest) {
  std::vector<uint8_t> msg;
  int built = buildNotify(interest, &msg);
  return call(ep, built, msg);
}

int withdrawPort(const NscEndpoint &ep, const std::string &svh, uint16_t port) {
  std::vector<uint8_t> msg;
  int built = buildUnexport(svh, port, &msg);
  return call(ep, built, msg);
}

int withdrawProcess(const NscEndpoint &ep, const std::string &svh, int32_t pid) {
  std::vector<uint8_t> msg;
  int built = buildServerExit(svh, pid, &msg);
  return call(ep, built, msg);
}

int findService(const NscEndpoint &ep, const NscQuery &query, unsigned flags, NscTuple *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  std::vector<uint8_t> msg, body;
  int built = buildLookup(query, flags, &msg);
  int rc = callWithReply(ep, built, msg, NSP_REP_INFO, &body);
  if (rc != NSC_OK) return rc;
  return decodeLookup(body.data(), body.size(), query, flags & NSC_LOOKUP_ADDR, out);
}

namespace {

int listCall(const NscEndpoint &ep, uint16_t req, uint16_t rep, std::vector<NscTuple> *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  std::vector<uint8_t> body;
  int rc = callWithReply(ep, NSC_OK, buildEmpty(req), rep, &body);
  return rc != NSC_OK ? rc : decodeList(body.data(), body.size(), out);
}

}  // namespace

int listServices(const NscEndpoint &ep, std::vector<NscTuple> *out) {
  return listCall(ep, NSP_REQ_LIST_TUPLES, NSP_REP_LIST_TUPLES, out);
}

int listNotifyRequests(const NscEndpoint &ep, std::vector<NscTuple> *out) {
  return listCall(ep, NSP_REQ_LIST_INTERESTS, NSP_REP_LIST_INTERESTS, out);
}

int serverVersion(const NscEndpoint &ep, std::string *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  std::vector<uint8_t> body;
  int rc = callWithReply(ep, NSC_OK, buildEmpty(NSP_REQ_VERSION), NSP_REP_INFO, &body);
  return rc != NSC_OK ? rc : decodeVersion(body.data(), body.size(), out);
}

int serverStats(const NscEndpoint &ep, std::string *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  std::vector<uint8_t> body;
  int rc = callWithReply(ep, NSC_OK, buildEmpty(NSP_REQ_STATS), NSP_REP_STATS, &body);
  return rc != NSC_OK ? rc : decodeVersion(body.data(), body.size(), out);
}

int serverInfo(const NscEndpoint &ep, const std::string &path) {
  std::vector<uint8_t> msg;
  int built = buildInfo(path, &msg);
  return call(ep, built, msg);
}

int serverDebug(const NscEndpoint &ep, int level) {
  std::vector<uint8_t> msg;
  int built = buildDebug(level, &msg);
  return call(ep, built, msg);
}

int serverEcho(const NscEndpoint &ep, const std::vector<int32_t> &words, std::vector<int32_t> *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  std::vector<uint8_t> msg;
  int rc = buildIoTest(words, &msg);
  if (rc != NSC_OK) return rc;
  Deadline deadline(ep.timeoutMs);
  Fd conn;
  rc = sendRequest(ep, msg, deadline, &conn);
  // The echo carries no header values: 8 zero bytes, then the words.
  std::vector<uint8_t> reply(NSP_HEADER_SIZE + 4 * words.size());
  if (rc == NSC_OK) rc = recvExact(conn.get(), reply.data(), reply.size(), deadline);
  if (rc != NSC_OK) return rc;
  if (getWord(&reply[0]) != 0 || getWord(&reply[4]) != 0) return NSC_BAD_REPLY;
  out->clear();
  for (size_t at = NSP_HEADER_SIZE; at < reply.size(); at += 4) {
    out->push_back(int32_t(getWord(&reply[at])));
  }
  return NSC_OK;
}

int stopServer(const NscEndpoint &ep) { return call(ep, NSC_OK, buildEmpty(NSP_REQ_DIE)); }

int hostName(std::string *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return NSC_IO_ERROR;
  *out = name;
  return NSC_OK;
}

namespace {

bool resolves(const std::string &name) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  freeaddrinfo(res);
  return true;
}

std::string chooseLocalAddress() {
  std::string name;
  // A name that resolves to nothing (containers, renamed machines) cannot
  // reach this host from elsewhere either, so loopback serves best.
  bool named = hostName(&name) == NSC_OK && !name.empty() && resolves(name);
  in_addr chosen;
  chosen.s_addr = ownHostByInterfaces(!named);
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  inet_ntop(AF_INET, &chosen, text, sizeof text);
  std::string found = text;
  if (!named) {
    fprintf(stderr, "warning: this host's name %s does not resolve; its own entries use address %s\n",
            name.empty() ? "(unreadable)" : name.c_str(), found.c_str());
  }
  return found;
}

}  // namespace

int hostAddress(std::string *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  NscState &st = nscState();
  std::call_once(st.addressChosen, [&st] { st.address = chooseLocalAddress(); });
  *out = st.address;
  return NSC_OK;
}

namespace {

// Every IPv4 address of `name` (a dotted address is its own); none when
// the resolver does not answer within a few seconds.
std::vector<in_addr> addressesOf(const std::string &name) {
  in_addr one;
  if (inet_pton(AF_INET, name.c_str(), &one) == 1) return {one};
  std::vector<in_addr> out;
  Deadline deadline(3000);
  lookUp(name, &deadline, &out);
  return out;
}

bool sameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string trimmed(const std::string &text) {
  size_t start = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

}  // namespace

bool isThisHost(const std::string &name) {
  std::string host = trimmed(name);
  if (host.empty()) return true;
  // Asked on every call that takes the default server: the answer for the
  // last name is kept, as resolving it may take a while.
  NscState &st = nscState();
  {
    std::lock_guard<std::mutex> guard(st.hostLock);
    if (!st.lastHost.empty() && st.lastHost == host) return st.lastAnswer;
  }
  std::string own;
  bool here = hostName(&own) == NSC_OK && sameName(own, host);
  for (const in_addr &a : here ? std::vector<in_addr>() : addressesOf(host))
    here = here || ownHostIsLocal(a.s_addr);
  std::lock_guard<std::mutex> guard(st.hostLock);
  st.lastHost = host;
  st.lastAnswer = here;
  return here;
}

std::string defaultHost() {
  const char *set = getenv("ZEL_NS_HOST");
  std::string host = trimmed(set ? set : "");
  return isThisHost(host) ? "127.0.0.1" : host;
}

int routeAddress(const std::string &host, std::string *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(NSC_DEFAULT_PORT);
  int rc = resolve(host, &to);
  if (rc != NSC_OK) return rc;
  // Connecting a datagram socket sends nothing; it only picks the route.
  Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in from = {};
  socklen_t len = sizeof from;
  if (udp.get() < 0 || connect(udp.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      getsockname(udp.get(), reinterpret_cast<sockaddr *>(&from), &len) != 0)
    return NSC_CONNECT_FAILED;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) return NSC_CONNECT_FAILED;
  *out = text;
  return NSC_OK;
}

// ---- Waiting for a notification ----

int listen(uint16_t port, int *fdOut, uint16_t *boundPort) {
  if (fdOut == nullptr) return NSC_BAD_ARGUMENT;
  Fd l(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (l.get() < 0) return NSC_IO_ERROR;
  int one = 1;
  setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (bind(l.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(l.get(), 16) != 0 ||
      getsockname(l.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return NSC_IO_ERROR;
  }
  if (boundPort) *boundPort = ntohs(addr.sin_port);
  *fdOut = l.release();
  return NSC_OK;
}

namespace {

// An accepted connection that has not delivered its whole word yet.
struct Pending {
  explicit Pending(int fd) : conn(fd) {}
  Fd conn;
  uint8_t bytes[4] = {};
  size_t got = 0;
};

// A silent peer must not hold up the others, so this many are read at once.
constexpr size_t kMaxPending = 64;

// Reads what `p` has sent: 1 when its word is complete, 0 to keep waiting
// for it, -1 when it closed or failed first.
int readPending(Pending &p) {
  ssize_t n = recv(p.conn.get(), p.bytes + p.got, sizeof p.bytes - p.got, 0);
  if (n > 0) {
    p.got += size_t(n);
    return p.got == sizeof p.bytes ? 1 : 0;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// Accepts what is waiting; with a sender address (host order, 0 for any)
// connections from elsewhere are closed at once.
void acceptAll(int listenFd, uint32_t sender, std::vector<std::unique_ptr<Pending>> *pending) {
  for (;;) {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (sender != 0 && !peerMatches(ntohl(peer.sin_addr.s_addr), sender)) {
      close(fd);
      continue;
    }
    if (pending->size() == kMaxPending) pending->erase(pending->begin());
    pending->push_back(std::make_unique<Pending>(fd));
  }
}

// Waits for a word that `accept` takes; the others are read and dropped.
template <typename Accept>
int awaitWord(int listenFd, int timeoutMs, Accept accept, uint32_t *word, const std::string &sender) {
  if (word == nullptr || listenFd < 0 || timeoutMs < 0) return NSC_BAD_ARGUMENT;
  uint32_t senderAddr = 0;
  if (!sender.empty()) {
    sockaddr_in addr = {};
    int rc = resolve(sender, &addr);
    if (rc != NSC_OK) return rc;
    senderAddr = ntohl(addr.sin_addr.s_addr);
  }
  Deadline deadline(timeoutMs);
  std::vector<std::unique_ptr<Pending>> pending;
  for (;;) {
    // Connections in the order they were accepted, then the listener.
    for (size_t i = 0; i < pending.size();) {
      int rc = readPending(*pending[i]);
      uint32_t value = rc == 1 ? getWord(pending[i]->bytes) : 0;
      if (rc == 1 && accept(value)) {
        *word = value;
        return NSC_OK;
      }
      if (rc == 0) {
        ++i;
      } else {
        pending.erase(pending.begin() + long(i));
      }
    }
    acceptAll(listenFd, senderAddr, &pending);
    std::vector<pollfd> fds = {{listenFd, POLLIN, 0}};
    for (auto &p : pending) fds.push_back({p->conn.get(), POLLIN, 0});
    int ms = deadline.left();
    if (ms == 0) return NSC_NOT_FOUND;
    if (poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return NSC_IO_ERROR;
  }
}

}  // namespace

int awaitNotification(int listenFd, int timeoutMs, bool skipProbes, uint32_t *word,
                      const std::string &sender) {
  return awaitWord(
      listenFd, timeoutMs, [skipProbes](uint32_t w) { return !(skipProbes && w == NSP_PROBE_WORD); }, word,
      sender);
}

int awaitExactWord(int listenFd, int timeoutMs, uint32_t expected, const std::string &sender) {
  uint32_t word = 0;
  return awaitWord(
      listenFd, timeoutMs, [expected](uint32_t w) { return w == expected; }, &word, sender);
}

}  // namespace nscimpl

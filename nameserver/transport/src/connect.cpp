// SPDX-License-Identifier: MIT
// Outgoing connections with their retry rule, and host-name resolution with
// the local machine's own address chosen from its interfaces.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "ownHost.h"
#include "transportInternal.h"

namespace {

const char kTag[] = "smnConnect";
constexpr uint32_t kDefaultLimitMs = 30000;
constexpr int64_t kRetryPauseMs = 200;
// An attempt started at the deadline still gets this long, so that a
// refusal on a near host is told apart from silence.
constexpr int64_t kShortestAttemptMs = 100;

int64_t monotonicMs() { return smnMonotonicMs(); }

struct ConnectSettings {
  const Reporter *reporter;
  bool refusedIsFinal;
  bool hasDeadline;  // false: a single attempt
  int64_t deadlineMs;
  ConnectOptions options;
};

ConnectSettings readOptions(const ConnectOptions *options) {
  ConnectSettings s{nullptr, true, true, 0, {}};
  if (options != nullptr) s.options = *options;
  uint32_t flags = s.options.flags;
  if (flags & CONNECT_OPT_REPORTER) s.reporter = &options->reporter;
  if (flags & CONNECT_OPT_REFUSED_FINAL) s.refusedIsFinal = s.options.refusedIsFinal != 0;
  uint32_t limit = (flags & CONNECT_OPT_TIME_LIMIT) ? s.options.timeLimitMs : kDefaultLimitMs;
  s.hasDeadline = limit != 0;
  s.deadlineMs = monotonicMs() + int64_t(limit);
  return s;
}

// One connect, bounded by `timeoutMs` (negative: the system's own bound).
// Returns 0 or the error number.
int connectWithin(int sock, const sockaddr_in &target, int64_t timeoutMs) {
  smnSetNonBlocking(sock, true);  // the wait below bounds the attempt
  if (connect(sock, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  int64_t end = monotonicMs() + timeoutMs;
  pollfd watch{sock, POLLOUT, 0};
  for (;;) {
    int64_t left = end - monotonicMs();
    int wait = timeoutMs < 0 ? -1 : int(left < 0 ? 0 : left > INT32_MAX ? INT32_MAX : left);
    int ready = poll(&watch, 1, wait);
    if (ready > 0) break;
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0 && errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return smnHandshakeDone(error) ? 0 : error;
}

int64_t attemptBound(const ConnectSettings &s) {
  if (!s.hasDeadline) return -1;
  int64_t left = s.deadlineMs - monotonicMs();
  return left < kShortestAttemptMs ? kShortestAttemptMs : left;
}

int addressCount(const hostent *host) {
  int count = 0;
  while (host->h_addr_list[count] != nullptr) count++;
  return count;
}

uint32_t addressAt(const hostent *host, int index) {
  uint32_t address;
  memcpy(&address, host->h_addr_list[index], sizeof address);
  return address;
}

const hostent *lookUp(const char *name) {
  const hostent *host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
      host->h_addr_list[0] == nullptr)
    return nullptr;
  return host;
}

const hostent *lookUpSelf() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return nullptr;
  name[sizeof name - 1] = '\0';
  return lookUp(name);
}

// The first address of the machine's own entry that some interface holds.
uint32_t pickInterfaceAddress(const hostent *host) {
  for (int i = 0; host->h_addr_list[i] != nullptr; i++)
    if (ownHostHeldByAnInterface(addressAt(host, i))) return addressAt(host, i);
  return addressAt(host, 0);
}

bool localHostName() {
  SmnLocalHost &local = smnTransportState().local;
  if (local.nameKnown) return true;
  const hostent *host = lookUpSelf();
  if (host == nullptr) return false;
  local.name = host->h_name;
  local.nameKnown = true;
  if (!local.addressKnown && addressCount(host) == 1) {
    local.address = addressAt(host, 0);
    local.addressKnown = true;
  }
  return true;
}

bool localAddress(uint32_t *addressOut) {
  SmnLocalHost &local = smnTransportState().local;
  if (!local.addressKnown) {
    const hostent *host = lookUpSelf();
    if (host == nullptr) return false;
    local.address = addressCount(host) == 1 ? addressAt(host, 0) : pickInterfaceAddress(host);
    local.addressKnown = true;
  }
  *addressOut = local.address;
  return true;
}

// True for "localhost" and for the name the machine gives itself.
bool isOwnName(const char *name) {
  if (strcasecmp(name, "localhost") == 0) return true;
  char own[256];
  if (gethostname(own, sizeof own) != 0) return false;
  own[sizeof own - 1] = '\0';
  return own[0] != '\0' && strcasecmp(name, own) == 0;
}

// smnResolveHost, telling whether the own-name fall-back gave the answer.
int resolveHost(const char *hostName, uint32_t *addrOut, bool *byInterface) {
  *byInterface = false;
  smnSocketInit();
  if (hostName == nullptr) return -2;
  const hostent *host = lookUp(hostName);
  if (host == nullptr) {
    if (!isOwnName(hostName)) return -2;
    // This machine by its interfaces (containers, renamed machines): every
    // service listens on all interfaces, so loopback reaches it.
    *addrOut = ownHostByInterfaces(true);
    *byInterface = true;
    return 0;
  }
  *addrOut = addressAt(host, 0);
  if (addressCount(host) == 1) return 0;
  // Copied first: the local look-ups reuse the resolver's result record.
  std::string canonical = host->h_name;
  if (!localHostName()) return -2;
  if (strcasecmp(canonical.c_str(), smnTransportState().local.name.c_str()) != 0) return 0;
  return localAddress(addrOut) ? 0 : -2;
}

bool resolveTarget(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                   sockaddr_in *target) {
  target->sin_family = AF_INET;
  target->sin_port = htons(port);
  if (hostAddr != nullptr) {
    in_addr_t address = inet_addr(hostAddr);
    if (address == INADDR_NONE) {
      smnReportTo(kTag, reporter, 4, "Unable to get in_addr representation of IP address %s", hostAddr);
      return false;
    }
    target->sin_addr.s_addr = address;
    smnReportTo(kTag, reporter, 1, "Using service IP address %s, port:%hu", hostAddr, port);
    return true;
  }
  uint32_t address = 0;
  bool byInterface = false;
  if (resolveHost(hostName, &address, &byInterface) < 0) {
    smnReportTo(kTag, reporter, 4, "Unable to get in_addr representation of hostName %s",
                hostName != nullptr ? hostName : "");
    return false;
  }
  // The fall-back for an own name that does not resolve is reported once.
  bool &warned = smnTransportState().ownNameWarned;
  if (byInterface && reporter != nullptr && !warned) {
    warned = true;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    smnReportTo(kTag, reporter, 3,
                "This host's name %s does not resolve; its own entries are reached at interface address %s",
                hostName, text);
  }
  target->sin_addr.s_addr = address;
  smnReportTo(kTag, reporter, 1, "Using service hostname %s, port:%hu", hostName, port);
  return true;
}

}  // namespace

int64_t smnMonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool smnResolveTarget(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                      sockaddr_in *target) {
  return resolveTarget(port, hostAddr, hostName, reporter, target);
}

int smnResolveHost(const char *hostName, uint32_t *addrOut) {
  bool byInterface = false;
  return resolveHost(hostName, addrOut, &byInterface);
}

bool smnConnect(uint16_t port, const char *hostAddr, const char *hostName, const ConnectOptions *options,
                int *sockOut) {
  ConnectSettings s = readOptions(options);
  smnSocketInit();
  sockaddr_in target{};
  if (!resolveTarget(port, hostAddr, hostName, s.reporter, &target)) return false;
  uint32_t flags = s.options.flags;
  for (;;) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
      smnReportTo(kTag, s.reporter, 4, "Failed to create socket");
      return false;
    }
    smnApplyBufferSizes(sock, flags & CONNECT_OPT_RCVBUF, s.options.rcvBuf, flags & CONNECT_OPT_SNDBUF,
                        s.options.sndBuf);
    int error = connectWithin(sock, target, attemptBound(s));
    if (error == 0) {
      smnReportTo(kTag, s.reporter, 1, "connect(port:%hu) succeeded, returning sock %d", port, sock);
      smnSetNonBlocking(sock, (flags & CONNECT_OPT_NONBLOCK) && s.options.nonBlocking);
      *sockOut = sock;
      return true;
    }
    smnCloseSocket(sock);
    // Without a route to the network or host nothing changes within the
    // limit, so, like a final refusal, that ends the connect at once.
    bool unreachable = error == ENETUNREACH || error == EHOSTUNREACH;
    if ((error == ECONNREFUSED && s.refusedIsFinal) || unreachable) {
      smnReportTo(kTag, s.reporter, 4, "connect() failed: sockErrno(%d)", error);
      return false;
    }
    smnReportTo(kTag, s.reporter, 3, "connect() failed: sockErrno(%d)", error);
    int64_t left = s.deadlineMs - monotonicMs();
    if (!s.hasDeadline || left <= 0) break;
    smnSleep(uint32_t(left < kRetryPauseMs ? left : kRetryPauseMs));
  }
  smnReportTo(kTag, s.reporter, 1, "No more retries, returning failure");
  return false;
}

// SPDX-License-Identifier: MIT
// The module's state, reporting, socket-layer start-up, listeners and
// accepting.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "transportInternal.h"

namespace {

const Reporter *listenerReporter(const ListenerOptions *options) {
  return options != nullptr && (options->flags & LISTEN_OPT_REPORTER) ? &options->reporter : nullptr;
}

}  // namespace

TransportState &smnTransportState() {
  static TransportState state;
  return state;
}

void smnReportTo(const char *tag, const Reporter *reporter, int severity, const char *format, ...) {
  if (reporter == nullptr || reporter->callback == nullptr) return;
  char text[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  reporter->callback(tag, severity, text, reporter->userData);
}

const char *smnSeverityName(int severity) {
  static const char *const names[] = {"Debug", "Info", "Warn", "Error", "Fatal"};
  return severity >= 1 && severity <= 5 ? names[severity - 1] : "Unknown";
}

int smnSocketInit() {
  // The socket layer here needs no start-up; the state is kept for the contract.
  SmnSocketLayer &layer = smnTransportState().socketLayer;
  if (layer == SmnSocketLayer::notStarted) layer = SmnSocketLayer::started;
  return layer == SmnSocketLayer::started ? 0 : -1;
}

void smnCloseSocket(int sock) { close(sock); }

void smnSetNonBlocking(int sock, bool on) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  fcntl(sock, F_SETFL, flags);
}

void smnApplyBufferSizes(int sock, bool setRcv, int32_t rcvBuf, bool setSnd, int32_t sndBuf) {
  if (setRcv) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  if (setSnd) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof sndBuf);
}

bool smnMakeListener(const ListenerOptions *options, int *sockOut, uint16_t *portOut) {
  static const char tag[] = "smnMakeListener";
  ListenerOptions o{};
  if (options != nullptr) o = *options;
  const Reporter *reporter = listenerReporter(options);
  uint16_t port = (o.flags & LISTEN_OPT_PORT) ? o.port : 0;
  int backlog = (o.flags & LISTEN_OPT_BACKLOG) ? o.backlog : 5;

  smnSocketInit();
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    smnReportTo(tag, reporter, 4, "Failed to create socket");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (port != 0) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  smnApplyBufferSizes(sock, o.flags & LISTEN_OPT_RCVBUF, o.rcvBuf, o.flags & LISTEN_OPT_SNDBUF, o.sndBuf);
  if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    smnReportTo(tag, reporter, 4, "socket bind failed at port:%hu", port);
    smnCloseSocket(sock);
    return false;
  }
  if (port == 0) {
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      smnReportTo(tag, reporter, 4, "getsockname() failed");
      smnCloseSocket(sock);
      return false;
    }
    port = ntohs(address.sin_port);
  }
  if (listen(sock, backlog) != 0) {
    smnReportTo(tag, reporter, 4, "listen() failed");
    smnCloseSocket(sock);
    return false;
  }
  if ((o.flags & LISTEN_OPT_NONBLOCK) && o.nonBlocking) smnSetNonBlocking(sock, true);
  smnReportTo(tag, reporter, 1, "sock %d is listener for port:%hu", sock, port);
  *sockOut = sock;
  *portOut = port;
  return true;
}

bool smnAcceptConnect(int listenSock, const AcceptOptions *options, int *sockOut) {
  static const char tag[] = "smnAcceptConnect";
  const Reporter *reporter = options != nullptr && (options->flags & ACCEPT_OPT_REPORTER)
                                 ? &options->reporter
                                 : nullptr;
  bool nonBlocking = options != nullptr && (options->flags & ACCEPT_OPT_NONBLOCK) && options->nonBlocking;
  // accept4 sets the mode in the same call; an accepted socket inherits no
  // status flags from the listener here, so nothing else needs changing.
  int sock = accept4(listenSock, nullptr, nullptr, nonBlocking ? SOCK_NONBLOCK : 0);
  if (sock < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
      smnReportTo(tag, reporter, 1, "accept(listenerSock:%d) retryable failure:%d", listenSock, error);
    else smnReportTo(tag, reporter, 4, "accept(listenerSock:%d) failed", listenSock);
    return false;
  }
  smnReportTo(tag, reporter, 1, "accept(listenerSock:%d) => sock:%d", listenSock, sock);
  *sockOut = sock;
  return true;
}

void smnSleep(uint32_t milliseconds) {
  timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

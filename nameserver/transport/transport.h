// SPDX-License-Identifier: MIT
// Name-server transport: socket helpers, outgoing message contexts with
// their pooled buffer chain, sending with retries and waiting, and outgoing
// connections. Socket routines report through a Reporter and never log.
//
// Single-threaded: all state (context list, buffer pool, cached local
// name/address) is process-wide and unlocked.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Reporting ----

// Severity numbers: 1 Debug, 2 Info, 3 Warn, 4 Error, 5 Fatal.
typedef void (*ReporterProc)(const char *tag, int severity, const char *text, void *userData);
struct Reporter {
  ReporterProc callback;
  void *userData;
};
// Formats into an 8192-byte buffer and calls the reporter; nothing when null.
void smnReportTo(const char *tag, const Reporter *reporter, int severity, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
const char *smnSeverityName(int severity);

// ---- Socket helpers ----

int smnSocketInit();            // 0 started, -1 failed (remembered)
void smnCloseSocket(int sock);  // plain close, nothing drained

enum {
  LISTEN_OPT_REPORTER = 0x01,
  LISTEN_OPT_PORT = 0x02,
  LISTEN_OPT_RCVBUF = 0x04,
  LISTEN_OPT_SNDBUF = 0x08,
  LISTEN_OPT_NONBLOCK = 0x20,
  LISTEN_OPT_BACKLOG = 0x40,
};
struct ListenerOptions {
  uint32_t flags;
  Reporter reporter;
  uint16_t port;
  int32_t rcvBuf;
  int32_t sndBuf;
  uint8_t nonBlocking;
  uint8_t backlog;  // default 5
};
bool smnMakeListener(const ListenerOptions *options, int *sockOut, uint16_t *portOut);

enum { ACCEPT_OPT_REPORTER = 0x01, ACCEPT_OPT_NONBLOCK = 0x02 };
struct AcceptOptions {
  uint32_t flags;
  Reporter reporter;
  uint8_t nonBlocking;
};
bool smnAcceptConnect(int listenSock, const AcceptOptions *options, int *sockOut);

// ---- Outgoing connections ----

enum {
  CONNECT_OPT_REPORTER = 0x01,
  CONNECT_OPT_REFUSED_FINAL = 0x02,
  CONNECT_OPT_TIME_LIMIT = 0x04,
  CONNECT_OPT_RCVBUF = 0x08,
  CONNECT_OPT_SNDBUF = 0x10,
  CONNECT_OPT_NONBLOCK = 0x20,
};
struct ConnectOptions {
  uint32_t flags;
  Reporter reporter;
  uint8_t refusedIsFinal;  // default yes
  uint32_t timeLimitMs;    // default 30000; 0 = a single attempt
  int32_t rcvBuf;
  int32_t sndBuf;
  uint8_t nonBlocking;
};
// Connects by address text when given, else by resolving hostName.
bool smnConnect(uint16_t port, const char *hostAddr, const char *hostName, const ConnectOptions *options,
                int *sockOut);

// Milliseconds of a clock that only goes forward.
int64_t smnMonotonicMs();

// One target of smnConnectAll; `sock` is its result: the connected socket
// (the caller closes it), or -1.
struct ConnectTarget {
  uint16_t port;
  const char *hostAddr;  // address text, or null: by hostName
  const char *hostName;
  int sock;
};
// Called as soon as target `index` is connected (its sock set).
typedef void (*ConnectedProc)(size_t index, void *data);
// Connects to all targets side by side on this thread, each under the rule
// of smnConnect (the options' reporter, refusal rule, buffer sizes and
// blocking mode; a final refusal or no route ends a target at once, other
// failures are retried every 200 ms), all of them until the one deadline,
// a time of smnMonotonicMs. The options' time limit is not used. Reports of
// different targets come in the order things happen to them.
void smnConnectAll(ConnectTarget *targets, size_t count, const ConnectOptions *options, int64_t deadlineMs,
                   ConnectedProc onConnected = nullptr, void *data = nullptr);

// The pieces of one connect attempt, for callers that watch the socket
// themselves (an event loop). smnResolveAddress picks the address as
// smnConnect does and reports the choice or the failure. smnConnectBegin
// opens a non-blocking socket, applies the options' buffer sizes and
// starts the connect: 0 when it is connected already, EINPROGRESS while
// it is under way (the socket reports writable when it ends), else the
// error with the socket closed. smnConnectResult tells how a connect that
// was under way ended: 0 (connected) or its error. The socket stays
// non-blocking.
struct sockaddr_in;
bool smnResolveAddress(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                       struct sockaddr_in *target);
int smnConnectBegin(const struct sockaddr_in *target, const ConnectOptions *options, int *sockOut);
int smnConnectResult(int sock);

// 0 with the IPv4 address (network order) in *addrOut, or -2.
int smnResolveHost(const char *hostName, uint32_t *addrOut);
void smnSleep(uint32_t milliseconds);
// True when the IPv4 address (network order) reaches this host: any
// loopback address, the unspecified address, an address of one of its
// interfaces, or one its own host name resolves to.
bool smnIsLocalAddress(uint32_t address);

// ---- Outgoing message contexts ----

struct MsgContext;  // opaque: its records stay inside the transport

bool msgOpen(MsgContext **ctxOut, int *errOut, int sock);
bool msgPutInt(MsgContext *ctx, uint32_t value);
bool msgPutString(MsgContext *ctx, const char *bytes, uint32_t length);
bool msgPutPad(MsgContext *ctx);
bool msgHdrUpdate(MsgContext *ctx, uint16_t type);
void msgRelease(MsgContext *ctx);

// ---- Sending and waiting ----

typedef void (*MsgCompletionProc)(MsgContext *ctx, void *data);
enum { MSG_COMMIT_COMPLETION = 0x1 };
struct MsgCommitOptions {
  uint32_t flags;
  MsgCompletionProc callback;
  void *data;
};
enum { MSG_WATCH_PROGRESS = 0x2, MSG_WATCH_ERROR = 0x4 };
struct MsgWatch {
  MsgContext *ctx;
  uint16_t interest;
  uint16_t result;
};

bool msgCommit(MsgContext *ctx, const MsgCommitOptions *options);
bool msgFlush(MsgContext *ctx);
bool msgSend(MsgContext *ctx);
bool msgWait(MsgWatch *entries, int count, uint32_t milliseconds);
// 0 when handed over whole, -1 when the limit passed, else the socket errno.
int32_t msgCloseSync(MsgContext *ctx, uint32_t milliseconds);
// The same for several contexts at once, under one shared limit; each
// result as msgCloseSync gives it.
void msgCloseSyncAll(MsgContext *const *contexts, int count, uint32_t milliseconds, int32_t *results);
// Commits what the context holds and hands the socket as much of it as it
// takes now, never waiting: 0 when everything went, -1 while some is left
// (call again once the socket is writable), else the socket errno.
int32_t msgSendReady(MsgContext *ctx);

// SPDX-License-Identifier: MIT
/* nsclient: the client side of the name-server protocol (libzelnsclient).
 *
 * Every call opens one TCP connection to the name server, sends one request
 * (8-byte header + XDR body, at most 4096 bytes), reads the reply if the
 * request has one, and closes. Requests without a reply wait until the
 * server has closed the connection, so when such a call returns NSC_OK the
 * server has finished handling it (an export has notified its interests).
 *
 * One deadline (NscServer.timeoutMs) bounds resolving a host name,
 * connecting, sending and reading (a resolver that does not answer in time
 * is left to finish on a thread of its own). Replies are decoded
 * defensively: every length and count is checked against the bytes received.
 *
 * No global state: the calls may run concurrently on different threads.
 * Results are NscStatus codes; outputs are written only on NSC_OK.
 * nameserver-protocol.md (share/doc/zel/ of an install) has the wire. */
#ifndef ZEL_NSCLIENT_H
#define ZEL_NSCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "nsprotocol.h"

/* The library's version; nscLibVersion() tells the one actually loaded. */
#define NSC_VERSION_MAJOR 1
#define NSC_VERSION_MINOR 0
#define NSC_VERSION_PATCH 0
#define NSC_VERSION "1.0.0"

/* What the shared library exports; everything else in it stays hidden. */
#ifndef NSC_API
#if defined(__GNUC__)
#define NSC_API __attribute__((visibility("default")))
#else
#define NSC_API
#endif
#endif

#define NSC_DEFAULT_PORT NSP_DEFAULT_PORT /* 7325 */
#define NSC_MAX_REQUEST NSP_MAX_REQUEST   /* header + body */
#define NSC_PROBE_WORD NSP_PROBE_WORD     /* what the server's port probe sends */

#ifdef __cplusplus
extern "C" {
#endif

enum NscStatus {
  NSC_OK = 0,
  NSC_NOT_FOUND = 1,      /* lookup answered the not-found record; wait expired */
  NSC_BAD_ARGUMENT = 2,   /* null output, NUL inside a text, value out of range */
  NSC_TOO_LARGE = 3,      /* the request would exceed 4096 bytes; a text buffer is short */
  NSC_RESOLVE_FAILED = 4, /* host name not known */
  NSC_REFUSED = 5,        /* nobody listens on the port */
  NSC_CONNECT_FAILED = 6, /* any other connect failure (unreachable, ...) */
  NSC_TIMED_OUT = 7,      /* the deadline passed */
  NSC_IO_ERROR = 8,       /* send or receive failed (reset, ...) */
  NSC_SHORT_REPLY = 9,    /* the server closed before the whole reply came */
  NSC_BAD_REPLY = 10,     /* wrong type, bad length, count or string bound */
  NSC_NO_MEMORY = 11,     /* the result could not be stored */
  NSC_REGISTRY_FULL = 12, /* a registration refused: the name server's registry is full */
  NSC_SHARE_USED_UP = 13  /* a registration refused: this address holds its share of it */
};

/* "1.0.0": the version of the library in use (NSC_VERSION at its build). */
NSC_API const char *nscLibVersion(void);
/* A short fixed English text for a status, e.g. "connection refused". */
NSC_API const char *nscStatusText(int status);

/* The records below start with their size and may grow at their end in a
 * later release (docs/abi.md, "How records grow"). Set them up with their
 * init call, which sets size to the size given (sizeof the record as the
 * caller's header has it) and the other fields to their defaults. A size
 * under the first release's record, or over 4096, is NSC_BAD_ARGUMENT for
 * the init call and for every call that takes the record; so is a larger
 * one whose bytes past the library's record are not all zero. */

/* Where the name server is. A null pointer, a null host, port 0 and
 * timeoutMs 0 mean the network's name server (nscDefaultHost),
 * NSC_DEFAULT_PORT and 10000 ms. */
typedef struct NscServer {
  int32_t size;     /* set by nscServerInit */
  const char *host; /* host name or dotted IPv4 address */
  uint16_t port;
  int timeoutMs; /* for the whole call */
} NscServer;
/* Sets size, a null host, NSC_DEFAULT_PORT and 10000 ms. */
NSC_API int nscServerInit(NscServer *server, size_t size);

/* One registry record. For an export it is the service; for a notify-on-
 * export request svv is a regular expression over the version and svh,
 * hostAddr, port, pid, protocol describe the interest holder, which is sent
 * `protocol` as one 4-byte word on `port` when a matching service appears.
 * In a request a null text is the empty text. A record the library returns
 * (nscRecordAt) has the size of the library's record: a field past it is
 * not there. */
typedef struct NscRecord {
  int32_t size;         /* set by nscRecordInit */
  const char *ssn;      /* session name */
  const char *tln;      /* tool name */
  const char *svn;      /* service name */
  const char *svv;      /* service version (or version pattern) */
  const char *svh;      /* host name of the exporting / waiting process */
  const char *hostAddr; /* dotted IPv4 address; empty when none is given */
  uint16_t port;
  int32_t pid;
  uint16_t protocol;
} NscRecord;
/* Sets size, null texts and zero numbers. */
NSC_API int nscRecordInit(NscRecord *record, size_t size);

/* Records a call returned; the texts stay valid until nscFreeRecords. */
typedef struct NscRecordList NscRecordList;
NSC_API size_t nscRecordCount(const NscRecordList *list);
NSC_API const NscRecord *nscRecordAt(const NscRecordList *list, size_t index); /* null past the end */
NSC_API void nscFreeRecords(NscRecordList *list);                              /* null is fine */

/* Lookup variants (combine with |). */
enum {
  NSC_LOOKUP_CHECK_PORT = 0x1, /* server probes the found port, drops it if dead */
  NSC_LOOKUP_ADDR = 0x2        /* reply carries the exporter's host address */
};

/* ---- Finding services ---- */

/* The newest service whose ssn, tln and svn match the query's (only their
 * first character compares case-insensitive) and whose version matches the
 * regular expression query->svv; the other fields of query are not used.
 * NSC_NOT_FOUND on a miss. On NSC_OK *out holds one record: the query's
 * ssn/tln/svn, the found svv, svh, port, pid and protocol, and hostAddr only
 * with NSC_LOOKUP_ADDR (empty otherwise). */
NSC_API int nscFindService(const NscServer *server, const NscRecord *query, unsigned flags,
                           NscRecordList **out);
/* Whether the name server can compile `pattern` as a version pattern (its
 * line-editor style regular expressions; an empty one matches any
 * version): NSC_OK, or NSC_BAD_ARGUMENT with the compiler's message in
 * message (size bytes, always terminated when size > 0; may be null), the
 * one output written on a failure. A lookup or a notify-on-export with a
 * pattern that does not compile is NSC_BAD_ARGUMENT before anything is
 * sent: the server would only ever find nothing for it. */
NSC_API int nscCheckPattern(const char *pattern, char *message, size_t size);
/* Everything registered, newest first (hostAddr is not listed). The server
 * probes every record first and answers only those that are alive. */
NSC_API int nscListServices(const NscServer *server, NscRecordList **out);
NSC_API int nscListNotifyRequests(const NscServer *server, NscRecordList **out);

/* ---- Registering ---- */

/* Registration requests (no reply). An empty hostAddr sends the plain
 * request, a non-empty one the variant with the address. An export or a
 * notify-on-export the server refuses gives NSC_REGISTRY_FULL or
 * NSC_SHARE_USED_UP. */
NSC_API int nscExportService(const NscServer *server, const NscRecord *service);
NSC_API int nscRequestNotify(const NscServer *server, const NscRecord *interest);
/* Withdraws every service of host name svh on port. */
NSC_API int nscWithdrawPort(const NscServer *server, const char *svh, uint16_t port);
/* Drops every service and interest of host name svh and process pid. */
NSC_API int nscWithdrawProcess(const NscServer *server, const char *svh, int32_t pid);

/* ---- This machine ---- */

/* Texts go to buffer (size bytes, always terminated when size > 0);
 * NSC_TOO_LARGE when they had to be cut. */

/* This machine's host name as exports and interests should carry it. */
NSC_API int nscHostName(char *buffer, size_t size);
/* This machine's IPv4 address as exports and interests should carry it:
 * the first interface that is up and not loopback, else 127.0.0.1. When the
 * host name does not resolve, loopback comes first instead, and one warning
 * line says so on stderr. Chosen once per process. */
NSC_API int nscHostAddress(char *buffer, size_t size);

/* The host of the network's name server: ZEL_NS_HOST (a host name or
 * dotted IPv4 address), or "127.0.0.1" when it is unset, empty or names
 * this machine (nscIsThisHost). */
NSC_API int nscDefaultHost(char *buffer, size_t size);
/* 1 when host names this machine: null or empty, its host name (letter
 * case aside), or a name or address that resolves to the unspecified
 * address, a loopback address or an address of one of its interfaces;
 * else 0. The answer for the last host asked is kept. */
NSC_API int nscIsThisHost(const char *host);
/* The address of this machine's interface that reaches host (the source
 * address its routes pick); nothing is sent. */
NSC_API int nscRouteAddress(const char *host, char *buffer, size_t size);

/* ---- The server itself ---- */

/* The server's version text. */
NSC_API int nscServerVersion(const NscServer *server, char *buffer, size_t size);
/* The server's statistics: lines of "name value" (nameserver-protocol.md,
 * request 50). NSC_SHORT_REPLY from a server that answers none. */
NSC_API int nscServerStats(const NscServer *server, char *buffer, size_t size);
/* The server appends a dump of its state to path (at most 255 bytes; a
 * file name in the server's own dump folder on its machine, see
 * zelNameServer(8)). */
NSC_API int nscServerInfo(const NscServer *server, const char *path);
/* Debug log level 0 (off) .. 255 (the server caps it at 3). */
NSC_API int nscServerDebug(const NscServer *server, int level);
/* Transport test: the server echoes count words (at most (4096 - 8) / 4 =
 * 1022) in reverse order; echo (count entries) gets them as received. */
NSC_API int nscServerEcho(const NscServer *server, const int32_t *words, size_t count, int32_t *echo);
/* Ends the name server. */
NSC_API int nscStopServer(const NscServer *server);

/* ---- Waiting for a notification ---- */

/* A listening TCP socket on all interfaces, port 0 picking a free one:
 * *fd gets the socket (the caller closes it), *boundPort (may be null) the
 * port to register in nscRequestNotify. */
NSC_API int nscOpenNotifyPort(uint16_t port, int *fd, uint16_t *boundPort);
/* Accepts connections on fd until one delivers a 4-byte big-endian word and
 * stores it in *word. Up to 64 connections are read side by side, so a
 * silent peer holds up nobody. Connections that close early are ignored,
 * and so are probe words (NSC_PROBE_WORD) when skipProbes is nonzero:
 * register a protocol word other than 42 to tell a notification from a
 * probe. With a sender (the name server's host; null or empty: any),
 * connections from any other address are dropped, so a stranger cannot fake
 * a notification; all loopback addresses count as one. NSC_NOT_FOUND when
 * nothing came within timeoutMs. */
NSC_API int nscAwaitNotify(int fd, int timeoutMs, int skipProbes, const char *sender, uint32_t *word);
/* The same, but only a connection that delivers exactly `word` (the
 * protocol word registered) ends the wait; any other word is read and
 * dropped, and the wait goes on. */
NSC_API int nscAwaitNotifyWord(int fd, int timeoutMs, uint32_t word, const char *sender);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEL_NSCLIENT_H */

// SPDX-License-Identifier: MIT
/* nsprotocol: the name-server protocol as both ends see it.
 *
 * A request is one TCP connection carrying an 8-byte header (the type as an
 * XDR unsigned short, then the body length as an XDR int) and an XDR body;
 * the whole request is at most NSP_MAX_REQUEST bytes. Replies use the
 * same header. Notifications and port probes are a bare 4-byte word with no
 * header at all.
 *
 * Plain C (macros and enums only) so that programs in either language can
 * include it; the server and the client library both take every number of
 * the wire from here. */
#ifndef ZEL_NSPROTOCOL_H
#define ZEL_NSPROTOCOL_H

#define NSP_DEFAULT_PORT 7325 /* where the name server listens */
#define NSP_HEADER_SIZE 8     /* type, body length */
#define NSP_MAX_REQUEST 4096  /* header + body */
#define NSP_MAX_INFO_PATH 255 /* longest dump path an info request takes */
#define NSP_PROBE_WORD 42     /* the word a port probe sends */
/* Every text of a lookup reply that found nothing. */
#define NSP_NOT_FOUND_TEXT "smanNotFound"

/* Request and reply types. */
enum NspCode {
  NSP_REQ_DEBUG = 1,        /* body: the log level as one XDR unsigned char */
  NSP_REQ_INFO = 2,         /* body: the dump path */
  NSP_REQ_IOTEST = 3,       /* body: words echoed back in reverse order */
  NSP_REQ_SERVER_EXIT = 15, /* drop every record of a host name and pid */
  NSP_REQ_LOOKUP = 22,
  NSP_REP_INFO = 23,         /* the answer to a lookup or a version request */
  NSP_REQ_LOOKUP_CHECK = 24, /* lookup that probes the found port first */
  NSP_REQ_EXPORT = 25,
  NSP_REP_REFUSED = 26,  /* a registration refused (NspRefusal) */
  NSP_REQ_UNEXPORT = 27, /* withdraw every service of a host name and port */
  NSP_REQ_LIST_TUPLES = 30,
  NSP_REP_LIST_TUPLES = 31,
  NSP_REQ_VERSION = 32,
  NSP_REQ_NOTIFY = 34, /* notify-on-export */
  NSP_REQ_LIST_INTERESTS = 35,
  NSP_REP_LIST_INTERESTS = 36,
  NSP_REQ_LOOKUP_ADDR = 38,       /* the lookup variants whose reply carries */
  NSP_REQ_LOOKUP_CHECK_ADDR = 39, /* the exporter's host address */
  NSP_REQ_EXPORT_ADDR = 40,       /* export and notify with a host address */
  NSP_REQ_NOTIFY_ADDR = 41,
  NSP_REQ_STATS = 50, /* the server's statistics */
  NSP_REP_STATS = 51, /* their reply: one text of "name value" lines */
  NSP_REQ_DIE = 99    /* ends the server */
};

/* A registration (export or notify-on-export) is answered by the close
 * alone once it is made. One the server refuses is answered first with
 * NSP_REP_REFUSED: why as one XDR int, then a text saying so; a client
 * tells it from a registration made and from a server that did not answer. */
enum NspRefusal {
  NSP_REFUSED_FULL = 1, /* the registry holds as much as it may */
  NSP_REFUSED_SHARE = 2 /* the sender's address holds its share of the registry */
};

/* What delivering one word to a registered port comes to: a notification
 * or a probe reached its holder or did not; sending the word itself gives
 * NSP_SENT or tells the encoding from the flush failing. */
enum NspResult {
  NSP_REACHED = 1,
  NSP_UNREACHED = 4,
  NSP_SENT = 0,
  NSP_SEND_FAILED = -5, /* opening the message or writing the word */
  NSP_FLUSH_FAILED = -1
};

#endif /* ZEL_NSPROTOCOL_H */

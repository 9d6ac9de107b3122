// nsclientpp: the C++ face of the name-server client, used by our own tools
// and tests (linked in statically; not part of the installed library, whose
// interface is the C one in nsclient.h).
//
// Every call opens one TCP connection to the name server, sends one request
// (8-byte header + XDR body, at most 4096 bytes), reads the reply if the
// request has one, and closes. Requests without a reply wait until the
// server has closed the connection, so when such a call returns NSC_OK the
// server has finished handling it (an export has notified its interests).
//
// One deadline (NscEndpoint::timeoutMs) bounds connecting, sending and
// reading; host-name resolution is not bounded by it. Replies are decoded
// defensively: every length and count is checked against the bytes received.
//
// No global state: the calls may run concurrently on different threads.
// Results are NscStatus codes; outputs are written only on NSC_OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nsclient.h"

struct NscEndpoint {
  std::string host = "127.0.0.1";  // host name or dotted IPv4 address
  uint16_t port = NSC_DEFAULT_PORT;
  int timeoutMs = 10000;  // for the whole call; must be > 0
};

// One registry record. For an export it is the service; for a notify-on-
// export request svv is a regular expression over the version and svh,
// hostAddr, port, pid, protocol describe the interest holder, which is sent
// `protocol` as one 4-byte word on `port` when a matching service appears.
struct NscTuple {
  std::string ssn;       // session name
  std::string tln;       // tool name
  std::string svn;       // service name
  std::string svv;       // service version (or version pattern)
  std::string svh;       // host name of the exporting / waiting process
  std::string hostAddr;  // dotted IPv4 address; empty when none is given
  uint16_t port = 0;
  int32_t pid = 0;
  uint16_t protocol = 0;
};

// What a lookup asks for. ssn, tln and svn compare with only their first
// character case-insensitive; svvPattern is a regular expression.
struct NscQuery {
  std::string ssn;
  std::string tln;
  std::string svn;
  std::string svvPattern;
};

// ---- Finding services ----

// The newest service matching `query`. NSC_NOT_FOUND on a miss. On NSC_OK
// *out holds the query's ssn/tln/svn, the found svv, svh, port, pid and
// protocol, and hostAddr only with NSC_LOOKUP_ADDR (empty otherwise).
int nscLookup(const NscEndpoint &ep, const NscQuery &query, unsigned flags, NscTuple *out);

// Everything registered, newest first (hostAddr is not listed). The server
// probes every record first and answers only those that are alive.
int nscListTuples(const NscEndpoint &ep, std::vector<NscTuple> *out);
int nscListInterests(const NscEndpoint &ep, std::vector<NscTuple> *out);

// ---- Registering ----

// Registration requests (no reply). An empty hostAddr sends the plain
// request, a non-empty one the variant with the address.
int nscExport(const NscEndpoint &ep, const NscTuple &service);
int nscNotifyOnExport(const NscEndpoint &ep, const NscTuple &interest);
// Withdraws every service of host name `svh` on `port`.
int nscUnexport(const NscEndpoint &ep, const std::string &svh, uint16_t port);
// Drops every service and interest of host name `svh` and process `pid`.
int nscServerExit(const NscEndpoint &ep, const std::string &svh, int32_t pid);

// ---- This machine ----

// This machine's host name as exports and interests should carry it.
int nscLocalHostName(std::string *out);
// This machine's IPv4 address as exports and interests should carry it:
// the first interface that is up and not loopback, else 127.0.0.1. When the
// host name does not resolve, loopback comes first instead, and one warning
// line says so on stderr. Chosen once per process.
int nscLocalHostAddress(std::string *out);

// ---- The server itself ----

// The server's version text.
int nscVersion(const NscEndpoint &ep, std::string *out);
// Server appends a dump of its state to `path` (at most 255 bytes; a path
// on the server's machine, relative to its working directory).
int nscInfo(const NscEndpoint &ep, const std::string &path);
// Debug log level 0 (off) .. 255 (the server caps it at 3).
int nscDebug(const NscEndpoint &ep, int level);
// Transport test: the server echoes the words in reverse order; *out gets
// them as received. At most (4096 - 8) / 4 = 1022 words.
int nscIoTest(const NscEndpoint &ep, const std::vector<int32_t> &words, std::vector<int32_t> *out);
// Ends the name server.
int nscDie(const NscEndpoint &ep);

// ---- Waiting for a notification ----

// A listening TCP socket on all interfaces; closes itself.
class NscListener {
 public:
  NscListener() = default;
  NscListener(int fd, uint16_t port) : fd_(fd), port_(port) {}  // takes over fd
  ~NscListener();
  NscListener(NscListener &&other) noexcept;
  NscListener &operator=(NscListener &&other) noexcept;
  NscListener(const NscListener &) = delete;
  NscListener &operator=(const NscListener &) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }  // the bound port (useful with 0)
  // Hands the socket over; the caller closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  friend int nscListen(uint16_t port, NscListener *out);
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Listens on `port`; 0 picks a free one (see NscListener::port()).
int nscListen(uint16_t port, NscListener *out);
// Accepts connections until one delivers a 4-byte big-endian word and
// stores it in *word. Up to 64 connections are read side by side, so a
// silent peer holds up nobody. Connections that close early are ignored,
// and so are probe words (NSC_PROBE_WORD) when skipProbes is set: register
// a protocol word other than 42 to tell a notification from a probe.
// With a `sender` (the name server's host), connections from any other
// address are dropped, so a stranger cannot fake a notification; all
// loopback addresses count as one. NSC_NOT_FOUND when nothing came within
// timeoutMs.
int nscAwaitNotification(const NscListener &listener, int timeoutMs, bool skipProbes, uint32_t *word,
                         const std::string &sender = "");

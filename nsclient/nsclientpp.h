// SPDX-License-Identifier: MIT
// nsclientpp: the name-server client for C++, header only on top of the C
// interface of nsclient.h (link libzelnsclient): records as std::string,
// lists as std::vector, the notification socket as an owning handle. Each
// call carries the name of the C call it wraps (nscFindService,
// nscExportService, ...), overloaded on these types, so one set of names
// serves both languages.
//
// Every call opens one TCP connection to the name server, sends one request
// (8-byte header + XDR body, at most 4096 bytes), reads the reply if the
// request has one, and closes. Requests without a reply wait until the
// server has closed the connection, so when such a call returns NSC_OK the
// server has finished handling it (an export has notified its interests).
//
// One deadline (NscEndpoint::timeoutMs) bounds resolving a host name,
// connecting, sending and reading (a resolver that does not answer in time
// is left to finish on a thread of its own). Replies are decoded
// defensively: every length and count is checked against the bytes received.
//
// No global state: the calls may run concurrently on different threads.
// Results are NscStatus codes; outputs are written only on NSC_OK. A text
// with a NUL inside, a port or time limit of 0 give NSC_BAD_ARGUMENT (the
// C interface reads 0 as "the default"); nothing here throws but
// std::bad_alloc.
#ifndef ZEL_NSCLIENTPP_H
#define ZEL_NSCLIENTPP_H

#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "nsclient.h"

// The network's name server: ZEL_NS_HOST, else 127.0.0.1.
inline std::string nscDefaultHost() {
  char buffer[1025];
  return nscDefaultHost(buffer, sizeof buffer) == NSC_OK ? buffer : "127.0.0.1";
}

struct NscEndpoint {
  std::string host = nscDefaultHost();  // host name or dotted IPv4 address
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

// ---- Waiting for a notification ----

// A listening TCP socket on all interfaces; closes itself.
class NscListener {
 public:
  NscListener() = default;
  NscListener(int fd, uint16_t port) : fd_(fd), port_(port) {}  // takes over fd
  ~NscListener() {
    if (fd_ >= 0) close(fd_);
  }
  NscListener(NscListener &&other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  NscListener &operator=(NscListener &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      port_ = other.port_;
      other.fd_ = -1;
    }
    return *this;
  }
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
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The conversions to and from the C records.
namespace nscpp {

inline bool plain(const std::string &text) { return text.find('\0') == std::string::npos; }

inline bool plain(std::initializer_list<const std::string *> texts) {
  for (const std::string *t : texts)
    if (!plain(*t)) return false;
  return true;
}

// The C server record for ep; false when ep holds what C reads otherwise.
inline bool server(const NscEndpoint &ep, NscServer *out) {
  if (ep.port == 0 || ep.timeoutMs <= 0 || !plain(ep.host)) return false;
  *out = NscServer{sizeof(NscServer), ep.host.c_str(), ep.port, ep.timeoutMs};
  return true;
}

inline bool record(const NscTuple &t, NscRecord *out) {
  if (!plain({&t.ssn, &t.tln, &t.svn, &t.svv, &t.svh, &t.hostAddr})) return false;
  *out = NscRecord{sizeof(NscRecord), t.ssn.c_str(),      t.tln.c_str(), t.svn.c_str(), t.svv.c_str(),
                   t.svh.c_str(),     t.hostAddr.c_str(), t.port,        t.pid,         t.protocol};
  return true;
}

inline NscTuple tuple(const NscRecord &r) {
  NscTuple t;
  t.ssn = r.ssn;
  t.tln = r.tln;
  t.svn = r.svn;
  t.svv = r.svv;
  t.svh = r.svh;
  t.hostAddr = r.hostAddr;
  t.port = r.port;
  t.pid = r.pid;
  t.protocol = r.protocol;
  return t;
}

struct FreeRecords {
  void operator()(NscRecordList *list) const { nscFreeRecords(list); }
};
using Records = std::unique_ptr<NscRecordList, FreeRecords>;

inline std::vector<NscTuple> tuples(const NscRecordList *list) {
  std::vector<NscTuple> out;
  out.reserve(nscRecordCount(list));
  for (size_t i = 0; i < nscRecordCount(list); i++) out.push_back(tuple(*nscRecordAt(list, i)));
  return out;
}

using ListFn = int (*)(const NscServer *, NscRecordList **);
inline int list(ListFn fn, const NscEndpoint &ep, std::vector<NscTuple> *out) {
  NscServer s;
  if (out == nullptr || !server(ep, &s)) return NSC_BAD_ARGUMENT;
  NscRecordList *raw = nullptr;
  int rc = fn(&s, &raw);
  Records owned(raw);
  if (rc == NSC_OK) *out = tuples(raw);
  return rc;
}

// A text into *out through a C call that fills a buffer: grown once
// when the first one is short (each try is one request).
template <typename F>
int text(std::string *out, F fill) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  for (size_t size : {size_t(4096), size_t(64u << 20) + 1}) {
    std::vector<char> buffer(size);
    int rc = fill(buffer.data(), buffer.size());
    if (rc == NSC_TOO_LARGE && size == 4096) continue;
    if (rc == NSC_OK) *out = buffer.data();
    return rc;
  }
  return NSC_TOO_LARGE;
}

}  // namespace nscpp

// ---- Finding services ----

// The newest service matching `query`. NSC_NOT_FOUND on a miss. On NSC_OK
// *out holds the query's ssn/tln/svn, the found svv, svh, port, pid and
// protocol, and hostAddr only with NSC_LOOKUP_ADDR (empty otherwise).
inline int nscFindService(const NscEndpoint &ep, const NscQuery &query, unsigned flags, NscTuple *out) {
  NscServer s;
  if (out == nullptr || !nscpp::server(ep, &s) ||
      !nscpp::plain({&query.ssn, &query.tln, &query.svn, &query.svvPattern}))
    return NSC_BAD_ARGUMENT;
  NscRecord q{sizeof(NscRecord),
              query.ssn.c_str(),
              query.tln.c_str(),
              query.svn.c_str(),
              query.svvPattern.c_str(),
              nullptr,
              nullptr,
              0,
              0,
              0};
  NscRecordList *raw = nullptr;
  int rc = nscFindService(&s, &q, flags, &raw);
  nscpp::Records owned(raw);
  if (rc == NSC_OK) *out = nscpp::tuple(*nscRecordAt(raw, 0));
  return rc;
}

// NSC_OK when the name server can compile `pattern` as a version pattern
// (empty: any version); else NSC_BAD_ARGUMENT and, when message is not
// null, the compiler's message in *message.
inline int nscCheckPattern(const std::string &pattern, std::string *message = nullptr) {
  if (!nscpp::plain(pattern)) {
    if (message) *message = "a NUL inside the pattern";
    return NSC_BAD_ARGUMENT;
  }
  char buffer[256];
  int rc = nscCheckPattern(pattern.c_str(), buffer, sizeof buffer);
  if (rc != NSC_OK && message) *message = buffer;
  return rc;
}

// Everything registered, newest first (hostAddr is not listed). The server
// probes every record first and answers only those that are alive.
inline int nscListServices(const NscEndpoint &ep, std::vector<NscTuple> *out) {
  return nscpp::list(nscListServices, ep, out);
}
inline int nscListNotifyRequests(const NscEndpoint &ep, std::vector<NscTuple> *out) {
  return nscpp::list(nscListNotifyRequests, ep, out);
}

// ---- Registering ----

// Registration requests (no reply). An empty hostAddr sends the plain
// request, a non-empty one the variant with the address.
inline int nscExportService(const NscEndpoint &ep, const NscTuple &service) {
  NscServer s;
  NscRecord r;
  if (!nscpp::server(ep, &s) || !nscpp::record(service, &r)) return NSC_BAD_ARGUMENT;
  return nscExportService(&s, &r);
}
inline int nscRequestNotify(const NscEndpoint &ep, const NscTuple &interest) {
  NscServer s;
  NscRecord r;
  if (!nscpp::server(ep, &s) || !nscpp::record(interest, &r)) return NSC_BAD_ARGUMENT;
  return nscRequestNotify(&s, &r);
}
// Withdraws every service of host name `svh` on `port`.
inline int nscWithdrawPort(const NscEndpoint &ep, const std::string &svh, uint16_t port) {
  NscServer s;
  if (!nscpp::server(ep, &s) || !nscpp::plain(svh)) return NSC_BAD_ARGUMENT;
  return nscWithdrawPort(&s, svh.c_str(), port);
}
// Drops every service and interest of host name `svh` and process `pid`.
inline int nscWithdrawProcess(const NscEndpoint &ep, const std::string &svh, int32_t pid) {
  NscServer s;
  if (!nscpp::server(ep, &s) || !nscpp::plain(svh)) return NSC_BAD_ARGUMENT;
  return nscWithdrawProcess(&s, svh.c_str(), pid);
}

// ---- This machine ----

// This machine's host name as exports and interests should carry it.
inline int nscHostName(std::string *out) {
  return nscpp::text(out, [](char *b, size_t n) { return nscHostName(b, n); });
}
// This machine's IPv4 address as exports and interests should carry it:
// the first interface that is up and not loopback, else 127.0.0.1. When the
// host name does not resolve, loopback comes first instead, and one warning
// line says so on stderr. Chosen once per process.
inline int nscHostAddress(std::string *out) {
  return nscpp::text(out, [](char *b, size_t n) { return nscHostAddress(b, n); });
}

// True when host names this machine (see nscIsThisHost).
inline bool nscIsThisHost(const std::string &host) {
  return nscpp::plain(host) && nscIsThisHost(host.c_str()) == 1;
}
// The address of this machine's interface that reaches host; nothing is sent.
inline int nscRouteAddress(const std::string &host, std::string *out) {
  if (!nscpp::plain(host)) return NSC_BAD_ARGUMENT;
  return nscpp::text(out, [&host](char *b, size_t n) { return nscRouteAddress(host.c_str(), b, n); });
}

// ---- The server itself ----

// The server's version text.
inline int nscServerVersion(const NscEndpoint &ep, std::string *out) {
  NscServer s;
  if (!nscpp::server(ep, &s)) return NSC_BAD_ARGUMENT;
  return nscpp::text(out, [&s](char *b, size_t n) { return nscServerVersion(&s, b, n); });
}
// The server's statistics text, lines of "name value".
inline int nscServerStats(const NscEndpoint &ep, std::string *out) {
  NscServer s;
  if (!nscpp::server(ep, &s)) return NSC_BAD_ARGUMENT;
  return nscpp::text(out, [&s](char *b, size_t n) { return nscServerStats(&s, b, n); });
}
// Server appends a dump of its state to `path` (at most 255 bytes; a path
// on the server's machine, relative to its working directory).
inline int nscServerInfo(const NscEndpoint &ep, const std::string &path) {
  NscServer s;
  if (!nscpp::server(ep, &s) || !nscpp::plain(path)) return NSC_BAD_ARGUMENT;
  return nscServerInfo(&s, path.c_str());
}
// Debug log level 0 (off) .. 255 (the server caps it at 3).
inline int nscServerDebug(const NscEndpoint &ep, int level) {
  NscServer s;
  if (!nscpp::server(ep, &s)) return NSC_BAD_ARGUMENT;
  return nscServerDebug(&s, level);
}
// Transport test: the server echoes the words in reverse order; *out gets
// them as received. At most (4096 - 8) / 4 = 1022 words.
inline int nscServerEcho(const NscEndpoint &ep, const std::vector<int32_t> &words,
                         std::vector<int32_t> *out) {
  NscServer s;
  if (out == nullptr || !nscpp::server(ep, &s)) return NSC_BAD_ARGUMENT;
  std::vector<int32_t> echo(words.size());
  int rc = nscServerEcho(&s, words.data(), words.size(), echo.data());
  if (rc == NSC_OK) *out = std::move(echo);
  return rc;
}
// Ends the name server.
inline int nscStopServer(const NscEndpoint &ep) {
  NscServer s;
  if (!nscpp::server(ep, &s)) return NSC_BAD_ARGUMENT;
  return nscStopServer(&s);
}

// ---- Waiting for a notification ----

// Listens on `port`; 0 picks a free one (see NscListener::port()).
inline int nscOpenNotifyPort(uint16_t port, NscListener *out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  int fd = -1;
  uint16_t bound = 0;
  int rc = nscOpenNotifyPort(port, &fd, &bound);
  if (rc == NSC_OK) *out = NscListener(fd, bound);
  return rc;
}
// Accepts connections until one delivers a 4-byte big-endian word and
// stores it in *word. Up to 64 connections are read side by side, so a
// silent peer holds up nobody. Connections that close early are ignored,
// and so are probe words (NSC_PROBE_WORD) when skipProbes is set: register
// a protocol word other than 42 to tell a notification from a probe.
// With a `sender` (the name server's host), connections from any other
// address are dropped, so a stranger cannot fake a notification; all
// loopback addresses count as one. NSC_NOT_FOUND when nothing came within
// timeoutMs.
inline int nscAwaitNotify(const NscListener &listener, int timeoutMs, bool skipProbes, uint32_t *word,
                          const std::string &sender = "") {
  if (!nscpp::plain(sender)) return NSC_BAD_ARGUMENT;
  return nscAwaitNotify(listener.fd(), timeoutMs, skipProbes ? 1 : 0, sender.c_str(), word);
}

// Waits, as nscAwaitNotify does, for exactly `word` (the protocol
// word registered); other words are dropped and the wait goes on.
inline int nscAwaitNotifyWord(const NscListener &listener, int timeoutMs, uint32_t word,
                              const std::string &sender = "") {
  if (!nscpp::plain(sender)) return NSC_BAD_ARGUMENT;
  return nscAwaitNotifyWord(listener.fd(), timeoutMs, word, sender.c_str());
}

#endif  // ZEL_NSCLIENTPP_H

// SPDX-License-Identifier: MIT
// The C interface of nsclient.h over the C++ calls behind it (nscimpl.h).
// Every function catches what the C++ side may throw (no memory), so
// nothing but a status crosses the boundary.
#include <cstring>
#include <memory>
#include <new>

#include "grownRecord.h"
#include "nscimpl.h"
#include "nscpattern.h"

// Puts a C calling convention over the nscimpl functions. A server call rejects bad pointers,
// turns the caller's NscServer into an NscEndpoint through withServer and any NscRecord into an
// NscTuple, then runs the nscimpl call inside guarded. Text answers are copied into the caller's
// buffer by textInto. Record answers travel as an NscRecordList, which owns the strings in tuples
// and exposes them as C records in views; giveList builds the views and passes ownership out, and
// nscFreeRecords ends it.
struct NscRecordList {
  std::vector<NscTuple> tuples;
  std::vector<NscRecord> views;  // point into tuples

  // Must run after the last change to tuples: the views hold c_str() pointers, so growing the
  // vector or editing a string afterwards would leave them dangling.
  void index() {
    views.clear();
    views.reserve(tuples.size());
    for (const NscTuple &t : tuples) {
      views.push_back({sizeof(NscRecord), t.ssn.c_str(), t.tln.c_str(), t.svn.c_str(), t.svv.c_str(),
                       t.svh.c_str(), t.hostAddr.c_str(), t.port, t.pid, t.protocol});
    }
  }
};

namespace {

// A std::string must not be built from a null pointer, so a text the C caller left null is read as
// empty.
const char *orEmpty(const char *text) { return text ? text : ""; }

constexpr int kDefaultTimeoutMs = 10000;  // as NscEndpoint's
constexpr size_t kServerFirst = GROWN_RECORD_FIRST(NscServer, timeoutMs);
constexpr size_t kRecordFirst = GROWN_RECORD_FIRST(NscRecord, protocol);

// The server a call names; false for a record of a bad size.
bool endpoint(const NscServer *given, NscEndpoint *ep) {
  // With a null server this zeroed record stands in, so the tests below leave ep's own port and
  // time limit in place and take the default host.
  NscServer server{};
  if (given != nullptr && !grownRecord::read(given, kServerFirst, &server)) return false;
  // Only a null host selects the default; an empty string is passed on as given.
  ep->host = server.host ? server.host : nscimpl::defaultHost();
  if (server.port) ep->port = server.port;
  if (server.timeoutMs) ep->timeoutMs = server.timeoutMs;
  return true;
}

// The caller's record as a tuple; false for a record of a bad size.
bool tuple(const NscRecord *given, NscTuple *t) {
  // Left uninitialized on purpose of the next line: its fields may be used only once read has
  // returned true.
  NscRecord r;
  if (!grownRecord::read(given, kRecordFirst, &r)) return false;
  t->ssn = orEmpty(r.ssn);
  t->tln = orEmpty(r.tln);
  t->svn = orEmpty(r.svn);
  t->svv = orEmpty(r.svv);
  t->svh = orEmpty(r.svh);
  t->hostAddr = orEmpty(r.hostAddr);
  t->port = r.port;
  t->pid = r.pid;
  t->protocol = r.protocol;
  return true;
}

// Runs fn, turning an exception into a status.
template <typename F>
int guarded(F fn) {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    // Memory exhaustion keeps its own status; any other exception is reported as NSC_IO_ERROR by
    // the handler below.
    return NSC_NO_MEMORY;
  } catch (...) {
    return NSC_IO_ERROR;
  }
}

// Runs fn with the server a call names, NSC_BAD_ARGUMENT for a bad one.
template <typename F>
int withServer(const NscServer *server, F fn) {
  // The endpoint is built inside guarded because copying the host name can itself run out of
  // memory. fn runs only with a complete endpoint.
  return guarded([&]() -> int {
    NscEndpoint ep;
    return endpoint(server, &ep) ? fn(ep) : NSC_BAD_ARGUMENT;
  });
}

// Leaves the buffer NUL-terminated even when the text is cut. With size 4, "abc" fits and gives
// NSC_OK; "abcd" has n = 3, stores "abc" and gives NSC_TOO_LARGE.
int copyText(const std::string &text, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size() ? NSC_OK : NSC_TOO_LARGE;
}

// The text that call(&text) answers, copied into the caller's buffer; the
// call's status when it failed.
template <typename Call>
int textInto(char *buffer, size_t size, Call call) {
  // The buffer is written only after the call succeeded. NSC_TOO_LARGE therefore means the answer
  // was obtained but cut, and a retry with a larger buffer runs the whole call again.
  std::string text;
  int rc = call(&text);
  return rc == NSC_OK ? copyText(text, buffer, size) : rc;
}

// Hands a filled list to the caller.
int giveList(std::unique_ptr<NscRecordList> list, NscRecordList **out) {
  // Indexing can throw, so it comes while the unique_ptr still owns the list; *out is set only
  // once nothing can fail any more.
  list->index();
  *out = list.release();
  return NSC_OK;
}

// The records that call(&tuples) answers, handed to the caller as a list.
template <typename Call>
int listInto(NscRecordList **out, Call call) {
  // On a failed call the unique_ptr frees the list and *out stays as the caller set it.
  auto list = std::make_unique<NscRecordList>();
  int rc = call(&list->tuples);
  return rc == NSC_OK ? giveList(std::move(list), out) : rc;
}

}  // namespace

const char *nscLibVersion() { return NSC_VERSION; }

int nscServerInit(NscServer *server, size_t size) {
  // host stays null here, so the default host is looked up by endpoint at each call rather than
  // fixed now.
  NscServer defaults{};
  defaults.port = NSC_DEFAULT_PORT;
  defaults.timeoutMs = kDefaultTimeoutMs;
  return grownRecord::init(server, size, kServerFirst, defaults) ? NSC_OK : NSC_BAD_ARGUMENT;
}

int nscRecordInit(NscRecord *record, size_t size) {
  return grownRecord::init(record, size, kRecordFirst, NscRecord{}) ? NSC_OK : NSC_BAD_ARGUMENT;
}

size_t nscRecordCount(const NscRecordList *list) { return list ? list->views.size() : 0; }

// The record and its texts belong to the list and last until nscFreeRecords. A null list or an
// index past the end gives null.
const NscRecord *nscRecordAt(const NscRecordList *list, size_t index) {
  return list && index < list->views.size() ? &list->views[index] : nullptr;
}

// The list came from make_unique, so the temporary owner deletes it on return; null is accepted.
void nscFreeRecords(NscRecordList *list) { std::unique_ptr<NscRecordList> owned(list); }

int nscFindService(const NscServer *server, const NscRecord *query, unsigned flags, NscRecordList **out) {
  if (query == nullptr || out == nullptr) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    NscTuple t;
    if (!tuple(query, &t)) return NSC_BAD_ARGUMENT;
    // The record's svv serves as the version pattern; its host, address, port, pid and protocol
    // are not used for the search.
    NscQuery q{t.ssn, t.tln, t.svn, t.svv};
    auto list = std::make_unique<NscRecordList>();
    // A successful lookup thus yields a list of exactly one record, which the C++ wrapper reads at
    // index 0.
    list->tuples.resize(1);
    int rc = nscimpl::findService(ep, q, flags, &list->tuples[0]);
    return rc == NSC_OK ? giveList(std::move(list), out) : rc;
  });
}

int nscCheckPattern(const char *pattern, char *message, size_t size) {
  // Cleared first, so the message reads as empty on success, for a null pattern and after an
  // exception.
  if (message != nullptr && size > 0) message[0] = '\0';
  if (pattern == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    const char *why = nscPatternFault(pattern);
    if (why == nullptr) return NSC_OK;
    // The copy's status is ignored: a shortened message is still usable, and the result is about
    // the pattern.
    if (message != nullptr && size > 0) copyText(why, message, size);
    return NSC_BAD_ARGUMENT;
  });
}

int nscListServices(const NscServer *server, NscRecordList **out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return listInto(out, [&](std::vector<NscTuple> *tuples) { return nscimpl::listServices(ep, tuples); });
  });
}

int nscListNotifyRequests(const NscServer *server, NscRecordList **out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return listInto(out,
                    [&](std::vector<NscTuple> *tuples) { return nscimpl::listNotifyRequests(ep, tuples); });
  });
}

int nscExportService(const NscServer *server, const NscRecord *service) {
  if (service == nullptr) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    NscTuple t;
    // A record of a bad size is refused here, before nscimpl is called.
    return tuple(service, &t) ? nscimpl::exportService(ep, t) : NSC_BAD_ARGUMENT;
  });
}

int nscRequestNotify(const NscServer *server, const NscRecord *interest) {
  if (interest == nullptr) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    NscTuple t;
    return tuple(interest, &t) ? nscimpl::requestNotify(ep, t) : NSC_BAD_ARGUMENT;
  });
}

int nscWithdrawPort(const NscServer *server, const char *svh, uint16_t port) {
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return nscimpl::withdrawPort(ep, orEmpty(svh), port);
  });
}

int nscWithdrawProcess(const NscServer *server, const char *svh, int32_t pid) {
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return nscimpl::withdrawProcess(ep, orEmpty(svh), pid);
  });
}

int nscHostName(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return textInto(buffer, size, nscimpl::hostName); });
}

int nscHostAddress(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return textInto(buffer, size, nscimpl::hostAddress); });
}

int nscDefaultHost(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return copyText(nscimpl::defaultHost(), buffer, size); });
}

int nscIsThisHost(const char *host) {
  // The outer comparison keeps the answer to 0 or 1, so a status that guarded returns after an
  // exception reads as "no".
  return guarded([&]() -> int { return nscimpl::isThisHost(orEmpty(host)) ? 1 : 0; }) == 1 ? 1 : 0;
}

int nscRouteAddress(const char *host, char *buffer, size_t size) {
  // A null host is refused here, not read as empty as in nscIsThisHost.
  if (host == nullptr || buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    return textInto(buffer, size, [&](std::string *addr) { return nscimpl::routeAddress(host, addr); });
  });
}

int nscServerVersion(const NscServer *server, char *buffer, size_t size) {
  // Checked up front, since copyText would notice an unusable buffer only after the request had
  // been made.
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return textInto(buffer, size, [&](std::string *text) { return nscimpl::serverVersion(ep, text); });
  });
}

int nscServerStats(const NscServer *server, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    return textInto(buffer, size, [&](std::string *text) { return nscimpl::serverStats(ep, text); });
  });
}

int nscServerInfo(const NscServer *server, const char *path) {
  return withServer(server,
                    [&](const NscEndpoint &ep) -> int { return nscimpl::serverInfo(ep, orEmpty(path)); });
}

int nscServerDebug(const NscServer *server, int level) {
  return withServer(server, [&](const NscEndpoint &ep) -> int { return nscimpl::serverDebug(ep, level); });
}

int nscStopServer(const NscServer *server) {
  return withServer(server, [&](const NscEndpoint &ep) -> int { return nscimpl::stopServer(ep); });
}

int nscServerEcho(const NscServer *server, const int32_t *words, size_t count, int32_t *echo) {
  // Null arrays are allowed when count is 0; the vector below is then built from an empty range.
  if (count > 0 && (words == nullptr || echo == nullptr)) return NSC_BAD_ARGUMENT;
  return withServer(server, [&](const NscEndpoint &ep) -> int {
    std::vector<int32_t> out;
    int rc = nscimpl::serverEcho(ep, std::vector<int32_t>(words, words + count), &out);
    if (rc != NSC_OK) return rc;
    // The reply's length must match before copying: a longer one would not fit the caller's array,
    // and a shorter one would make the loop read past out. On a mismatch echo is left untouched.
    if (out.size() != count) return NSC_BAD_REPLY;
    for (size_t i = 0; i < count; i++) echo[i] = out[i];
    return NSC_OK;
  });
}

int nscOpenNotifyPort(uint16_t port, int *fd, uint16_t *boundPort) {
  return guarded([&]() -> int { return nscimpl::listen(port, fd, boundPort); });
}

int nscAwaitNotify(int fd, int timeoutMs, int skipProbes, const char *sender, uint32_t *word) {
  return guarded([&]() -> int {
    // Any nonzero skipProbes counts as set, and a null sender becomes the empty text that the C++
    // wrapper passes by default.
    return nscimpl::awaitNotification(fd, timeoutMs, skipProbes != 0, word, orEmpty(sender));
  });
}

int nscAwaitNotifyWord(int fd, int timeoutMs, uint32_t word, const char *sender) {
  return guarded([&]() -> int { return nscimpl::awaitExactWord(fd, timeoutMs, word, orEmpty(sender)); });
}

// SPDX-License-Identifier: MIT
// The C interface of nsclient.h over the C++ calls behind it (nscimpl.h).
// Every function catches what the C++ side may throw (no memory), so
// nothing but a status crosses the boundary.
#include <cstring>
#include <memory>
#include <new>

#include "nscimpl.h"

struct NscRecordList {
  std::vector<NscTuple> tuples;
  std::vector<NscRecord> views;  // point into tuples

  void index() {
    views.clear();
    views.reserve(tuples.size());
    for (const NscTuple &t : tuples) {
      views.push_back({t.ssn.c_str(), t.tln.c_str(), t.svn.c_str(), t.svv.c_str(), t.svh.c_str(),
                       t.hostAddr.c_str(), t.port, t.pid, t.protocol});
    }
  }
};

namespace {

const char *orEmpty(const char *text) { return text ? text : ""; }

NscEndpoint endpoint(const NscServer *server) {
  NscEndpoint ep;
  if (server == nullptr || !server->host) ep.host = nscimpl::defaultHost();
  if (server == nullptr) return ep;
  if (server->host) ep.host = server->host;
  if (server->port) ep.port = server->port;
  if (server->timeoutMs) ep.timeoutMs = server->timeoutMs;
  return ep;
}

NscTuple tuple(const NscRecord &r) {
  NscTuple t;
  t.ssn = orEmpty(r.ssn);
  t.tln = orEmpty(r.tln);
  t.svn = orEmpty(r.svn);
  t.svv = orEmpty(r.svv);
  t.svh = orEmpty(r.svh);
  t.hostAddr = orEmpty(r.hostAddr);
  t.port = r.port;
  t.pid = r.pid;
  t.protocol = r.protocol;
  return t;
}

// Runs fn, turning an exception into a status.
template <typename F>
int guarded(F fn) {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    return NSC_NO_MEMORY;
  } catch (...) {
    return NSC_IO_ERROR;
  }
}

int copyText(const std::string &text, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size() ? NSC_OK : NSC_TOO_LARGE;
}

// Hands a filled list to the caller.
int giveList(std::unique_ptr<NscRecordList> list, NscRecordList **out) {
  list->index();
  *out = list.release();
  return NSC_OK;
}

}  // namespace

const char *nscLibVersion() { return NSC_VERSION; }

size_t nscRecordCount(const NscRecordList *list) { return list ? list->views.size() : 0; }

const NscRecord *nscRecordAt(const NscRecordList *list, size_t index) {
  return list && index < list->views.size() ? &list->views[index] : nullptr;
}

void nscFreeRecords(NscRecordList *list) { std::unique_ptr<NscRecordList> owned(list); }

int nscFindService(const NscServer *server, const NscRecord *query, unsigned flags, NscRecordList **out) {
  if (query == nullptr || out == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    NscQuery q{orEmpty(query->ssn), orEmpty(query->tln), orEmpty(query->svn), orEmpty(query->svv)};
    auto list = std::make_unique<NscRecordList>();
    list->tuples.resize(1);
    int rc = nscimpl::findService(endpoint(server), q, flags, &list->tuples[0]);
    return rc == NSC_OK ? giveList(std::move(list), out) : rc;
  });
}

int nscListServices(const NscServer *server, NscRecordList **out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    auto list = std::make_unique<NscRecordList>();
    int rc = nscimpl::listServices(endpoint(server), &list->tuples);
    return rc == NSC_OK ? giveList(std::move(list), out) : rc;
  });
}

int nscListNotifyRequests(const NscServer *server, NscRecordList **out) {
  if (out == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    auto list = std::make_unique<NscRecordList>();
    int rc = nscimpl::listNotifyRequests(endpoint(server), &list->tuples);
    return rc == NSC_OK ? giveList(std::move(list), out) : rc;
  });
}

int nscExportService(const NscServer *server, const NscRecord *service) {
  if (service == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return nscimpl::exportService(endpoint(server), tuple(*service)); });
}

int nscRequestNotify(const NscServer *server, const NscRecord *interest) {
  if (interest == nullptr) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return nscimpl::requestNotify(endpoint(server), tuple(*interest)); });
}

int nscWithdrawPort(const NscServer *server, const char *svh, uint16_t port) {
  return guarded([&]() -> int { return nscimpl::withdrawPort(endpoint(server), orEmpty(svh), port); });
}

int nscWithdrawProcess(const NscServer *server, const char *svh, int32_t pid) {
  return guarded([&]() -> int { return nscimpl::withdrawProcess(endpoint(server), orEmpty(svh), pid); });
}

int nscHostName(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::string name;
    int rc = nscimpl::hostName(&name);
    return rc == NSC_OK ? copyText(name, buffer, size) : rc;
  });
}

int nscHostAddress(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::string addr;
    int rc = nscimpl::hostAddress(&addr);
    return rc == NSC_OK ? copyText(addr, buffer, size) : rc;
  });
}

int nscDefaultHost(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int { return copyText(nscimpl::defaultHost(), buffer, size); });
}

int nscIsThisHost(const char *host) {
  return guarded([&]() -> int { return nscimpl::isThisHost(orEmpty(host)) ? 1 : 0; }) == 1 ? 1 : 0;
}

int nscRouteAddress(const char *host, char *buffer, size_t size) {
  if (host == nullptr || buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::string addr;
    int rc = nscimpl::routeAddress(host, &addr);
    return rc == NSC_OK ? copyText(addr, buffer, size) : rc;
  });
}

int nscServerVersion(const NscServer *server, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::string text;
    int rc = nscimpl::serverVersion(endpoint(server), &text);
    return rc == NSC_OK ? copyText(text, buffer, size) : rc;
  });
}

int nscServerStats(const NscServer *server, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::string text;
    int rc = nscimpl::serverStats(endpoint(server), &text);
    return rc == NSC_OK ? copyText(text, buffer, size) : rc;
  });
}

int nscServerInfo(const NscServer *server, const char *path) {
  return guarded([&]() -> int { return nscimpl::serverInfo(endpoint(server), orEmpty(path)); });
}

int nscServerDebug(const NscServer *server, int level) {
  return guarded([&]() -> int { return nscimpl::serverDebug(endpoint(server), level); });
}

int nscStopServer(const NscServer *server) {
  return guarded([&]() -> int { return nscimpl::stopServer(endpoint(server)); });
}

int nscServerEcho(const NscServer *server, const int32_t *words, size_t count, int32_t *echo) {
  if (count > 0 && (words == nullptr || echo == nullptr)) return NSC_BAD_ARGUMENT;
  return guarded([&]() -> int {
    std::vector<int32_t> out;
    int rc = nscimpl::serverEcho(endpoint(server), std::vector<int32_t>(words, words + count), &out);
    if (rc != NSC_OK) return rc;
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
    return nscimpl::awaitNotification(fd, timeoutMs, skipProbes != 0, word, orEmpty(sender));
  });
}

int nscAwaitNotifyWord(int fd, int timeoutMs, uint32_t word, const char *sender) {
  return guarded([&]() -> int { return nscimpl::awaitExactWord(fd, timeoutMs, word, orEmpty(sender)); });
}

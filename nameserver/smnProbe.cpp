// SPDX-License-Identifier: MIT
// Probes and notifications as non-blocking connects driven by the loop: a
// holder that drops packets holds only its own attempt, never the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "nameserver.h"

namespace {

const char kTag[] = "smnConnect";
constexpr int64_t kRetryPauseMs = 200;
// An attempt started at the deadline still gets this long, so that a
// refusal on a near host is told apart from silence.
constexpr int64_t kShortestAttemptMs = 100;
// Descriptors held by connecting attempts of all requests together; the
// others wait their turn in order.
constexpr size_t kMostInFlight = 512;

using Batch = SmnProbeBatch;
using Attempt = SmnProbeAttempt;
using Phase = SmnProbeAttempt::Phase;

SmnProbes &engine() { return smnState().probes; }

Reporter reporter() { return Reporter{smnLogReporter, nullptr}; }

ConnectOptions connectOptions() {
  ConnectOptions options{};
  options.flags = CONNECT_OPT_REPORTER;
  options.reporter = reporter();
  return options;
}

void startAttempt(Attempt *a);
void logProbes(std::vector<SmnDelivery> &items, const SmnCheckedFn &done);

void finishBatch(void *data) {
  uint64_t id = uint64_t(reinterpret_cast<uintptr_t>(data));
  auto found = engine().batches.find(id);
  if (found == engine().batches.end()) return;
  std::unique_ptr<Batch> batch = std::move(found->second);
  engine().batches.erase(found);
  if (batch->done) batch->done(batch->items);
}

// The batch's answer runs from a timer of its own, so no caller ever sees
// its completion run inside the call that started it.
void scheduleFinish(Batch *b) {
  if (smnTimerAt(0, finishBatch, reinterpret_cast<void *>(uintptr_t(b->id))) == 0)
    finishBatch(reinterpret_cast<void *>(uintptr_t(b->id)));
}

void releaseSocket(Attempt *a) {
  if (a->sock < 0) return;
  smnUnwatch(a->sock);
  smnCloseSocket(a->sock);
  a->sock = -1;
  engine().inFlight--;
  engine().starved = false;
}

// Not entered again from the attempts it starts: those that end at once
// (a refusal on this host) would otherwise nest one call per waiting one.
void startWaiting() {
  bool &draining = engine().draining;
  if (draining) return;
  draining = true;
  while (engine().inFlight < kMostInFlight && !engine().starved && !engine().waiting.empty()) {
    Attempt *a = engine().waiting.front();
    engine().waiting.pop_front();
    startAttempt(a);
  }
  draining = false;
}

void settle(Attempt *a, int result) {
  smnTimerCancel(a->timer);
  a->timer = 0;
  if (a->ctx) {
    msgRelease(a->ctx);
    a->ctx = nullptr;
  }
  releaseSocket(a);
  a->phase = Phase::done;
  a->batch->items[a->index].result = result;
  if (--a->batch->open == 0) scheduleFinish(a->batch);
  startWaiting();
}

void onFlushEvent(void *data, uint32_t);
void onFlushLimit(void *data);

// The word goes as soon as its holder is connected; what the socket does
// not take at once waits for room, under the batch's one flush limit.
void writeWord(Attempt *a) {
  Batch *b = a->batch;
  int err = 0;
  if (!msgOpen(&a->ctx, &err, a->sock)) {
    a->ctx = nullptr;
    smnReport("smanSendProtocol", nullptr, 4, "open failed");
    return settle(a, NSP_SEND_FAILED);
  }
  if (!msgPutInt(a->ctx, b->items[a->index].word)) {
    smnReport("smanSendProtocol", nullptr, 4, "put protocol failed");
    return settle(a, NSP_SEND_FAILED);
  }
  if (b->flushBy == 0) b->flushBy = smnMonotonicMs() + b->flushLimitMs;
  int32_t sent = msgSendReady(a->ctx);
  if (sent == 0) return settle(a, NSP_REACHED);
  if (sent != -1) {
    smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
    return settle(a, NSP_FLUSH_FAILED);
  }
  a->phase = Phase::flushing;
  smnTimerCancel(a->timer);
  a->timer = smnTimerAt(b->flushBy, onFlushLimit, a);
  if (!smnWatch(a->sock, EPOLLOUT, onFlushEvent, a)) {
    smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
    settle(a, NSP_FLUSH_FAILED);
  }
}

void onFlushEvent(void *data, uint32_t) {
  Attempt *a = static_cast<Attempt *>(data);
  int32_t sent = msgSendReady(a->ctx);
  if (sent == -1) return;  // more when there is room
  if (sent != 0) smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
  settle(a, sent == 0 ? NSP_REACHED : NSP_FLUSH_FAILED);
}

void onFlushLimit(void *data) {
  Attempt *a = static_cast<Attempt *>(data);
  a->timer = 0;
  smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
  settle(a, NSP_FLUSH_FAILED);
}

void connected(Attempt *a) {
  smnTimerCancel(a->timer);
  a->timer = 0;
  Reporter r = reporter();
  smnReportTo(kTag, &r, 1, "connect(port:%hu) succeeded, returning sock %d", a->batch->items[a->index].port,
              a->sock);
  writeWord(a);
}

void onRetry(void *data) {
  Attempt *a = static_cast<Attempt *>(data);
  a->timer = 0;
  a->phase = Phase::queued;
  if (engine().inFlight < kMostInFlight && !engine().starved) startAttempt(a);
  else engine().waiting.push_back(a);
}

// The retry rule of smnConnect: a final refusal or no route ends the
// attempt, anything else is tried again after a pause until the limit.
void failed(Attempt *a, int error) {
  smnTimerCancel(a->timer);
  a->timer = 0;
  releaseSocket(a);
  Reporter r = reporter();
  bool unreachable = error == ENETUNREACH || error == EHOSTUNREACH;
  if (error == ECONNREFUSED || unreachable) {
    smnReportTo(kTag, &r, 4, "connect() failed: sockErrno(%d)", error);
    return settle(a, NSP_UNREACHED);
  }
  smnReportTo(kTag, &r, 3, "connect() failed: sockErrno(%d)", error);
  int64_t now = smnMonotonicMs();
  int64_t left = a->batch->connectBy - now;
  if (left <= 0) {
    smnReportTo(kTag, &r, 1, "No more retries, returning failure");
    return settle(a, NSP_UNREACHED);
  }
  a->phase = Phase::retrying;
  a->timer = smnTimerAt(now + (left < kRetryPauseMs ? left : kRetryPauseMs), onRetry, a);
  if (a->timer == 0) settle(a, NSP_UNREACHED);
  startWaiting();
}

void onConnectEvent(void *data, uint32_t) {
  Attempt *a = static_cast<Attempt *>(data);
  int error = smnConnectResult(a->sock);
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error == 0) connected(a);
  else failed(a, error);
}

void onConnectLimit(void *data) {
  Attempt *a = static_cast<Attempt *>(data);
  a->timer = 0;
  failed(a, ETIMEDOUT);
}

void startAttempt(Attempt *a) {
  Batch *b = a->batch;
  ConnectOptions options = connectOptions();
  int sock = -1;
  int error = smnConnectBegin(&a->address, &options, &sock);
  if ((error == EMFILE || error == ENFILE) && engine().inFlight > 0) {
    // Out of descriptors while others hold theirs: this one starts when
    // one of them is done.
    a->phase = Phase::queued;
    engine().waiting.push_front(a);
    engine().starved = true;
    return;
  }
  if (sock < 0) {
    if (error == EMFILE || error == ENFILE || error == ENOMEM) {
      Reporter r = reporter();
      smnReportTo(kTag, &r, 4, "Failed to create socket");
      return settle(a, NSP_UNREACHED);
    }
    return failed(a, error);
  }
  a->sock = sock;
  engine().inFlight++;
  if (error == 0) return connected(a);
  a->phase = Phase::connecting;
  int64_t now = smnMonotonicMs();
  int64_t left = b->connectBy - now;
  a->timer = smnTimerAt(now + (left < kShortestAttemptMs ? kShortestAttemptMs : left), onConnectLimit, a);
  if (a->timer == 0 || !smnWatch(sock, EPOLLOUT, onConnectEvent, a)) failed(a, ENOMEM);
}

// The test hook: a connect that is done when it returns.
void startReplaced(Attempt *a) {
  const SmnDelivery &d = a->batch->items[a->index];
  ConnectOptions options = connectOptions();
  int sock = -1;
  if (!engine().connectProc(d.port, d.hostAddr.empty() ? nullptr : d.hostAddr.c_str(), d.hostName.c_str(),
                            &options, &sock) ||
      sock < 0)
    return settle(a, NSP_UNREACHED);
  a->sock = sock;
  engine().inFlight++;
  writeWord(a);
}

// Host names a probe goes by, resolved once for a while: the resolver
// waits on the loop's thread, so a sweep over many records of few hosts
// asks it once per host, and a name that does not resolve (a name server
// that does not answer) costs its wait once per period, not per record.
constexpr int64_t kResolvedMs = 10000;
constexpr size_t kMostResolved = 4096;

bool resolve(uint16_t port, const char *hostAddr, const std::string &hostName, const Reporter *r,
             sockaddr_in *target) {
  if (hostAddr) return smnResolveAddress(port, hostAddr, hostName.c_str(), r, target);
  int64_t now = smnMonotonicMs();
  auto found = engine().resolved.find(hostName);
  if (found != engine().resolved.end() && found->second.until > now) {
    if (!found->second.ok) return false;
    *target = sockaddr_in{};
    target->sin_family = AF_INET;
    target->sin_port = htons(port);
    target->sin_addr.s_addr = found->second.address;
    return true;
  }
  bool ok = smnResolveAddress(port, nullptr, hostName.c_str(), r, target);
  try {
    if (engine().resolved.size() >= kMostResolved) engine().resolved.clear();
    engine().resolved[hostName] = SmnResolved{ok, ok ? target->sin_addr.s_addr : 0, now + kResolvedMs};
  } catch (const std::bad_alloc &) {
  }
  return ok;
}

}  // namespace

bool smnReachesThisServer(uint16_t port, const char *hostAddr, const char *hostName) {
  if (smnState().listenerPort == 0 || port != smnState().listenerPort) return false;
  uint32_t address = INADDR_NONE;
  if (hostAddr && *hostAddr) address = inet_addr(hostAddr);
  else if (!hostName || smnResolveHost(hostName, &address) != 0) return false;
  return address != INADDR_NONE && smnIsLocalAddress(address);
}

void smnDeliver(std::vector<SmnDelivery> items, SmnDeliveredFn done, uint32_t limitMs) {
  std::unique_ptr<Batch> made;
  Batch *b = nullptr;
  try {
    made = std::make_unique<Batch>();
    b = made.get();
    b->id = engine().nextBatch++;
    b->items = std::move(items);
    b->attempts.resize(b->items.size());
    b->done = std::move(done);
    engine().batches.emplace(b->id, std::move(made));
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    if (b) {
      for (SmnDelivery &d : b->items) d.result = NSP_UNREACHED;
      if (b->done) b->done(b->items);
    }
    return;
  }
  b->connectBy = smnMonotonicMs() + (limitMs ? limitMs : engine().connectLimitMs);
  b->flushLimitMs = limitMs ? limitMs : engine().flushLimitMs;
  b->open = b->items.size();
  // Every attempt is set up before any starts, so that one that ends at
  // once cannot finish the batch early.
  for (size_t i = 0; i < b->items.size(); i++) {
    b->attempts[i].batch = b;
    b->attempts[i].index = i;
    b->items[i].result = NSP_UNREACHED;
  }
  ++b->open;  // held until every attempt has started
  for (size_t i = 0; i < b->items.size(); i++) {
    Attempt *a = &b->attempts[i];
    const SmnDelivery &d = b->items[i];
    const char *addr = d.hostAddr.empty() ? nullptr : d.hostAddr.c_str();
    if (smnReachesThisServer(d.port, addr, d.hostName.c_str())) {
      smnReport("connectTo", nullptr, 3, "not connecting to this name server's own port:%hu", d.port);
      settle(a, NSP_UNREACHED);
      continue;
    }
    if (engine().connectProc) {
      startReplaced(a);
      continue;
    }
    Reporter r = reporter();
    if (!resolve(d.port, addr, d.hostName, &r, &a->address)) {
      settle(a, NSP_UNREACHED);
      continue;
    }
    if (engine().inFlight < kMostInFlight && !engine().starved && engine().waiting.empty()) startAttempt(a);
    else engine().waiting.push_back(a);
  }
  if (--b->open == 0) scheduleFinish(b);
}

void smnCheckPortsThen(std::vector<SmnDelivery> probes, SmnCheckedFn done, uint32_t limitMs) {
  for (SmnDelivery &d : probes) d.word = NSP_PROBE_WORD;
  SmnDeliveredFn logged;
  try {
    logged = [done](std::vector<SmnDelivery> &items) { logProbes(items, done); };
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    if (done) done(std::vector<int>());  // nothing probed
    return;
  }
  smnDeliver(std::move(probes), std::move(logged), limitMs);
}

namespace {
void logProbes(std::vector<SmnDelivery> &items, const SmnCheckedFn &done) {
  std::vector<int> results;
  try {
    results.resize(items.size(), NSP_REACHED);
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    if (done) done(results);  // empty: nothing counts as probed
    return;
  }
  for (size_t i = 0; i < items.size(); i++) {
    const SmnDelivery &d = items[i];
    const char *shownAddr = d.hostAddr.empty() ? "null" : d.hostAddr.c_str();
    const char *shownName = d.hostName.empty() ? "null" : d.hostName.c_str();
    results[i] = d.result == NSP_REACHED ? NSP_REACHED : NSP_UNREACHED;
    smnStatsProbe(d.result == NSP_REACHED);
    if (d.result == NSP_UNREACHED)
      smnReport("smnCheckPort", nullptr, 4, " FAILED connect (hostAddr:%s) (hostName:%s) (port:%hu)",
                shownAddr, shownName, d.port);
    else if (d.result != NSP_REACHED)
      smnReport("smnCheckPort", nullptr, 4, "FAILED write (hostAddr:%s) (hostName:%s) (port:%hu)",
                shownAddr, shownName, d.port);
    else
      smnReport("smnCheckPort", nullptr, 1, "Successful (hostAddr:%s) (hostName:%s) (port:%hu)", shownAddr,
                shownName, d.port);
  }
  if (done) done(results);
}
}  // namespace

size_t smnDeliveriesInFlight() { return engine().inFlight + engine().waiting.size(); }

void smnSetConnectProc(SmnConnectProc proc) { engine().connectProc = proc; }

void smnSetOutgoingLimits(uint32_t connectMs, uint32_t flushMs) {
  engine().connectLimitMs = connectMs ? connectMs : uint32_t(SMN_CONNECT_LIMIT_MS);
  engine().flushLimitMs = flushMs ? flushMs : uint32_t(SMN_FLUSH_LIMIT_MS);
}

// SPDX-License-Identifier: MIT
// The client driven by a host's event loop: a connect that does not block
// the loop, calls answered through a completion, and what the loop polls.
#include "clientState.h"
#include "clock.h"
#include "nscpattern.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vynClient {

// The look-up, connect and greeting are the blocking client's own, run on
// a worker thread; the loop only ever reads the eventfd.
struct ConnectJob {
  std::mutex lock;
  bool finished = false;
  bool abandoned = false;  // the client went before the worker ended
  VyncClient *result = nullptr;
  int rc = VYNC_OK;
  std::string error;
  int wakeFd = -1;
  ~ConnectJob() {
    if (wakeFd >= 0) close(wakeFd);
  }
};

namespace {

// What the worker needs of the caller's options, copied: the caller's
// strings need not outlive the call that starts the connect.
struct OwnedOptions {
  std::string toolName, session, token, startProgram;
  bool hasToolName = false, hasSession = false, hasToken = false, hasStart = false;
  VyncConnectOptions options{};
  // o has been read already (readConnectOptions): this build's record.
  explicit OwnedOptions(const VyncConnectOptions *o) {
    options = *o;
    auto keep = [](const char *from, std::string *to, bool *has) {
      *has = from != nullptr;
      if (from) *to = from;
    };
    keep(o->toolName, &toolName, &hasToolName);
    keep(o->session, &session, &hasSession);
    keep(o->token, &token, &hasToken);
    keep(o->startProgram, &startProgram, &hasStart);
  }
  const VyncConnectOptions *get() {
    options.toolName = hasToolName ? toolName.c_str() : nullptr;
    options.session = hasSession ? session.c_str() : nullptr;
    options.token = hasToken ? token.c_str() : nullptr;
    options.startProgram = hasStart ? startProgram.c_str() : nullptr;
    return &options;
  }
};

int startJob(VyncClient **out, VyncConnectDone done, void *data,
             std::function<int(VyncClient **)> connect) {
  auto job = std::make_shared<ConnectJob>();
  job->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (job->wakeFd < 0) return VYNC_REFUSED;
  std::unique_ptr<VyncClient> owned = std::make_unique<VyncClient>();
  VyncClient *c = owned.get();
  c->connecting = job;
  c->connectDone = done;
  c->connectData = data;
  try {
    std::thread([job, connect = std::move(connect)] {
      VyncClient *made = nullptr;
      int rc = connect(&made);
      std::string error = rc == VYNC_OK ? "" : vyncErrorText(nullptr);
      std::lock_guard<std::mutex> guard(job->lock);
      if (job->abandoned) {
        vyncDisconnect(made);
        return;
      }
      job->result = made;
      job->rc = rc;
      job->error = error;
      job->finished = true;
      uint64_t one = 1;
      if (write(job->wakeFd, &one, sizeof one) != sizeof one) {
        // The counter cannot overflow on one write; the step also looks at
        // `finished` itself.
      }
    }).detach();
  } catch (const std::system_error &) {
    return VYNC_REFUSED;
  }
  *out = owned.release();
  return VYNC_OK;
}

bool answered(VyncClient *c) { return !c->pending.empty() || !c->answers.empty(); }

// Whether a whole frame waits in the input buffer.
bool frameBuffered(VyncClient *c) {
  uint32_t len = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(c->in.data()) + c->inPos;
  return vynReadFrame(p, c->in.size() - c->inPos, vynLimits().maxFrame, &len) != VynFrameRead::more;
}

// Runs one completion; it is out of the table before its function runs,
// so the function may call again or disconnect.
void complete(VyncClient *c, uint32_t callId, int result, VynValue value, const std::string &message) {
  auto it = c->calls.find(callId);
  if (it == c->calls.end()) {
    vynFree(value);
    return;
  }
  AsyncCall call = it->second;
  c->calls.erase(it);
  if (result != VYNC_OK) c->error = message;
  call.fn(c, result, value, call.data);
}

// Takes over the connection the worker made.
void adopt(VyncClient *c, VyncClient *made) {
  c->fd = made->fd;
  made->fd = -1;
  c->id = made->id;
  c->in.swap(made->in);
  c->inPos = made->inPos;
  c->sendTimeoutMs = made->sendTimeoutMs;
  c->recvTimeoutMs = made->recvTimeoutMs;
  for (auto &p : made->pending) c->pending.push_back(p);
  made->pending.clear();
  vyncDisconnect(made);
}

// The end of the connect, once the worker is done: 1 when it ended now.
int finishConnect(VyncClient *c) {
  ConnectJob &job = *c->connecting;
  uint64_t count;
  while (read(job.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> guard(job.lock);
  if (!job.finished) return 0;
  VyncClient *made = job.result;
  int rc = job.rc;
  std::string error = job.error;
  guard.unlock();
  c->connecting.reset();
  if (rc == VYNC_OK) {
    adopt(c, made);
  } else {
    c->lost = true;
    c->error = error;
  }
  if (c->connectDone) c->connectDone(c, rc, c->connectData);
  return 1;
}

// Sends what the socket takes now; false when the connection broke.
bool sendSome(VyncClient *c) {
  while (c->outPos < c->outbox.size()) {
    ssize_t n = send(c->fd, c->outbox.data() + c->outPos, c->outbox.size() - c->outPos,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outPos += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      fail(c, VYNC_CONN_LOST, "connection lost while sending: %s", strerror(errno));
      return false;
    }
  }
  c->outbox.clear();
  c->outPos = 0;
  return true;
}

// Reads what the socket holds now, at most `budget` bytes so that one
// busy connection does not hold the loop (the socket stays readable).
bool receiveSome(VyncClient *c, size_t budget) {
  if (c->inPos > 0) {
    c->in.erase(0, c->inPos);
    c->inPos = 0;
  }
  char buf[65536];
  size_t got = 0;
  while (got < budget) {
    ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      fail(c, VYNC_CONN_LOST, "the server closed the connection");
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else {
      fail(c, VYNC_CONN_LOST, "connection lost: %s", strerror(errno));
      return false;
    }
  }
  return true;
}

constexpr size_t kReadBudget = 4u << 20;

// Runs what one step found. Stops early once a call-back disconnected.
void deliver(VyncClient *c) {
  for (;;) {
    if (c->disposed) return;
    if (!c->answers.empty()) {
      Answer a = std::move(c->answers.front());
      c->answers.pop_front();
      complete(c, a.callId, a.result, a.value, a.message);
      continue;
    }
    if (!c->pending.empty()) {
      auto next = std::move(c->pending.front());
      c->pending.pop_front();
      runCallback(c, next.first, next.second);
      continue;
    }
    if (c->lost) return;
    // Queued as a blocking wait queues it, and run from the queue above.
    VynFrame f;
    if (takeFrame(c, &f) != VynFrameRead::frame) return;
    keepFrame(c, &f);
  }
}

void expire(VyncClient *c) {
  int64_t now = vynNowMs();
  std::vector<uint32_t> due;
  for (auto &[id, call] : c->calls)
    if (call.deadline >= 0 && call.deadline <= now) due.push_back(id);
  for (uint32_t id : due) {
    if (c->disposed) return;
    complete(c, id, VYNC_TIMEOUT, nullptr, "no reply within the time limit");
  }
}

void failAll(VyncClient *c) {
  std::string why = c->error.empty() ? "the connection is lost" : c->error;
  while (!c->calls.empty() && !c->disposed) {
    complete(c, c->calls.begin()->first, VYNC_CONN_LOST, nullptr, why);
    c->error = why;
  }
}

}  // namespace

int flushOutbox(VyncClient *c, int64_t deadline) {
  if (c->outPos >= c->outbox.size()) return VYNC_OK;
  std::string rest = c->outbox.substr(c->outPos);
  c->outbox.clear();
  c->outPos = 0;
  int rc = writeAll(c, rest, deadline);
  // A part sent and the rest refused: the stream is broken either way.
  if (rc != VYNC_OK) c->lost = true;
  return rc;
}

void keepFrame(VyncClient *c, VynFrame *f) {
  if (f->kind == VYN_FRAME_ONEWAY) {
    c->pending.emplace_back(f->name, f->value);
    f->value = nullptr;
  } else if ((f->kind == VYN_FRAME_REPLY || f->kind == VYN_FRAME_ERROR) && c->calls.count(f->callId)) {
    bool error = f->kind == VYN_FRAME_ERROR;
    c->answers.push_back(Answer{f->callId, error ? VYNC_REMOTE_ERROR : VYNC_OK, error ? nullptr : f->value,
                                error ? f->name : ""});
    f->value = nullptr;
  }
}

uint32_t nextCallIds(VyncClient *c, int count) {
  uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 1;
  uint32_t first = c->lastCallId + 1;
  for (;;) {
    if (first == 0 || first + (n - 1) < first) first = 1;
    auto clash = c->calls.lower_bound(first);
    if (clash == c->calls.end() || clash->first > first + (n - 1)) break;
    first = clash->first + 1;
  }
  c->lastCallId = first + n - 1;
  return first;
}

void endAsync(VyncClient *c) {
  if (c->connecting) {
    std::lock_guard<std::mutex> guard(c->connecting->lock);
    c->connecting->abandoned = true;
    if (c->connecting->finished) vyncDisconnect(c->connecting->result);
    c->connecting->result = nullptr;
  }
  c->connecting.reset();
  c->lost = true;
  if (c->error.empty()) c->error = "the client was disconnected";
  for (auto &a : c->answers) vynFree(a.value);
  c->answers.clear();
  while (!c->calls.empty()) {
    auto it = c->calls.begin();
    AsyncCall call = it->second;
    c->calls.erase(it);
    call.fn(c, VYNC_CONN_LOST, nullptr, call.data);
  }
}

int stepClient(VyncClient *c) {
  ++c->stepDepth;
  if (c->connecting) finishConnect(c);
  if (!c->connecting && !c->lost && !c->disposed) {
    if (sendSome(c)) receiveSome(c, kReadBudget);
  }
  if (!c->connecting) deliver(c);
  if (!c->disposed) expire(c);
  if (!c->disposed && c->lost) failAll(c);
  --c->stepDepth;
  if (c->disposed) {
    if (c->stepDepth == 0) freeClient(c);
    return VYNC_CONN_LOST;
  }
  return c->lost ? VYNC_CONN_LOST : VYNC_OK;
}

void freeClient(VyncClient *c) { std::unique_ptr<VyncClient> gone(c); }

VyncClient *adoptSocket(int fd) {
  VyncClient *c = std::make_unique<VyncClient>().release();
  c->fd = fd;
  return c;
}

int connectWakeFd(VyncClient *c) { return c->connecting ? c->connecting->wakeFd : -1; }

}  // namespace vynClient

using namespace vynClient;

int vyncConnectAsync(VyncClient **out, const char *tool, const char *service, const char *versionPattern,
                     const VyncConnectOptions *options, VyncConnectDone done, void *data) {
  if (!out) return VYNC_BAD_ARGS;
  *out = nullptr;
  VyncConnectOptions read;
  if (!tool || !service || !versionPattern || !readConnectOptions(options, &read)) return VYNC_BAD_ARGS;
  if (const char *why = nscPatternFault(versionPattern)) {
    setConnectError(std::string("bad version pattern '") + versionPattern + "': " + why);
    return VYNC_BAD_ARGS;
  }
  auto owned = std::make_shared<OwnedOptions>(&read);
  std::string t = tool, s = service, v = versionPattern;
  return startJob(out, done, data, [owned, t, s, v](VyncClient **made) {
    return vyncConnect(made, t.c_str(), s.c_str(), v.c_str(), owned->get());
  });
}

int vyncConnectToAsync(VyncClient **out, const char *host, int port, const VyncConnectOptions *options,
                       VyncConnectDone done, void *data) {
  if (!out) return VYNC_BAD_ARGS;
  *out = nullptr;
  VyncConnectOptions read;
  if (!host || port <= 0 || port > 65535 || !readConnectOptions(options, &read)) return VYNC_BAD_ARGS;
  auto owned = std::make_shared<OwnedOptions>(&read);
  std::string h = host;
  return startJob(out, done, data, [owned, h, port](VyncClient **made) {
    return vyncConnectTo(made, h.c_str(), port, owned->get());
  });
}

int vyncCallAsync(VyncClient *c, const char *procedure, VynValue args, int timeoutMs, VyncCallDone done,
                  void *data) {
  if (!c || !procedure || !done || c->disposed) return VYNC_BAD_ARGS;
  if (c->lost) return fail(c, VYNC_CONN_LOST, "the connection is lost");
  uint32_t callId = nextCallIds(c, 1);
  int rc = encodeCall(c, callId, procedure, args, &c->outbox);
  if (rc != VYNC_OK) return rc;
  c->calls[callId] = AsyncCall{deadlineAfter(timeoutMs), done, data};
  // Out at once when the socket takes it; the rest waits for writability.
  if (!c->connecting && !sendSome(c)) c->outbox.clear();
  return VYNC_OK;
}

int vyncEvents(VyncClient *c) {
  if (!c || c->disposed) return 0;
  if (c->connecting) return VYNC_WANT_READ;
  if (c->lost || c->fd < 0) return 0;
  return VYNC_WANT_READ | (c->outPos < c->outbox.size() ? VYNC_WANT_WRITE : 0);
}

int vyncTimeout(VyncClient *c) {
  if (!c || c->disposed) return -1;
  if (answered(c)) return 0;
  if (c->connecting) {
    std::lock_guard<std::mutex> guard(c->connecting->lock);
    if (c->connecting->finished) return 0;
  } else if (c->lost) {
    if (!c->calls.empty()) return 0;  // their failures are still to be told
  } else if (c->inPos < c->in.size() && frameBuffered(c)) {
    return 0;
  }
  int64_t first = -1;
  for (auto &entry : c->calls)
    if (entry.second.deadline >= 0 && (first < 0 || entry.second.deadline < first))
      first = entry.second.deadline;
  if (first < 0) return -1;
  int64_t left = first - vynNowMs();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

int vyncStep(VyncClient *c) {
  if (!c || c->disposed) return VYNC_BAD_ARGS;
  return stepClient(c);
}

// SPDX-License-Identifier: MIT
// Sending committed messages: gathered sends straight from the buffer chain,
// the back-off when the socket takes nothing, and the bounded wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "kel.h"
#include "transportInternal.h"

namespace {

constexpr uint32_t kMaxPieces = 16;
constexpr uint32_t kNoDeadlineMs = 604800000;  // 7 days and more: no practical limit
constexpr int64_t kFarDeadline = 2147483647;
constexpr int64_t kLongestWaitSeconds = 2592000;

int64_t wallNow() { return int64_t(time(nullptr)); }

bool samePosition(const MsgPosition &a, const MsgPosition &b) {
  return a.buffer == b.buffer && a.pointer == b.pointer;
}

void retryProc(void *clientData, int32_t) {
  MsgContext *ctx = static_cast<MsgContext *>(clientData);
  ctx->retryTimerId = 0;
  ctx->retryTime = 0;
  msgFlush(ctx);
}

void scheduleRetry(MsgContext *ctx) {
  uint16_t count = ctx->noProgress;
  uint32_t delay = count < 4 ? 1 : count < 8 ? 2 : 4;
  ctx->retryTime = wallNow() + delay;
  // Without a timer the retry still happens from msgWait, which looks at the time.
  if (kelAddTimeout(&ctx->retryTimerId, delay, retryProc, ctx) != KEL_OK) ctx->retryTimerId = 0;
}

uint8_t *pendingEnd(const MsgContext *ctx, const MsgBuffer *buffer) {
  return buffer == ctx->commit.buffer ? ctx->commit.pointer : buffer->end;
}

// Moves the completions of `buffer` that lie at or before `upTo` to `taken`.
void takeCompletions(MsgBuffer *buffer, const uint8_t *upTo, MsgCompletion **&takenTail) {
  while (MsgCompletion *done = buffer->completions) {
    if (done->position > upTo) break;
    buffer->completions = done->next;
    done->next = nullptr;
    *takenTail = done;
    takenTail = &done->next;
  }
}

void clearChain(MsgContext *ctx) {
  ctx->send = ctx->commit = ctx->write = {nullptr, nullptr};
  ctx->last = nullptr;
  ctx->baseOffset = 0;
  msgDropMarks(ctx);
}

// Walks the send position over `sent` bytes, releasing the buffers that are
// done, and collects the completions passed on the way.
void advance(MsgContext *ctx, size_t sent, MsgCompletion **&takenTail) {
  MsgBuffer *buffer = ctx->send.buffer;
  uint8_t *from = ctx->send.pointer;
  for (;;) {
    uint8_t *to = pendingEnd(ctx, buffer);
    size_t pending = size_t(to - from);
    if (sent < pending) {
      takeCompletions(buffer, from + sent, takenTail);
      ctx->send = {buffer, from + sent};
      return;
    }
    sent -= pending;
    takeCompletions(buffer, to, takenTail);
    if (buffer == ctx->commit.buffer && !samePosition(ctx->write, ctx->commit)) {
      ctx->send = {nullptr, nullptr};  // the next message already lives in this buffer
      return;
    }
    MsgBuffer *next = buffer->next;
    msgFreeBuffer(buffer);
    if (next == nullptr) {
      clearChain(ctx);
      return;
    }
    next->previous = nullptr;
    if (next == ctx->commit.buffer && ctx->commit.pointer == next->start) {
      ctx->send = {nullptr, nullptr};
      return;
    }
    buffer = next;
    from = next->start;
    if (sent == 0) {
      ctx->send = {buffer, from};
      return;
    }
  }
}

void runCompletions(MsgContext *ctx, MsgCompletion *taken) {
  while (taken != nullptr) {
    MsgCompletion *done = taken;
    taken = done->next;
    ctx->completionsFired++;
    done->callback(ctx, done->data);
    delete done;
  }
}

void markWaiterDone(MsgContext *ctx, void *data) {
  uint32_t sequence = uint32_t(reinterpret_cast<uintptr_t>(data));
  for (MsgWaitRecord *waiter = ctx->waiters; waiter != nullptr; waiter = waiter->next) {
    if (waiter->sequence == sequence) {
      waiter->done = true;
      return;
    }
  }
}

bool isReady(std::vector<pollfd> &set, int sock, bool clear) {
  for (pollfd &entry : set) {
    if (entry.fd == sock && entry.revents != 0) {
      if (clear) entry.revents = 0;
      return true;
    }
  }
  return false;
}

// Finds the contexts whose retry is due and the time of the next one.
int64_t collectDue(MsgContextList &list, int64_t now, int64_t deadline) {
  int64_t wake = deadline;
  list.due.clear();
  for (MsgContext *ctx = list.head; ctx != nullptr; ctx = ctx->next) {
    if (ctx->retryTime == 0) continue;
    if (ctx->retryTime > now) {
      if (ctx->retryTime < wake) wake = ctx->retryTime;
      continue;
    }
    try {
      list.due.push_back(ctx);
    } catch (const std::bad_alloc &) {
      list.due.clear();
      return deadline;
    }
  }
  return wake;
}

bool flushReady(MsgWatch *entries, int count, std::vector<pollfd> &set,
                const std::vector<MsgContext *> &due) {
  bool any = false;
  for (int i = 0; i < count; i++) {
    MsgWatch &entry = entries[i];
    if (entry.ctx == nullptr || !(entry.interest & MSG_WATCH_PROGRESS) ||
        !isReady(set, entry.ctx->socket, true))
      continue;
    uint32_t fired = entry.ctx->completionsFired;
    msgFlush(entry.ctx);
    if (entry.ctx->completionsFired != fired) entry.result |= MSG_WATCH_PROGRESS;
    if (entry.ctx->error != 0 && (entry.interest & MSG_WATCH_ERROR)) entry.result |= MSG_WATCH_ERROR;
    any = any || entry.result != 0;
  }
  for (MsgContext *ctx : due) {
    if (!isReady(set, ctx->socket, false)) continue;
    msgCancelRetry(ctx);
    msgFlush(ctx);
  }
  return any;
}

}  // namespace

void msgCancelRetry(MsgContext *ctx) {
  if (ctx->retryTime == 0) return;
  if (ctx->retryTimerId != 0) kelRemoveTimeout(ctx->retryTimerId);
  ctx->retryTimerId = 0;
  ctx->retryTime = 0;
}

MsgSendStats msgSendStats() { return smnTransportState().sendStats; }

bool msgCommit(MsgContext *ctx, const MsgCommitOptions *options) {
  msgDropMarks(ctx);
  if (ctx->send.buffer == nullptr && msgLength(ctx) > 0) ctx->send = ctx->commit;
  ctx->commit = ctx->write;
  ctx->baseOffset = 0;
  if (options != nullptr && (options->flags & MSG_COMMIT_COMPLETION)) {
    if (ctx->send.buffer == nullptr) {
      // Nothing is pending, so every byte before this point is handed over already.
      ctx->completionsFired++;
      options->callback(ctx, options->data);
    } else {
      MsgCompletion *completion = new (std::nothrow)
          MsgCompletion{ctx->write.pointer, options->callback, options->data, nullptr};
      if (completion == nullptr) {
        ctx->error = ENOMEM;
        return false;
      }
      MsgCompletion **link = &ctx->write.buffer->completions;
      while (*link != nullptr) link = &(*link)->next;
      *link = completion;
    }
  }
  return msgFlush(ctx);
}

bool msgFlush(MsgContext *ctx) {
  if (ctx->error != 0) return false;  // a failed context is never sent again
  if (ctx->retryTime != 0) {
    if (ctx->retryTime > wallNow()) return true;
    msgCancelRetry(ctx);
  }
  do {
    MsgPosition before = ctx->send;
    if (!msgSend(ctx)) return false;
    if (ctx->send.buffer == nullptr) {
      ctx->noProgress = 0;
    } else if (samePosition(before, ctx->send)) {
      if (ctx->noProgress < UINT16_MAX) ctx->noProgress++;
      scheduleRetry(ctx);
    } else {
      ctx->noProgress = 0;
      smnSleep(5);
    }
  } while (ctx->send.buffer != nullptr && ctx->retryTime == 0);
  return true;
}

bool msgSend(MsgContext *ctx) {
  iovec pieces[kMaxPieces];
  uint32_t count = 0;
  size_t total = 0;
  MsgBuffer *buffer = ctx->send.buffer;
  uint8_t *from = ctx->send.pointer;
  while (buffer != nullptr && count < kMaxPieces) {
    uint8_t *to = pendingEnd(ctx, buffer);
    pieces[count++] = {from, size_t(to - from)};
    total += size_t(to - from);
    if (buffer == ctx->commit.buffer) break;
    buffer = buffer->next;
    if (buffer != nullptr) from = buffer->start;
  }
  if (total == 0) return true;
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  ssize_t sent = sendmsg(ctx->socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  MsgSendStats &stats = smnTransportState().sendStats;
  stats.sends++;
  if (count > stats.maxPieces) stats.maxPieces = count;
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ctx->error = errno;
      return false;
    }
    sent = 0;
  }
  if (sent == 0) return true;
  MsgCompletion *taken = nullptr;
  MsgCompletion **takenTail = &taken;
  advance(ctx, size_t(sent), takenTail);
  runCompletions(ctx, taken);
  return true;
}

bool msgWait(MsgWatch *entries, int count, uint32_t milliseconds) {
  MsgContextList &list = smnTransportState().contexts;
  int64_t now = wallNow();
  int64_t deadline = milliseconds < kNoDeadlineMs ? now + (int64_t(milliseconds) + 999) / 1000
                                                  : kFarDeadline;
  std::vector<pollfd> set;
  for (;;) {
    int64_t next = collectDue(list, now, deadline);
    bool built = true;
    try {
      set.clear();
      for (MsgContext *ctx : list.due)
        if (ctx->socket >= 0) set.push_back({ctx->socket, POLLOUT, 0});
    } catch (const std::bad_alloc &) {
      built = false;
    }
    for (int i = 0; i < count; i++) entries[i].result = 0;
    int64_t seconds = next > now ? next - now : 0;
    if (seconds > kLongestWaitSeconds) seconds = kLongestWaitSeconds;
    int timeoutMs = seconds * 1000 > INT32_MAX ? INT32_MAX : int(seconds * 1000);
    int ready = built ? poll(set.empty() ? nullptr : set.data(), nfds_t(set.size()), timeoutMs) : -1;
    if (ready > 0 && flushReady(entries, count, set, list.due)) return true;
    now = wallNow();
    if (now >= deadline) return false;
  }
}

namespace {

void addWaiter(MsgContext *ctx, MsgWaitRecord *waiter) {
  MsgWaitRecord **link = &ctx->waiters;
  while (*link != nullptr) link = &(*link)->next;
  *link = waiter;
}

void removeWaiter(MsgContext *ctx, MsgWaitRecord *waiter) {
  for (MsgWaitRecord **link = &ctx->waiters; *link != nullptr; link = &(*link)->next) {
    if (*link == waiter) {
      *link = waiter->next;
      return;
    }
  }
}

// Commits what the context holds with a completion that marks `waiter`;
// false with the socket error when that already failed.
bool commitWatched(MsgContext *ctx, MsgWaitRecord *waiter, int32_t *errorOut) {
  *waiter = {++ctx->closeSequence, false, nullptr};
  addWaiter(ctx, waiter);
  MsgCommitOptions options{MSG_COMMIT_COMPLETION, markWaiterDone,
                           reinterpret_cast<void *>(uintptr_t(waiter->sequence))};
  if (msgCommit(ctx, &options)) return true;
  *errorOut = ctx->error;
  return false;
}

}  // namespace

int32_t msgCloseSync(MsgContext *ctx, uint32_t milliseconds) {
  MsgWaitRecord waiter{};
  int32_t result = 0;
  if (commitWatched(ctx, &waiter, &result)) {
    MsgWatch watch{ctx, MSG_WATCH_PROGRESS | MSG_WATCH_ERROR, 0};
    while (!waiter.done) {
      if (!msgWait(&watch, 1, milliseconds)) {
        result = -1;
        break;
      }
      if (ctx->error != 0) {
        result = ctx->error;
        break;
      }
    }
  }
  removeWaiter(ctx, &waiter);
  return result;
}

void msgCloseSyncAll(MsgContext *const *contexts, int count, uint32_t milliseconds, int32_t *results) {
  std::vector<MsgWaitRecord> waiters;
  std::vector<MsgWatch> watches;
  std::vector<int> pending;  // indexes of the contexts still sending
  try {
    waiters.resize(size_t(count));
    watches.reserve(size_t(count));
    pending.reserve(size_t(count));
  } catch (const std::bad_alloc &) {
    for (int i = 0; i < count; i++) results[i] = ENOMEM;
    return;
  }
  int64_t end = smnMonotonicMs() + int64_t(milliseconds);
  for (int i = 0; i < count; i++) {
    results[i] = 0;
    if (commitWatched(contexts[i], &waiters[size_t(i)], &results[i]) && !waiters[size_t(i)].done)
      pending.push_back(i);
  }
  while (!pending.empty()) {
    watches.clear();
    for (int i : pending) watches.push_back({contexts[i], MSG_WATCH_PROGRESS | MSG_WATCH_ERROR, 0});
    int64_t left = end - smnMonotonicMs();
    if (!msgWait(watches.data(), int(watches.size()), uint32_t(left < 0 ? 0 : left))) {
      for (int i : pending) results[i] = -1;
      break;
    }
    size_t kept = 0;
    for (int i : pending) {
      if (contexts[i]->error != 0) results[i] = contexts[i]->error;
      else if (!waiters[size_t(i)].done) pending[kept++] = i;
    }
    pending.resize(kept);
  }
  for (int i = 0; i < count; i++) removeWaiter(contexts[i], &waiters[size_t(i)]);
}

int32_t msgSendReady(MsgContext *ctx) {
  if (ctx->error != 0) return ctx->error;
  // The commit of msgCommit, without its flush: the send below never waits.
  msgDropMarks(ctx);
  if (ctx->send.buffer == nullptr && msgLength(ctx) > 0) ctx->send = ctx->commit;
  ctx->commit = ctx->write;
  ctx->baseOffset = 0;
  msgCancelRetry(ctx);
  while (ctx->send.buffer != nullptr) {
    MsgPosition before = ctx->send;
    if (!msgSend(ctx)) return ctx->error;
    if (ctx->send.buffer != nullptr && samePosition(before, ctx->send)) return -1;
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// zelbb's connection to the board: connecting, calls and call-backs.
#include "bb.h"
#include "bbcliInternal.h"
#include "vyncpp.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace bbcli {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

VynValue listOf(std::initializer_list<VynValue> items) {
  VynValue out = nullptr;
  for (auto it = items.end(); it != items.begin();) out = vynCons(*--it, out);
  return out;
}

}  // namespace bbcli

using namespace bbcli;

namespace {

const int kReconnectPauseMs = 50;
// A board this zelbb started is awaited in slices this long, so that one
// that ends at its start (its export refused) is reported as soon as it
// said why, not after the whole wait.
const int kStartSliceMs = 250;
const int kStartWaitMs = 10000;

void onWatch(VyncClient *, VynValue args, void *data) {
  auto *s = static_cast<BbcliSession *>(data);
  int id = vynGetInt(vynCar(vynCdr(args)));
  for (BbcliWatch &w : s->watches) {
    if (w.clauseId != id || w.done) continue;
    printLine(w.json, w.withId ? args : vynCar(args));
    if (w.wanted > 0 && ++w.seen >= w.wanted) w.done = true;
  }
}

void onWake(VyncClient *, VynValue, void *data) { static_cast<BbcliSession *>(data)->woken = true; }

// A connection the found server refused at the socket or dropped during
// the greeting; a greeting it answered with a refusal is final.
bool serverWasEnding(int rc) {
  return rc == VYNC_CONN_LOST ||
         (rc == VYNC_REFUSED && strncmp(vyncErrorText(nullptr), "refused:", 8) != 0);
}

// Not exported (yet): what a lookup says of a board still starting.
bool notYet(int rc) { return rc == VYNC_NOT_FOUND || rc == VYNC_TIMEOUT; }

// The line a board of this session left in its lock file when it ended at
// its start since `since`.
bool boardEndedAtStart(time_t since, std::string *line) {
  std::string dir, notice, why;
  return bbFindLockDir(bbLockPlaces(), &dir, &notice, &why) &&
         bbSessionEndLine(dir, vynDefaultSessionName(), since, line);
}

}  // namespace

std::unique_ptr<BbcliSession> bbcliConnect(bool start, std::string *error) {
  VyncConnectOptions options = vyn::connectOptions();
  options.toolName = "zelbb";
  options.startProgram = start ? "zelMsgServer" : nullptr;
  options.startTimeoutMs = kStartSliceMs;
  VyncClient *client = nullptr;
  int64_t deadline = nowMs() + kCallTimeoutMs;
  int64_t startDeadline = -1;        // while a board this zelbb started is awaited
  time_t since = time(nullptr) - 1;  // the file's clock may lag a little
  int rc;
  for (;;) {
    rc = vyncConnect(&client, "zelMsgServer", "BB", "^v1\\.", &options);
    if (rc == VYNC_OK) break;
    if (options.startProgram && rc == VYNC_TIMEOUT) {
      // Started, not exported yet: wait for it here, starting no other.
      options.startProgram = nullptr;
      startDeadline = nowMs() + kStartWaitMs - kStartSliceMs;
    }
    std::string ended;
    if (boardEndedAtStart(since, &ended)) {
      *error = "the message server could not start: " + ended;
      return nullptr;
    }
    // The server ends when its last client goes: one found in that moment
    // refuses or drops the connection, and the next lookup no longer finds
    // it (and starts a fresh one).
    bool awaited = startDeadline >= 0 && notYet(rc) && nowMs() < startDeadline;
    if (!awaited && !(serverWasEnding(rc) && nowMs() < deadline)) break;
    usleep(kReconnectPauseMs * 1000);
  }
  if (rc != VYNC_OK && startDeadline >= 0 && notYet(rc)) {
    *error =
        "cannot reach the message server: zelMsgServer started, but zelMsgServer/BB was not exported "
        "within " +
        std::to_string(kStartWaitMs) + " ms";
    return nullptr;
  }
  if (rc != VYNC_OK) {
    std::string why = vyncErrorText(nullptr);
    // The name server's host is the news, and a board cannot help it.
    *error = why.rfind("no name server at ", 0) == 0 ? why : "cannot reach the message server: " + why;
    return nullptr;
  }
  auto s = std::make_unique<BbcliSession>();
  s->client = client;
  vyncDefineCallback(client, kWatchProc, onWatch, s.get());
  vyncDefineCallback(client, kWakeProc, onWake, s.get());
  return s;
}

namespace bbcli {

// A blocking call; BBCLI_OK with the reply in *reply (may be null).
int callProc(BbcliSession *s, const std::string &cmd, const char *proc, VynValue args, VynValue *reply) {
  if (s->ended) return fail(cmd, "the connection to the message server is gone");
  int rc = vyncCall(s->client, proc, args, kCallTimeoutMs, reply);
  if (rc == VYNC_OK) return BBCLI_OK;
  if (rc == VYNC_CONN_LOST) s->ended = true;
  return fail(cmd, std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
}

void unregister(BbcliSession *s, int clauseId) {
  Owned args(listOf({vynMakeInt(clauseId)}));
  callProc(s, "unregClause", "unregClause", args.v, nullptr);
}

// Unregisters the watches that are complete or out of time.
void retireWatches(BbcliSession *s) {
  int64_t now = nowMs();
  for (auto it = s->watches.begin(); it != s->watches.end();) {
    if (it->done || (it->deadline >= 0 && now >= it->deadline)) {
      unregister(s, it->clauseId);
      it->retired = true;
      auto next = std::next(it);
      s->retired.splice(s->retired.end(), s->watches, it);
      it = next;
    } else {
      ++it;
    }
  }
}

namespace {

// The earlier of two deadlines, -1 meaning none.
int64_t earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

int64_t nextDeadline(BbcliSession *s, int64_t deadline) {
  for (const BbcliWatch &w : s->watches) deadline = earlier(deadline, w.deadline);
  return deadline;
}

// Runs call-backs until stop() holds or the deadline (-1: none) has passed.
int pump(BbcliSession *s, int64_t deadline, const std::function<bool()> &stop) {
  while (!stop()) {
    int64_t now = nowMs();
    if (deadline >= 0 && now >= deadline) break;
    int64_t until = nextDeadline(s, deadline);
    int wait = until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, until - now));
    if (s->ended) return fail("", "the connection to the message server is gone");
    int rc = vyncDispatch(s->client, wait);
    if (rc != VYNC_OK) {
      s->ended = true;
      return fail("", std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
    }
    retireWatches(s);
  }
  return BBCLI_OK;
}

// Runs the call-backs that have arrived, without waiting.
int dispatchNow(BbcliSession *s) {
  if (s->ended) return BBCLI_OK;
  int rc = vyncDispatch(s->client, 0);
  if (rc != VYNC_OK) {
    s->ended = true;
    return fail("", std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
  }
  retireWatches(s);
  return BBCLI_OK;
}

}  // namespace bbcli

// SPDX-License-Identifier: MIT
// zelbb's connection to the board: connecting, calls and call-backs.
#include "bbcliInternal.h"
#include "vyncpp.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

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

}  // namespace

std::unique_ptr<BbcliSession> bbcliConnect(bool start, std::string *error) {
  VyncConnectOptions options = vyn::connectOptions();
  options.toolName = "zelbb";
  options.startProgram = start ? "zelMsgServer" : nullptr;
  VyncClient *client = nullptr;
  int64_t deadline = nowMs() + kCallTimeoutMs;
  int rc;
  // The server ends when its last client goes: one found in that moment
  // refuses or drops the connection, and the next lookup no longer finds
  // it (and starts a fresh one).
  while ((rc = vyncConnect(&client, "zelMsgServer", "BB", "^v1\\.", &options)) != VYNC_OK &&
         serverWasEnding(rc) && nowMs() < deadline)
    usleep(kReconnectPauseMs * 1000);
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

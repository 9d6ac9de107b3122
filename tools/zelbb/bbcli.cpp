// SPDX-License-Identifier: MIT
// Running one zelbb command over the connection to the board "BB".
#include "bbcli.h"
#include "bbcliInternal.h"
#include "vyncpp.h"

#include <cstdio>
#include <cstdlib>

using namespace bbcli;

namespace {

const int kPollFallbackMs = 200;  // wait without a clause: ask again this often

// get or read that waits for a match: a clause for the query wakes it.
int waitingFind(BbcliSession *s, const Command &c, const Parsed &p) {
  VynValue query = p.values[0];
  Owned reg(listOf({vynCopyDeep(query), nullptr, vynMakeProcRef(kWakeProc, 0)}));
  VynValue id = nullptr;
  if (callProc(s, c.name, "regClause", reg.v, &id) != BBCLI_OK) return BBCLI_ERROR;
  int clauseId = vynGetInt(id);
  vynFree(id);
  int64_t deadline = nowMs() + p.waitMs;
  int status = BBCLI_NOTHING;
  for (;;) {
    s->woken = false;
    Owned args(listOf({vynCopyDeep(query)}));
    VynValue reply = nullptr;
    if (callProc(s, c.name, c.proc, args.v, &reply) != BBCLI_OK) {
      status = BBCLI_ERROR;
      break;
    }
    if (reply) {
      printLine(s->json, reply);
      vynFree(reply);
      status = BBCLI_OK;
      break;
    }
    if (nowMs() >= deadline) break;
    // A query without a bucket can have no clause: then ask again now and then.
    int64_t until = clauseId ? deadline : std::min(deadline, nowMs() + kPollFallbackMs);
    if (pump(s, until, [s] { return s->woken; }) != BBCLI_OK) return BBCLI_ERROR;
  }
  if (status == BBCLI_NOTHING) printLine(s->json, nullptr);
  if (clauseId) unregister(s, clauseId);
  return status;
}

int startWatch(BbcliSession *s, const Command &c, const Parsed &p, bool inShell) {
  Owned reg(listOf({vynCopyDeep(p.values[0]), nullptr, vynMakeProcRef(kWatchProc, 0)}));
  VynValue id = nullptr;
  if (callProc(s, c.name, c.proc, reg.v, &id) != BBCLI_OK) return BBCLI_ERROR;
  int clauseId = vynGetInt(id);
  vynFree(id);
  if (clauseId == 0)
    return fail(c.name, "clause refused: it must begin with a symbol, an integer, a string or ()");
  int64_t deadline = p.timeoutMs < 0 ? -1 : nowMs() + p.timeoutMs;
  s->watches.push_back(BbcliWatch{clauseId, p.count, deadline, p.withId, s->json});
  // From here on a put is seen: a script may wait for this line.
  std::string clause = vynToText(p.values[0]);
  if (!inShell) {
    fprintf(stderr, "zelbb: watching %s as clause %d\n", clause.c_str(), clauseId);
    fflush(stderr);
  } else if (s->json) {
    printf("{\"watching\": %s, \"clause\": %d}\n", bbcliJson(p.values[0]).c_str(), clauseId);
  } else {
    printf("watching %s as clause %d\n", clause.c_str(), clauseId);
  }
  fflush(stdout);
  if (inShell) return BBCLI_OK;
  const BbcliWatch *w = &s->watches.back();
  int rc = pump(s, -1, [w] { return w->retired; });
  if (rc != BBCLI_OK) return rc;
  return p.count > 0 && !w->done ? BBCLI_NOTHING : BBCLI_OK;
}

// "exit": the server ends without a reply; wait until its connection closes.
int endServer(BbcliSession *s, const Command &c, const Parsed &p) {
  Owned args(procArgs(c, p));
  if (vyncSend(s->client, c.proc, args.v) != VYNC_OK) return fail(c.name, vyncErrorText(s->client));
  int64_t deadline = nowMs() + kCallTimeoutMs;
  while (nowMs() < deadline) {
    if (vyncDispatch(s->client, static_cast<int>(deadline - nowMs())) != VYNC_OK) break;
  }
  s->ended = true;
  return BBCLI_OK;
}

// The reply of getAll or readAll: one list, or with --lines one match per
// line (nothing at all when none matched). As JSON an empty reply is [].
void printAll(const BbcliSession *s, VynValue reply, bool lines) {
  if (lines) {
    for (VynValue at = reply; vynGetType(at) == VYN_CONS; at = vynCdr(at)) printLine(s->json, vynCar(at));
    return;
  }
  if (s->json && !reply) {
    printf("[]\n");
    fflush(stdout);
    return;
  }
  printLine(s->json, reply);
}

}  // namespace

int bbcliCheck(const std::vector<std::string> &words, bool *help) {
  const Command *c = words.empty() ? nullptr : findCommand(words[0]);
  if (!c) return fail("", "unknown command '" + (words.empty() ? "" : words[0]) + "' (see 'zelbb --help')");
  Parsed p;
  if (parseArgs(*c, words, &p) != BBCLI_OK) return BBCLI_ERROR;
  *help = p.help;
  if (!p.session.empty()) setenv("ZEL_SESSION", p.session.c_str(), 1);
  if (!p.nsHost.empty()) setenv("ZEL_NS_HOST", p.nsHost.c_str(), 1);
  return BBCLI_OK;
}

int bbcliRun(BbcliSession *s, const std::vector<std::string> &words, bool inShell) {
  const Command *c = words.empty() ? nullptr : findCommand(words[0]);
  if (!c) return fail("", "unknown command '" + (words.empty() ? "" : words[0]) + "'");
  Parsed p;
  if (parseArgs(*c, words, &p) != BBCLI_OK) return BBCLI_ERROR;
  if (p.help) {
    bbcliUsage(stdout, c->name);
    return BBCLI_OK;
  }
  if (inShell && !p.session.empty())
    return fail(c->name, "--session applies to the whole shell: zelbb --session NAME shell");
  if (inShell && !p.nsHost.empty())
    return fail(c->name, "--ns-host applies to the whole shell: zelbb --ns-host HOST shell");
  bool json = s->json;
  s->json = json || p.json;
  struct Restore {
    BbcliSession *s;
    bool json;
    ~Restore() { s->json = json; }
  } restore{s, json};
  if (!inShell && c->oneShotWarning)
    fprintf(stderr, "zelbb: warning: %s %s\n", c->oneShotWarning, kShellOnly);
  if (c->reply == REPLY_WATCH) return startWatch(s, *c, p, inShell);
  if (c->reply == REPLY_EXIT) return endServer(s, *c, p);
  if (p.waitMs >= 0) return waitingFind(s, *c, p);
  Owned args(procArgs(*c, p));
  VynValue reply = nullptr;
  if (callProc(s, c->name, c->proc, args.v, &reply) != BBCLI_OK) return BBCLI_ERROR;
  Owned kept(reply);
  switch (c->reply) {
    case REPLY_NONE: return BBCLI_OK;
    case REPLY_STATS: bbcliPrintStats(s->json, reply); return BBCLI_OK;
    case REPLY_FIND:
      if (c->options & OPT_LINES) printAll(s, reply, p.lines || s->lines);
      else printLine(s->json, reply);
      return reply ? BBCLI_OK : BBCLI_NOTHING;
    default: printLine(s->json, reply); return BBCLI_OK;
  }
}

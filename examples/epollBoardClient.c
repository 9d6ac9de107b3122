// SPDX-License-Identifier: MIT
/* A board client inside a program's own epoll loop: nothing blocks. It
 * connects to the message board ("BB" of zelMsgServer, started when none
 * runs), registers a clause for (job ?n ?what), puts (job 1 "build"),
 * reads it back and waits for the clause's call-back, each step started
 * from the completion of the one before.
 *
 *   cc -std=c11 epollBoardClient.c $(pkg-config --cflags --libs zel-vync) */
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <zel/vync.h>

static int failed, readDone, watched;

static VynValue parse(const char *text) {
  VynValue v = NULL;
  VynParseError err;
  vynParseErrorInit(&err, sizeof err);
  if (vynParse(text, strlen(text), &v, &err) != 0) fprintf(stderr, "epollBoardClient: %s\n", err.message);
  return v;
}

static void print(const char *label, VynValue v) {
  char text[256];
  vynSprint(v, text, sizeof text);
  printf("%s: %s\n", label, text);
}

/* A call of a board procedure; args are freed here, done runs later. */
static void call(VyncClient *c, const char *procedure, VynValue args, VyncCallDone done) {
  int rc = vyncCallAsync(c, procedure, args, 10000, done, NULL);
  vynFree(args);
  if (rc != VYNC_OK) {
    fprintf(stderr, "epollBoardClient: %s: %s\n", procedure, vyncErrorText(c));
    failed = 1;
  }
}

/* Any call's failure ends the program. */
static int ok(VyncClient *c, const char *what, int result) {
  if (result == VYNC_OK) return 1;
  fprintf(stderr, "epollBoardClient: %s: %s (%s)\n", what, vyncResultName(result), vyncErrorText(c));
  failed = 1;
  return 0;
}

/* The clause's call-back: args is (PATTERN CLAUSE-ID ...). */
static void onMatch(VyncClient *c, VynValue args, void *data) {
  (void)c;
  (void)data;
  print("watched", vynCar(args));
  watched = 1;
}

static void afterRead(VyncClient *c, int result, VynValue reply, void *data) {
  (void)data;
  if (ok(c, "read", result)) print("read", reply);
  vynFree(reply);
  readDone = 1;
}

static void afterPut(VyncClient *c, int result, VynValue reply, void *data) {
  (void)data;
  vynFree(reply);
  /* read takes (QUERY) and answers the first match, or nil. */
  if (ok(c, "put", result)) call(c, "read", vynNCons(parse("(job ?n ?what)")), afterRead);
}

static void afterClause(VyncClient *c, int result, VynValue reply, void *data) {
  (void)data;
  if (!ok(c, "regClauseId", result)) return;
  printf("clause %d\n", vynGetInt(reply));
  vynFree(reply);
  /* put takes (PATTERN). */
  call(c, "put", vynNCons(parse("(job 1 \"build\")")), afterPut);
}

static void connected(VyncClient *c, int result, void *data) {
  (void)data;
  if (!ok(c, "connect", result)) return;
  /* regClauseId takes (CLAUSE nil PROCREF) and answers the clause's id. */
  VynValue clause = vynCons(parse("(job ?n ?what)"), vynCons(NULL, vynNCons(vynMakeProcRef("onMatch", 0))));
  call(c, "regClauseId", clause, afterClause);
}

/* Keeps the epoll registration in step with the client: its descriptor
 * changes once, when the connect ends, and its events with what waits to
 * go out. */
static void watch(int ep, VyncClient *c, int *fd) {
  int now = vyncFileno(c);
  if (now != *fd && *fd >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, *fd, NULL);
  int want = vyncEvents(c);
  struct epoll_event ev = {0};
  ev.events = ((want & VYNC_WANT_READ) ? EPOLLIN : 0) | ((want & VYNC_WANT_WRITE) ? EPOLLOUT : 0);
  if (now >= 0 && epoll_ctl(ep, now == *fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, now, &ev) != 0) failed = 1;
  *fd = now;
}

int main(void) {
  VyncConnectOptions options;
  vyncConnectOptionsInit(&options, sizeof options);
  options.toolName = "epollBoardClient";
  options.startProgram = "zelMsgServer";
  VyncClient *c = NULL;
  if (vyncConnectAsync(&c, "zelMsgServer", "BB", "^v1\\.", &options, connected, NULL) != VYNC_OK) {
    fprintf(stderr, "epollBoardClient: cannot start the connect\n");
    return 1;
  }
  vyncDefineCallback(c, "onMatch", onMatch, NULL);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int fd = -1;
  /* The call-back may come with the reply to put or read, or after it. */
  time_t giveUp = time(NULL) + 30;
  while (!failed && !(readDone && watched)) {
    if (time(NULL) > giveUp) {
      fprintf(stderr, "epollBoardClient: no answer within 30 s\n");
      failed = 1;
      break;
    }
    watch(ep, c, &fd);
    struct epoll_event ev;
    int wait = vyncTimeout(c); /* 0 when something is due already */
    if (epoll_wait(ep, &ev, 1, wait < 0 || wait > 1000 ? 1000 : wait) < 0) break;
    if (vyncStep(c) != VYNC_OK) {
      fprintf(stderr, "epollBoardClient: %s\n", vyncErrorText(c));
      failed = 1;
    }
  }
  vyncDisconnect(c);
  close(ep);
  return failed ? 1 : 0;
}

// SPDX-License-Identifier: MIT
/* A vync service served from a program's own epoll loop: kel hands every
 * call a server makes (inputs, output watches, pauses, cancels, timers,
 * the loop itself) to the table below. A second thread plays the clients:
 * 10 000 calls over clients that come and go, some leaving in the middle
 * of an 8 MiB reply, and one that takes an 8 MiB reply whole. Prints
 * "served N calls" and ends with 0 when every answer was right.
 *
 *   cc -std=c11 -pthread epollService.c $(pkg-config --cflags --libs zel-vync) */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <zel/kel.h>
#include <zel/vync.h>

/* ---- the host loop: ids are the host's own (1, 2, ...) ---- */

/* Ids are never handed out twice, so a late call with an old id finds a
 * cancelled record, not a new socket. A long-lived program would recycle
 * them behind a generation number. */
enum { MAX_INPUTS = 4096, MAX_TIMERS = 256 };

struct Input {
  int fd;
  int live, paused;
  KelInputProc in, out;
  void *inData, *outData;
};
static struct Input inputs[MAX_INPUTS];
static int inputCount;

struct Timer {
  int32_t id;
  int64_t dueMs;
  KelTimeoutProc proc;
  void *data;
};
static struct Timer timers[MAX_TIMERS];
static int32_t lastTimerId;

static int ep = -1;
static int quitting;

static int64_t nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static struct Input *find(KelInputId id) {
  uintptr_t n = (uintptr_t)id;
  return n >= 1 && n <= (uintptr_t)inputCount ? &inputs[n - 1] : NULL;
}

/* The epoll registration follows the record: input unless paused, output
 * while a watch is armed. */
static int sync(KelInputId id) {
  struct Input *w = find(id);
  struct epoll_event ev = {0};
  ev.events = (w->paused ? 0 : EPOLLIN) | (w->out ? EPOLLOUT : 0);
  ev.data.u64 = (uintptr_t)id;
  if (epoll_ctl(ep, EPOLL_CTL_MOD, w->fd, &ev) == 0) return KEL_OK;
  return epoll_ctl(ep, EPOLL_CTL_ADD, w->fd, &ev) == 0 ? KEL_OK : KEL_ARM_FAILED;
}

static int hostAddInput(KelInputId *idOut, int fd, KelInputProc proc, void *data) {
  if (inputCount == MAX_INPUTS) return KEL_ARM_FAILED;
  struct Input *w = &inputs[inputCount++];
  memset(w, 0, sizeof *w);
  w->fd = fd;
  w->live = 1;
  w->in = proc;
  w->inData = data;
  KelInputId id = (KelInputId)(uintptr_t)inputCount;
  if (idOut) *idOut = id;
  return sync(id);
}

static int hostWatchOutput(KelInputId id, KelInputProc proc, void *data) {
  struct Input *w = find(id);
  if (!w || !w->live) return KEL_ARM_FAILED;
  w->out = proc;
  w->outData = data;
  return sync(id);
}

static int hostPauseInput(KelInputId id, int paused) {
  struct Input *w = find(id);
  if (!w || !w->live) return KEL_ARM_FAILED;
  w->paused = paused != 0;
  return sync(id);
}

static void hostCancelInput(KelInputId id) {
  struct Input *w = find(id);
  if (!w || !w->live) return;
  w->live = 0;
  epoll_ctl(ep, EPOLL_CTL_DEL, w->fd, NULL);
}

static int hostAddTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *data) {
  for (int i = 0; i < MAX_TIMERS; ++i) {
    if (timers[i].proc) continue;
    if (++lastTimerId <= 0) lastTimerId = 1;
    timers[i] = (struct Timer){lastTimerId, nowMs() + (int64_t)seconds * 1000, proc, data};
    if (idOut) *idOut = lastTimerId;
    return KEL_OK;
  }
  return KEL_ARM_FAILED;
}

static int hostRemoveTimeout(int32_t id) {
  for (int i = 0; i < MAX_TIMERS; ++i)
    if (timers[i].proc && timers[i].id == id) {
      timers[i].proc = NULL;
      return 0;
    }
  return 1;
}

static void hostQuit(void) { quitting = 1; }

static int runDueTimers(void) {
  int64_t now = nowMs(), next = -1;
  for (int i = 0; i < MAX_TIMERS; ++i) {
    if (!timers[i].proc) continue;
    if (timers[i].dueMs <= now) {
      struct Timer t = timers[i];
      timers[i].proc = NULL; /* one-shot; the handler may arm it again */
      t.proc(t.data, t.id);
      now = nowMs();
      continue;
    }
    if (next < 0 || timers[i].dueMs < next) next = timers[i].dueMs;
  }
  return next < 0 ? 1000 : (int)(next - now > 1000 ? 1000 : next - now);
}

static int hostMainLoop(void) {
  quitting = 0;
  while (!quitting) {
    struct epoll_event ev[64];
    int n = epoll_wait(ep, ev, 64, runDueTimers());
    for (int i = 0; i < n && !quitting; ++i) {
      KelInputId id = (KelInputId)(uintptr_t)ev[i].data.u64;
      struct Input *w = find(id);
      int fd = w->fd;
      if ((ev[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && w->live && w->out) {
        KelInputProc out = w->out;
        w->out = NULL; /* one-shot, as kel's own */
        sync(id);
        out(w->outData, &fd, &id);
      }
      if ((ev[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && w->live && !w->paused)
        w->in(w->inData, &fd, &id);
    }
  }
  return 0;
}

/* ---- the service ---- */

enum { BIG = 8 << 20 };
static char bigText[BIG];
static long served;

/* echo X: answers X. */
static int echo(int argc, VynValue argv[]) {
  (void)argc;
  served++;
  vynSetRetVal(vynCopyDeep(argv[1]));
  return 0;
}

/* big: answers a string of 8 MiB. */
static int big(int argc, VynValue argv[]) {
  (void)argc;
  (void)argv;
  served++;
  vynSetRetVal(vynMakeStringN(bigText, BIG));
  return 0;
}

/* ---- the clients, on a thread of their own ---- */

static int port, clientsFailed, clientsDone;

static int connectClient(VyncClient **c) {
  if (vyncConnectTo(c, "127.0.0.1", port, NULL) == VYNC_OK) return 1;
  fprintf(stderr, "epollService: connect: %s\n", vyncErrorText(NULL));
  return 0;
}

static void *clients(void *unused) {
  (void)unused;
  /* 20 clients in turn, 500 calls each, the last ten pipelined. */
  for (int k = 0; k < 20 && !clientsFailed; ++k) {
    VyncClient *c = NULL;
    if (!connectClient(&c)) {
      clientsFailed = 1;
      break;
    }
    for (int i = 0; i < 490 && !clientsFailed; ++i) {
      VynValue args = vynNCons(vynMakeInt(k * 1000 + i)), reply = NULL;
      if (vyncCall(c, "echo", args, 10000, &reply) != VYNC_OK || vynGetInt(reply) != k * 1000 + i) {
        fprintf(stderr, "epollService: echo: %s\n", vyncErrorText(c));
        clientsFailed = 1;
      }
      vynFree(args);
      vynFree(reply);
    }
    const char *names[10];
    VynValue args[10], replies[10];
    for (int i = 0; i < 10; ++i) {
      names[i] = "echo";
      args[i] = vynNCons(vynMakeInt(i));
    }
    if (vyncCallBatch(c, 10, names, args, 10000, replies) != VYNC_OK || vynGetInt(replies[9]) != 9)
      clientsFailed = 1;
    for (int i = 0; i < 10; ++i) {
      vynFree(args[i]);
      vynFree(replies[i]);
    }
    vyncDisconnect(c);
  }
  /* Clients that leave while their 8 MiB reply is still going out. */
  for (int k = 0; k < 5 && !clientsFailed; ++k) {
    VyncClient *c = NULL;
    if (!connectClient(&c)) {
      clientsFailed = 1;
      break;
    }
    vyncSend(c, "big", NULL);
    VynValue args = vynNCons(vynMakeInt(k));
    vyncCall(c, "big", args, 1, NULL); /* gives up after 1 ms */
    vynFree(args);
    vyncDisconnect(c);
  }
  /* One that takes it whole. */
  VyncClient *c = NULL;
  if (!clientsFailed && connectClient(&c)) {
    VynValue reply = NULL;
    if (vyncCall(c, "big", NULL, 30000, &reply) != VYNC_OK || vynGetStringLength(reply) != BIG ||
        memcmp(vynGetString(reply), bigText, BIG) != 0) {
      fprintf(stderr, "epollService: big: %s\n", vyncErrorText(c));
      clientsFailed = 1;
    }
    vynFree(reply);
    vyncDisconnect(c);
  } else {
    clientsFailed = 1;
  }
  __atomic_store_n(&clientsDone, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

/* The clients' end reaches the loop through a pipe of the host's own. */
static int donePipe[2];
static void onClientsDone(void *data, int *fd, KelInputId *id) {
  (void)data;
  (void)id;
  char b;
  if (read(*fd, &b, 1) == 1) quitting = 1;
}

static void *watchClients(void *thread) {
  pthread_join(*(pthread_t *)thread, NULL);
  char b = 1;
  if (write(donePipe[1], &b, 1) != 1) clientsFailed = 1;
  return NULL;
}

int main(void) {
  for (int i = 0; i < BIG; ++i) bigText[i] = (char)('a' + i % 26);
  ep = epoll_create1(EPOLL_CLOEXEC);
  static const KelHostOps host = {sizeof(KelHostOps), hostMainLoop,      hostAddInput,
                                  hostAddTimeout,     hostRemoveTimeout, hostWatchOutput,
                                  hostCancelInput,    hostQuit,          hostPauseInput};
  kelSetHostLoop(&host);

  VynValue procedures = vynCons(vynDefineProcedure("echo", echo, 2, 2, "xg"),
                                vynNCons(vynDefineProcedure("big", big, 1, 2, "xg")));
  VynServiceHandle svc = vynListenService("epollService", "example", "v1", procedures, NULL, 0, &port);
  if (!svc || pipe(donePipe) != 0) return 1;
  KelInputId doneInput;
  hostAddInput(&doneInput, donePipe[0], onClientsDone, NULL);

  pthread_t thread, watcher;
  if (pthread_create(&thread, NULL, clients, NULL) != 0) return 1;
  if (pthread_create(&watcher, NULL, watchClients, &thread) != 0) return 1;
  int rc = kelMainLoop(); /* the host's loop, through the table */
  pthread_join(watcher, NULL);
  vyncExit();
  kelSetHostLoop(NULL);
  printf("served %ld calls\n", served);
  return rc == 0 && !clientsFailed && __atomic_load_n(&clientsDone, __ATOMIC_SEQ_CST) ? 0 : 1;
}

// zelMsgServer: the bulletin board service "BB".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bb.h"
#include "daemon.h"
#include "kel.h"
#include "zelCommon.h"

#ifndef ZEL_BUILD_HOST
#define ZEL_BUILD_HOST "unknown"
#endif

namespace {

const char kVersionLine[] = "@(#)$ZEL: zelMsgServer 08.01 05/14/2008 14:44 (wint-32 " ZEL_BUILD_HOST ") $";

int sigPipe[2] = {-1, -1};

// Also into the debug log when one is open, so a trace shows what the
// library reported (another board's export, a refused client, ...).
void errorHook(const char *message) {
  printf("\n\n*** ERROR (%s)\n", message);
  fflush(stdout);
  bb_Log(1, "errorHook", " %s\n", message);
}

// Only records the signal: the log line is written from the event loop,
// since stdio inside a signal handler can deadlock.
void onSigint(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = write(sigPipe[1], &byte, 1);
  (void)ignored;
}

void drainSignals(void *, int *fd, KelInputId *) {
  unsigned char bytes[64];
  ssize_t n;
  while ((n = read(*fd, bytes, sizeof bytes)) > 0)
    for (ssize_t i = 0; i < n; ++i) interruptHandler(bytes[i]);
}

void installInterruptHandler() {
  static KelInputId input;
  if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      kelAddInput(&input, sigPipe[0], drainSignals, nullptr) != KEL_OK) {
    signal(SIGINT, SIG_IGN);  // an interrupt never stops the server
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSigint;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void openStartLog() {
  if (!getenv("ZEL_DEBUG_VYN")) return;
  char dir[260];
  const char *base = zelGetTmpDir(dir) ? dir : "/tmp";
  char name[512];
  snprintf(name, sizeof name, "%s%cmsg_%s_%d.log", base, '/', vynDefaultSessionName(),
           static_cast<int>(getpid()));
  FILE *f = bbOpenLogPath(name);
  if (!f) {
    printf("\nzelMsgServer, could not open log file (%s)\n", name);
    return;
  }
  bbSetLogFile(f);
}

}  // namespace

int main(int argc, char **argv) {
  bool attached = argc > 1 && strcmp(argv[1], "-noDaemonize") == 0;
  checkVersionOption(argc, argv, kVersionLine);
  zelInit(&argc, argv);
  zelIsOrvantaHier();
  if (!attached) daemonize();
  vyncInit(&argc, argv);
  vynRegErrorHook(errorHook);
  openStartLog();
  bbInitState();  // the wildcard symbol, both tables and the queue
  // Names clients sent that nothing on the board holds any more are freed,
  // so clients that come and go cannot fill the symbol table for good.
  vynSetSymbolRoots(bbMarkSymbolRoots);
  installInterruptHandler();
  initMatch();
  initFuncs();
  kelMainLoop();
  return 0;
}

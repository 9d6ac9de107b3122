// SPDX-License-Identifier: MIT
// zelMsgServer: the bulletin board service "BB".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bb.h"
#include "bbState.h"
#include "daemon.h"
#include "kel.h"
#include "zelCommon.h"

#ifndef ZEL_BUILD_HOST
#define ZEL_BUILD_HOST "unknown"
#endif

namespace {

const char kVersionLine[] = "@(#)$ZEL: zelMsgServer 08.01 05/14/2008 14:44 (wint-32 " ZEL_BUILD_HOST ") $";

const char kUsage[] =
    "Usage: zelMsgServer [-noDaemonize]\n"
    "       zelMsgServer -V | -version | --version\n"
    "       zelMsgServer -h | --help\n"
    "The message board \"BB\" of the zel tools, exported through the name server\n"
    "(which it starts when none runs). Tools such as zelbb start it on demand.\n"
    "It ends when its last client has gone: at once when no put, dput or replace\n"
    "pattern is stored, else after the exit time-out (600 seconds unless a client\n"
    "sets it), and the patterns with it. It also ends on the exit procedure\n"
    "('zelbb exit 0') and on SIGTERM or SIGHUP, withdrawing \"BB\" first;\n"
    "an interrupt (Ctrl-C) is logged and ignored.\n"
    "\n"
    "Options:\n"
    "  -noDaemonize   as the first argument: stay in the foreground\n"
    "  -V, -version, --version\n"
    "                 as the only argument: print the version line and exit\n"
    "  -h, --help     as the only argument: print this text and exit\n"
    "Without -noDaemonize the server detaches, moves to the system temporary\n"
    "directory ($TMPDIR or /tmp) and closes its standard streams.\n"
    "\n"
    "Environment:\n"
    "  ZEL_DEBUG_VYN      set (any value): write the debug log from the start\n"
    "  ZEL_TMP_DIR        directory of the logs (then TMP, TEMP, the working\n"
    "                     directory; /tmp when none is writable)\n"
    "  ZEL_SESSION        the session the board serves (default: the login name)\n"
    "  ZEL_VYNC_TOKEN     a token every client must present\n"
    "  ZEL_VYNC_MAX_*     the message library's limits (frame, depth, items, ...)\n"
    "  ZEL_VYNC_IO_THREADS  threads that send and receive while calls run (default:\n"
    "                       one fewer than the usable CPUs, at most 3; 0: none)\n"
    "  ZEL_VYNC_SPIN_US   microseconds the loop looks for calls before it sleeps\n"
    "                     (default 200 with I/O threads, else 0)\n"
    "\n"
    "Files, in that directory (SESSION and PID: the session and process id):\n"
    "  msg_SESSION_PID.log    debug log opened at start (ZEL_DEBUG_VYN)\n"
    "  zelBB_SESSION_PID.log  debug log opened by the debug procedure (zelbb debug),\n"
    "  vynBB_SESSION_PID.log  and the message library's trace beside it\n"
    "  zelBB_PID.log          start failure record (\"BB Already active\": another\n"
    "                         board serves the session); the exit status is then 1\n"
    "The session lock (one board per session on a host) is in $XDG_RUNTIME_DIR/zel,\n"
    "else /tmp/zel-UID, else ~/.cache/zel/run when something else holds that name.\n"
    "A board that finds a newer board of its session listed on another host puts\n"
    "its patterns there and ends (\"yielded to HOST:PORT\").\n"
    "Library errors are printed on standard output as \"*** ERROR (...)\".\n"
    "\n"
    "Exit status: 0, 1 when the start fails, or the status given to exit.\n"
    "More: environment.md (share/doc/zel of an install, docs/ of the sources).\n";

// Also into the debug log when one is open, so a trace shows what the
// library reported (another board's export, a refused client, ...).
void errorHook(const char *message) {
  printf("\n\n*** ERROR (%s)\n", message);
  fflush(stdout);
  bb_Log(1, "errorHook", " %s\n", message);
  bbNoteLibraryReport(message);
}

// Only records the signal: the log line and the exit run from the event
// loop, since stdio inside a signal handler can deadlock.
void onSignal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = write(bbstate::bbState().interruptPipe[1], &byte, 1);
  (void)ignored;
}

void drainSignals(void *, int *fd, KelInputId *id) {
  unsigned char bytes[64];
  ssize_t n;
  while ((n = read(*fd, bytes, sizeof bytes)) > 0)
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == SIGINT) {
        interruptHandler(bytes[i]);
        continue;
      }
      // Termination ends the board as its last client's departure does:
      // "BB" is withdrawn, so no lookup returns a dead port.
      bb_Log(1, "signalHandler", " %d: exiting zelMsgServer\n", bytes[i]);
      bbExitBecause(bytes[i] == SIGHUP ? "on SIGHUP" : "on SIGTERM", 0);
    }
  // Its write end closed by a stray close elsewhere: an end of file, no
  // signal. Watching on would report it again at once, for ever.
  if (n == 0) {
    bb_Log(1, "signalHandler", " signal pipe closed; signals now take their default action\n");
    kelCancelInput(*id);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
  }
}

void installInterruptHandler() {
  bbstate::BbState &st = bbstate::bbState();
  if (pipe2(st.interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      kelAddInput(&st.interruptInput, st.interruptPipe[0], drainSignals, nullptr) != KEL_OK) {
    signal(SIGINT, SIG_IGN);  // an interrupt never stops the server
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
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
    fflush(stdout);
    return;
  }
  bbSetLogFile(f);
}

}  // namespace

int main(int argc, char **argv) {
  bool attached = argc > 1 && strcmp(argv[1], "-noDaemonize") == 0;
  checkVersionOption(argc, argv, kVersionLine);
  checkStartOptions(argc, argv, "zelMsgServer", kVersionLine, kUsage);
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

// SPDX-License-Identifier: MIT
// zelNameServer: the service-location server on port 7325.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "daemon.h"
#include "kel.h"
#include "nameserver.h"
#include "smnExit.h"
#include "zelCommon.h"

namespace {

// Brings the name server up and turns the end of its event loop into an exit status. The option
// checks run first, while the terminal is still attached. The process then detaches unless told
// not to, and only after that sets up its state, limits, listener, exit line and idle timer. From
// there requests are served from inside the loop, on this one thread.
const char kUsage[] =
    "Usage: zelNameServer [-noDaemonize]\n"
    "       zelNameServer -V | -version | --version\n"
    "       zelNameServer -h | --help\n"
    "The name server of the zel tools: services are exported, looked up and listed\n"
    "over TCP port 7325. Tools start it on demand; it ends on the die request\n"
    "('zelns die'), on a signal such as SIGTERM or SIGHUP, or by itself once it has\n"
    "been unused and empty for an hour (checked after 12 hours, then every 2 hours).\n"
    "Each way out leaves one line saying which and why, on stderr and in its exit\n"
    "record.\n"
    "\n"
    "Options:\n"
    "  -noDaemonize   as the first argument: stay in the foreground (Ctrl-C ends it)\n"
    "  -V, -version, --version\n"
    "                 as the only argument: print the version line and exit\n"
    "  -h, --help     as the only argument: print this text and exit\n"
    "Without -noDaemonize the server detaches, moves to the system temporary\n"
    "directory ($TMPDIR or /tmp) and closes its standard streams.\n"
    "\n"
    "Environment:\n"
    "  ZEL_DEBUG_VYN          set (any value): write the debug log; its leading\n"
    "                         number is the trace level (0, none or empty: 3)\n"
    "  ZEL_TMP_DIR            directory of the log and the exit record (then TMP,\n"
    "                         TEMP, the working directory; /tmp when none is\n"
    "                         writable)\n"
    "  ZEL_NS_MAX_RECORDS     bound on services and interests (default 20000)\n"
    "  ZEL_NS_MAX_BYTES       bound on their bytes (default 16777216)\n"
    "  ZEL_NS_DUMP_MAX_BYTES  bound on an info dump file (default 16777216)\n"
    "\n"
    "Files, in that directory (PID is the server's process id):\n"
    "  zelNameServer_PID.log   the debug log\n"
    "  zel_ssman_exit_PID.log  exit record: how and why the server ended, or that\n"
    "                          port 7325 was taken (another name server runs)\n"
    "\n"
    "Exit status: 0 on the die request, the idle end and when another name server\n"
    "already runs; 1 when its event loop failed; a signal's own status otherwise.\n"
    "More: environment.md (share/doc/zel of an install, docs/ of the sources).\n";

}  // namespace

int main(int argc, char **argv) {
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // Both option checks must come before daemonize, which closes the standard streams: version or
  // help text printed later would be lost.
  checkVersionOption(argc, argv, smnVersionString);
  checkStartOptions(argc, argv, "zelNameServer", smnVersionString, kUsage);
  zelInit(&argc, argv);
  zelIsOrvantaHier();
  // Only the first argument is compared, and exactly, so the flag in second place still detaches.
  // State comes after this step because detaching can change the process id, which the log and
  // exit record carry in their names.
  if (!(argc >= 2 && strcmp(argv[1], "-noDaemonize") == 0)) daemonize();
  smnInitState();
  // A value that is not a whole number above 0 keeps its default: ZEL_NS_MAX_RECORDS=0 leaves
  // 20000.
  smnLoadRegistryLimits();
  ssmnInstallListener();
  // Has to precede the loop, since a signal handler can only copy an exit line that is already
  // made.
  smnPrepareExit();
  // The first check comes after 43200 s, so a server never used lives 12 hours, not one.
  smnStartActivityTimer();
  int rc = kelMainLoop();
  // The loop ends only when waiting for events failed for good (its
  // descriptor gone): a fault, never a normal end.
  char why[160];
  // errno is still the loop's only while no other call comes between. With EBADF the text reads
  // "the event loop ended (Bad file descriptor)".
  snprintf(why, sizeof why, "the event loop ended (%s)", rc == 0 ? "asked to stop" : strerror(errno));
  smnExitBecause(rc == 0 ? 0 : 1, why);
}

// zelNameServer: the service-location server on port 7325.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "daemon.h"
#include "kel.h"
#include "nameserver.h"
#include "zelCommon.h"

namespace {

const char kUsage[] =
    "Usage: zelNameServer [-noDaemonize]\n"
    "       zelNameServer -V | -version | --version\n"
    "       zelNameServer -h | --help\n"
    "The name server of the zel tools: services are exported, looked up and listed\n"
    "over TCP port 7325. Tools start it on demand; it ends on the die request\n"
    "('zelns die'), on SIGTERM or SIGHUP, or by itself once it has been unused and\n"
    "empty for an hour (checked after 12 hours, then every 2 hours).\n"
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
    "  zel_ssman_exit_PID.log  exit record when port 7325 is taken (another name\n"
    "                          server runs); the server then exits with status 0\n"
    "\n"
    "Exit status: 0 (also when another name server already runs).\n"
    "More: environment.md (share/doc/zel of an install, docs/ of the sources).\n";

int signalPipe[2] = {-1, -1};

// Only notes the signal: the exit runs from the event loop.
void onTerminate(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
}

void endOnSignal(void *, int *, KelInputId *) { smnExit(0); }

// SIGTERM and SIGHUP end the server as the die request does.
void installTerminationHandlers() {
  static KelInputId input;
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      kelAddInput(&input, signalPipe[0], endOnSignal, nullptr) != KEL_OK)
    return;  // the default action ends the server all the same, without the log's last line
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerminate;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  checkVersionOption(argc, argv, smnVersionString);
  checkStartOptions(argc, argv, "zelNameServer", smnVersionString, kUsage);
  zelInit(&argc, argv);
  zelIsOrvantaHier();
  if (!(argc >= 2 && strcmp(argv[1], "-noDaemonize") == 0)) daemonize();
  smnInitState();
  smnLoadRegistryLimits();
  ssmnInstallListener();
  installTerminationHandlers();
  smnStartActivityTimer();
  kelMainLoop();
  return 0;
}

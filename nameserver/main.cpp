// zelNameServer: the service-location server on port 7325.
#include <csignal>
#include <cstring>

#include "daemon.h"
#include "nameserver.h"
#include "zelCommon.h"

int main(int argc, char **argv) {
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  checkVersionOption(argc, argv, smnVersionString);
  zelInit(&argc, argv);
  zelIsOrvantaHier();
  if (!(argc >= 2 && strcmp(argv[1], "-noDaemonize") == 0)) daemonize();
  smnInitState();
  smnLoadRegistryLimits();
  ssmnInstallListener();
  smnStartActivityTimer();
  kelMainLoop();
  return 0;
}

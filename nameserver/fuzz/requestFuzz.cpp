// SPDX-License-Identifier: MIT
// Arbitrary bytes as one request: read, decode and handled as the server
// does, with outgoing connections refused so every input stays fast.
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "nameserver.h"

namespace {

bool refuseConnect(uint16_t, const char *, const char *, const ConnectOptions *, int *) { return false; }

char workDir[] = "/tmp/smnfuzzXXXXXX";

int removeEntry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

void removeWorkDir() { nftw(workDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  signal(SIGPIPE, SIG_IGN);
  // Info and debug requests create files; keep them in a private directory.
  if (!mkdtemp(workDir) || chdir(workDir) != 0) abort();
  setenv("ZEL_TMP_DIR", workDir, 1);
  atexit(removeWorkDir);
  smnSetConnectProc(refuseConnect);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The die request ends the process by design.
  if (size >= 4 && ((data[2] << 8) | data[3]) == 99) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t room = size < 65536 ? size : 65536;
  if (room > 0 && write(fds[1], data, room) < 0) abort();
  shutdown(fds[1], SHUT_WR);
  smnDispatch(fds[0]);
  close(fds[0]);
  close(fds[1]);
  smnResetRegistry();
  if (smnState().logFile) fclose(smnState().logFile);
  smnState().logFile = nullptr;
  smnState().debugLevel = 0;
  return 0;
}

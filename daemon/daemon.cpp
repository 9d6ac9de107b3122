// Start-up routines shared by both servers: the version option and
// detaching from the terminal.
#include "daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool daemonIsVersionWord(const char *word) {
  return word && (strcmp(word, "-version") == 0 || strcmp(word, "-V") == 0);
}

// The system temporary directory, where a detached server keeps no mount busy.
const char *daemonTmpDir() {
  const char *dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

void daemonNullStreams() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int stream = 0; stream <= 2; ++stream) dup2(fd, stream);
  if (fd > 2) close(fd);
}

}  // namespace

void checkVersionOption(int argc, char **argv, const char *versionLine) {
  if (argc != 2 || !argv || !daemonIsVersionWord(argv[1])) return;
  printf("%s\n", versionLine ? versionLine : "");
  fflush(stdout);
  _exit(0);  // at once: no clean-up runs
}

int daemonize() {
  fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) {
    fputs("Daemonizing failure", stderr);
    return -1;
  }
  if (pid > 0) _exit(0);
  setsid();
  if (chdir(daemonTmpDir()) != 0) {
    // Stays in the directory it was started from.
  }
  daemonNullStreams();
  return 1;
}

// SPDX-License-Identifier: MIT
// Start-up routines shared by both servers: the version option and
// detaching from the terminal.
#include "daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

bool daemonIsVersionWord(const char *word) {
  return word && (strcmp(word, "-version") == 0 || strcmp(word, "-V") == 0);
}

// The system temporary directory, where a detached server keeps no mount busy.
const char *daemonTmpDir() {
  const char *dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace

void daemonDetachStreams(const char *nullDevice) {
  int fd = open(nullDevice, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    for (int stream = 0; stream <= 2; ++stream) dup2(fd, stream);
    if (fd > 2) close(fd);
    return;
  }
  // The caller's streams must go all the same: a caller reading a pipe
  // from the server would wait for the server's end. The numbers stay taken,
  // by descriptors nothing can be written through, so that no socket opened
  // later becomes standard output and takes stray prints.
  int in = open(nullDevice, O_RDONLY | O_CLOEXEC);
  int none = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (none < 0) {
    for (int stream = 0; stream <= 2; ++stream) close(stream);
    if (in >= 0) close(in);
    return;
  }
  dup2(in >= 0 ? in : none, STDIN_FILENO);
  dup2(none, STDOUT_FILENO);
  dup2(none, STDERR_FILENO);
  if (in > 2) close(in);
  if (none > 2) close(none);
}

void checkVersionOption(int argc, char **argv, const char *versionLine) {
  if (argc != 2 || !argv || !daemonIsVersionWord(argv[1])) return;
  printf("%s\n", versionLine ? versionLine : "");
  fflush(stdout);
  _exit(0);  // at once: no clean-up runs
}

void checkStartOptions(int argc, char **argv, const char *program, const char *versionLine,
                       const char *usage) {
  if (argc == 2 && argv && argv[1]) {
    const char *word = argv[1];
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) {
      fputs(usage ? usage : "", stdout);
      fflush(stdout);
      _exit(0);
    }
    if (strcmp(word, "--version") == 0) {
      printf("%s\n", versionLine ? versionLine : "");
      fflush(stdout);
      _exit(0);
    }
  }
  for (int i = 1; i < argc && argv; ++i) {
    const char *word = argv[i];
    if (!word || word[0] != '-' || (i == 1 && strcmp(word, "-noDaemonize") == 0)) continue;
    const char *where = nullptr;
    if (strcmp(word, "-noDaemonize") == 0) where = "as the first argument";
    for (const char *alone : {"-V", "-version", "--version", "-h", "--help"})
      if (strcmp(word, alone) == 0) where = "as the only argument";
    if (where)
      fprintf(stderr, "%s: warning: '%s' counts only %s; starting the server anyway\n", program, word,
              where);
    else
      fprintf(stderr, "%s: warning: unknown option '%s' ignored (see '%s --help')\n", program, word,
              program);
  }
  fflush(stderr);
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
  daemonDetachStreams("/dev/null");
  return 1;
}

// SPDX-License-Identifier: MIT
// Starting programs that are not running yet.
#include "programs.h"

#include "values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string &program) {
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  const std::string &self = vynProgramPath();
  if (!self.empty()) {
    std::string dir = self.substr(0, self.rfind('/') + 1);
    if (executable(dir + program)) return dir + program;
  }
  const char *path = getenv("PATH");
  std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string dir = rest.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// The caller's standard streams must not reach the program, also where
// /dev/null cannot be opened for writing: a caller reading a pipe would wait
// for the program's end. The numbers stay taken, by descriptors nothing can
// be written through, so that no socket the program opens becomes its
// standard output. Only calls safe between fork and exec.
void detachStreams() {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int stream = 0; stream <= 2; ++stream) dup2(null, stream);
    if (null > 2) close(null);
    return;
  }
  int in = open("/dev/null", O_RDONLY);
  int none = open("/", O_RDONLY | O_DIRECTORY);
  if (none < 0) {
    for (int stream = 0; stream <= 2; ++stream) close(stream);
    if (in > 2) close(in);
    return;
  }
  dup2(in >= 0 ? in : none, 0);
  dup2(none, 1);
  dup2(none, 2);
  if (in > 2) close(in);
  if (none > 2) close(none);
}

}  // namespace

// Double fork: the program is nobody's child here, so no zombie is left
// and its life does not depend on ours.
bool vynStartProgram(const std::string &program, std::string *error) {
  std::string path = findProgram(program);
  if (path.empty()) {
    *error = "cannot find the program " + program;
    return false;
  }
  std::string name = path.substr(path.rfind('/') + 1);
  char *argv[] = {const_cast<char *>(name.c_str()), nullptr};
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot start ") + path + ": " + strerror(errno);
    return false;
  }
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    detachStreams();
    // Nor any other descriptor the caller left open (a pipe, a socket):
    // the program would hold it for its whole life.
    if (close_range(3, ~0U, 0) != 0)
      for (long fd = 3, open = sysconf(_SC_OPEN_MAX); fd < open && fd < 65536; ++fd)
        close(static_cast<int>(fd));
    execv(path.c_str(), argv);
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  vynTrace(2, "started %s", path.c_str());
  return true;
}

/*
 * Finds a process id embedded in a file name, and if none is there yet, sleeps on directory change
 * events and scans again after each batch of them.
 */
#include "process.h"

#include <dirent.h>
#include <sys/inotify.h>

namespace proc {

namespace {

pid_t scanForPid(const std::string &dir, const std::string &prefix, const std::string &suffix) {
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  pid_t found = -1;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found = atoi(name.c_str() + prefix.size());
  }
  closedir(d);
  return found;
}

}  // namespace

pid_t awaitFileWithPid(const std::string &dir, const std::string &prefix,
                       const std::string &suffix, int ms) {
  int watchFd = inotify_init1(IN_CLOEXEC);
  // The watch is set before the first scan, so a file that appears between the two steps still
  // raises an event.
  inotify_add_watch(watchFd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  pid_t pid = scanForPid(dir, prefix, suffix);
  pollfd watch{watchFd, POLLIN, 0};
  while (pid <= 0 && poll(&watch, 1, ms) > 0) {
    char events[4096];
    if (read(watchFd, events, sizeof events) <= 0) break;
    pid = scanForPid(dir, prefix, suffix);
  }
  close(watchFd);
  return pid;
}

}  // namespace proc

// The session lock: one board per session on a host, whatever the name
// server lists. The lock is an flock on a file in a directory only this
// user can enter, held from start-up until the process ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bbState.h"

namespace {

// A session name may hold anything: what is not plainly safe in a file
// name is written as %XX, and a long name is cut (the lock is per host, so
// two sessions alike in their first 150 bytes share a board slot).
std::string lockFileName(const std::string &session) {
  std::string name = "zelMsgServer_";
  for (unsigned char ch : session.substr(0, 150)) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      name += static_cast<char>(ch);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      name += hex;
    }
  }
  return name + ".lock";
}

int fail(std::string *why, const std::string &text) {
  *why = text + (errno ? std::string(": ") + strerror(errno) : std::string());
  return BB_LOCK_FAILED;
}

}  // namespace

std::string bbSessionLockDir() {
  std::string base = bbstate::tmpDir();
  if (base.empty() || base[0] != '/') base = "/tmp";  // "." would give each working folder a lock
  return base + "/zel-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

int bbLockSession(const std::string &dir, const std::string &session, int *fdOut, std::string *why) {
  *fdOut = -1;
  errno = 0;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(why, "cannot make " + dir);
  // Another user could have made the folder first, or a link in its place.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return fail(why, "cannot open " + dir);
  struct stat st;
  errno = 0;
  if (fstat(dirFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(dirFd);
    return fail(why, dir + " is not a private folder of this user");
  }
  std::string name = lockFileName(session);
  std::string path = dir + "/" + name;
  // Non-blocking: a FIFO planted in its place must not hold the start.
  int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  close(dirFd);
  if (fd < 0) return fail(why, "cannot open " + path);
  errno = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return fail(why, path + " is not a plain file of this user");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return BB_LOCK_HELD;
    errno = error;
    return fail(why, "cannot lock " + path);
  }
  *fdOut = fd;
  return BB_LOCK_TAKEN;
}

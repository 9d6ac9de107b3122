// SPDX-License-Identifier: MIT
// The session lock: one board per session on a host, whatever the name
// server lists. The lock is an flock on a file in a folder only this user
// can enter, held from start-up until the process ends.
//
// Every process of a user must find the same folder, so it never follows
// the caller's temporary-folder settings: the user's runtime folder when
// there is one, else /tmp/zel-<uid>, else (when someone else took that
// name first) a folder under the user's home.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bbState.h"

namespace {

// The network namespace the board serves: each one has its own loopback
// and its own name server, so it is a host of its own. Boards of one
// session in two namespaces of a machine are two hosts' boards.
std::string hostKey() {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) != 0) return "";
  return ".net" + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// A session name may hold anything: what is not plainly safe in a file
// name is written as %XX, and a long name is cut (two sessions alike in
// their first 150 bytes share a board slot).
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
  return name + hostKey() + ".lock";
}

std::string withErrno(const std::string &text, int error) {
  return error ? text + ": " + strerror(error) : text;
}

int fail(std::string *why, const std::string &text) {
  *why = withErrno(text, errno);
  return BB_LOCK_FAILED;
}

// Opens `path` as a folder that belongs to this user alone: a real folder
// (never a link followed), owned by the user, mode 0700. Made when missing.
// The descriptor, or -1 with *why.
int openPrivateDir(const std::string &path, std::string *why) {
  bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    *why = withErrno("cannot make " + path, errno);
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    *why = error == ELOOP || error == ENOTDIR ? path + " is not a folder (a link or a file is in its place)"
                                              : withErrno("cannot open " + path, error);
    return -1;
  }
  struct stat st;
  // Our own new folder gets its mode whatever the umask took away.
  if (made && fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, 0700);
  if (fstat(fd, &st) != 0) {
    *why = withErrno("cannot look at " + path, errno);
    close(fd);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    *why = path + " belongs to uid " + std::to_string(static_cast<unsigned long>(st.st_uid));
  } else if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = path + " has mode " + mode + ", not 0700";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

bool isPrivateDir(const std::string &path) {
  std::string ignored;
  int fd = openPrivateDir(path, &ignored);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An existing folder of this user's alone, as the runtime folder must be;
// never made here.
bool isUsersRuntimeDir(const std::string &path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return isPrivateDir(path);
}

std::string homeDir() {
  const char *home = getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd *pw = getpwuid(geteuid());
  return pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

}  // namespace

bool bbFindLockDir(const BbLockPlaces &places, std::string *dir, std::string *notice, std::string *why) {
  dir->clear();
  notice->clear();
  why->clear();
  if (isUsersRuntimeDir(places.runtimeDir)) {
    std::string path = places.runtimeDir + "/zel";
    if (isPrivateDir(path)) {
      *dir = path;
      return true;
    }
  }
  std::string shared = places.tmpRoot + "/zel-" + std::to_string(static_cast<unsigned long>(geteuid()));
  std::string taken;
  int fd = openPrivateDir(shared, &taken);
  if (fd >= 0) {
    close(fd);
    *dir = shared;
    return true;
  }
  // Another user (or a file left by anyone) holds the shared name: every
  // process of ours takes the same way out, and says so.
  std::string fallback;
  if (!places.home.empty()) {
    std::string cache = places.home + "/.cache";
    mkdir(cache.c_str(), 0700);
    mkdir((cache + "/zel").c_str(), 0700);
    fallback = cache + "/zel/run";
    std::string fallbackWhy;
    fd = openPrivateDir(fallback, &fallbackWhy);
    if (fd >= 0) {
      close(fd);
      *dir = fallback;
      *notice = "the session lock folder " + taken + "; using " + fallback + " instead";
      return true;
    }
    *why = "no folder for the session lock: " + taken + ", and " + fallbackWhy;
    return false;
  }
  *why = "no folder for the session lock: " + taken + ", and no home folder to fall back to";
  return false;
}

BbLockPlaces bbLockPlaces() {
  BbLockPlaces places;
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  places.runtimeDir = runtime ? runtime : "";
  places.tmpRoot = "/tmp";
  places.home = homeDir();
  return places;
}

int bbLockSession(const std::string &dir, const std::string &session, int *fdOut, std::string *why) {
  *fdOut = -1;
  // Checked again here: the folder is only worth trusting at the moment
  // the lock file is opened in it.
  int dirFd = openPrivateDir(dir, why);
  if (dirFd < 0) return BB_LOCK_FAILED;
  std::string name = lockFileName(session);
  std::string path = dir + "/" + name;
  // Non-blocking: a FIFO planted in its place must not hold the start.
  int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  close(dirFd);
  if (fd < 0) return fail(why, "cannot open " + path);
  struct stat st;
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

std::string bbSessionLockFile(const std::string &dir, const std::string &session) {
  return dir + "/" + lockFileName(session);
}

void bbNoteSessionEnd(int lockFd, const std::string &line) {
  if (lockFd < 0 || ftruncate(lockFd, 0) != 0 || line.empty()) return;
  std::string text = line.back() == '\n' ? line : line + "\n";
  if (pwrite(lockFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) fsync(lockFd);
}

bool bbSessionEndLine(const std::string &dir, const std::string &session, time_t since, std::string *line) {
  int fd = open(bbSessionLockFile(dir, session).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char text[512];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime >= since)
    n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  if (n <= 0) return false;
  std::string got(text, static_cast<size_t>(n));
  got = got.substr(0, got.find('\n'));
  if (got.empty()) return false;
  *line = got;
  return true;
}

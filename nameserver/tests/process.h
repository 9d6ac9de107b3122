// Starting and watching the server binary from a test: spawn with extra
// environment, await the port, await the exit (no blind sleeps).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wire.h"

extern char **environ;

namespace proc {

inline std::string binDir() {
  const char *dir = getenv("ZEL_BIN_DIR");
  return dir ? dir : ".";
}

inline std::string serverPath() { return binDir() + "/zelNameServer"; }

// A connected socket to the name server's port, or -1.
inline int connectServer() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7325);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return sock;
  close(sock);
  return -1;
}

// Sends one request and returns the whole reply (empty when none).
inline std::string ask(const std::string &request, bool *closed = nullptr) {
  int sock = connectServer();
  if (sock < 0) return std::string();
  wire::sendAll(sock, request);
  std::string reply = wire::readUntilClosed(sock, 20000, closed);
  close(sock);
  return reply;
}

// Waits for the child's end through a process descriptor.
inline bool awaitEndFd(int pidFd, int ms) {
  pollfd watch{pidFd, POLLIN, 0};
  return poll(&watch, 1, ms) > 0;
}

// Connects until the server takes connections; false when the process
// behind `pidFd` ended or `ms` passed first.
inline bool awaitPortFd(int pidFd, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    int sock = connectServer();
    if (sock >= 0) {
      close(sock);
      return true;
    }
    if (awaitEndFd(pidFd, 10)) return false;
  }
  return false;
}

// A process that is not our child (a detached server), watched by pid.
class Watched {
 public:
  explicit Watched(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ >= 0 && !awaitEndFd(fd_, 0)) syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    if (fd_ >= 0) close(fd_);
  }
  bool awaitPort(int ms = 20000) { return fd_ >= 0 && awaitPortFd(fd_, ms); }
  bool awaitEnd(int ms = 20000) { return fd_ >= 0 && awaitEndFd(fd_, ms); }

 private:
  int fd_;
};

// Waits (by directory change notification) for a file "<prefix><pid><suffix>"
// in `dir` and returns the pid, or -1 after `ms`.
pid_t awaitFileWithPid(const std::string &dir, const std::string &prefix,
                       const std::string &suffix, int ms = 20000);

class Child {
 public:
  // Spawns `argv` with the test's environment plus `extraEnv` ("K=V"),
  // less the names in `dropEnv`; stdout goes to a pipe when `captureOut`.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
             const std::vector<std::string> &dropEnv = {}, bool captureOut = false) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string entry = *e;
      bool dropped = false;
      for (const std::string &name : dropEnv)
        dropped = dropped || entry.compare(0, name.size() + 1, name + "=") == 0;
      for (const std::string &extra : extraEnv)
        dropped = dropped || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
      if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> args, envp;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (captureOut && pipe(out) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    }
    // A group of its own, so teardown also ends what the child started
    // (faketime runs the server as its grandchild).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    outFd_ = out[0];
    if (rc != 0) return false;
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidFd_ >= 0;
  }
  ~Child() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
    if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
    if (pidFd_ >= 0) close(pidFd_);
    if (outFd_ >= 0) close(outFd_);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_ && !awaitEndFd(pidFd_, 0); }
  // The exit status, or -1 when the child is still running after `ms`.
  int waitExit(int ms = 20000) {
    if (!reaped_ && !awaitEndFd(pidFd_, ms)) return -1;
    if (!reaped_) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  // Waits until the server takes connections; false when the child ended
  // or `ms` passed first.
  bool awaitPort(int ms = 20000) { return awaitPortFd(pidFd_, ms); }
  std::string readOut() { return outFd_ >= 0 ? wire::readUntilClosed(outFd_) : std::string(); }

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace proc

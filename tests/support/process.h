// SPDX-License-Identifier: MIT
// Starting and watching programs from a test: spawn with extra environment,
// await a port or the end through a process descriptor (no blind sleeps).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// The folder with the built programs (ZEL_BIN_DIR, else ".").
std::string binDir();
std::string binPath(const std::string &program);

// Waits at most `ms` for the process behind `pidFd` to end.
bool awaitEndFd(int pidFd, int ms);

// Connects until 127.0.0.1:`port` takes connections; false when the process
// behind `pidFd` ended or `ms` passed first.
bool awaitPortFd(int pidFd, uint16_t port, int ms);

// Waits (by folder change notification) for a file "<prefix><pid><suffix>"
// in `dir` and returns the pid, or -1 after `ms`.
pid_t awaitFileWithPid(const std::string &dir, const std::string &prefix, const std::string &suffix,
                       int ms = 20000);

// A process that is not our child (a detached server), watched by its
// descriptor, so that ending it can never hit a reused pid; killed at the
// end if it still runs.
class Watched {
 public:
  Watched() = default;
  explicit Watched(pid_t pid);
  ~Watched();
  Watched(Watched &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Watched &operator=(Watched &&other) noexcept;
  bool running() const { return fd_ >= 0 && !awaitEndFd(fd_, 0); }
  void kill() const;
  bool awaitPort(uint16_t port, int ms = 20000) { return fd_ >= 0 && awaitPortFd(fd_, port, ms); }
  bool awaitEnd(int ms = 20000) { return fd_ >= 0 && awaitEndFd(fd_, ms); }

 private:
  int fd_ = -1;
};

// A child program in a process group of its own, so teardown also ends what
// it started; killed and reaped at the end.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Where the next start() sends stdout (a descriptor, duplicated) and
  // stderr (a file, truncated), and the folder it starts in.
  void stdoutTo(int fd) { outTo_ = fd; }
  void stderrTo(const std::string &path) { errPath_ = path; }
  void startIn(const std::string &dir) { workDir_ = dir; }
  // Spawns `argv` with the test's environment plus `extraEnv` ("K=V"),
  // less the names in `dropEnv`; stdout goes to a pipe when `captureOut`.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
             const std::vector<std::string> &dropEnv = {}, bool captureOut = false);
  pid_t pid() const { return pid_; }
  bool running() const;
  // The exit status (128 + signal for a killed one), or -1 when the child
  // still runs after `ms`.
  int waitExit(int ms = 20000);
  bool awaitPort(uint16_t port, int ms = 20000) { return awaitPortFd(pidFd_, port, ms); }
  // All the child wrote to stdout, once it closed it.
  std::string readOut();

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  int outTo_ = -1;
  std::string errPath_, workDir_;
};

}  // namespace zeltest

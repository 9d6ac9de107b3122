// SPDX-License-Identifier: MIT
// Starting and watching programs from a test, the soak and the load
// programs: spawn with extra environment, await a port or the end through a
// process descriptor (no blind sleeps), run this program again in a private
// network namespace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// The folder with the built programs (ZEL_BIN_DIR, else ".").
std::string binDir();
std::string binPath(const std::string &program);
// The program this process runs, also after its file was rebuilt; empty
// when it cannot be read.
std::string selfPath();
// The folder of that program (where the other built programs are).
std::string selfDir();

// Returns at once inside the private network namespace that
// tests/run-in-netns.sh makes (ZEL_IN_NETNS=1); else runs this program
// again, with the same arguments, through it, and exits with 2 when that
// fails (saying so under `name`).
void enterPrivateNetns(int argc, char **argv, const char *name);

// Waits at most `ms` for the process behind `pidFd` to end.
bool awaitEndFd(int pidFd, int ms);

// Connects until 127.0.0.1:`port` takes connections; false when the process
// behind `pidFd` ended or `ms` passed first.
bool awaitPortFd(int pidFd, uint16_t port, int ms);

// Waits (by folder change notification) for a file "<prefix><pid><suffix>"
// in `dir` and returns the pid, or -1 after `ms`.
pid_t awaitFileWithPid(const std::string &dir, const std::string &prefix, const std::string &suffix,
                       int ms = 20000);

// How spawnChild starts a program.
struct SpawnOptions {
  std::string outputPath;             // stdout and stderr appended to it; empty: ours
  bool nullInput = false;             // stdin from /dev/null
  bool ownGroup = false;              // a process group of its own, so that killChild can end it all
  int fd3 = -1;                       // becomes the child's descriptor 3
  std::vector<std::string> extraEnv;  // "K=V" over our environment
  // Become the child's standard input, output and error (after outputPath
  // and nullInput); -1 leaves each as it is.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};
// Forks and executes argv[0] (a path); the child is killed when this
// process dies. -1 when the fork fails; a child whose exec fails ends with
// 127.
pid_t spawnChild(const std::vector<std::string> &argv, const SpawnOptions &options = {});
// Waits at most `ms` (0: only looks; negative: no bound) for child `pid` to
// end. As waitpid: the pid once it ended and was reaped (its wait status in
// *status), 0 while it still runs, -1 when it is no child of ours.
pid_t awaitChild(pid_t pid, int ms, int *status = nullptr);
// Kills child `pid` (its process group with `group`) unless it ended
// already, and reaps it; its wait status goes to *status.
void killChild(pid_t pid, bool group = false, int *status = nullptr);
// A wait status as an exit code: the code, or 128 + the signal.
int exitCodeOf(int waitStatus);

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

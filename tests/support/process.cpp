// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/sockets.h"

// Starts programs for tests in two ways: spawnChild forks and execs for callers that keep a bare
// pid, and Child uses posix_spawn and owns the pid, process descriptor and output pipe. Both build
// the environment and argument arrays with the same helpers before the new process exists. Waiting
// for an end goes through a pidfd, which polls readable once its process has ended, so awaitEndFd
// underlies the port waits, child waits and running checks. Reaping is a separate step; until then
// a child's pid cannot be reused.
extern char **environ;

namespace zeltest {

namespace {

// The name must be longer than prefix and suffix together, so something stands between them. With
// prefix "srv." and suffix ".log", "srv.412.log" gives 412, as atoi stops at the dot. A middle
// part that is no number gives 0, which awaitFileWithPid treats as not found yet. Among several
// matches the last one in directory order wins.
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

// The test's environment with `extraEnv` added over it, less `dropEnv`.
std::vector<std::string> childEnv(const std::vector<std::string> &extraEnv,
                                  const std::vector<std::string> &dropEnv) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const std::string &name : dropEnv)
      dropped = dropped || entry.compare(0, name.size() + 1, name + "=") == 0;
    // The comparison includes the '=', so an extra "A=2" replaces an inherited "A=1" but leaves
    // "AB=1" alone. Extras must therefore have the form "K=V".
    for (const std::string &extra : extraEnv)
      dropped = dropped || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

// The pointers borrow the strings' storage, so `texts` must outlive the result and stay unchanged.
// The final null is the end mark that exec needs.
std::vector<char *> pointers(const std::vector<std::string> &texts) {
  std::vector<char *> all;
  for (const std::string &t : texts) all.push_back(const_cast<char *>(t.c_str()));
  all.push_back(nullptr);
  return all;
}

}  // namespace

std::string binDir() {
  const char *dir = getenv("ZEL_BIN_DIR");
  return dir ? dir : ".";
}

std::string binPath(const std::string &program) { return binDir() + "/" + program; }

std::string selfPath() {
  char self[4096];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

std::string selfDir() {
  std::string self = selfPath();
  return self.substr(0, self.rfind('/'));
}

void enterPrivateNetns(int argc, char **argv, const char *name) {
  const char *in = getenv("ZEL_IN_NETNS");
  if (in && strcmp(in, "1") == 0) return;
  std::string self = selfPath();
  // The runner is its own argv[0], followed by this program's path and then the arguments from
  // argv[1] on. execv returns only on failure, so the lines after it are the error path.
  std::vector<char *> args{const_cast<char *>(ZEL_NETNS_RUNNER), &self[0]};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(ZEL_NETNS_RUNNER, args.data());
  fprintf(stderr, "%s: cannot enter a private network namespace: %s\n", name, strerror(errno));
  exit(2);
}

pid_t spawnChild(const std::vector<std::string> &argv, const SpawnOptions &options) {
  // Everything the child needs is made before the fork: between fork and
  // exec only calls that are safe in a copy of a threaded process.
  std::vector<std::string> env = childEnv(options.extraEnv, {});
  std::vector<char *> args = pointers(argv), envp = pointers(env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0 && options.ownGroup) setpgid(pid, pid);  // also before the child gets to it
    return pid;
  }
  if (options.ownGroup) setpgid(0, 0);
  // The setting survives execve. The kernel ties it to the thread that forked, so that thread must
  // live as long as the child should.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent died before the line above
  if (!options.outputPath.empty()) {
    int fd = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  if (options.nullInput) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
  }
  // Placed in this order, after the redirections above, so a later source sees earlier results:
  // stdoutFd 5 with stderrFd 1 sends both streams to 5.
  const int placed[][2] = {{options.stdinFd, 0},
                           {options.stdoutFd, 1},
                           {options.stderrFd, 2},
                           {options.fd3, 3}};
  for (const auto &p : placed) {
    if (p[0] == p[1]) fcntl(p[1], F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    else if (p[0] >= 0) dup2(p[0], p[1]);
  }
  execve(args[0], args.data(), envp.data());
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed a second time.
  _exit(127);
}

pid_t awaitChild(pid_t pid, int ms, int *status) {
  int got = 0;
  pid_t r = waitpid(pid, &got, WNOHANG);
  if (r == 0 && ms != 0) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      awaitEndFd(fd, ms);
      close(fd);
    }
    // The descriptor only reports the end; this call reaps. It does not block, so a child still
    // running after the wait gives 0 and leaves *status untouched.
    r = waitpid(pid, &got, WNOHANG);
  }
  if (r == pid && status) *status = got;
  return r;
}

void killChild(pid_t pid, bool group, int *status) {
  // Until it is reaped (here: nobody else may), a child's number and its
  // group's stay its own, so the signal cannot reach another process. The
  // group is signalled even when its leader ended: the rest may still run.
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, which keeps its number reserved for the kill below. A
  // pid of 0 or less is refused because kill would take it as a whole set of processes.
  if (pid <= 0 || waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  // With WNOHANG, si_pid stays 0 while the child still runs.
  if (info.si_pid == 0 || group) kill(group ? -pid : pid, SIGKILL);
  int got = 0;
  if (waitpid(pid, &got, 0) == pid && status) *status = got;
}

// Expects the status of a process that has ended: exit(2) gives 2, and death by SIGKILL (9) gives
// 137.
int exitCodeOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// `ms` goes to poll as it is: 0 only looks, and a negative value waits without bound. poll ignores
// a negative descriptor, so a `pidFd` of -1 never reports an end.
bool awaitEndFd(int pidFd, int ms) {
  pollfd watch{pidFd, POLLIN, 0};
  return poll(&watch, 1, ms) > 0;
}

bool awaitPortFd(int pidFd, uint16_t port, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    int sock = connectLoopback(port);
    if (sock >= 0) {
      close(sock);
      return true;
    }
    // Serves as the pause between attempts as well, and cuts it short when the process ends. An
    // `ms` of 20000 allows up to 2000 attempts.
    if (awaitEndFd(pidFd, 10)) return false;
  }
  return false;
}

pid_t awaitFileWithPid(const std::string &dir, const std::string &prefix, const std::string &suffix,
                       int ms) {
  int watchFd = inotify_init1(IN_CLOEXEC);
  // The watch is set before the first scan, so a file that appears between scan and poll still
  // leaves an event behind.
  inotify_add_watch(watchFd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  pid_t pid = scanForPid(dir, prefix, suffix);
  pollfd watch{watchFd, POLLIN, 0};
  while (pid <= 0 && poll(&watch, 1, ms) > 0) {
    char events[4096];
    // Reading only drains the queue so that poll can wait again; the events' content is not used,
    // as the folder is scanned afresh.
    if (read(watchFd, events, sizeof events) <= 0) break;
    pid = scanForPid(dir, prefix, suffix);
  }
  close(watchFd);
  return pid;
}

Watched::Watched(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

Watched::~Watched() {
  if (running()) kill();
  if (fd_ >= 0) close(fd_);
}

Watched &Watched::operator=(Watched &&other) noexcept {
  // The process watched so far passes to `other`, whose destructor kills it if it still runs.
  std::swap(fd_, other.fd_);
  return *this;
}

void Watched::kill() const {
  if (fd_ >= 0) syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
}

bool Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                  const std::vector<std::string> &dropEnv, bool captureOut) {
  std::vector<std::string> env = childEnv(extraEnv, dropEnv);
  std::vector<char *> args = pointers(argv), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out[2] = {-1, -1};
  // A captured stdout takes precedence over the descriptor given to stdoutTo().
  if (captureOut && pipe(out) == 0) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  } else if (outTo_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outTo_, 1);
  }
  if (!errPath_.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!workDir_.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its pid, which the
  // destructor's kill(-pid_) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or readOut() would never see the pipe close.
  if (out[1] >= 0) close(out[1]);
  outFd_ = out[0];
  if (rc != 0) return false;
  // The child is not reaped yet, so its pid is still its own even if it has already ended.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return pidFd_ >= 0;
}

Child::~Child() {
  // The signal goes out before the waitpid below, so that wait does not hang on a child that would
  // run on.
  if (pid_ > 0) kill(-pid_, SIGKILL);
  if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
  if (pidFd_ >= 0) close(pidFd_);
  if (outFd_ >= 0) close(outFd_);
}

bool Child::running() const { return pid_ > 0 && !reaped_ && !awaitEndFd(pidFd_, 0); }

int Child::waitExit(int ms) {
  if (!reaped_ && !awaitEndFd(pidFd_, ms)) return -1;
  // The status is kept after the first reaping, so later calls return the same code without
  // waiting.
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return exitCodeOf(status_);
}

std::string Child::readOut() { return outFd_ >= 0 ? readUntilClosed(outFd_) : std::string(); }

}  // namespace zeltest

// SPDX-License-Identifier: MIT
#include "daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/tempDir.h"

namespace {

const int kReturned = 77;  // exit status of a child whose routine returned

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string output;
};

std::string readAll(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs `body` in a child process whose standard output goes to a pipe.
ChildResult runChild(const std::function<void(int reportFd)> &body) {
  int out[2], report[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(report), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(report[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    body(report[1]);
    _exit(kReturned);
  }
  close(out[1]);
  close(report[1]);
  ChildResult r;
  r.output = readAll(out[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // The report pipe holds what a detached grandchild wrote; read to its end.
  r.output += readAll(report[0]);
  close(out[0]);
  close(report[0]);
  return r;
}

TEST(CheckVersionOption, OnlyTheSoleExactArgumentPrintsAndExits) {
  const std::string line = std::string("zelTest 1.0 built on ") + ZEL_BUILD_HOST;
  struct Case {
    std::vector<std::string> args;
    bool exits;
  } cases[] = {
      {{"prog", "-V"}, true},
      {{"prog", "-version"}, true},
      {{"prog", "-V", "-noDaemonize"}, false},
      {{"prog", "-noDaemonize", "-V"}, false},
      {{"prog", "-v"}, false},
      {{"prog", "-Version"}, false},
      {{"prog", "--version"}, false},
      {{"prog", "-VV"}, false},
      {{"prog"}, false},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    std::vector<std::string> args = c.args;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildResult r = runChild(
        [&](int) { checkVersionOption(static_cast<int>(args.size()), argv.data(), line.c_str()); });
    std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(r.status, c.exits ? 0 : kReturned) << what;
    EXPECT_EQ(r.output, c.exits ? line + "\n" : "") << what;
  }
}

bool isDevNull(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

TEST(Daemonize, LauncherExitsAndTheDetachedCopyCarriesOn) {
  zeltest::TempDir tmp("zeldaemon");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  ChildResult r = runChild([&](int reportFd) {
    setenv("TMPDIR", dir.c_str(), 1);
    int rc = daemonize();  // the launching process ends inside
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string report = "rc=" + std::to_string(rc) + " leader=" + std::to_string(getsid(0) == getpid()) +
                         " null=" + std::to_string(isDevNull(0) && isDevNull(1) && isDevNull(2)) +
                         " cwd=" + cwd;
    if (write(reportFd, report.data(), report.size()) < 0) _exit(1);
    _exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "rc=1 leader=1 null=1 cwd=" + dir);
}

// Without a /dev/null that takes writes (a machine where it is mode 0644
// for the user), the caller's streams still go: a caller reading them from
// a pipe sees its end at once although the server runs on. A directory
// stands for such a device: it opens for reading only.
TEST(Daemonize, StreamsGoWhenTheNullDeviceTakesNoWrites) {
  zeltest::TempDir tmp("zeldaemon");
  ASSERT_TRUE(tmp.ok());
  for (std::string device : {tmp.path(), tmp.path() + "/missing"}) {
    SCOPED_TRACE(device);
    int out[2], report[2], hold[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      close(report[0]);
      close(hold[1]);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[1]);
      daemonDetachStreams(device.c_str());
      // Stray prints go nowhere, and the numbers are still taken.
      bool quiet = write(STDOUT_FILENO, "x", 1) < 0 && write(STDERR_FILENO, "x", 1) < 0 &&
                   fcntl(STDOUT_FILENO, F_GETFD) >= 0 && fcntl(STDERR_FILENO, F_GETFD) >= 0;
      if (write(report[1], quiet ? "q" : "n", 1) != 1) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(out[1]);
    close(report[1]);
    close(hold[0]);
    char quiet = 0;
    EXPECT_EQ(read(report[0], &quiet, 1), 1);
    EXPECT_EQ(quiet, 'q');
    // The child still runs (it waits on `hold`); its streams are gone.
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the caller's stream is still held";
    char c;
    EXPECT_EQ(read(out[0], &c, 1), 0);
    close(hold[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    close(report[0]);
  }
}

}  // namespace

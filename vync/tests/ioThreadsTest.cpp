// SPDX-License-Identifier: MIT
// How many I/O threads a server takes: from the CPUs it may run on when
// nothing is set, else as ZEL_VYNC_IO_THREADS says. The number is read
// once a process, so every case runs in a child of its own.
#include "sender.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

int availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// senderThreads() in a child pinned to the first `cpus` CPUs it may use,
// with ZEL_VYNC_IO_THREADS set to `setting` (nullptr: unset); -1 when the
// child could not be made so.
int threadsIn(int cpus, const char *setting) {
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t have, want;
    CPU_ZERO(&have);
    CPU_ZERO(&want);
    if (sched_getaffinity(0, sizeof have, &have) != 0) _exit(255);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &have)) CPU_SET(cpu, &want), ++taken;
    if (sched_setaffinity(0, sizeof want, &want) != 0) _exit(255);
    if (setting) setenv("ZEL_VYNC_IO_THREADS", setting, 1);
    else unsetenv("ZEL_VYNC_IO_THREADS");
    _exit(static_cast<int>(vynServer::senderThreads()));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(IoThreads, ByDefaultOneFewerThanTheUsableCpusAtMostThreeAndNoneOnOne) {
  struct Case {
    int cpus, threads;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {8, 3}};
  int have = availableCpus();
  for (const Case &c : cases) {
    if (c.cpus > have) continue;  // the machine cannot show it
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
    EXPECT_EQ(threadsIn(c.cpus, nullptr), c.threads);
    EXPECT_EQ(threadsIn(c.cpus, ""), c.threads);  // empty is unset
  }
}

TEST(IoThreads, TheSettingWinsOverTheCpus) {
  struct Case {
    const char *setting;
    int threads;
  } cases[] = {{"0", 0}, {"2", 2}, {"16", 16}, {"99", 16}, {"two", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    // On one CPU, where the default is none: "two" is not a number, so the
    // default stands.
    EXPECT_EQ(threadsIn(1, c.setting), c.threads);
  }
  if (availableCpus() >= 4) {
    EXPECT_EQ(threadsIn(4, "0"), 0);  // 0 turns them off
  }
}

// SPDX-License-Identifier: MIT
#include "peerBench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Runs redis-benchmark as a child process against a server on loopback and turns its CSV output
// into one Sample. The request count is fixed first, then the child's stdout is read through a
// pipe to its end, and only then is the child reaped for its exit status and CPU time. Each output
// line is offered to the CSV parser for both tests, and the two results are merged. Failures along
// the way go to die.
extern char **environ;

namespace {

constexpr const char *TOOL = "redis-benchmark";
// With 1024-byte values this allows 67108864 / 1024 = 65536 requests per test, unless four full
// rounds of the shape need more.
constexpr size_t MAX_LIST_BYTES = 64 << 20;

// A CSV line: "TEST","rps","avg","min","p50","p95","p99","max" (ms).
bool csvLine(const std::string &line, const char *test, double *rps, double *p50, double *p99) {
  // The closing quote and comma are part of the match, so a longer test name that merely begins
  // with this one is rejected.
  std::string head = std::string("\"") + test + "\",";
  if (line.compare(0, head.size(), head) != 0) return false;
  std::vector<double> f;
  for (size_t at = head.size(); at < line.size();) {
    size_t q = line.find('"', at);
    if (q == std::string::npos) break;
    f.push_back(atof(line.c_str() + q + 1));
    size_t close = line.find('"', q + 1);
    if (close == std::string::npos) break;
    at = close + 1;
  }
  // The name is not in f, so indexes sit one below the CSV columns: f[3] is p50 and f[5] is p99,
  // scaled from ms to microseconds. On false the outputs stay untouched.
  if (f.size() < 6) return false;
  *rps = f[0];
  *p50 = f[3] * 1000;
  *p99 = f[5] * 1000;
  return true;
}

}  // namespace

bool peerBenchAvailable() {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    // Without a further colon, npos is clamped to the size, so the last directory is still tried
    // and the next at ends the loop.
    size_t colon = std::min(dirs.find(':', at), dirs.size());
    std::string file = dirs.substr(at, colon - at) + "/" + TOOL;
    if (access(file.c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

Sample runPeerBench(const LoopShape &shape, int port, size_t valueSize, double seconds, double expectedRate,
                    const std::string &serverStat) {
  // Each test about a round long: short tests are mostly its connects.
  long perTest = std::max(long(shape.connections) * shape.inFlight * 4, long(expectedRate * seconds));
  // Its LPUSH test fills the list before LPOP empties it: bound what it holds.
  perTest = std::min(perTest, std::max(long(shape.connections) * shape.inFlight * 4,
                                       long(MAX_LIST_BYTES / valueSize)));
  std::vector<std::string> args = {TOOL,
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-c",
                                   std::to_string(shape.connections),
                                   "-n",
                                   std::to_string(perTest),
                                   "-d",
                                   std::to_string(valueSize),
                                   "-P",
                                   std::to_string(shape.inFlight),
                                   "-t",
                                   "lpush,lpop",
                                   "--csv"};
  // One event loop is the tool's default; --threads 1 would add a thread.
  if (shape.threads > 1) {
    args.push_back("--threads");
    args.push_back(std::to_string(shape.threads));
  }
  std::vector<char *> argv;
  // These pointers reach into args, which must not change from here until the spawn.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  double cpu0 = serverStat.empty() ? 0 : cpuSeconds(serverStat);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, TOOL, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, read would never report end of file.
  close(out[1]);
  if (rc != 0) die(std::string("cannot start ") + TOOL + ": " + strerror(rc));
  std::string text;
  char buf[4096];
  // Draining comes before the wait, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, size_t(n));
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(std::string(TOOL) + " failed");
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu1 = serverStat.empty() ? 0 : cpuSeconds(serverStat);

  double push = 0, pop = 0, pushP50 = 0, popP50 = 0, pushP99 = 0, popP99 = 0;
  bool gotPush = false, gotPop = false;
  for (size_t at = 0; at < text.size();) {
    size_t eol = std::min(text.find_first_of("\r\n", at), text.size());
    std::string line = text.substr(at, eol - at);
    // csvLine is called first so that it runs on every line, and a match already found is kept.
    gotPush = csvLine(line, "LPUSH", &push, &pushP50, &pushP99) || gotPush;
    gotPop = csvLine(line, "LPOP", &pop, &popP50, &popP99) || gotPop;
    at = eol + 1;
  }
  if (!gotPush || !gotPop || push <= 0 || pop <= 0)
    die(std::string(TOOL) + " printed no LPUSH and LPOP figures");
  // CPU over the two tests' own time: start-up and the connects between
  // the tests would dilute it (the server idles meanwhile).
  double tests = std::min(wall, double(perTest) / push + double(perTest) / pop);
  Sample s;
  // Both tests send equal counts, so this is the harmonic mean: 100000 and 50000 give about 66667.
  s.rate = 2 / (1 / push + 1 / pop);
  s.p50 = (pushP50 + popP50) / 2;
  s.p99 = std::max(pushP99, popP99);
  // Percent of one core, so 150 means one and a half cores busy.
  s.cpu = (cpu1 - cpu0) / tests * 100;
  double used = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.loadCpu = used / tests * 100;
  s.loadBusiest = s.loadCpu / shape.threads;
  return s;
}

// SPDX-License-Identifier: MIT
// Runs attack scenarios, each in a zelsoak child of its own inside a fresh
// network namespace, a few at a time, and gathers their results.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "attack.h"
#include "support/process.h"

namespace soak {
namespace {

constexpr uint64_t kRoundGapUs = 20000000;  // between the starts of two rounds

std::vector<Attack> &registry() {
  static std::vector<Attack> all;
  return all;
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = short(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// The program that runs, even when its file was rebuilt since it started.
const char kSelfExe[] = "/proc/self/exe";

// Result file of a child: "figure\tNAME\tVALUE" lines, then "ok" or
// "broken\tDETAIL" as its last line.
void writeResult(const std::string &dir, const AttackWorld &w, const std::string &broken) {
  std::ofstream out(dir + "/result");
  for (const auto &f : w.figures()) out << "figure\t" << f.first << "\t" << f.second << "\n";
  if (broken.empty()) out << "ok\n";
  else out << "broken\t" << broken << "\n";
}

// What a finished child left; broken detail, "" when it held.
std::string readResult(const std::string &dir, AttackResult *r) {
  std::ifstream in(dir + "/result");
  std::string line, verdict = "no result written (the scenario crashed)";
  r->figures.clear();
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "figure\t") == 0) {
      size_t tab = line.find('\t', 7);
      if (tab != std::string::npos) r->figures.emplace_back(line.substr(7, tab - 7), line.substr(tab + 1));
    } else if (line == "ok") {
      verdict.clear();
    } else if (line.compare(0, 7, "broken\t") == 0) {
      verdict = line.substr(7);
    }
  }
  return verdict;
}

struct Running {
  size_t index;
  pid_t pid;
  uint64_t startUs;
  std::string dir;
};

pid_t startChild(const std::string &bin, const Attack &a, const std::string &dir) {
  zeltest::SpawnOptions options;
  options.outputPath = dir + "/child.out";
  options.ownGroup = true;
  options.extraEnv = {"ZEL_SOAK_BIN=" + bin};
  return zeltest::spawnChild({kSelfExe, "--attack-child", a.name, dir}, options);
}

void finishChild(const Running &run, int status, bool timedOut, int limitSeconds, AttackResult *r) {
  uint64_t took = nowUs() - run.startUs;
  r->runs++;
  r->worstUs = std::max(r->worstUs, took);
  std::string broken = readResult(run.dir, r);
  if (timedOut) broken = "still running after its " + std::to_string(limitSeconds) + " s limit";
  else if (broken.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    broken = "the scenario ended with status " + std::to_string(status);
  if (!broken.empty()) {
    r->broken++;
    r->detail = broken + " (folder " + run.dir + ")";
  } else {
    std::string rm = "rm -rf '" + run.dir + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "zelsoak: could not remove %s\n", run.dir.c_str());
  }
}

size_t parallelism() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return size_t(std::clamp(cores / 3, 1L, 4L));
}

}  // namespace

int registerAttack(const char *name, AttackFn fn, int limitSeconds) {
  registry().push_back({name, fn, limitSeconds});
  return int(registry().size());
}

const std::vector<Attack> &attacks() { return registry(); }

std::vector<AttackResult> runAttacks(const std::string &bin, const std::string &dir,
                                     const std::string &filter, uint64_t untilUs) {
  std::vector<size_t> chosen;
  std::vector<AttackResult> results;
  for (size_t i = 0; i < attacks().size(); i++)
    if (filter.empty() || std::string(attacks()[i].name).find(filter) != std::string::npos) {
      chosen.push_back(i);
      AttackResult r;
      r.name = attacks()[i].name;
      results.push_back(r);
    }
  std::vector<Running> running;
  size_t next = 0, serial = 0;
  uint64_t roundStartUs = nowUs();
  for (;;) {
    bool firstRound = next < chosen.size();
    // Later rounds are paced, so quick scenarios do not crowd out the load.
    bool roundDue = next % std::max<size_t>(chosen.size(), 1) != 0 || nowUs() - roundStartUs >= kRoundGapUs;
    bool timeLeft = untilUs && nowUs() < untilUs && !chosen.empty() && roundDue;
    while (running.size() < parallelism() && (firstRound || timeLeft)) {
      if (next % chosen.size() == 0) roundStartUs = nowUs();
      size_t k = next++ % chosen.size();
      std::string sub = dir + "/attack-" + std::to_string(++serial);
      if (mkdir(sub.c_str(), 0700) != 0) break;
      pid_t pid = startChild(bin, attacks()[chosen[k]], sub);
      if (pid < 0) break;
      running.push_back({k, pid, nowUs(), sub});
      firstRound = next < chosen.size();
      timeLeft = timeLeft && next % chosen.size() != 0;
    }
    bool moreRounds = untilUs && nowUs() < untilUs && !chosen.empty();
    if (running.empty() && !moreRounds) break;
    for (size_t i = 0; i < running.size();) {
      const Attack &a = attacks()[chosen[running[i].index]];
      int status = 0;
      bool over = nowUs() - running[i].startUs > uint64_t(a.limitSeconds) * 1000000;
      pid_t r = zeltest::awaitChild(running[i].pid, 0, &status);
      if (r == 0 && !over) {
        i++;
        continue;
      }
      if (r == 0) zeltest::killChild(running[i].pid, true, &status);
      finishChild(running[i], status, r == 0, a.limitSeconds, &results[running[i].index]);
      running.erase(running.begin() + long(i));
    }
    pollfd none{-1, 0, 0};
    poll(&none, 1, 20);
  }
  return results;
}

int attackChildMain(const std::string &name, const std::string &dir) {
  const Attack *a = nullptr;
  for (const Attack &candidate : attacks())
    if (name == candidate.name) a = &candidate;
  if (!a) {
    fprintf(stderr, "zelsoak: no attack named \"%s\"\n", name.c_str());
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) {
    perror("zelsoak: cannot make the attack's network namespace");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const char *bin = getenv("ZEL_SOAK_BIN");
  setenv("ZEL_TMP_DIR", dir.c_str(), 1);
  setenv("ZEL_SESSION", "soak", 1);
  unsetenv("ZEL_DEBUG_VYN");
  std::string path = std::string(bin ? bin : ".") + ":" +
                     (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  std::string broken;
  {
    AttackWorld w(bin ? bin : ".", dir);
    broken = a->fn(w);
    writeResult(dir, w, broken);
  }
  return broken.empty() ? 0 : 1;
}

}  // namespace soak

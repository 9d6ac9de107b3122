// SPDX-License-Identifier: MIT
// Out of descriptors, an accept fails while the connection keeps waiting,
// so the listener reports it again at once: the server burnt a whole core.
#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <set>

#include <fstream>
#include <sstream>

#include "nameserverAttack.h"

namespace {

// User plus system time of a process, in clock ticks; -1 when unreadable.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; fields >> field; i++) {  // field 3 is the state
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The lowest descriptor number a process does not have open.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<long> open;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') open.insert(atol(e->d_name));
    closedir(d);
  }
  long fd = 0;
  while (open.count(fd)) fd++;
  return rlim_t(fd);
}

}  // namespace

SOAK_ATTACK(nsAcceptRest, "ns: accept out of descriptors", 60) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  // The lowest free descriptor is what the next accept would get: a limit
  // at it leaves the server nothing to accept with.
  rlimit old{};
  if (prlimit(w.nsPid, RLIMIT_NOFILE, nullptr, &old) != 0) return "could not read the descriptor limit";
  rlimit none = old;
  none.rlim_cur = lowestFreeDescriptor(w.nsPid);
  if (prlimit(w.nsPid, RLIMIT_NOFILE, &none, nullptr) != 0) return "could not lower the descriptor limit";
  int fd = soak::connectTo(NSC_DEFAULT_PORT);
  if (fd < 0) return "could not connect to the name server";

  long before = cpuTicks(w.nsPid);
  poll(nullptr, 0, 3000);
  long after = cpuTicks(w.nsPid);
  close(fd);
  if (before < 0 || after < 0) return "the name server's CPU time could not be read";
  double seconds = double(after - before) / double(sysconf(_SC_CLK_TCK));
  char shown[32];
  snprintf(shown, sizeof shown, "%.2f s", seconds);
  w.figure("CPU time over 3 s with a connection waiting", shown);
  if (seconds > 0.5)
    return std::string("the server spun on the failed accept: ") + shown + " of CPU in 3 s";

  // Descriptors back: the listener must take connections again.
  if (prlimit(w.nsPid, RLIMIT_NOFILE, &old, nullptr) != 0) return "could not raise the descriptor limit";
  long ms = innocentMs(15000);
  w.figure("innocent delay after the limit was raised", msText(ms));
  if (ms < 0) return "the listener did not come back";
  return "";
}
